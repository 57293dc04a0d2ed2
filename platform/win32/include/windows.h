// Our Win32 substitute: the one header the suite's user-side code includes,
// as it would include the Windows header.
#pragma once

#include "ostrel/win32_types.h"
#include "ostrel/win32_errors.h"
#include "ostrel/win32_sync.h"
#include "ostrel/win32_files.h"
#include "ostrel/win32_messages.h"
#include "ostrel/win32_time.h"
#include "ostrel/win32_process.h"
#include "ostrel/win32_resources.h"
#if __has_include("ostrel/registry.h")
#include "ostrel/registry.h"
#endif
