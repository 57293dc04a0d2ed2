/*
 * Turns NT raises into thrown NtStatusException objects, each carrying an EXCEPTION_RECORD whose
 * address is the raiser's caller.
 */
#include "nt/ex.h"

void ExRaiseStatus(NTSTATUS status) {
  EXCEPTION_RECORD r{};
  r.ExceptionCode = status;
  r.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  r.ExceptionAddress = __builtin_return_address(0);
  throw NtStatusException(r);
}

void ExRaiseException(PEXCEPTION_RECORD record) { throw NtStatusException(*record); }

void ExRaiseInPageError(NTSTATUS ioStatus) {
  EXCEPTION_RECORD r{};
  r.ExceptionCode = STATUS_IN_PAGE_ERROR;
  r.ExceptionAddress = __builtin_return_address(0);
  r.NumberParameters = 3;
  r.ExceptionInformation[0] = 0;
  r.ExceptionInformation[1] = 0;
  // The I/O status is stored zero-extended through ULONG in the third parameter.
  r.ExceptionInformation[2] = static_cast<ULONG_PTR>(static_cast<ULONG>(ioStatus));
  throw NtStatusException(r);
}
