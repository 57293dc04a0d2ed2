// The virtual-partition strategy on write-once discs the builder formatted,
// left open in the emulated drive as the format leaves them: blocks at the
// next writable address, a new ICB and a rewritten one in the table, the
// table written back through the packet cache; then the disc proven by our
// checker, by udfdump and udfclient, and by a remount that finds the new
// table.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ostrel/clock.h"
#include "nt/cdrom_class.h"
#include "nt/idle.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/write_journal.h"
#include "udf/record_readers.h"
#include "udf_packets.h"
#include "udf_space.h"
#include "udf_test_support.h"
#include "udfcheck.h"
#include "udfclient_tools.h"
#include "volume_fixture.h"

// close_finalize_step.cpp: 0 when the close program finalized the disc.
uint32_t FinalizeWithClose(char letter, uint8_t profile);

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

std::vector<UCHAR> StagedPattern(UCHAR tag, ULONG block) {
  std::vector<UCHAR> b(2048, UCHAR(tag ^ block));
  std::memcpy(b.data(), &block, 4);
  return b;
}

class VirtualPartitionTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    // No write-back timer fires on its own: the tests flush.
    clock_.emplace();
  }
  std::optional<ostrel::VirtualClockScope> clock_;
  // The builder's write-once volume on a disc whose track is still open:
  // the drive's next writable address right after the volume.
  void FormatOpen(const WriteOnceCase& c, uint32_t layerJump = 0) {
    Build(udf::test::WriteOnceRequest(c.Revision, c.Capacity));
    Insert(DiscSpec{c.Profile, c.Model, "blank", c.Capacity, 0});
    CDriveSession s(letter_);
    ostrel::mmc::DiscState* d = s.Disc();
    ASSERT_NE(nullptr, d);
    ostrel::mmc::Track& t = d->Tracks.back();
    t.Nwa = imageBlocks_;
    t.Lra = int64_t(imageBlocks_) - 1;
    d->Status = ostrel::mmc::DiscStatus::Incomplete;
    if (layerJump) t.NextLayerJump = layerJump;
    s.MarkDiscDirty();
  }
  // Mounts and makes the volume writable as the mount does for a drive and
  // medium that can write: the packet cache, then the space manager.
  void MountWritable(NTSTATUS expected = STATUS_SUCCESS, bool mounted = false) {
    if (!mounted) {
      ASSERT_EQ(STATUS_SUCCESS, Mount());
    }
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    c_ = Context(vcb_);
    KeEnterCriticalRegion();
    vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
    if (!vcb_->PacketCache) {
      ASSERT_EQ(STATUS_SUCCESS, UdfCreatePacketCache(vcb_, &vcb_->PacketCache));
      vcb_->VcbState |= VCB_STATE_PACKET_CACHE_MADE;
    }
    // The mount made the volume's space manager: the test makes its own.
    if (vcb_->SpaceManager) UdfDestroySpaceManager(c_, vcb_);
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
  // The last block the drive recorded, in whichever track (a reserved
  // track may be recorded while the empty one after it is not).
  ULONG LastRecorded() {
    CDriveSession s(letter_);
    int64_t last = -1;
    for (const auto& t : s.Disc()->Tracks) last = std::max(last, t.Lra);
    return ULONG(last);
  }
  // The recorded part of the disc, as an image the readers take (the VAT
  // last).
  std::string RecordedCopy(uint32_t end = 0) {
    if (end == 0) end = LastRecorded() + 1;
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
  // A new ICB staged as a copy of the entry `like` that names its own
  // virtual block (into `staged`); that block, or UDF_NO_BLOCK.
  ULONG StageNewIcb(const std::vector<UCHAR>& like, std::vector<UCHAR>& staged) {
    const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
    if (icb.LogicalBlockNumber == UDF_NO_BLOCK) return UDF_NO_BLOCK;
    staged = like;
    UDF_SET_FIELD(staged.data(), DescriptorTag, TagLocation, icb.LogicalBlockNumber);
    UdfSetDescriptorCrc(staged.data());
    UdfSetTagChecksum(staged.data());
    EXPECT_EQ(STATUS_SUCCESS, Stage(PartitionStart() + Virtual().VatEntries[icb.LogicalBlockNumber], staged));
    return icb.LogicalBlockNumber;
  }
  // The length of the drive's journal so far.
  size_t JournalLength() {
    ostrel::mmc::CWriteJournal journal;
    std::string err;
    EXPECT_TRUE(journal.Load(ostrel::mmc::JournalPath(letter_), &err)) << err;
    return journal.Length();
  }
  // Every cut of the drive's journal, which is then switched off: after
  // every command as the drive left it, and at every synchronisation in
  // every way a power cut leaves its cache. The disc each cut leaves is put
  // in the drive and offered to the file systems; `check(cut, last recorded
  // block, the mount's status)` runs with the volume made writable when it
  // mounted, and the volume is let go after it. Returns the number of cuts.
  template <typename Check>
  size_t ForEveryCut(Check check) {
    std::string err;
    ostrel::mmc::CWriteJournal journal;
    EXPECT_TRUE(journal.Load(ostrel::mmc::JournalPath(letter_), &err)) << err;
    EXPECT_TRUE(ostrel::mmc::SetJournaling(letter_, false, &err)) << err;
    std::vector<std::pair<size_t, ostrel::mmc::CutMode>> cuts;
    for (size_t point : journal.CutPoints(ostrel::mmc::CWriteJournal::CutEvery::Command))
      cuts.push_back({point, ostrel::mmc::CutMode::KeepAll});
    for (size_t point : journal.CutPoints(ostrel::mmc::CWriteJournal::CutEvery::Sync))
      for (auto mode : {ostrel::mmc::CutMode::DropAll, ostrel::mmc::CutMode::Subset, ostrel::mmc::CutMode::Torn,
                        ostrel::mmc::CutMode::TearLastWrite})
        cuts.push_back({point, mode});
    const std::string dir = ::testing::TempDir() + "/vat-replay-" + std::to_string(getpid());
    size_t done = 0;
    for (auto [point, mode] : cuts) {
      SCOPED_TRACE(::testing::Message() << "cut after record " << point << " of " << journal.Length() << ", "
                                        << ostrel::mmc::DescribePowerCut(ostrel::mmc::PowerCutPlan{mode, 0, point + 1}));
      ostrel::mmc::CReplayedDisc replayed;
      if (!journal.Replay(point, ostrel::mmc::PowerCutPlan{mode, 0, point + 1}, replayed, &err)) {
        ADD_FAILURE() << err;
        break;
      }
      std::filesystem::remove_all(dir);  // no shell: a fork per cut costs more than the cut
      EXPECT_TRUE(replayed.WriteDisc(dir, &err)) << err;
      EXPECT_TRUE(ostrel::mmc::InsertRecordedDisc(letter_, dir, &err)) << err;
      int64_t lastRecorded = -1;
      for (const ostrel::mmc::Track& t : replayed.Disc.Tracks) lastRecorded = std::max(lastRecorded, t.Lra);
      const NTSTATUS mounted = Mount();
      if (NT_SUCCESS(mounted)) MountWritable(STATUS_SUCCESS, /*mounted=*/true);
      if (!HasFatalFailure()) check(point, ULONG(lastRecorded), mounted);
      if (vcb_) Release();
      Dismount();
      ++done;
      if (HasFatalFailure()) break;
    }
    std::filesystem::remove_all(dir);
    return done;
  }
  // Our checker, udfdump and udfclient read the volume of the recorded image.
  void ExpectReadersTakeTheVolume(const std::string& image) {
    const udfcheck::CheckResult r = udfcheck::CheckUdfImage(image, udfcheck::CheckOptions{});
    EXPECT_TRUE(r.Ok()) << r.Summary();
    if (HaveTool("udfdump")) {
      const std::string dump = Shell("timeout 60 udfdump -b 2048 '" + image + "' 2>&1");
      EXPECT_NE(dump.find("TESTVOL"), std::string::npos) << dump;
    }
    if (HaveTool("udfclient")) {
      EXPECT_FALSE(UdfclientVolume(image).empty()) << "udfclient reads the volume";
    }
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
    data.push_back(StagedPattern(0x5A, ULONG(lbn) + i));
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
  ExpectReadersTakeTheVolume(RecordedCopy());

  // The table's entry carries the last unique id the volume gave.
  const std::vector<UCHAR> vatEntry = Block(start + vatIcb);
  const ULONGLONG lastId = udf::TagIdentifierOf(vatEntry.data()) == udf::TAG_EFE
                               ? UDF_FIELD(vatEntry.data(), ExtendedFileEntry, UniqueId)
                               : UDF_FIELD(vatEntry.data(), FileEntry, UniqueId);
  EXPECT_EQ(lastId + 1, vcb_->VolumeUniqueId);

  // A remount finds the new table and the blocks as written, and gives new
  // unique ids after the table's, not after the format's integrity
  // descriptor, which a write-once disc never records again.
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(lastId + 1, vcb_->VolumeUniqueId);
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

// A writer between its allocation and its staging when the flusher has
// written everything staged: the flusher does not close the recording (the
// drive would put its link blocks where the writer's blocks belong, and
// refuse them there); it waits, and closes after it has written them.
class AWriterBetweenAllocationAndStaging : public VirtualPartitionTest,
                                          public ::testing::WithParamInterface<WriteOnceCase> {};

TEST_P(AWriterBetweenAllocationAndStaging, KeepsTheRecordingOpenUntilItsBlocksAreWritten) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(GetParam()));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG start = PartitionStart();
  const USHORT reference = m_->Virtual.PhysicalReference;
  constexpr ULONG kFirst = 16;
  const ULONG first = start + UdfAllocateRun(c_, vcb_, reference, kFirst, 0);
  for (ULONG b = first; b < first + kFirst; ++b) ASSERT_EQ(STATUS_SUCCESS, Stage(b, StagedPattern(1, b)));
  const ULONG second = start + UdfAllocateRun(c_, vcb_, reference, 1, 0);  // not staged yet
  ASSERT_EQ(first + kFirst, second);

  auto& clock = ostrel::Clock::Instance();
  clock.UseVirtual(false);  // time moves only when the test moves it
  std::atomic<bool> done{false};
  NTSTATUS flushed = STATUS_PENDING;
  std::thread flusher = OnItsOwnThread(vcb_, [&](PIRP_CONTEXT c) {
    flushed = UdfFlushNow(c, vcb_);
    done = true;
  });
  // Time moves on in small steps, each once the flusher sleeps and until it
  // has woken, until what was staged is recorded.
  auto step = [&] {
    if (!clock.AwaitSleeping(flusher.get_id(), 100)) return;
    clock.Advance(20);
    for (int j = 0; j < 100000 && clock.Sleepers() != 0 && !done; ++j) std::this_thread::yield();
  };
  for (int i = 0; i < 2000 && !done && LastRecorded() != second - 1; ++i) step();
  ASSERT_EQ(second - 1, LastRecorded()) << "what was staged is written";
  ASSERT_EQ(STATUS_SUCCESS, Stage(second, StagedPattern(2, second)));
  clock.UseVirtual(true);
  flusher.join();
  EXPECT_EQ(STATUS_SUCCESS, flushed);
  // The second block's staging armed the flush timer, whose flush may be
  // running (this flush then answers that it is pending): waited out.
  NTSTATUS last = UdfFlushNow(c_, vcb_);
  for (int i = 0; i < 20 && last == STATUS_PENDING; ++i) {
    ASSERT_TRUE(NtWaitForIdle());
    last = UdfFlushNow(c_, vcb_);
  }
  EXPECT_EQ(STATUS_SUCCESS, last);
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a write the drive refused";
  std::vector<UCHAR> recorded(2048);
  ReadImage(second, recorded.data(), recorded.size());
  EXPECT_EQ(StagedPattern(2, second), recorded);
  // The drive's link blocks came after the second block, where the space
  // reserved them: its next free block is the drive's next writable address.
  ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(vcb_->DriveContext));
  EXPECT_EQ(UdfGetNextWritableAddress(vcb_), start + m_->Virtual.Ranges[0].NextWritable);
}

// Media whose drive uses link blocks at every synchronisation.
INSTANTIATE_TEST_SUITE_P(Profiles, AWriterBetweenAllocationAndStaging,
                         ::testing::Values(WriteOnceCase{"cd_r_150", 0x09, "cd-rw", 0, 20000},
                                           WriteOnceCase{"dvd_r_200", 0x11, "dvd-rw", 1, 20000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The table's header holds the volume's file and folder counts. An entry's
// write-back moves the entry's table entry and then counts the names its
// directory's new stream gained, both under the metadata mutex: a
// write-back of the table waiting for that mutex meanwhile records the
// table and the counts of one moment, never the moved entry without its
// names (a cut there left a disc whose counts were not its tree's).
class ACountChangedDuringTheVatWriteBack : public VirtualPartitionTest,
                                          public ::testing::WithParamInterface<WriteOnceCase> {
 protected:
  // As the identifier writers count a new file.
  void CountAFile() {
    UdfAcquireAllocationMutex(c_, vcb_);
    vcb_->FileCount++;
    m_->StateDirty = TRUE;
    UdfReleaseAllocationMutex(c_, vcb_);
  }
  ULONG MetadataMutexWaits() { return __atomic_load_n(&vcb_->MetadataMutex->Contention, __ATOMIC_ACQUIRE); }
};

TEST_P(ACountChangedDuringTheVatWriteBack, UnderTheMetadataMutexIsInTheTableRecordedAfterIt) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(GetParam()));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG files = vcb_->FileCount;
  ASSERT_NE(MAXULONG, files);
  CountAFile();

  // The test holds the metadata mutex as an entry's write-back does, and
  // the table's write-back comes to wait for it.
  UdfAcquireMetadataMutex(c_, vcb_);
  const ULONG waitsBefore = MetadataMutexWaits();
  NTSTATUS written = STATUS_PENDING;
  std::thread writeBack = OnItsOwnThread(vcb_, [&](PIRP_CONTEXT c) { written = UdfFlushAllocationState(c, vcb_); });
  bool waiting = false;
  for (int i = 0; i < 1000000 && !waiting; ++i) {
    waiting = MetadataMutexWaits() != waitsBefore;
    if (!waiting) std::this_thread::yield();
  }
  EXPECT_TRUE(waiting) << "the write-back waits for the metadata mutex";
  CountAFile();
  UdfReleaseMetadataMutex(c_, vcb_);
  writeBack.join();
  ASSERT_EQ(STATUS_SUCCESS, written);
  EXPECT_FALSE(m_->StateDirty) << "the table recorded holds the count changed before it";

  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(files + 2, vcb_->FileCount);
}

// The revisions whose table has a header.
INSTANTIATE_TEST_SUITE_P(Profiles, ACountChangedDuringTheVatWriteBack,
                         ::testing::Values(WriteOnceCase{"dvd_r_200", 0x11, "dvd-rw", 1, 20000},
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
  // Allocation goes on where the drive records next: in the track the copy
  // went to (on a disc recorded by layer jump, one of its own with room
  // left), not past its free blocks.
  int64_t recordingAt = -1;
  {
    CDriveSession d(letter_);
    for (const auto& t : d.Disc()->Tracks)
      if (recordingAt < 0 && !t.Closed && t.Free() > 0) recordingAt = t.Nwa;
  }
  ULONG ranged = UDF_NO_BLOCK;
  for (ULONG i = 0; i < m_->Virtual.RangeCount && ranged == UDF_NO_BLOCK; ++i) {
    const VirtualRange& r = m_->Virtual.Ranges[i];
    if (r.NextWritable < r.End) ranged = r.PhysicalStart + (r.NextWritable - r.Start);
  }
  EXPECT_EQ(recordingAt, int64_t(ranged)) << "no free block of the track skipped";
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  const ULONG vatIcb = vcb_->VatPosition;
  EXPECT_EQ(LastRecorded(), start + vatIcb);

  const std::string image = RecordedCopy();
  // The new anchor names the descriptors the first session recorded, as
  // the first anchor does (the copies in the new session are not read);
  // the checker reads them from the first session's anchor, and so sees
  // their unallocated space descriptor as the format wrote it.
  std::vector<UCHAR> first(2048);
  ReadImage(256, first.data(), 2048);
  EXPECT_EQ(0, std::memcmp(first.data() + 16, anchor.data() + 16, 16)) << "the same descriptor sequences";
  ExpectReadersTakeTheVolume(image);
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
                                           WriteOnceCase{"bd_r_250", 0x41, "bd", 2, 60000},
                                           WriteOnceCase{"dvd_r_dl_layer_jump_200", 0x16, "dvd-r-dl", 1, 40000}),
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

// A table that disagrees with its partition is refused when the strategy
// starts: the volume stays read-only with no free blocks and nothing is
// written from it.
TEST_F(VirtualPartitionTest, RefusesATableThatDisagreesWithThePartition) {
  struct Case {
    const char* Name;
    int Revision;
    LONG Offset;  // in the table; negative: from its end
    ULONG Value;
  };
  // An entry names a block past the recorded end; the header's length
  // disagrees with its implementation-use length.
  for (const Case& k : {Case{"entry past the recorded end", 1, 152, 0x00FFFFF0}, Case{"header length against its implementation use", 1, 2, 4},
                        Case{"1.50 entry past the recorded end", 0, 0, 0x7FFFFFF0}}) {
    SCOPED_TRACE(k.Name);
    ASSERT_NO_FATAL_FAILURE(FormatOpen(WriteOnceCase{"dvd_r", 0x11, "dvd-rw", k.Revision, 20000}));
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    PVCB vcb = Vcb();
    ASSERT_NE(nullptr, vcb);
    const ULONG start = vcb->PartitionTable->Entries[vcb->PartitionTable->PhysicalReference].Start;
    const ULONG icbBlock = start + vcb->VatPosition;
    std::vector<UCHAR> icb(2048);
    ReadImage(icbBlock, icb.data(), 2048);
    VatLayout layout;
    ASSERT_EQ(STATUS_SUCCESS, UdfParseVatIcb(icb.data(), 2048, vcb->PartitionTable->PhysicalReference, 20000,
                                             k.Revision > 0, &layout));
    // An entry the mount itself does not follow (neither the file set nor
    // the root directory).
    const PartitionEntry* v = nullptr;
    for (USHORT i = 0; i < vcb->PartitionTable->EntryCount; ++i)
      if (vcb->PartitionTable->Entries[i].Kind == PartitionVirtual) v = &vcb->PartitionTable->Entries[i];
    ASSERT_NE(nullptr, v);
    ULONG spare = 0;
    while (spare == vcb->RootIndexFcb->FileId.LowPart || spare == vcb->FileSetLocation[1]) ++spare;
    ASSERT_LT(spare, v->VatEntryCount);
    ULONG at = k.Offset < 0 ? layout.TableLength + k.Offset : ULONG(k.Offset);
    if (k.Value >= 0x00FFFFF0) at += 4 * spare;
    const uint16_t small = uint16_t(k.Value);
    const void* bytes = k.Offset == 2 && k.Revision > 0 ? static_cast<const void*>(&small) : &k.Value;
    const size_t length = bytes == &small ? 2 : 4;
    if (layout.ExtentCount == 0) {
      PatchImage(icbBlock, layout.EmbeddedAt + at, bytes, length);
      Reseal(icbBlock);
    } else {
      PatchImage(start + layout.Extents[0].Block + at / 2048, at % 2048, bytes, length);
    }
    Dismount();
    const int64_t recorded = LastTrack().Lra;
    MountWritable(STATUS_DISK_CORRUPT_ERROR);
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
    EXPECT_EQ(0u, m_->FreeBlocks);
    EXPECT_EQ(UDF_NO_BLOCK, UdfAllocateIcbBlock(c_, vcb_).LogicalBlockNumber);
    EXPECT_EQ(UDF_NO_BLOCK, UdfAllocateRun(c_, vcb_, 0, 1, 0));
    EXPECT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
    EXPECT_EQ(recorded, LastTrack().Lra) << "nothing written";
    Release();
    Dismount();
  }
}

// The VAT's parsers under mutation: every outcome is a status, and what
// they accept lies inside the partition and adds up. Seeded and bounded;
// OSTREL_FUZZ_ITERATIONS runs it longer.
TEST(VatParserFuzz, AcceptsOnlyWhatFitsThePartition) {
  constexpr ULONG kPartition = 5000;
  UdfBuildCrcTable(0x1021);
  std::vector<UCHAR> entry(2048, 0);
  // A File Entry of a 2.00 table in two long extents.
  udf::StoreAt<uint16_t>(entry.data(), 0, udf::TAG_FE);
  UDF_SET_FIELD(entry.data(), FileEntry, Icb.FileType, UCHAR(udf::FT_VAT20));
  UDF_SET_FIELD(entry.data(), FileEntry, Icb.Flags, uint16_t(udf::ICB_ALLOC_LONG));
  UDF_SET_FIELD(entry.data(), FileEntry, InformationLength, uint64_t(2048 + 1000));
  UDF_SET_FIELD(entry.data(), FileEntry, LengthOfAllocationDescriptors, uint32_t(32));
  const ULONG ads = sizeof(udf::FileEntry);
  udf::StoreAt<uint32_t>(entry.data(), ads, 2048);
  udf::StoreAt<uint32_t>(entry.data(), ads + 4, 100);
  udf::StoreAt<uint32_t>(entry.data(), ads + 16, 1000);
  udf::StoreAt<uint32_t>(entry.data(), ads + 20, 4990);
  std::vector<UCHAR> table(2048 + 1000, 0);
  udf::StoreAt<uint16_t>(table.data(), 0, 152);
  for (ULONG i = 0; i < (table.size() - 152) / 4; ++i) udf::StoreAt<uint32_t>(table.data(), 152 + 4 * i, i * 3);
  VatLayout layout;
  VatFraming framing;
  ASSERT_EQ(STATUS_SUCCESS, UdfParseVatIcb(entry.data(), 2048, 0, kPartition, TRUE, &layout));
  ASSERT_EQ(2u, layout.ExtentCount);
  ASSERT_EQ(STATUS_SUCCESS, UdfParseVatTable(table.data(), ULONG(table.size()), TRUE, kPartition, &framing));

  const char* env = std::getenv("OSTREL_FUZZ_ITERATIONS");
  const int iterations = env ? std::atoi(env) : 20000;
  std::mt19937 random(0x7A7);
  int accepted = 0;
  for (int i = 0; i < iterations; ++i) {
    std::vector<UCHAR> e = entry, t = table;
    std::vector<UCHAR>& target = i % 2 ? e : t;
    const int changes = 1 + int(random() % 4);
    for (int c = 0; c < changes; ++c) {
      // Mostly the fields that matter: the entry's lengths and descriptors,
      // the table's header and first entries.
      const size_t hot = i % 2 ? 56 + random() % (ads + 40 - 56) : random() % 200;
      target[random() % 3 ? hot : random() % target.size()] = UCHAR(random());
    }
    const ULONG modern = random() % 4 != 0;
    if (NT_SUCCESS(UdfParseVatIcb(e.data(), 2048, 0, kPartition, BOOLEAN(modern), &layout))) {
      ULONGLONG covered = 0;
      for (ULONG x = 0; x < layout.ExtentCount; ++x) {
        ASSERT_LT(layout.Extents[x].Block, kPartition);
        ASSERT_LE(layout.Extents[x].Block + (layout.Extents[x].Bytes + 2047ull) / 2048, kPartition);
        covered += layout.Extents[x].Bytes;
      }
      if (layout.ExtentCount) ASSERT_GE(covered, layout.TableLength);
      else ASSERT_LE(layout.EmbeddedAt + ULONGLONG(layout.TableLength), 2048u);
      ++accepted;
    }
    const ULONG length = ULONG(t.size()) - 4 * (random() % 8);
    if (NT_SUCCESS(UdfParseVatTable(t.data(), length, BOOLEAN(modern), kPartition, &framing))) {
      ASSERT_EQ(ULONGLONG(length), framing.FramingLength + 4ull * framing.EntryCount);
      for (ULONG x = 0; x < framing.EntryCount; ++x) {
        const ULONG b = udf::LoadAt<ULONG>(t.data(), framing.EntryOffset + 4 * x);
        ASSERT_TRUE(b == UDF_NO_BLOCK || b < kPartition);
      }
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 0) << "the mutations reach the accepting paths";
}

// Write-backs while another thread adds ICBs: each table recorded is the
// table of one moment, whole (its entries a prefix of the last table, the
// 1.50 trailer at its end), and the last one is what a remount finds.
TEST_F(VirtualPartitionTest, AWriteBackRecordsTheTableOfOneMomentWhileAppendsGoOn) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(WriteOnceCase{"cd_r", 0x09, "cd-rw", 0, 20000}));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG start = PartitionStart();
  const ULONG firstNew = start + m_->Virtual.Ranges[0].NextWritable;
  const ULONG root = vcb_->RootIndexFcb->FileId.LowPart;
  const std::vector<UCHAR> rootEntry = Block(start + Virtual().VatEntries[root]);
  constexpr int kAppends = 700;  // past the room the table was given at start
  NTSTATUS appendStatus = STATUS_SUCCESS;
  std::thread appender([&] {
    PIRP_CONTEXT c = Context(vcb_);
    KeEnterCriticalRegion();
    for (int i = 0; i < kAppends && NT_SUCCESS(appendStatus); ++i) {
      const udf::LbAddr icb = UdfAllocateIcbBlock(c, vcb_);
      if (icb.LogicalBlockNumber == UDF_NO_BLOCK) {
        appendStatus = STATUS_DISK_FULL;
        break;
      }
      UdfAcquireAllocationMutex(c, vcb_);
      const ULONG physical = start + Virtual().VatEntries[icb.LogicalBlockNumber];
      UdfReleaseAllocationMutex(c, vcb_);
      std::vector<UCHAR> entry = rootEntry;
      UDF_SET_FIELD(entry.data(), DescriptorTag, TagLocation, icb.LogicalBlockNumber);
      UdfSetDescriptorCrc(entry.data());
      UdfSetTagChecksum(entry.data());
      appendStatus = UdfWriteBlocks(c, entry.data(), ULONGLONG(physical) * 2048, 2048);
      std::this_thread::yield();  // room for the write-backs between appends
    }
    KeLeaveCriticalRegion();
    FreeContext(c);
  });
  // A write-back each time the table has grown by another hundred entries
  // (the cache never fills meanwhile, so nothing reaches the drive before
  // every block allocated is staged).
  const ULONG before = Virtual().VatEntryCount;
  for (ULONG grown : {100u, 250u, 400u, 550u}) {
    for (long spin = 0; spin < 100000000L && Virtual().VatEntryCount < before + grown && NT_SUCCESS(appendStatus); ++spin)
      std::this_thread::yield();
    EXPECT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  }
  appender.join();
  ASSERT_EQ(STATUS_SUCCESS, appendStatus);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  const std::vector<ULONG> last(Virtual().VatEntries, Virtual().VatEntries + Virtual().VatEntryCount);
  const ULONG end = ULONG(LastTrack().Lra) + 1;

  int tables = 0;
  for (ULONG b = firstNew; b < end; ++b) {
    const std::vector<UCHAR> block = Block(b);
    if (udf::TagIdentifierOf(block.data()) != udf::TAG_FE ||
        UDF_FIELD(block.data(), FileEntry, Icb.FileType) != udf::FT_UNSPECIFIED)
      continue;
    VatLayout layout;
    ASSERT_EQ(STATUS_SUCCESS, UdfParseVatIcb(block.data(), 2048, m_->Virtual.PhysicalReference,
                                             m_->Virtual.PartitionLength, FALSE, &layout)) << "block " << b;
    std::vector<UCHAR> table((layout.TableLength + 2047) / 2048 * 2048);
    ULONG at = 0;
    for (ULONG x = 0; x < layout.ExtentCount; ++x) {
      ReadImage(start + layout.Extents[x].Block, table.data() + at, (layout.Extents[x].Bytes + 2047) / 2048 * 2048);
      at += layout.Extents[x].Bytes;
    }
    if (layout.ExtentCount == 0) std::memcpy(table.data(), block.data() + layout.EmbeddedAt, layout.TableLength);
    VatFraming framing;
    ASSERT_EQ(STATUS_SUCCESS, UdfParseVatTable(table.data(), layout.TableLength, FALSE, end - start, &framing))
        << "block " << b;
    ASSERT_LE(framing.EntryCount, last.size());
    ASSERT_EQ(0, std::memcmp(table.data(), last.data(), 4 * framing.EntryCount)) << "block " << b;
    ++tables;
  }
  EXPECT_GE(tables, 15);
  EXPECT_EQ(0, tables % 15) << "each write-back records its fifteen copies";
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(last, std::vector<ULONG>(Virtual().VatEntries, Virtual().VatEntries + Virtual().VatEntryCount));
}

// A DVD-R DL recorded by layer jump: a file's run follows the jump from
// layer 0 to the block opposite on layer 1, the table is written back
// there, and a remount finds the ranges the drive reports after the jump.
TEST_F(VirtualPartitionTest, AFileRunFollowsTheLayerJump) {
  constexpr uint32_t kCapacity = 40000, kLayer0 = kCapacity / 2;
  Build(udf::test::WriteOnceRequest(1, kCapacity));
  const uint32_t jump = imageBlocks_ + 40;
  ASSERT_NO_FATAL_FAILURE(FormatOpen(WriteOnceCase{"dvd_r_dl_jump", 0x16, "dvd-r-dl", 1, kCapacity}, jump));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  ASSERT_EQ(kLayer0, vcb_->DriveContext->Layer0Capacity);
  const ULONG start = PartitionStart();
  const VirtualState& s = m_->Virtual;
  ASSERT_EQ(2u, s.RangeCount);
  EXPECT_EQ(jump + 1 - start, s.Ranges[0].End) << "layer 0 up to the jump";
  EXPECT_EQ(2 * kLayer0 - 1 - jump, s.Ranges[1].PhysicalStart) << "then the block opposite on layer 1";
  EXPECT_EQ(s.Ranges[1].Start, s.Ranges[1].NextWritable);
  EXPECT_NE(nullptr, m_->Ops.RunLimit);

  LARGE_MCB file;
  FsRtlInitializeLargeMcb(&file, PagedPool);
  ASSERT_EQ(ULONG(100 * 2048), UdfAllocateFileBlocks(c_, vcb_, 0, 100 * 2048, TRUE, 0, &file));
  std::vector<std::pair<ULONG, std::vector<UCHAR>>> written;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  std::vector<std::pair<LONGLONG, LONGLONG>> runs;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&file, i, &vbn, &lbn, &count); ++i) runs.push_back({lbn, count});
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(std::make_pair(LONGLONG(imageBlocks_), LONGLONG(jump + 1 - imageBlocks_)), runs[0]);
  EXPECT_EQ(LONGLONG(2 * kLayer0 - 1 - jump), runs[1].first);
  EXPECT_EQ(100, runs[0].second + runs[1].second);
  for (auto [first, n] : runs)
    for (LONGLONG b = first; b < first + n; ++b) {
      written.push_back({ULONG(b), StagedPattern(0x3C, ULONG(b))});
      ASSERT_EQ(STATUS_SUCCESS, Stage(ULONG(b), written.back().second));
    }
  FsRtlUninitializeLargeMcb(&file);
  ASSERT_NO_FATAL_FAILURE(FlushAndRefresh());
  EXPECT_EQ(s.Ranges[0].End, s.Ranges[0].NextWritable) << "layer 0 left behind";
  EXPECT_EQ(LastTrack().Nwa, start + s.Ranges[1].NextWritable);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  const ULONG vatIcb = vcb_->VatPosition;
  EXPECT_EQ(ULONG(LastTrack().Lra), start + vatIcb);

  const std::string image = RecordedCopy();
  ExpectReadersTakeTheVolume(image);
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(vatIcb, vcb_->VatPosition);
  ASSERT_EQ(2u, m_->Virtual.RangeCount);
  EXPECT_EQ(m_->Virtual.Ranges[0].End, m_->Virtual.Ranges[0].NextWritable) << "layer 0 used up to the jump";
  EXPECT_EQ(LastTrack().Nwa, start + m_->Virtual.Ranges[1].NextWritable);
  for (const auto& [block, bytes] : written) ASSERT_EQ(bytes, Block(block)) << "block " << block;

  // A later track on layer 0 (after the jump at `jump`) jumping at N: its
  // layer-1 piece ends right where the piece of the jump before begins,
  // neither over it nor short of it.
  const ULONG later = jump + 2000, N = later + 500;
  UCHAR track[UDF_TRACK_INFO_LENGTH] = {};
  auto be32 = [&](ULONG at, ULONG v) {
    for (int i = 0; i < 4; ++i) track[at + i] = UCHAR(v >> (24 - 8 * i));
  };
  track[5] = 0x80;  // layer jump recording
  track[7] = 0x01;  // next writable address valid
  be32(8, later);
  be32(12, later);
  be32(24, kCapacity - later);
  be32(40, N);
  be32(44, jump);
  const VirtualState saved = m_->Virtual;
  UdfAcquireAllocationMutex(c_, vcb_);
  EXPECT_EQ(STATUS_SUCCESS, UdfBuildLayerJumpRanges(vcb_, track));
  const VirtualState built = m_->Virtual;
  m_->Virtual = saved;
  UdfReleaseAllocationMutex(c_, vcb_);
  ASSERT_EQ(2u, built.RangeCount);
  EXPECT_EQ(N + 1 - start, built.Ranges[0].End);
  EXPECT_EQ(2 * kLayer0 - 1 - N, built.Ranges[1].PhysicalStart);
  EXPECT_EQ(2 * kLayer0 - 1 - jump - start, built.Ranges[1].End) << "the start of the piece of the jump before";
  EXPECT_EQ(2 * kLayer0 - 1 - jump, UdfLayerOneEnd(kLayer0, jump));
}

// A DVD-R DL recorded by layer jump, written across its jump by two
// write-backs: the first a file's run from layer 0 over the jump and a new
// ICB, its table recorded on layer 1; the second new ICBs past the mount's
// first candidates. Every cut of the journal mounts with the table
// of the last write-back that had ended before it or of a later one, and
// what that table's write-back wrote reads back; where the last blocks
// recorded hold no table the mount walks back below them, over the layer-1
// blocks and the layer-0 blocks past the jump that nothing recorded, to the
// table on layer 0.
TEST_F(VirtualPartitionTest, EveryCutAcrossTheLayerJumpMountsWithTheLastTableWrittenBack) {
  constexpr uint32_t kCapacity = 40000, kLayer0 = kCapacity / 2;
  Build(udf::test::WriteOnceRequest(1, kCapacity));
  const uint32_t jump = imageBlocks_ + 40;
  ASSERT_NO_FATAL_FAILURE(FormatOpen(WriteOnceCase{"dvd_r_dl_jump", 0x16, "dvd-r-dl", 1, kCapacity}, jump));
  std::string err;
  ASSERT_TRUE(ostrel::mmc::SetJournaling(letter_, true, &err)) << err;
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG start = PartitionStart();
  const ULONG layerOne = 2 * kLayer0 - 1 - jump;

  // What each write-back made durable: the journal's length when it ended,
  // the table's entry count, and the blocks written (physical -> content).
  struct WrittenBack {
    size_t Records;
    ULONG Entries;
    std::map<ULONG, std::vector<UCHAR>> Blocks;
  };
  std::vector<WrittenBack> backs = {{0, Virtual().VatEntryCount, {}}};
  const std::vector<UCHAR> rootEntry = Block(start + Virtual().VatEntries[vcb_->RootIndexFcb->FileId.LowPart]);
  auto stageData = [&](ULONG blocks, UCHAR tag, WrittenBack& into) {
    LARGE_MCB file;
    FsRtlInitializeLargeMcb(&file, PagedPool);
    ASSERT_EQ(blocks * 2048, UdfAllocateFileBlocks(c_, vcb_, 0, blocks * 2048, TRUE, 0, &file));
    LONGLONG vbn = 0, lbn = 0, count = 0;
    for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&file, i, &vbn, &lbn, &count); ++i)
      for (LONGLONG b = lbn; b < lbn + count; ++b) {
        into.Blocks[ULONG(b)] = StagedPattern(tag, ULONG(b));
        ASSERT_EQ(STATUS_SUCCESS, Stage(ULONG(b), into.Blocks[ULONG(b)]));
      }
    FsRtlUninitializeLargeMcb(&file);
  };
  auto stageIcbs = [&](ULONG n, WrittenBack& into) {
    for (ULONG i = 0; i < n; ++i) {
      std::vector<UCHAR> entry;
      const ULONG icb = StageNewIcb(rootEntry, entry);
      ASSERT_NE(UDF_NO_BLOCK, icb);
      into.Blocks[start + Virtual().VatEntries[icb]] = entry;
    }
  };
  auto writeBack = [&](WrittenBack& done) {
    ASSERT_NO_FATAL_FAILURE(FlushAndRefresh());
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
    done.Records = JournalLength();
    done.Entries = Virtual().VatEntryCount;
    backs.push_back(done);
  };
  WrittenBack first, second;
  ASSERT_NO_FATAL_FAILURE(stageData(100, 0x3C, first));
  ASSERT_NO_FATAL_FAILURE(stageIcbs(1, first));
  ASSERT_NO_FATAL_FAILURE(writeBack(first));
  ASSERT_GE(ULONG(LastTrack().Lra), layerOne) << "the first table recorded on layer 1";
  ASSERT_TRUE(first.Blocks.count(jump) && first.Blocks.count(layerOne)) << "the run goes over the jump";
  ASSERT_NO_FATAL_FAILURE(stageIcbs(40, second));
  ASSERT_NO_FATAL_FAILURE(writeBack(second));
  Release();
  Dismount();

  int belowTheLastBlocks = 0, acrossTheJump = 0;
  std::map<ULONG, int> tables;  // entries -> cuts that mounted with that table
  const size_t cuts = ForEveryCut([&](size_t point, ULONG lastRecorded, NTSTATUS mounted) {
    ASSERT_EQ(STATUS_SUCCESS, mounted) << "last recorded " << lastRecorded;
    size_t ended = 0;  // the last write-back that had ended before the cut
    while (ended + 1 < backs.size() && backs[ended + 1].Records <= point) ++ended;
    const ULONG count = Virtual().VatEntryCount;
    size_t found = 0;
    while (found < backs.size() && backs[found].Entries != count) ++found;
    ASSERT_LT(found, backs.size()) << count << " entries: no table a write-back recorded";
    EXPECT_GE(found, ended) << "the table of a write-back that had ended is lost";
    ++tables[count];
    if (lastRecorded >= start + vcb_->VatPosition + 32) ++belowTheLastBlocks;
    if (lastRecorded >= layerOne && start + vcb_->VatPosition <= jump) ++acrossTheJump;
    for (size_t b = 1; b <= found; ++b)
      for (const auto& [physical, content] : backs[b].Blocks)
        ASSERT_EQ(content, Block(physical)) << "block " << physical << " of write-back " << b;
  });
  EXPECT_EQ(backs.size(), tables.size()) << "cuts mounted with each table";
  EXPECT_GT(belowTheLastBlocks, 0) << "some cuts leave the table below the last blocks";
  EXPECT_GT(acrossTheJump, 0) << "some cuts leave layer 1 recorded and the table on layer 0";
  RecordProperty("cuts", int(cuts));
  RecordProperty("table_below_the_last_blocks", belowTheLastBlocks);
  RecordProperty("table_across_the_jump", acrossTheJump);
}

// A DVD-R DL recorded by layer jump whose volume lies in a reserved track,
// as the format leaves it: the empty track after it follows in the ranges.
// The write that fills the reserved track reserves the next one on layer 0,
// at the empty track's start plus whole steps of 4096 blocks, past what was
// handed out there, with a step of layer 0 left after it; with less than
// two steps of layer 0 left none is, and recording runs on in the empty
// track. Either way the blocks handed out stay where they were, and what
// was written is found after a remount.
struct TrackSyncCase {
  const char* Name;
  uint32_t Capacity;
  bool Reserves;
};
void PrintTo(const TrackSyncCase& c, std::ostream* os) { *os << c.Name; }
class TrackSyncAtTheReservedEnd : public VirtualPartitionTest, public ::testing::WithParamInterface<TrackSyncCase> {};

TEST_P(TrackSyncAtTheReservedEnd, ReservesTheNextTrackWhereLayerZeroHasRoom) {
  constexpr uint32_t kReservedEnd = 1024, kStep = 4096;
  const TrackSyncCase k = GetParam();
  ASSERT_NO_FATAL_FAILURE(FormatOpen(WriteOnceCase{k.Name, 0x16, "dvd-r-dl", 1, k.Capacity}));
  ASSERT_LT(imageBlocks_ + 32, kReservedEnd);
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  // The volume's track reserved as the format reserves it.
  ASSERT_EQ(STATUS_SUCCESS, UdfReserveTrack(Vcb()->DriveContext, TRUE, kReservedEnd));
  ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(Vcb()->DriveContext));
  ASSERT_NO_FATAL_FAILURE(MountWritable(STATUS_SUCCESS, /*mounted=*/true));
  const ULONG start = PartitionStart();
  const VirtualState& s = m_->Virtual;
  ASSERT_EQ(2u, s.RangeCount);
  EXPECT_EQ(kReservedEnd - start, s.Ranges[0].End);
  EXPECT_EQ(kReservedEnd, s.Ranges[1].PhysicalStart) << "the empty track follows";
  EXPECT_EQ(kReservedEnd - 1, s.SyncPosition) << "the reserved track's last block";
  ASSERT_NE(nullptr, m_->Ops.TrackSync);

  // A file that fills the reserved track and goes on into the empty one.
  const ULONG blocks = kReservedEnd - imageBlocks_ + 100;
  LARGE_MCB file;
  FsRtlInitializeLargeMcb(&file, PagedPool);
  ASSERT_EQ(blocks * 2048, UdfAllocateFileBlocks(c_, vcb_, 0, blocks * 2048, TRUE, 0, &file));
  std::vector<std::pair<ULONG, std::vector<UCHAR>>> written;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&file, i, &vbn, &lbn, &count); ++i)
    for (LONGLONG b = lbn; b < lbn + count; ++b) {
      written.push_back({ULONG(b), StagedPattern(0x5A, ULONG(b))});
      ASSERT_EQ(STATUS_SUCCESS, Stage(ULONG(b), written.back().second));
    }
  FsRtlUninitializeLargeMcb(&file);
  ASSERT_EQ(blocks, written.size());
  EXPECT_EQ(kReservedEnd + 99, written.back().first) << "one run through both tracks";
  ASSERT_NO_FATAL_FAILURE(FlushAndRefresh());

  std::vector<ostrel::mmc::Track> tracks;
  {
    CDriveSession d(letter_);
    tracks = d.Disc()->Tracks;
  }
  const uint32_t next = kReservedEnd + kStep;
  if (k.Reserves) {
    ASSERT_EQ(3u, tracks.size());
    EXPECT_EQ(kReservedEnd, tracks[1].Start);
    EXPECT_EQ(kStep, tracks[1].Size) << "one step of layer 0";
    EXPECT_EQ(next, tracks[2].Start);
    ASSERT_EQ(3u, s.RangeCount);
    EXPECT_EQ(next - start, s.Ranges[1].End) << "the range split where the drive split the track";
    EXPECT_EQ(next, s.Ranges[2].PhysicalStart);
    EXPECT_EQ(s.Ranges[2].Start, s.Ranges[2].NextWritable);
    EXPECT_EQ(next - 1, s.SyncPosition) << "the new reserved track's last block";
  } else {
    ASSERT_EQ(2u, tracks.size()) << "too little of layer 0 left for a reservation";
    EXPECT_EQ(2u, s.RangeCount);
  }
  EXPECT_EQ(tracks[1].Nwa, start + s.Ranges[1].NextWritable) << "allocation where the drive records";

  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  const ULONG vatIcb = vcb_->VatPosition;
  EXPECT_EQ(LastRecorded(), start + vatIcb);
  ExpectReadersTakeTheVolume(RecordedCopy());
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(vatIcb, vcb_->VatPosition);
  for (const auto& [block, bytes] : written) ASSERT_EQ(bytes, Block(block)) << "block " << block;
}

INSTANTIATE_TEST_SUITE_P(Layer0, TrackSyncAtTheReservedEnd,
                         ::testing::Values(TrackSyncCase{"room", 80000, true},
                                           TrackSyncCase{"short", 2 * (1024 + 8000), false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The close program's finalizing of write-once discs takes a disc the
// driver wrote: the last track padded with the driver's VAT entry, track and
// session closed; udfdump reads the closed volume.
TEST_F(VirtualPartitionTest, CloseFinalizesADiscTheDriverWrote) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(WriteOnceCase{"dvd_r", 0x11, "dvd-rw", 1, 20000}));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG start = PartitionStart();
  LARGE_MCB file;
  FsRtlInitializeLargeMcb(&file, PagedPool);
  ASSERT_EQ(ULONG(4 * 2048), UdfAllocateFileBlocks(c_, vcb_, 0, 4 * 2048, TRUE, 0, &file));
  LONGLONG lbn = 0, count = 0;
  ASSERT_TRUE(FsRtlLookupLargeMcbEntry(&file, 0, &lbn, &count, nullptr, nullptr, nullptr));
  for (ULONG i = 0; i < 4; ++i) ASSERT_EQ(STATUS_SUCCESS, Stage(ULONG(lbn) + i, StagedPattern(0x11, ULONG(lbn) + i)));
  FsRtlUninitializeLargeMcb(&file);
  ASSERT_NO_FATAL_FAILURE(FlushAndRefresh());
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  const ULONG vatIcb = start + vcb_->VatPosition;
  Release();
  Dismount();

  const ostrel::mmc::Track before = LastTrack();
  ASSERT_EQ(0u, FinalizeWithClose(letter_, 0x11));
  ostrel::mmc::Track after;
  {
    CDriveSession s(letter_);
    after = s.Disc()->Tracks.front();
    EXPECT_TRUE(after.Closed);
    EXPECT_EQ(2u, s.Disc()->SessionCount) << "the session closed, the next one left open";
  }
  ASSERT_GT(after.Lra, before.Lra) << "the track was padded";
  // The padding carries the driver's VAT entry.
  bool vatCopy = false;
  std::vector<UCHAR> ours(2048);
  ReadImage(vatIcb, ours.data(), 2048);
  for (int64_t b = before.Lra + 1; b <= after.Lra && !vatCopy; ++b) {
    std::vector<UCHAR> block(2048);
    ReadImage(uint32_t(b), block.data(), 2048);
    vatCopy = udf::TagIdentifierOf(block.data()) == udf::TagIdentifierOf(ours.data()) &&
              std::memcmp(block.data() + 16, ours.data() + 16, 2048 - 16) == 0;
  }
  EXPECT_TRUE(vatCopy);
  if (HaveTool("udfdump")) {
    const std::string image = RecordedCopy(uint32_t(after.Lra + 1));
    const std::string dump = Shell("timeout 60 udfdump -b 2048 '" + image + "' 2>&1");
    EXPECT_NE(dump.find("TESTVOL"), std::string::npos) << dump;
  }
}

// A relocation needs more than 50 free blocks; a new ICB grows a 1.50
// table by one entry before its trailer.
TEST_F(VirtualPartitionTest, RelocationThresholdAndTheTrailerOfAGrowingTable) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(WriteOnceCase{"cd_r", 0x09, "cd-rw", 0, 20000}));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG root = vcb_->RootIndexFcb->FileId.LowPart;
  const USHORT reference = m_->Virtual.VirtualReference;
  const ULONG was = Virtual().VatEntries[root];
  const ULONGLONG free = m_->FreeBlocks;
  m_->FreeBlocks = 50;
  EXPECT_EQ(UDF_NO_BLOCK, UdfSpaceAdjust(c_, vcb_, udf::LbAddr{root, reference}));
  EXPECT_EQ(was, Virtual().VatEntries[root]);
  m_->FreeBlocks = 51;
  const ULONG moved = UdfSpaceAdjust(c_, vcb_, udf::LbAddr{root, reference});
  EXPECT_NE(UDF_NO_BLOCK, moved);
  EXPECT_EQ(moved, Virtual().VatEntries[root]);
  EXPECT_EQ(50u, m_->FreeBlocks);
  EXPECT_EQ(UDF_NO_BLOCK, UdfSpaceAdjust(c_, vcb_, udf::LbAddr{Virtual().VatEntryCount, reference}))
      << "no entry to move";
  m_->FreeBlocks = free;

  const ULONG length = UdfVatLength(vcb_);
  const ULONG count = Virtual().VatEntryCount;
  const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
  ASSERT_EQ(count, icb.LogicalBlockNumber);
  ASSERT_EQ(length + 4, UdfVatLength(vcb_));
  std::vector<UCHAR> table(length + 4);
  UdfAcquireAllocationMutex(c_, vcb_);
  UdfVatSnapshot(vcb_, table.data());
  UdfReleaseAllocationMutex(c_, vcb_);
  EXPECT_EQ(Virtual().VatEntries[count], udf::LoadAt<ULONG>(table.data(), 4 * count)) << "the entry where the trailer was";
  VatFraming framing;
  ASSERT_EQ(STATUS_SUCCESS, UdfParseVatTable(table.data(), length + 4, FALSE, m_->Virtual.PartitionLength, &framing));
  EXPECT_EQ(count + 1, framing.EntryCount);
  EXPECT_EQ(length + 4 - 36, framing.FramingOffset) << "the trailer moved up four bytes";
}

// A volume that turned read-only (here as a failed write leaves it) after
// ICBs were recorded past its last table records no new table, whose
// entries might name blocks that never reached the disc: it records the
// last table's entry again at the end, so the disc mounts with that table.
TEST_F(VirtualPartitionTest, AVolumeTurnedReadOnlyRecordsItsLastTableAgainAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(WriteOnceCase{"cd_r", 0x09, "cd-rw", 0, 20000}));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG start = PartitionStart();
  const ULONG entriesBefore = Virtual().VatEntryCount;
  const ULONG oldVat = vcb_->VatPosition;
  const std::vector<UCHAR> oldEntry = Block(start + oldVat);
  for (int i = 0; i < 40; ++i) {
    const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
    ASSERT_NE(UDF_NO_BLOCK, icb.LogicalBlockNumber);
    ASSERT_EQ(STATUS_SUCCESS, Stage(start + Virtual().VatEntries[icb.LogicalBlockNumber], StagedPattern('i', i)));
  }
  ASSERT_NO_FATAL_FAILURE(FlushAndRefresh());
  ASSERT_GT(ULONG(LastTrack().Lra), start + oldVat + 32) << "the old table lies beyond the mount's search";
  vcb_->VcbState |= VCB_STATE_READ_ONLY;

  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, UdfFlushAllocationState(c_, vcb_)) << "the new table is not recorded";
  EXPECT_FALSE(m_->StateDirty);
  EXPECT_EQ(ULONG(LastTrack().Lra), start + vcb_->VatPosition) << "the last block recorded holds the entry";
  for (ULONG copy = 0; copy < 15; ++copy) {
    std::vector<UCHAR> entry = Block(start + vcb_->VatPosition - copy);
    EXPECT_EQ(vcb_->VatPosition - copy, UDF_FIELD(entry.data(), DescriptorTag, TagLocation)) << "copy " << copy;
    UDF_SET_FIELD(entry.data(), DescriptorTag, TagLocation, oldVat);
    UdfSetDescriptorCrc(entry.data());
    UdfSetTagChecksum(entry.data());
    EXPECT_EQ(oldEntry, entry) << "copy " << copy << " is the old table's entry";
  }
  ExpectReadersTakeTheVolume(RecordedCopy());
  Release();
  Dismount();
  ASSERT_EQ(STATUS_SUCCESS, Mount()) << "the disc mounts with its last table";
  const PPARTITION_TABLE t = Vcb()->PartitionTable;
  for (USHORT i = 0; i < t->EntryCount; ++i) {
    if (t->Entries[i].Kind == PartitionVirtual) {
      EXPECT_EQ(entriesBefore, t->Entries[i].VatEntryCount);
    }
  }
}

// A table that outgrows its File Entry is written in blocks of its own,
// then its entry's fifteen copies, the last one the last block recorded.
// The new ICBs, the table and its copies go out in one flush; the journal of
// that flush, cut after every command and at its synchronisation in every
// way a power cut can leave the drive's cache, leaves a disc that mounts
// with the old table or the new one, nothing in between: also where the
// last blocks recorded are new ICBs only, far past the old table's entry.
class VatOutgrowsItsEntry : public VirtualPartitionTest, public ::testing::WithParamInterface<WriteOnceCase> {
 protected:
  // New ICBs, each staged as a copy of the root's entry at its block, until
  // the table is longer than `length`; into `icbs` (virtual block -> its
  // entry) when asked.
  void GrowTableBeyond(ULONG length, std::map<ULONG, std::vector<UCHAR>>* icbs = nullptr) {
    const ULONG start = PartitionStart();
    const std::vector<UCHAR> rootEntry = Block(start + Virtual().VatEntries[vcb_->RootIndexFcb->FileId.LowPart]);
    while (UdfVatLength(vcb_) <= length) {
      std::vector<UCHAR> entry;
      const ULONG icb = StageNewIcb(rootEntry, entry);
      ASSERT_NE(UDF_NO_BLOCK, icb);
      if (icbs) (*icbs)[icb] = entry;
    }
  }
};

TEST_P(VatOutgrowsItsEntry, IsWrittenInBlocksOfItsOwnAndEveryCutMountsWithOneTable) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(GetParam()));
  std::string err;
  ASSERT_TRUE(ostrel::mmc::SetJournaling(letter_, true, &err)) << err;
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG start = PartitionStart();
  const ULONG oldVat = start + vcb_->VatPosition;
  const ULONG entriesBefore = Virtual().VatEntryCount;
  const bool extended = udf::TagIdentifierOf(m_->Virtual.IcbTemplate) == udf::TAG_EFE;
  const ULONG fixed = extended ? sizeof(udf::ExtendedFileEntry) : sizeof(udf::FileEntry);
  ASSERT_LE(UdfVatLength(vcb_) + fixed, 2048u) << "the table starts in its entry";

  // New ICBs until the table needs two blocks of its own.
  std::map<ULONG, std::vector<UCHAR>> icbs;  // virtual block -> its entry
  ASSERT_NO_FATAL_FAILURE(GrowTableBeyond(2048 + 64, &icbs));
  const ULONG length = UdfVatLength(vcb_);
  const ULONG entriesAfter = Virtual().VatEntryCount;
  const ULONGLONG freeBefore = m_->FreeBlocks;
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  EXPECT_EQ(freeBefore - 2 - 15, m_->FreeBlocks) << "the table's two blocks and fifteen copies of its entry";
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));

  // The entry describes the table's two blocks; the last block recorded is
  // its last copy, and the fifteen copies lie right before it.
  const ULONG vatIcb = start + vcb_->VatPosition;
  EXPECT_EQ(ULONG(LastTrack().Lra), vatIcb);
  const std::vector<UCHAR> entry = Block(vatIcb);
  VatLayout layout;
  ASSERT_EQ(STATUS_SUCCESS, UdfParseVatIcb(entry.data(), 2048, m_->Virtual.PhysicalReference,
                                           m_->Virtual.PartitionLength, m_->Virtual.Modern, &layout));
  EXPECT_EQ(length, layout.TableLength);
  ASSERT_EQ(1u, layout.ExtentCount);
  EXPECT_EQ(length, layout.Extents[0].Bytes);
  EXPECT_EQ(vcb_->VatPosition - 15, layout.Extents[0].Block + 1) << "the table, then its copies";
  for (ULONG copy = 1; copy < 15; ++copy) {
    const std::vector<UCHAR> earlier = Block(vatIcb - copy);
    EXPECT_EQ(vcb_->VatPosition - copy, UDF_FIELD(earlier.data(), DescriptorTag, TagLocation)) << "copy " << copy;
  }
  ExpectReadersTakeTheVolume(RecordedCopy());
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(entriesAfter, Virtual().VatEntryCount);
  for (const auto& [virtualBlock, content] : icbs)
    EXPECT_EQ(content, Block(start + Virtual().VatEntries[virtualBlock])) << "ICB " << virtualBlock;
  Release();
  Dismount();

  int oldTables = 0, newTables = 0, belowTheLastBlocks = 0;
  const size_t cuts = ForEveryCut([&](size_t, ULONG lastRecorded, NTSTATUS mounted) {
    // Whether the last blocks recorded hold a copy of the old table's entry
    // or of the new one's (the copies start right after the table's blocks);
    // where they hold only the new ICBs, the mount finds the old table below.
    if (lastRecorded >= oldVat + 32 && lastRecorded + 15 <= vatIcb) ++belowTheLastBlocks;
    ASSERT_EQ(STATUS_SUCCESS, mounted) << "last recorded " << lastRecorded;
    const ULONG count = Virtual().VatEntryCount;
    EXPECT_TRUE(count == entriesBefore || count == entriesAfter) << count << " entries";
    if (count == entriesAfter) {
      ++newTables;
      for (const auto& [virtualBlock, content] : icbs)
        EXPECT_EQ(content, Block(start + Virtual().VatEntries[virtualBlock])) << "ICB " << virtualBlock;
    } else {
      ++oldTables;
    }
  });
  EXPECT_GT(oldTables, 0);
  EXPECT_GT(newTables, 0);
  EXPECT_GT(belowTheLastBlocks, 0) << "some cuts leave only new ICBs among the last blocks";
  EXPECT_EQ(int(cuts), oldTables + newTables) << "every cut mounts with one table";
  RecordProperty("cuts", int(cuts));
  RecordProperty("old_table", oldTables);
  RecordProperty("new_table", newTables);
  RecordProperty("old_table_below_the_last_blocks", belowTheLastBlocks);
}

// A write-back whose table fails to stage (the staging copy of its partial
// last block gets no memory) leaves no block it took still to be written:
// the next flush records it as zeros and closes the recording without
// waiting for blocks that never come, the drive's next writable address is
// the strategy's (on CD-R a block left out put the strategy one block ahead
// of the drive, and the next write failed), and the next write-back records
// the table whole.
TEST_P(VatOutgrowsItsEntry, AWriteBackThatFailsToStageGivesBackWhatItTook) {
  ASSERT_NO_FATAL_FAILURE(FormatOpen(GetParam()));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
  const ULONG start = PartitionStart();
  ASSERT_NO_FATAL_FAILURE(GrowTableBeyond(UdfVatEmbeddedRoom(vcb_) + 64));
  ASSERT_NE(0u, UdfVatLength(vcb_) % 2048) << "the table's last block is partial: staged from a copy";
  ExPoolFailNthAllocation(TAG("UdfL"), 1);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, UdfFlushAllocationState(c_, vcb_));
  ExPoolClearFailures();
  EXPECT_TRUE(m_->StateDirty) << "written again by the next write-back";

  auto& clock = ostrel::Clock::Instance();
  const uint64_t flushFrom = clock.NowMs();
  ASSERT_NO_FATAL_FAILURE(FlushAndRefresh());
  EXPECT_LT(clock.NowMs() - flushFrom, 5000u) << "the flush waited for blocks that never came";
  EXPECT_TRUE(PendingRuns(vcb_).empty()) << "the table's block is not still to be written";
  ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(vcb_->DriveContext));
  UdfAcquireAllocationMutex(c_, vcb_);
  const ULONG next = start + m_->Virtual.Ranges[0].NextWritable;
  UdfReleaseAllocationMutex(c_, vcb_);
  EXPECT_EQ(UdfGetNextWritableAddress(vcb_), next);

  const ULONG entries = Virtual().VatEntryCount;
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushNow(c_, vcb_));
  ExpectReadersTakeTheVolume(RecordedCopy());
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(entries, Virtual().VatEntryCount) << "the table recorded by the write-back after";
}

INSTANTIATE_TEST_SUITE_P(Profiles, VatOutgrowsItsEntry,
                         ::testing::Values(WriteOnceCase{"cd_r_150", 0x09, "cd-rw", 0, 20000},
                                           WriteOnceCase{"dvd_r_200", 0x11, "dvd-rw", 1, 20000}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
