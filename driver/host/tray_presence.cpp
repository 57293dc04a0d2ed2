/*
 * Tells whether Tray runs by opening its single-instance mutex by name, then closing it at once.
 */
#include "tray_presence.h"

#include <windows.h>

#include "prompt/tray_instance.h"

namespace udfhost {

bool TrayRuns() {
  HANDLE running = OpenMutexA(SYNCHRONIZE, FALSE, kTrayInstanceMutex);
  // A failed open, whatever its reason, counts as Tray not running.
  if (!running) return false;
  CloseHandle(running);
  return true;
}

}  // namespace udfhost
