#include "status_errno.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "nt/ntstatus.h"

namespace ostrel::fuse {

namespace {

struct StatusErrno {
  NTSTATUS Status;
  int Errno;
};

// Statuses a file system gives back to a caller, by the POSIX meaning nearest
// to what NT programs make of them. A missing parent on create comes back as
// STATUS_OBJECT_PATH_NOT_FOUND (ENOENT) or, from a driver that refuses to
// reveal it, STATUS_ACCESS_DENIED (EACCES).
constexpr StatusErrno kTable[] = {
    {STATUS_NO_SUCH_FILE, ENOENT},
    {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
    {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
    {STATUS_NO_MORE_FILES, ENOENT},
    {STATUS_DELETE_PENDING, ENOENT},
    {STATUS_FILE_DELETED, ENOENT},
    {STATUS_OBJECT_NAME_INVALID, EINVAL},
    {STATUS_NAME_TOO_LONG, ENAMETOOLONG},
    {STATUS_OBJECT_PATH_INVALID, EINVAL},
    {STATUS_OBJECT_PATH_SYNTAX_BAD, EINVAL},
    {STATUS_UNMAPPABLE_CHARACTER, EILSEQ},
    {STATUS_OBJECT_NAME_COLLISION, EEXIST},
    {STATUS_OBJECT_NAME_EXISTS, EEXIST},
    {STATUS_ACCESS_DENIED, EACCES},
    {STATUS_PRIVILEGE_NOT_HELD, EPERM},
    {STATUS_CANNOT_DELETE, EPERM},
    {STATUS_SHARING_VIOLATION, EBUSY},
    {STATUS_FILE_LOCK_CONFLICT, EAGAIN},
    {STATUS_LOCK_NOT_GRANTED, EAGAIN},
    {STATUS_CANT_WAIT, EAGAIN},
    {STATUS_RANGE_NOT_LOCKED, ENOLCK},
    {STATUS_NOT_LOCKED, ENOLCK},
    {STATUS_INVALID_LOCK_RANGE, EINVAL},
    {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
    {STATUS_NOT_A_DIRECTORY, ENOTDIR},
    {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
    {STATUS_DISK_FULL, ENOSPC},
    {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
    {STATUS_NO_MEDIA_IN_DEVICE, ENOMEDIUM},
    {STATUS_UNRECOGNIZED_MEDIA, EMEDIUMTYPE},
    {STATUS_UNRECOGNIZED_VOLUME, EMEDIUMTYPE},
    {STATUS_WRONG_VOLUME, ENOMEDIUM},
    {STATUS_VOLUME_DISMOUNTED, ENOMEDIUM},
    {STATUS_VERIFY_REQUIRED, EAGAIN},
    {STATUS_MEDIA_CHANGED, EAGAIN},
    {STATUS_DEVICE_NOT_READY, EAGAIN},
    {STATUS_FILE_INVALID, ESTALE},
    {STATUS_FILE_CLOSED, EBADF},
    {STATUS_INVALID_HANDLE, EBADF},
    {STATUS_END_OF_FILE, 0},  // reads at or past the end read nothing
    {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
    {STATUS_NO_MEMORY, ENOMEM},
    {STATUS_INVALID_PARAMETER, EINVAL},
    {STATUS_INVALID_DEVICE_REQUEST, ENOSYS},
    {STATUS_NOT_IMPLEMENTED, ENOSYS},
    {STATUS_NOT_SUPPORTED, EOPNOTSUPP},
    {STATUS_EAS_NOT_SUPPORTED, EOPNOTSUPP},
    {STATUS_INVALID_INFO_CLASS, EOPNOTSUPP},
    {STATUS_BUFFER_TOO_SMALL, ERANGE},
    {STATUS_INFO_LENGTH_MISMATCH, ERANGE},
    {STATUS_BUFFER_OVERFLOW, ERANGE},
    {STATUS_ACCESS_VIOLATION, EFAULT},
    {STATUS_INVALID_USER_BUFFER, EFAULT},
    {STATUS_IO_TIMEOUT, ETIMEDOUT},
    {STATUS_CANCELLED, EINTR},
    {STATUS_NO_SUCH_DEVICE, ENODEV},
    {STATUS_DEVICE_NOT_CONNECTED, ENODEV},
    {STATUS_NOT_SAME_DEVICE, EXDEV},
    {STATUS_DISK_CORRUPT_ERROR, EUCLEAN},
    {STATUS_FILE_CORRUPT_ERROR, EUCLEAN},
    {STATUS_EA_TOO_LARGE, E2BIG},
    {STATUS_NO_EAS_ON_FILE, ENODATA},
};

// A status the table does not name becomes EIO: told once (per status) on
// the host's log, so an EIO a program met can be traced to its cause.
void TellUnnamedOnce(NTSTATUS status) {
  static std::atomic<NTSTATUS> told[16] = {};
  for (auto& slot : told) {
    NTSTATUS seen = slot.load(std::memory_order_relaxed);
    if (seen == status) return;
    if (seen == 0 && slot.compare_exchange_strong(seen, status)) {
      std::fprintf(stderr, "ostrel-udf: a request ended with status 0x%08X, given to the program as EIO\n",
                   static_cast<unsigned>(status));
      return;
    }
    if (seen == status) return;
  }
}

}  // namespace

int NtStatusToErrno(NTSTATUS status) {
  for (const StatusErrno& e : kTable)
    if (e.Status == status) return e.Errno;
  if (NT_SUCCESS(status)) return 0;
  TellUnnamedOnce(status);
  return EIO;
}

}  // namespace ostrel::fuse
