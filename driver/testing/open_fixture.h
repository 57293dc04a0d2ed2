// Test support for opens: a mounted volume (built, or the foreign volume
// udfclient populates) and creates sent as the I/O
// manager sends them (related handles, case sensitivity, target-directory
// opens and opens by file identifier included), with the handles closed at
// the end of the test.
#pragma once

#include <string>
#include <vector>

#include "udf_requests.h"
#include "populated_volume.h"

namespace udfdrv::testing {

struct OpenResult {
  NTSTATUS Status;
  ULONG_PTR Information;
  PFILE_OBJECT File;  // null when the open failed
};

class OpenTest : public PopulatedVolume {
 public:
  void SetUp() override;
  void TearDown() override;

  // Builds, inserts and mounts a plain rewritable volume.
  void MountPlain();
  // Makes, inserts and mounts the foreign populated volume (the test is
  // skipped without the udfclient tools).
  void MountForeign();
  OpenResult Open(const std::u16string& name, ULONG disposition = FILE_OPEN, ULONG options = 0,
                  ACCESS_MASK access = FILE_GENERIC_READ, USHORT share = FILE_SHARE_READ, UCHAR flags = 0,
                  PFILE_OBJECT related = nullptr, LARGE_INTEGER allocation = {});
  // `length` bytes of the identifier make the name.
  OpenResult OpenById(ULONGLONG id, ULONG disposition = FILE_OPEN, ULONG options = 0, USHORT length = 8,
                      PFILE_OBJECT related = nullptr);
  // Cleanup and close of a handle opened here.
  void Close(PFILE_OBJECT file);
  // A handle opened here that the test closes itself (IoHarnessCloseHandle,
  // on a thread of its own): not closed at the end of the test.
  void TakeOver(PFILE_OBJECT file);
  // FileStandardInformation of a handle (the query expected to succeed).
  FILE_STANDARD_INFORMATION Standard(PFILE_OBJECT file);
  static std::u16string Name(PFILE_OBJECT file);
  // The file attributes the next creates ask for.
  ULONG createAttributes_ = 0;

 private:
  void VerifyWhenAsked();
  OpenResult Send(PFILE_OBJECT fo, ULONG disposition, ULONG options, ACCESS_MASK access, USHORT share, UCHAR flags,
                  LARGE_INTEGER allocation);
  std::vector<PFILE_OBJECT> open_;
};

}  // namespace udfdrv::testing
