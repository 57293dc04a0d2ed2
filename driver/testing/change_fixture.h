// Test support for the requests that change a volume: a writable volume of
// our own builder, with the entries a test asks for in its root, mounted
// while the driver accepts changes; set-information sent as the I/O manager
// sends it (renames with their target), and blocks staged in the packet
// write cache as the write path stages them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "directory_writer.h"
#include "open_fixture.h"

namespace udfdrv::testing {

class ChangeTest : public OpenTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // Builds the volume (revision index 1: UDF 2.00), puts `entries` in its
  // root, mounts it writable. A request context of the volume is kept in
  // context_ for calls the test makes itself.
  void MountWritable(const std::vector<DirectoryEntry>& entries, int revisionIndex = 1);
  // A file of the root opened for `access`, shared for everything.
  PFILE_OBJECT OpenForChange(const std::u16string& name, ACCESS_MASK access = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                             ULONG options = 0);
  NTSTATUS SetInfo(PFILE_OBJECT fo, ULONG cls, PVOID buffer, ULONG length);
  // FileRenameInformation as the I/O manager sends it: `targetDirectory` the
  // handle of a target-directory open (whose name is the new last
  // component), or null for a rename inside the directory to `newName`.
  NTSTATUS Rename(PFILE_OBJECT fo, const std::u16string& newName, BOOLEAN replace,
                  PFILE_OBJECT targetDirectory = nullptr);
  NTSTATUS Flush(PFILE_OBJECT fo);
  // FileEndOfFileInformation with AdvanceOnly, as the lazy writer sends it
  // after its writes of the file: a paging request of the kernel, inside
  // the file system's lazy-write callbacks.
  NTSTATUS AdvanceValidData(PFILE_OBJECT fo, LONGLONG validData);
  // The handles closed, the write-back run, the volume mounted again.
  void Remount();
  // Allocates `count` blocks through the space manager and stages them,
  // each filled with `tag`; the device blocks they went to.
  std::map<ULONG, std::vector<UCHAR>> Stage(ULONG count, UCHAR tag);
  // The device block as the drive holds it now (not through the cache).
  std::vector<UCHAR> DiscBlock(ULONG block);
  // The power cut now (the drive's cache lost, which must hold nothing),
  // then the disc as the cut left it mounted in place of this volume, whose
  // `open` handles are closed first. Returns the copy of the disc's image,
  // which the test removes.
  std::string MountTheDiscAsCut(const std::string& name, const std::vector<PFILE_OBJECT>& open);

  PVCB vcb_ = nullptr;
  PIRP_CONTEXT context_ = nullptr;
};

}  // namespace udfdrv::testing
