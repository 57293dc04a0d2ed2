// What the kernel of another process (the driver host, reached through the
// volume device channel) may do to this process, as an NT kernel does to a
// program: run a user-mode call (a user APC with three arguments) on one of
// its threads when that thread waits alertably, and see one of its events
// set.
#pragma once

#include <functional>

#include "ostrel/win32_types.h"

typedef void(CALLBACK* PNTAPCFUNC)(ULONG_PTR context, ULONG_PTR arg1, ULONG_PTR arg2);

namespace ostrel {

// The 32-bit user-mode address by which a kernel names `routine` in this
// process (the same routine has the same address for the life of the process).
DWORD UserModeAddress(PNTAPCFUNC routine);

// The calling thread's id as a kernel knows it; from now on the thread can
// be sent user-mode calls.
DWORD KernelThreadId();

// Queues the routine at user-mode address `routine` to the thread `tid`; it
// runs with the three arguments when that thread next waits alertably. FALSE
// when the thread has ended (or was never known) or the address names no
// routine.
bool QueueUserApcToThread(DWORD tid, DWORD routine, ULONG_PTR context, ULONG_PTR arg1, ULONG_PTR arg2);

// Lets a kernel wait on the event behind `handle`: every SetEvent on it from
// now on also calls `onSet` (the event is set here too). FALSE when the
// handle is not an event of this process.
bool ShareEventWithKernel(HANDLE handle, std::function<void()> onSet, bool* manualReset);

}  // namespace ostrel
