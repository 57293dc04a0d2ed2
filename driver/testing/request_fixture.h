// Test support for the request modules: the foreign volume with udfclient's
// files, mounted and opened through IRP_MJ_CREATE, a user process with
// buffers of its own, and reads built the way the I/O manager and kernel
// callers build them.
#pragma once

#include <string>
#include <vector>

#include "open_fixture.h"
#include "populated_volume.h"

namespace udfdrv::testing {

class RequestTest : public OpenTest {
 public:
  // Makes, inserts and mounts the foreign volume.
  void SetUp() override;
  void TearDown() override;

  // A file or directory of the foreign volume, by its '/'-separated path
  // (opened by its file identifier, found on the image); null on failure.
  PFILE_OBJECT OpenFile(const std::string& path, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT);
  PFILE_OBJECT OpenDirectory(const std::string& path);
  PFILE_OBJECT OpenVolume(ACCESS_MASK access);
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
  const WrittenFile& File(const char* name);

  PEPROCESS app_ = nullptr;
  std::vector<PVOID> buffers_;
};

// The same, without the foreign volume: the test builds its own.
class RequestTestWithoutVolume : public RequestTest {
 public:
  void SetUp() override;
};

}  // namespace udfdrv::testing
