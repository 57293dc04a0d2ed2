// Test support for the request modules: files opened through IRP_MJ_CREATE
// as NtCreateFile opens them, by a user process with buffers of its own, and
// requests built the way the I/O manager and kernel callers build them.
#pragma once

#include <string>
#include <vector>

#include "populated_volume.h"

namespace udfdrv::testing {

class RequestTest : public PopulatedVolume {
 public:
  void SetUp() override;
  void TearDown() override;

  // Opens a file (or, with an empty path, the volume); the handle is closed
  // at teardown unless the test closes it.
  NTSTATUS TryOpen(const std::u16string& path, ACCESS_MASK access, ULONG options, PFILE_OBJECT* fileObject);
  PFILE_OBJECT Open(const std::u16string& path, ACCESS_MASK access = FILE_READ_DATA | SYNCHRONIZE,
                    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT);
  PFILE_OBJECT OpenDirectory(const std::u16string& path);
  void Close(PFILE_OBJECT fileObject);
  // A buffer of the test's user process.
  UCHAR* UserBuffer(size_t bytes);
  // The bytes of a user buffer as the process sees them.
  std::vector<UCHAR> Bytes(const UCHAR* buffer, size_t bytes);

  // A READ sent straight to the volume device, as a kernel caller sends it
  // (no fast I/O, no checks): `buffer` is a user buffer, or with
  // IRP_PAGING_IO a system buffer reached through an MDL. An IRP_MN_MDL read
  // hands its MDL chain to `mdlChain`. Waits for the end; the final status.
  NTSTATUS SendRead(PFILE_OBJECT fileObject, LONGLONG offset, ULONG length, UCHAR minor, ULONG irpFlags,
                    PVOID buffer, PIO_STATUS_BLOCK iosb, PMDL* mdlChain = nullptr);
  // The file record behind a handle.
  PFCB FcbOf(PFILE_OBJECT fileObject) const;

  PEPROCESS app_ = nullptr;
  std::vector<PFILE_OBJECT> open_;
  std::vector<PVOID> buffers_;
};

// The foreign volume with udfclient's files, mounted.
class ForeignVolumeTest : public RequestTest {
 public:
  void SetUp() override;
};

}  // namespace udfdrv::testing
