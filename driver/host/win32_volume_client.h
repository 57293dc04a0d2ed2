// For the host's tests: a program's view of a drive and its volume, through the
// Win32 substitute (CreateFileA and DeviceIoControl), in a translation unit
// of its own since the Win32 and NT headers do not mix.
#pragma once

#include <cstdint>

namespace hosttest {

// Opens "\\.\<name>"; null with *error (a Win32 code) on failure.
void* OpenDevice(const char* name, uint32_t* error);
// DeviceIoControl without buffers; 0 or the Win32 error.
uint32_t Control(void* device, uint32_t code);
void CloseDevice(void* device);

// Takes drive `letter` as a program of the suite does (its DriveLockMutex);
// null when another holds it. ReleaseDrive gives it back.
void* HoldDrive(char letter);
void ReleaseDrive(void* hold);

}  // namespace hosttest
