// For the host's tests: a program's view of a drive's volume, through the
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

}  // namespace hosttest
