// The two roads a file query takes: the fast-I/O slot the I/O manager tries
// first, and the request it sends when the slot declines or is missing.
#pragma once

#include "nt/harness_services.h"
#include "udf_core.h"

namespace udfdrv::testing {

// A query information request, the fast-I/O query slots out of the way.
inline NTSTATUS QueryByRequest(PFILE_OBJECT fo, ULONG cls, PVOID out, ULONG length, PIO_STATUS_BLOCK iosb = nullptr) {
  FAST_IO_DISPATCH saved = UdfFastIoDispatch;
  UdfFastIoDispatch.FastIoQueryBasicInfo = nullptr;
  UdfFastIoDispatch.FastIoQueryStandardInfo = nullptr;
  UdfFastIoDispatch.FastIoQueryNetworkOpenInfo = nullptr;
  IO_STATUS_BLOCK local{};
  NTSTATUS status = IoHarnessQueryInformation(fo, out, length, cls, iosb ? iosb : &local);
  UdfFastIoDispatch = saved;
  return status;
}

inline bool SameBasic(const FILE_BASIC_INFORMATION& a, const FILE_BASIC_INFORMATION& b) {
  return a.CreationTime.QuadPart == b.CreationTime.QuadPart && a.LastAccessTime.QuadPart == b.LastAccessTime.QuadPart &&
         a.LastWriteTime.QuadPart == b.LastWriteTime.QuadPart && a.ChangeTime.QuadPart == b.ChangeTime.QuadPart &&
         a.FileAttributes == b.FileAttributes;
}
inline bool SameStandard(const FILE_STANDARD_INFORMATION& a, const FILE_STANDARD_INFORMATION& b) {
  return a.AllocationSize.QuadPart == b.AllocationSize.QuadPart && a.EndOfFile.QuadPart == b.EndOfFile.QuadPart &&
         a.NumberOfLinks == b.NumberOfLinks && a.DeletePending == b.DeletePending && a.Directory == b.Directory;
}
inline bool SameNetworkOpen(const FILE_NETWORK_OPEN_INFORMATION& a, const FILE_NETWORK_OPEN_INFORMATION& b) {
  return a.CreationTime.QuadPart == b.CreationTime.QuadPart && a.LastAccessTime.QuadPart == b.LastAccessTime.QuadPart &&
         a.LastWriteTime.QuadPart == b.LastWriteTime.QuadPart && a.ChangeTime.QuadPart == b.ChangeTime.QuadPart &&
         a.AllocationSize.QuadPart == b.AllocationSize.QuadPart && a.EndOfFile.QuadPart == b.EndOfFile.QuadPart &&
         a.FileAttributes == b.FileAttributes;
}

}  // namespace udfdrv::testing
