// The one table from the statuses a file system request ends with to the
// errno a Linux caller gets.
#pragma once

#include "nt/ntdef.h"

namespace ostrel::fuse {

// 0 for a success; EIO for any other status the table does not name.
int NtStatusToErrno(NTSTATUS status);

}  // namespace ostrel::fuse
