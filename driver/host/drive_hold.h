// Whether another program of the suite holds a drive (its DriveLockMutex, or
// its helper device busy), asked through the Win32 substitute in a
// translation unit of its own since the Win32 and NT headers do not mix.
#pragma once

namespace udfhost {

bool DriveHeldByAnotherProgram(char letter);

}  // namespace udfhost
