// Whether Tray runs in the state root (its single-instance mutex exists),
// asked through the Win32 substitute in a translation unit of its own since
// the Win32 and NT headers do not mix.
#pragma once

namespace udfhost {

bool TrayRuns();

}  // namespace udfhost
