// The I/O manager's checks of a system-service request, before any request
// is built.
#pragma once

#include "nt/infoclass.h"
#include "nt/io.h"

// The access a handle needs for the request the stack location describes
// (any of the bits, for reads and writes of data, locks and flushes: see
// IopAnyAccess). 0 needs nothing.
ACCESS_MASK IopRequiredAccess(const IO_STACK_LOCATION& sl, bool* anyOf);
// STATUS_INVALID_INFO_CLASS for a class the operation does not have,
// STATUS_INFO_LENGTH_MISMATCH for a buffer below the class's structure.
NTSTATUS IopCheckInformationClass(const IO_STACK_LOCATION& sl);
