// The virtual-partition strategy on write-once discs the builder formatted,
// left open in the emulated drive as the format leaves them: blocks at the
// next writable address, a new ICB and a rewritten one in the table, the
// table written back through the packet cache; then the disc proven by our
// checker, by udfdump and udfclient, and by a remount that finds the new
// table.
#include <cstring>
#include <thread>
#include <vector>

#include "nt/cdrom_class.h"
#include "ostrel/mmc/drive_store.h"
#include "udf/record_readers.h"
#include "udf_packets.h"
#include "udf_space.h"
#include "udf_test_support.h"
#include "udfcheck.h"
#include "udfclient_tools.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;
using ostrel::mmc::CDriveSession;

struct WriteOnceCase {
  const char* Name;
  uint16_t Profile;
  const char* Model;
  int Revision;  // index: 0 UDF 1.50, 1 2.00, 2 2.50
  uint32_t Capacity;
};

void PrintTo(const WriteOnceCase& c, std::ostream* os) { *os << c.Name; }

std::vector<UCHAR> Pattern(UCHAR tag, ULONG block) {
  std::vector<UCHAR> b(2048, UCHAR(tag ^ block));
  std::memcpy(b.data(), &block, 4);
  return b;
}

class VirtualPartitionTest : public VolumeTest {
 protected:
  // The builder's write-once volume on a disc whose track is still open:
  // the drive's next writable address right after the volume.
  void FormatOpen(const WriteOnceCase& c) {
    Build(udf::test::WriteOnceRequest(c.Revision, c.Capacity));
    Insert(DiscSpec{c.Profile, c.Model, "blank", c.Capacity, 0});
    CDriveSession s(letter_);
    ostrel::mmc::DiscState* d = s.Disc();
    ASSERT_NE(nullptr, d);
    ostrel::mmc::Track& t = d->Tracks.back();
    t.Nwa = imageBlocks_;
    t.Lra = int64_t(imageBlocks_) - 1;
    d->Status = ostrel::mmc::DiscStatus::Incomplete;
    s.MarkDiscDirty();
  }
  // Mounts and makes the volume writable as the mount does for a drive and
  // medium that can write: the packet cache, then the space manager.
  void MountWritable(NTSTATUS expected = STATUS_SUCCESS) {
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    c_ = Context(vcb_);
    KeEnterCriticalRegion();
    vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
    if (!vcb_->PacketCache) {
      ASSERT_EQ(STATUS_SUCCESS, UdfCreatePacketCache(vcb_, &vcb_->PacketCache));
      vcb_->VcbState |= VCB_STATE_PACKET_CACHE_MADE;
    }
    ASSERT_EQ(expected, UdfCreateSpaceManager(c_, vcb_));
    m_ = vcb_->SpaceManager;
  }
  void Release() {
    UdfDestroySpaceManager(c_, vcb_);
    KeLeaveCriticalRegion();
    FreeContext(c_);
    vcb_ = nullptr;
  }
  void TearDown() override {
    if (vcb_) Release();
    VolumeTest::TearDown();
  }
  void Remount() {
    Release();
    Dismount();
    MountWritable();
  }
  std::string DiscPath() {
    CDriveSession s(letter_);
    return s.DiscDir() + "/image";
  }
  ostrel::mmc::Track LastTrack() {
    CDriveSession s(letter_);
    return s.Disc()->Tracks.back();
  }
  // The recorded part of the disc, as an image the readers take (the VAT
  // last).
  std::string RecordedCopy() {
    const uint32_t end = uint32_t(LastTrack().Lra + 1);
    const std::string copy = udf::test::TempImagePath("vat-recorded");
    std::vector<char> all(size_t(end) * 2048);
    ReadImage(0, all.data(), all.size());
    FILE* f = std::fopen(copy.c_str(), "wb");
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
    copies_.push_back(copy);
    return copy;
  }
  ~VirtualPartitionTest() override {
    for (const auto& c : copies_) std::remove(c.c_str());
  }
  ULONG PartitionStart() { return m_->Virtual.PartitionStart; }
  PartitionEntry& Virtual() { return vcb_->PartitionTable->Entries[m_->Virtual.VirtualReference]; }
  NTSTATUS Stage(ULONG physical, const std::vector<UCHAR>& data) {
    return UdfWriteBlocks(c_, const_cast<UCHAR*>(data.data()), ULONGLONG(physical) * 2048, ULONG(data.size()));
  }
  std::vector<UCHAR> Block(ULONG physical) {
    std::vector<UCHAR> b(2048);
    EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb_, physical, 1, b.data()));
    return b;
  }
  // Flushes what is staged; the drive then uses its link blocks and the
  // ranges follow what it reports.
  void FlushAndRefresh() {
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
    ASSERT_EQ(STATUS_SUCCESS, UdfSpaceRefresh(c_, vcb_));
  }
  template <typename F>
  NTSTATUS Raised(F f) {
    NTSTATUS status = STATUS_SUCCESS;
    NtTryExcept([&] { f(); }, [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
                [&](NTSTATUS s) { status = s; });
    return status;
  }

  PVCB vcb_ = nullptr;
  PIRP_CONTEXT c_ = nullptr;
  PSPACE_MANAGER m_ = nullptr;
  std::vector<std::string> copies_;
};

class VirtualPartitionProfiles : public VirtualPartitionTest, public ::testing::WithParamInterface<WriteOnceCase> {};

TEST_P(VirtualPartitionProfiles, AppendsRelocatesAndWritesTheVatBack) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(GetParam()));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  ASSERT_EQ(ULONG(UdfSpaceVirtual), m_->Type);
  const VirtualState& s = m_->Virtual;
  const ULONG start = PartitionStart();
  ASSERT_EQ(1u, s.RangeCount);
  EXPECT_EQ(imageBlocks_ - start, s.Ranges[0].NextWritable) << "allocation starts at the drive's next writable address";
  EXPECT_EQ(ULONGLONG(s.Ranges[0].End - s.Ranges[0].NextWritable), m_->FreeBlocks);
  EXPECT_EQ(ULONG(UDF_NO_BLOCK), UdfCountLvidFree(c_, vcb_, 0)) << "no free count in the integrity descriptor";
  const ULONG entriesBefore = Virtual().VatEntryCount;

  // File data: one run at the next writable block.
  LARGE_MCB file;
  FsRtlInitializeLargeMcb(&file, PagedPool);
  ASSERT_EQ(ULONG(10 * 2048), UdfAllocateFileBlocks(c_, vcb_, 0, 10 * 2048, TRUE, 0, &file));
  LONGLONG lbn = 0, count = 0;
  ASSERT_TRUE(FsRtlLookupLargeMcbEntry(&file, 0, &lbn, &count, nullptr, nullptr, nullptr));
  EXPECT_EQ(LONGLONG(imageBlocks_), lbn);
  EXPECT_EQ(10, count);
  std::vector<std::vector<UCHAR>> data;
  for (ULONG i = 0; i < 10; ++i) {
    data.push_back(Pattern(0x5A, ULONG(lbn) + i));
    ASSERT_EQ(STATUS_SUCCESS, Stage(ULONG(lbn) + i, data.back()));
  }

  // The root directory's entry rewritten: its virtual block stays, its
  // table entry follows it to the next writable block.
  const ULONG root = vcb_->RootIndexFcb->FileId.LowPart;
  ASSERT_LT(root, entriesBefore);
  const ULONG rootWas = Virtual().VatEntries[root];
  const std::vector<UCHAR> rootEntry = Block(start + rootWas);
  const ULONGLONG freeBefore = m_->FreeBlocks;
  const ULONG moved = UdfSpaceAdjust(c_, vcb_, udf::LbAddr{root, m_->Virtual.VirtualReference});
  ASSERT_NE(UDF_NO_BLOCK, moved);
  EXPECT_EQ(ULONG(lbn) + 10 - start, moved);
  EXPECT_EQ(moved, Virtual().VatEntries[root]);
  EXPECT_EQ(freeBefore - 1, m_->FreeBlocks) << "a relocation costs one block";
  ASSERT_EQ(STATUS_SUCCESS, Stage(start + moved, rootEntry));

  // A new ICB: a new virtual block at the end of the table.
  const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
  ASSERT_EQ(entriesBefore, icb.LogicalBlockNumber);
  EXPECT_EQ(m_->Virtual.VirtualReference, icb.PartitionReferenceNumber);
  EXPECT_EQ(entriesBefore + 1, Virtual().VatEntryCount);
  std::vector<UCHAR> newEntry = rootEntry;
  UDF_SET_FIELD(newEntry.data(), DescriptorTag, TagLocation, icb.LogicalBlockNumber);
  UdfSetDescriptorCrc(newEntry.data());
  UdfSetTagChecksum(newEntry.data());
  ASSERT_EQ(STATUS_SUCCESS, Stage(start + Virtual().VatEntries[icb.LogicalBlockNumber], newEntry));
  FsRtlUninitializeLargeMcb(&file);
  EXPECT_TRUE(m_->StateDirty);

  ASSERT_NO_FATAL_FAILURE(FlushAndRefresh());
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  EXPECT_FALSE(m_->StateDirty);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  const ULONG vatIcb = vcb_->VatPosition;
  EXPECT_EQ(ULONG(LastTrack().Lra), start + vatIcb) << "the VAT's entry is the last block recorded";
  const ULONG entriesAfter = Virtual().VatEntryCount;
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_)) << "nothing changed: nothing written";
  EXPECT_EQ(vatIcb, vcb_->VatPosition);

  // The outside readers take the volume through the new table.
  const std::string image = RecordedCopy();
  udfcheck::CheckOptions options;
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(image, options);
  EXPECT_TRUE(r.Ok()) << r.Summary();
  if (HaveTool("udfdump")) {
    const std::string dump = Shell("timeout 60 udfdump -b 2048 '" + image + "' 2>&1");
    EXPECT_NE(dump.find("TESTVOL"), std::string::npos) << dump;
  }
  if (HaveTool("udfclient")) {
    EXPECT_FALSE(UdfclientVolume(image).empty()) << "udfclient reads the volume";
  }

  // A remount finds the new table and the blocks as written.
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(vatIcb, vcb_->VatPosition);
  EXPECT_EQ(entriesAfter, Virtual().VatEntryCount);
  EXPECT_EQ(moved, Virtual().VatEntries[root]);
  for (ULONG i = 0; i < 10; ++i) EXPECT_EQ(data[i], Block(ULONG(lbn) + i)) << "block " << i;
  EXPECT_EQ(rootEntry, Block(start + Virtual().VatEntries[root]));
}

INSTANTIATE_TEST_SUITE_P(Profiles, VirtualPartitionProfiles,
                         ::testing::Values(WriteOnceCase{"cd_r_150", 0x09, "cd-rw", 0, 20000},
                                           WriteOnceCase{"dvd_r_200", 0x11, "dvd-rw", 1, 20000},
                                           WriteOnceCase{"dvd_plus_r_200", 0x1B, "dvd-rw", 1, 20000},
                                           WriteOnceCase{"bd_r_250", 0x41, "bd", 2, 60000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A disc whose first session is closed gets its new session at the first
// allocation: the volume structures copied to the new track, an anchor
// after them; the volume is then written there and found there.
class NewSession : public VirtualPartitionTest, public ::testing::WithParamInterface<WriteOnceCase> {
 protected:
  void FormatAppendable(const WriteOnceCase& c) {
    Build(udf::test::WriteOnceRequest(c.Revision, c.Capacity));
    Insert(DiscSpec{c.Profile, c.Model, "appendable", c.Capacity, imageBlocks_});
  }
  ULONG NewTrackStart() { return LastTrack().Start; }
};

TEST_P(NewSession, CopiesTheStructuresAndTheVolumeIsFoundThere) {
  ASSERT_NO_FATAL_FAILURE(FormatAppendable(GetParam()));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  ASSERT_TRUE(vcb_->DriveContext->DriveFlags & UDF_DRIVE_SESSION_EMPTY);
  const ULONG start = PartitionStart();
  const ULONG destination = NewTrackStart();
  ASSERT_GE(destination, imageBlocks_);

  // The first allocation opens the session.
  const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
  ASSERT_NE(UDF_NO_BLOCK, icb.LogicalBlockNumber);
  EXPECT_FALSE(vcb_->DriveContext->DriveFlags & UDF_DRIVE_SESSION_EMPTY);
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  for (ULONG b = 0; b < 256; ++b) {
    std::vector<UCHAR> from(2048), to(2048);
    ReadImage(b, from.data(), 2048);
    ReadImage(destination + b, to.data(), 2048);
    ASSERT_EQ(from, to) << "block " << b;
  }
  std::vector<UCHAR> anchor(2048);
  ReadImage(destination + 256, anchor.data(), 2048);
  EXPECT_EQ(udf::TAG_ANCHOR, udf::TagIdentifierOf(anchor.data()));
  EXPECT_EQ(destination + 256, udf::TagLocationOf(anchor.data()));
  EXPECT_TRUE(UdfCheckDescriptorTag(c_, anchor.data(), udf::TAG_ANCHOR, 2048, destination + 256));
  EXPECT_EQ(ULONGLONG(m_->Ops.CountFree(c_, vcb_, 0)), m_->FreeBlocks) << "counted afresh after the copy";
  EXPECT_GT(Virtual().VatEntries[icb.LogicalBlockNumber] + start, destination + 256) << "the ICB after the anchor";

  // The volume written in the new session.
  const ULONG root = vcb_->RootIndexFcb->FileId.LowPart;
  std::vector<UCHAR> entry = Block(start + Virtual().VatEntries[root]);
  UDF_SET_FIELD(entry.data(), DescriptorTag, TagLocation, icb.LogicalBlockNumber);
  UdfSetDescriptorCrc(entry.data());
  UdfSetTagChecksum(entry.data());
  ASSERT_EQ(STATUS_SUCCESS, Stage(start + Virtual().VatEntries[icb.LogicalBlockNumber], entry));
  ASSERT_NO_FATAL_FAILURE(FlushAndRefresh());
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  const ULONG vatIcb = vcb_->VatPosition;
  EXPECT_EQ(ULONG(LastTrack().Lra), start + vatIcb);

  const std::string image = RecordedCopy();
  // The new anchor names the descriptors the first session recorded, as
  // the first anchor does (the copies in the new session are not read);
  // the checker reads them from the first session's anchor, and so sees
  // their unallocated space descriptor as the format wrote it.
  std::vector<UCHAR> first(2048);
  ReadImage(256, first.data(), 2048);
  EXPECT_EQ(0, std::memcmp(first.data() + 16, anchor.data() + 16, 16)) << "the same descriptor sequences";
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(image, udfcheck::CheckOptions{});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  if (HaveTool("udfdump")) {
    const std::string dump = Shell("timeout 60 udfdump -b 2048 '" + image + "' 2>&1");
    EXPECT_NE(dump.find("TESTVOL"), std::string::npos) << dump;
  }
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_FALSE(vcb_->DriveContext->DriveFlags & UDF_DRIVE_SESSION_EMPTY) << "the session holds data now";
  EXPECT_EQ(vatIcb, vcb_->VatPosition);
  EXPECT_EQ(entry, Block(start + Virtual().VatEntries[icb.LogicalBlockNumber]));
}

// DVD-R DL recorded sequentially takes its new session as DVD-R does.
INSTANTIATE_TEST_SUITE_P(Profiles, NewSession,
                         ::testing::Values(WriteOnceCase{"cd_r_150", 0x09, "cd-rw", 0, 20000},
                                           WriteOnceCase{"dvd_r_200", 0x11, "dvd-rw", 1, 20000},
                                           WriteOnceCase{"dvd_r_dl_200", 0x15, "dvd-rw", 1, 40000},
                                           WriteOnceCase{"dvd_plus_r_200", 0x1B, "dvd-rw", 1, 20000},
                                           WriteOnceCase{"dvd_plus_r_dl_200", 0x2B, "dvd-rw", 1, 40000},
                                           WriteOnceCase{"bd_r_250", 0x41, "bd", 2, 60000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A piece of the copy that cannot be written ends the copy and is
// reported: the allocation is refused and the volume turns read-only,
// with nothing written after the failure.
TEST_F(NewSession, AFailedPieceIsReportedAndNothingFollowsIt) {
  ASSERT_NO_FATAL_FAILURE(FormatAppendable(WriteOnceCase{"dvd_r", 0x11, "dvd-rw", 1, 20000}));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG destination = NewTrackStart();
  InjectSense(0x2A, 0x03, 0x0C, 0x00, -1, destination + 64, destination + 79);
  CdRomTakeTrace(cdrom_);
  EXPECT_EQ(UDF_NO_BLOCK, UdfAllocateIcbBlock(c_, vcb_).LogicalBlockNumber);
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  EXPECT_EQ(0u, m_->FreeBlocks);
  ULONG highest = 0;
  for (const auto& cdb : CdRomTakeTrace(cdrom_))
    if (cdb[0] == 0x2A) highest = std::max(highest, ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5]);
  EXPECT_EQ(destination + 64, highest) << "no write after the failed piece, no anchor";
  LARGE_MCB file;
  FsRtlInitializeLargeMcb(&file, PagedPool);
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, Raised([&] { UdfAllocateFileBlocks(c_, vcb_, 0, 2048, TRUE, 0, &file); }));
  FsRtlUninitializeLargeMcb(&file);
}

}  // namespace
