// Directory streams that lie: a FID whose length runs past the end of the
// stream, and a directory entry that names a directory above it. The opens
// that read them answer with a status, never a crash or an endless walk.
#include <cstddef>

#include "open_fixture.h"
#include "udf/udf_records.h"
#include "udf_fields.h"

namespace {

using namespace udfdrv::testing;

class HostileDirectory : public OpenTest {
 protected:
  // The root directory's stream as it lies on the image: its block and the
  // offset of its first FID there (data embedded in the entry, or a block
  // of its own).
  void LocateRoot() {
    PFCB root = Vcb()->RootIndexFcb;
    ULONG block = UdfMcbLookup(&root->ExtentMcb, 0, nullptr);
    ASSERT_NE(MAXULONG, block);
    block_ = block;
    offset_ = (root->FcbState & FCB_STATE_EMBEDDED_DATA) ? root->IcbWord : 0;
    size_ = static_cast<ULONG>(root->Header.FileSize.QuadPart);
    ASSERT_LE(offset_ + size_, 2048u);
    ReadImage(block_, image_block_, sizeof image_block_);
  }
  // The offset (in the block) of the FID named `name`, and of the last FID.
  ULONG FindFid(const char* name, ULONG* last) {
    ULONG found = 0;
    for (ULONG at = offset_; at + sizeof(udf::FileIdentifierDescriptor) <= offset_ + size_;) {
      const auto* fid = reinterpret_cast<const udf::FileIdentifierDescriptor*>(image_block_ + at);
      ULONG length = (sizeof(udf::FileIdentifierDescriptor) + fid->LengthOfImplementationUse +
                      fid->LengthOfFileIdentifier + 3) & ~3u;
      const UCHAR* id = image_block_ + at + sizeof(udf::FileIdentifierDescriptor) + fid->LengthOfImplementationUse;
      if (fid->LengthOfFileIdentifier == std::strlen(name) + 1 && id[0] == 8 &&
          std::memcmp(id + 1, name, std::strlen(name)) == 0)
        found = at;
      *last = at;
      at += length;
    }
    return found;
  }
  void Write(ULONG at, bool reseal) {
    if (reseal) {
      UdfSetDescriptorCrc(image_block_ + at);
      UdfSetTagChecksum(image_block_ + at);
    }
    PatchImage(block_, 0, image_block_, sizeof image_block_);
  }

  ULONG block_ = 0, offset_ = 0, size_ = 0;
  UCHAR image_block_[2048];
};

TEST_F(HostileDirectory, AFidRunningPastTheStreamIsACorruptDirectory) {
  MountForeign();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(LocateRoot());
  ULONG last = 0;
  FindFid("page.bin", &last);
  ASSERT_GT(last, offset_);
  // The last FID's name now runs far beyond the end of the stream.
  image_block_[last + offsetof(udf::FileIdentifierDescriptor, LengthOfFileIdentifier)] = 250;
  Write(last, false);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Open(u"\\no-such-name").Status);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Open(u"\\small.txt").Status);
}

TEST_F(HostileDirectory, ADirectoryNamingTheRootBelowItselfIsNoLoop) {
  MountForeign();
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(LocateRoot());
  ULONG last = 0;
  ULONG dir1 = FindFid("dir1", &last);
  ASSERT_NE(0u, dir1);
  // dir1's entry points back at the root's ICB.
  auto* fid = reinterpret_cast<udf::FileIdentifierDescriptor*>(image_block_ + dir1);
  PFCB root = Vcb()->RootIndexFcb;
  fid->Icb.ExtentLocation.LogicalBlockNumber = root->FileId.LowPart;
  fid->Icb.ExtentLocation.PartitionReferenceNumber = static_cast<uint16_t>(root->FileId.HighPart);
  Write(dir1, true);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Open(u"\\dir1").Status);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, Open(u"\\dir1\\dir1\\dir1\\small.txt").Status);
  // The rest of the directory still opens.
  EXPECT_EQ(STATUS_SUCCESS, Open(u"\\small.txt").Status);
}

}  // namespace

namespace {

using namespace udfdrv::testing;

// A long directory stream laid on free blocks of a built volume and read
// through a directory record made for it: FIDs placed across the 256 KB
// views of the stream.
class LongDirectory : public OpenTest {
 protected:
  static constexpr ULONG kFirstBlock = 12000;
  static constexpr ULONG kView = 0x40000;

  // Appends FIDs until the stream is `bytes` long; a FID is padded (with
  // implementation use) so that one begins at each of `starts`.
  void Lay(const std::vector<ULONG>& starts, ULONG bytes) {
    stream_.clear();
    offsets_.clear();
    Append("", udf::FID_PARENT | udf::FID_DIRECTORY, 0);
    size_t next = 0;
    for (ULONG n = 0; stream_.size() < bytes; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "f%05u", n);
      const ULONG plain = (38 + 1 + 6 + 3) & ~3u;
      const ULONG at = static_cast<ULONG>(stream_.size());
      ULONG pad = 0;
      if (next < starts.size() && at + 2 * plain > starts[next]) {
        pad = starts[next] - at - plain;  // the FID after this one begins at the start
        ++next;
      }
      Append(name, 0, pad);
    }
    std::vector<UCHAR> padded(stream_);
    padded.resize((padded.size() + 2047) / 2048 * 2048);
    for (size_t b = 0; b < padded.size() / 2048; ++b)
      PatchImage(kFirstBlock + static_cast<ULONG>(b), 0, padded.data() + b * 2048, 2048);
  }

  void Append(const std::string& name, UCHAR characteristics, ULONG implementationUse) {
    ULONG nameLength = name.empty() ? 0 : static_cast<ULONG>(name.size()) + 1;
    ULONG size = (38 + implementationUse + nameLength + 3) & ~3u;
    std::vector<UCHAR> fid(size);
    auto* f = reinterpret_cast<udf::FileIdentifierDescriptor*>(fid.data());
    f->Tag.TagIdentifier = udf::TAG_FID;
    f->Tag.DescriptorVersion = 2;
    f->Tag.DescriptorCrcLength = static_cast<uint16_t>(size - 16);
    f->Tag.TagLocation = 7;
    f->FileVersionNumber = 1;
    f->FileCharacteristics = characteristics;
    f->LengthOfFileIdentifier = static_cast<uint8_t>(nameLength);
    f->LengthOfImplementationUse = static_cast<uint16_t>(implementationUse);
    if (nameLength) {
      fid[38 + implementationUse] = 8;
      std::memcpy(&fid[39 + implementationUse], name.data(), name.size());
      names_.push_back(name);
    }
    UdfSetDescriptorCrc(fid.data());
    UdfSetTagChecksum(fid.data());
    offsets_.push_back(static_cast<ULONG>(stream_.size()));
    stream_.insert(stream_.end(), fid.begin(), fid.end());
  }

  // A directory record whose stream is the laid-out one.
  PFCB MakeDirectory(PIRP_CONTEXT c) {
    LARGE_INTEGER id;
    id.QuadPart = 0x7000000000000000ll;
    BOOLEAN existed = TRUE;
    PVCB vcb = Vcb();
    UdfAcquireVcbMutex(c, vcb);
    PFCB fcb = UdfLookupOrCreateFcb(c, id, UDF_NTC_FCB_INDEX, &existed);
    UdfReleaseVcbMutex(c, vcb);
    FsRtlInitializeLargeMcb(&fcb->ExtentMcb, PagedPool);
    ULONG blocks = static_cast<ULONG>((stream_.size() + 2047) / 2048);
    UdfMcbSetRun(&fcb->ExtentMcb, 0, kFirstBlock, blocks);
    fcb->FcbState |= FCB_STATE_MCB_INITIALIZED | FCB_STATE_INITIALIZED;
    fcb->FcbCondition = FcbGood;
    fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = LONGLONG(stream_.size());
    fcb->Header.AllocationSize.QuadPart = LONGLONG(blocks) * 2048;
    return fcb;
  }

  std::vector<UCHAR> stream_;
  std::vector<ULONG> offsets_;
  std::vector<std::string> names_;
};

TEST_F(LongDirectory, FidsAcrossViewsAreReadWholeAndInOrder) {
  MountPlain();
  // One FID's fixed part begins 12 bytes before the first view's end, one
  // FID begins exactly at the second view's start, and one whose fixed part
  // fits has its name cross the third.
  const std::vector<ULONG> starts = {kView - 12, 2 * kView, 3 * kView - 40};
  Lay(starts, 3 * kView + 5000);
  PIRP_CONTEXT c = Context(Vcb());
  KeEnterCriticalRegion();
  PFCB dir = MakeDirectory(c);
  FidContext fid{};
  std::vector<ULONG> seen;
  std::vector<std::string> names;
  std::vector<bool> joined;
  ASSERT_EQ(STATUS_SUCCESS, UdfStartFidScan(c, dir, &fid, 0));
  do {
    seen.push_back(static_cast<ULONG>(UdfFidOffset(&fid)));
    joined.push_back((fid.Flags & FID_CONTEXT_JOINED) != 0);
    ASSERT_EQ(STATUS_SUCCESS, UdfDecodeFidName(c, &fid, TRUE));
    if (seen.size() > 1) names.emplace_back(fid.ShownName.Buffer, fid.ShownName.Buffer + fid.ShownName.Length / 2);
  } while (UdfNextFid(c, dir, &fid));
  EXPECT_EQ(offsets_, seen);
  EXPECT_EQ(names_, names);
  for (size_t i = 0; i < seen.size(); ++i) {
    bool crosses = seen[i] / kView != (seen[i] + ((i + 1 < seen.size() ? seen[i + 1] : stream_.size()) - seen[i]) - 1) / kView;
    EXPECT_EQ(crosses, joined[i]) << seen[i];
  }
  for (ULONG start : starts) EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), start)) << start;

  // A scan started at an offset loads the FID there and accepts named
  // entries without the parent entry.
  UdfReleaseFidContext(c, &fid);
  ASSERT_EQ(STATUS_SUCCESS, UdfStartFidScan(c, dir, &fid, starts[0]));
  EXPECT_TRUE(fid.Flags & FID_CONTEXT_JOINED);
  ASSERT_EQ(STATUS_SUCCESS, UdfDecodeFidName(c, &fid, FALSE));
  size_t index = std::find(offsets_.begin(), offsets_.end(), starts[0]) - offsets_.begin();
  EXPECT_EQ(names_[index - 1], std::string(fid.ShownName.Buffer, fid.ShownName.Buffer + fid.ShownName.Length / 2));
  UNICODE_STRING wanted = RTL_CONSTANT_STRING(u"F00100");
  EXPECT_TRUE(UdfFindFidByName(c, dir, &wanted, TRUE, FALSE, &fid));
  EXPECT_EQ(offsets_[101], UdfFidOffset(&fid));
  EXPECT_FALSE(UdfFindFidByName(c, dir, &wanted, FALSE, FALSE, &fid));
  UdfReleaseFidContext(c, &fid);
  UdfCloseStreamFile(c, dir);
  KeLeaveCriticalRegion();
  FreeContext(c);
}

}  // namespace
