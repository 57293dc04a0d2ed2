// CreateFileA for devices ("\\.\name") and DeviceIoControl.
#pragma once

#include "ostrel/win32_sync.h"

// Spelt exactly as the guarded definitions in registry.h, so either header may be included first
// without a conflicting redefinition.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

// Packs a control code: device type from bit 16, access in bits 14–15, function in bits 2–13,
// method in bits 0–1. For example, FSCTL_LOCK_VOLUME is (9 << 16) | (6 << 2) = 0x00090018.
#define CTL_CODE(type, function, method, access) (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2
#define FSCTL_LOCK_VOLUME CTL_CODE(9, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_UNLOCK_VOLUME CTL_CODE(9, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DISMOUNT_VOLUME CTL_CODE(9, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)

// A "\\.\name" path goes to the opener registered for the name's prefix.
HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creation, DWORD flags, HANDLE templateFile);
#define CreateFile CreateFileA
// Forwards to the device file's Ioctl. A nonzero code it returns becomes GetLastError.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                     LPDWORD returned, LPVOID overlapped);
