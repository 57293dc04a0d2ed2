// Test support for the File Entry write-back: a volume of each writable
// kind mounted writable, with a file udfclient put there before the mount,
// opened through create; the deferred-close drain run; the disc checked by
// our checker and the outside readers after a remount.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "open_fixture.h"
#include "ostrel/clock.h"

namespace udfdrv::testing {

// Sharing that leaves every other open of a file free.
inline constexpr USHORT kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A disc our console format program formats in an emulated writer, or
// (without a version) the builder's write-once volume on a disc whose track
// stays open after it.
struct WritableKind {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  uint32_t Capacity;
  const char* Version;  // Plimsett's /V:
  ULONG SpaceType;
};

std::vector<WritableKind> WritableKinds();
inline void PrintTo(const WritableKind& k, std::ostream* os) { *os << k.Name; }

class EntryWriteBack : public OpenTest, public ::testing::WithParamInterface<WritableKind> {
 public:
  void SetUp() override;
  void TearDown() override;

  // Formats the kind's disc and mounts it writable.
  void Prepare();
  // Files written into the root as a new file's road will: data blocks,
  // a new entry and the root's stream rewritten with an identifier for each
  // (`names` of `bytes` each, all alike), the root's entry written; then
  // dismounted and mounted again, so that they are files found on the disc.
  void PlantFiles(const std::vector<std::string>& names, const std::vector<UCHAR>& bytes);
  void MountWritable();
  // The file record of a name in the root, opened for the test (closed at
  // its end).
  PFCB OpenFcb(const std::u16string& name);
  // The root's stream as its stream file holds it.
  std::vector<UCHAR> RootStream();
  // Puts a new stream into the root's stream file (its size as the
  // directory writers leave it), as identifiers added or deleted leave it.
  void SetRootStream(const std::vector<UCHAR>& stream);
  // Queues the record for the deferred write-back and runs the drain of
  // every deferred close, then the flush it queued.
  void DrainAll(PFCB fcb);
  // Dismounts (everything written back) and mounts again.
  void Remount();
  // A copy of the disc as readers see it, and udfcheck's verdict on it.
  std::string CopyDisc();
  std::vector<std::string> CheckerErrors(const std::string& copy);
  void ExpectCheckerAccepts(const std::string& copy);
  // Files and directories the integrity descriptor counts (a virtual
  // partition's table carries them instead: the mount reads them from there).
  std::pair<ULONG, ULONG> IntegrityCounts();
  // udfclient's copy of a file of the root, empty when it could not read it.
  std::vector<UCHAR> UdfclientRead(const std::string& copy, const std::string& name);

  PVCB vcb_ = nullptr;
  PIRP_CONTEXT context_ = nullptr;
  std::vector<PFILE_OBJECT> opened_;
  std::string dir_;
  std::string copy_;
  std::optional<ostrel::VirtualClockScope> clock_;
};

// The same, with a user process of the test's own whose buffers the
// writes and reads go through, as a program's do.
class UserWriteBack : public EntryWriteBack {
 public:
  void SetUp() override;
  void TearDown() override;

  UCHAR* UserBuffer(size_t bytes);
  // `data` written at `offset` through the handle; the final status.
  NTSTATUS Write(PFILE_OBJECT fo, LONGLONG offset, const std::vector<UCHAR>& data);
  // A file of the volume opened for reading and writing, shared for all.
  PFILE_OBJECT OpenForWrite(const std::u16string& name, ULONG options);
  // The same, held open to the end of the test: the handle keeps the file's
  // record for the deferred-close drain. The handle (null when the open
  // failed), and the record in *fcb.
  PFILE_OBJECT HoldForWrite(const std::u16string& name, PFCB* fcb);
  // The whole file, read non-cached through a handle of its own.
  std::vector<UCHAR> ReadWhole(const std::u16string& name);

  PEPROCESS app_ = nullptr;
  std::vector<PVOID> buffers_;
};

// `n` bytes that differ from block to block and from seed to seed.
std::vector<UCHAR> TestPattern(size_t n, UCHAR seed);

}  // namespace udfdrv::testing
