// Raised statuses as C++ exceptions: the try/except filter and try/finally.
#include <gtest/gtest.h>

#include <stdexcept>

#include "nt/ex.h"

namespace {

TEST(ExceptionTest, TheFilterChoosesBetweenHandlerAndSearch) {
  NTSTATUS handled = STATUS_SUCCESS;
  // The filter sees the raised record; returning EXCEPTION_EXECUTE_HANDLER runs the handler with
  // that code.
  NtTryExcept([] { ExRaiseStatus(STATUS_DISK_FULL); },
              [](PEXCEPTION_POINTERS p) {
                return p->ExceptionRecord->ExceptionCode == STATUS_DISK_FULL ? EXCEPTION_EXECUTE_HANDLER
                                                                               : EXCEPTION_CONTINUE_SEARCH;
              },
              [&](NTSTATUS code) { handled = code; });
  EXPECT_EQ(STATUS_DISK_FULL, handled);

  NTSTATUS outer = STATUS_SUCCESS;
  NtTryExcept(
      [] {
        // The inner filter declines, so the exception leaves the inner NtTryExcept and the outer
        // filter and handler receive the same code.
        NtTryExcept([] { ExRaiseStatus(STATUS_CANT_WAIT); }, [](PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; },
                    [](NTSTATUS) { ADD_FAILURE() << "the inner handler declined"; });
      },
      [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS code) { outer = code; });
  EXPECT_EQ(STATUS_CANT_WAIT, outer);
}

TEST(ExceptionTest, ForeignExceptionsReachTheFilterAsCppExceptions) {
  NTSTATUS seen = STATUS_SUCCESS;
  // An exception that is not an NT raise still reaches the filter, with EXCEPTION_CPLUSPLUS as its
  // code.
  NtTryExcept([] { throw std::runtime_error("bug"); },
              [&](PEXCEPTION_POINTERS p) {
                seen = p->ExceptionRecord->ExceptionCode;
                return EXCEPTION_EXECUTE_HANDLER;
              },
              [](NTSTATUS) {});
  EXPECT_EQ(EXCEPTION_CPLUSPLUS, seen);
}

TEST(ExceptionTest, InPageErrorCarriesTheIoStatus) {
  ULONG_PTR third = 0;
  NtTryExcept([] { ExRaiseInPageError(STATUS_DEVICE_NOT_READY); },
              [&](PEXCEPTION_POINTERS p) {
                EXPECT_EQ(STATUS_IN_PAGE_ERROR, p->ExceptionRecord->ExceptionCode);
                // At least three parameters are required, because the third one carries the I/O
                // status.
                EXPECT_GE(p->ExceptionRecord->NumberParameters, 3u);
                third = p->ExceptionRecord->ExceptionInformation[2];
                return EXCEPTION_EXECUTE_HANDLER;
              },
              [](NTSTATUS) {});
  EXPECT_EQ(static_cast<ULONG>(STATUS_DEVICE_NOT_READY), third);
}

TEST(ExceptionTest, FinallyKnowsWhetherItIsUnwinding) {
  std::vector<bool> abnormal;
  {
    // This records false because the scope ends normally. The next NtFinally records true because
    // a raise unwinds it.
    NtFinally f([&](bool a) { abnormal.push_back(a); });
  }
  try {
    NtFinally f([&](bool a) { abnormal.push_back(a); });
    ExRaiseStatus(STATUS_FILE_CLOSED);
  } catch (const NtStatusException&) {
  }
  // A finally inside a handler that runs while another exception is in flight
  // is still a normal termination of its own scope.
  try {
    struct Guard {
      std::vector<bool>* Out;
      ~Guard() {
        // This NtFinally is made inside a destructor during another exception's unwinding and must
        // record false, so the expected result shows it judges its own scope, not whether any
        // exception is in flight.
        NtFinally f([this](bool a) { Out->push_back(a); });
      }
    } g{&abnormal};
    ExRaiseStatus(STATUS_FILE_CLOSED);
  } catch (const NtStatusException&) {
  }
  EXPECT_EQ((std::vector<bool>{false, true, false}), abnormal);
}

}  // namespace
