// The metadata extent-list strategy on a BD-R formatted by Plimsett for
// pseudo-overwrite (UDF 2.60, with and without the metadata mirror): the
// ranges read from the tracks, allocations that only move forward, blocks
// staged and flushed through the packet cache, the ranges caught up with
// the drive, proven by a remount and the outside readers; and the mirror
// kept in step by padding staged in the order of what was staged before.
#include <cstdlib>
#include <cstring>

#include "drive/disc_info.h"
#include "mmc/mmc_profiles.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udfcheck.h"
#include "udfclient_tools.h"
#include "space_fixture.h"

namespace {

using namespace udfdrv::testing;
using namespace ostrel::mmc;

std::vector<UCHAR> Pattern(ULONG count, UCHAR tag) {
  std::vector<UCHAR> b(size_t(count) * 2048);
  for (size_t i = 0; i < b.size(); ++i) b[i] = UCHAR(tag + i / 2048);
  return b;
}

class MetadataExtentsTest : public SpaceTest, public ::testing::WithParamInterface<bool> {
 public:
  void SetUp() override {
    SpaceTest::SetUp();
    if (HasFatalFailure()) return;
    {
      CDriveSession s(letter_);
      s.Drive().Model = "bd-pow";
      s.MarkDriveDirty();
    }
    DiscState d;
    std::string err;
    ASSERT_TRUE(MakeDisc(::mmc::kProfileBdRSrm, "blank", GetParam() ? 200000 : 120000, 0, d, &err)) << err;
    ASSERT_TRUE(InsertDisc(letter_, d, "", &err)) << err;
    const std::string out = Shell("printf 'y\\n' | timeout 120 " + std::string(std::getenv("OSTREL_BIN")) +
                                  "/Plimsett K: /V:2.60 /L:POW" + (GetParam() ? " /M" : "") + " 2>&1; echo exit=$?");
    ASSERT_NE(std::string::npos, out.find("exit=0")) << out;
    ASSERT_TRUE(CloseTray(letter_, &err)) << err;
    ASSERT_EQ(STATUS_SUCCESS, CdRomCreateClassDevice(letter_, 5, &cdrom_));
    ASSERT_NO_FATAL_FAILURE(MountWritable());
  }
  void MountWritable() {
    ASSERT_NO_FATAL_FAILURE(MountVolume());
    ASSERT_TRUE(vcb_->DriveContext->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE);
    ASSERT_EQ(GetParam(), bool(vcb_->VcbState & VCB_STATE_MIRROR_IN_USE));
    ASSERT_NO_FATAL_FAILURE(MakePacketCache());
    ASSERT_EQ(STATUS_SUCCESS, Create());
    m_ = vcb_->SpaceManager;
    ASSERT_EQ(ULONG(UdfSpaceMetadataExtents), m_->Type);
  }
  void Remount() {
    Release();
    Dismount();
    ASSERT_NO_FATAL_FAILURE(MountWritable());
  }
  TrackInfo TrackAt(ULONG block) {
    TrackInfo t;
    EXPECT_EQ(STATUS_SUCCESS, UdfReadTrackInfo(vcb_->DriveContext, 0, block, t.Data));
    return t;
  }
  ULONG Device(ULONG metadataBlock, BOOLEAN mirror) {
    ULONG physical = UDF_NO_BLOCK;
    EXPECT_NE(0u, UdfMapLogicalBlockMirror(c_, vcb_, 1, metadataBlock, 1, &physical, mirror));
    return physical;
  }
  void Stage(ULONG physical, const std::vector<UCHAR>& data) {
    ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(c_, const_cast<UCHAR*>(data.data()), ULONGLONG(physical) << 11, ULONG(data.size())));
  }
  std::vector<UCHAR> Read(ULONG physical, ULONG count) {
    std::vector<UCHAR> b(size_t(count) * 2048);
    EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb_, physical, count, b.data()));
    return b;
  }
  PSPACE_MANAGER m_ = nullptr;
};

TEST_P(MetadataExtentsTest, AllocatesForwardFlushesAndCatchesUpWithTheDrive) {
  MetadataExtentState& s = m_->Extents;
  ASSERT_GE(s.Data.Count, 1u);
  ASSERT_GE(s.Metadata.Count, 1u);
  EXPECT_EQ(GetParam() ? s.Metadata.Count : 0u, s.Mirror.Count);
  const ULONG twice = GetParam() ? 2 : 1;
  EXPECT_EQ(ULONGLONG(UdfCountFreeBlocks(c_, vcb_, 0)) + UdfCountFreeBlocks(c_, vcb_, 1), m_->FreeBlocks);
  EXPECT_TRUE(UdfHasFreeSpace(c_, vcb_));
  // The integrity descriptor's size of the physical partition is its
  // length, the metadata tracks in it included.
  EXPECT_EQ(vcb_->PartitionTable->Entries[0].Length, UdfPartitionSize(c_, vcb_, 0));

  // ICBs one after the other in the metadata partition; with the mirror
  // each costs two.
  const ULONGLONG free0 = m_->FreeBlocks;
  udf::LbAddr icbs[3];
  for (ULONG i = 0; i < 3; ++i) {
    icbs[i] = UdfAllocateIcbBlock(c_, vcb_);
    ASSERT_NE(UDF_NO_BLOCK, ULONG(icbs[i].LogicalBlockNumber));
    EXPECT_EQ(1, USHORT(icbs[i].PartitionReferenceNumber));
    if (i) {
      EXPECT_EQ(icbs[i - 1].LogicalBlockNumber + 1, ULONG(icbs[i].LogicalBlockNumber));
    }
  }
  EXPECT_EQ(free0 - 3 * twice, m_->FreeBlocks);
  // File data where its track's next writable block is, and never again.
  const ULONG run = UdfAllocateRun(c_, vcb_, 0, 64, 0);
  ASSERT_NE(UDF_NO_BLOCK, run);
  const ULONG second = UdfAllocateRun(c_, vcb_, 0, 10, 0);
  EXPECT_EQ(run + 64, second);
  EXPECT_EQ(0u, UdfFreeBlocks(c_, vcb_, udf::LbAddr{run, 0}, 64)) << "nothing is freed";
  // Blocks not yet written are not read before their packet is.
  const ULONG start = vcb_->PartitionTable->Entries[0].Start;
  EXPECT_EQ(0u, UdfFilterUnrecordedBlocks(c_, vcb_, second, 10, 0x3FF));
  const ULONG icbDevice = Device(icbs[0].LogicalBlockNumber, FALSE);
  EXPECT_EQ(0u, UdfFilterUnrecordedBlocks(c_, vcb_, icbDevice - start, 1, 1));

  // The blocks written through the packet cache and flushed.
  const std::vector<UCHAR> entries = Pattern(3, 0x40), data = Pattern(74, 0x80);
  Stage(icbDevice, entries);
  if (GetParam()) Stage(Device(icbs[0].LogicalBlockNumber, TRUE), entries);
  Stage(start + run, data);
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfSpaceRefresh(c_, vcb_));
  // The ranges stand where the drive's next writable addresses are.
  const TrackInfo metadataTrack = TrackAt(icbDevice);
  const ExtentRange* metadata = nullptr;
  for (ULONG i = 0; i < s.Metadata.Count; ++i)
    if (icbs[0].LogicalBlockNumber >= s.Metadata.Ranges[i].Start && icbs[0].LogicalBlockNumber < s.Metadata.Ranges[i].End)
      metadata = &s.Metadata.Ranges[i];
  ASSERT_NE(nullptr, metadata);
  EXPECT_EQ(metadataTrack.NextWritableAddress(), metadata->PhysicalStart + (metadata->NextWritable - metadata->Start));
  if (GetParam()) {
    const TrackInfo mirrorTrack = TrackAt(Device(icbs[0].LogicalBlockNumber, TRUE));
    EXPECT_EQ(metadataTrack.NextWritableAddress() - metadataTrack.StartAddress(),
              mirrorTrack.NextWritableAddress() - mirrorTrack.StartAddress())
        << "the mirror's track is as far as the metadata file's";
  }
  const ExtentRange kept = *metadata;
  const ULONGLONG free1 = m_->FreeBlocks;

  // A remount finds the ranges where they were left, and the data.
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(free1, m_->FreeBlocks);
  for (ULONG i = 0; i < m_->Extents.Data.Count; ++i) {
    const ExtentRange& r = m_->Extents.Data.Ranges[i];
    if (second >= r.Start && second < r.End) {
      EXPECT_LE(second + 10, r.NextWritable) << "the data written stays behind";
    }
  }
  const ExtentRange* again = nullptr;
  for (ULONG i = 0; i < m_->Extents.Metadata.Count; ++i)
    if (m_->Extents.Metadata.Ranges[i].Start == kept.Start) again = &m_->Extents.Metadata.Ranges[i];
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(kept.NextWritable, again->NextWritable);
  EXPECT_EQ(entries, Read(Device(ULONG(icbs[0].LogicalBlockNumber), FALSE), 3));
  if (GetParam()) {
    EXPECT_EQ(entries, Read(Device(ULONG(icbs[0].LogicalBlockNumber), TRUE), 3));
  }
  EXPECT_EQ(data, Read(start + run, 74));

  const std::string disc = DiscAsRead();
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(disc, udfcheck::CheckOptions{});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  if (HaveTool("udfdump")) {
    const std::string dump = Shell("timeout 60 udfdump -b 2048 '" + disc + "' 2>&1");
    EXPECT_NE(dump.find("POW"), std::string::npos) << dump;
  }
  if (HaveTool("udfclient")) {
    EXPECT_FALSE(UdfclientVolume(disc).empty()) << "udfclient reads the volume";
  }
}

// A metadata file whose tracks are full gets a track of its own, reserved
// inside a data track on an alignment unit, whole allocation units long
// (16 when the data track has room), and with the mirror a track as long
// taken from the end of the data area; the metadata file's entries name the
// new blocks after the write-back, and a remount finds them in the track.
TEST_P(MetadataExtentsTest, AFullMetadataFileGetsATrackOfItsOwn) {
  MetadataExtentState& s = m_->Extents;
  const PartitionEntry* meta = nullptr;
  for (USHORT i = 0; i < vcb_->PartitionTable->EntryCount; ++i)
    if (vcb_->PartitionTable->Entries[i].Kind == PartitionMetadata) meta = &vcb_->PartitionTable->Entries[i];
  ASSERT_NE(nullptr, meta);
  const ULONG unit = meta->AllocationUnitSize, alignment = meta->AlignmentUnitSize;
  const ULONG fileBlocks = ULONG(vcb_->MetadataFileFcb->Header.FileSize.QuadPart >> 11);
  // Every metadata block handed out, as a full metadata file leaves them.
  UdfAcquireAllocationMutex(c_, vcb_);
  for (ExtentList* list : {&s.Metadata, &s.Mirror})
    for (ULONG i = 0; i < list->Count; ++i) {
      ExtentRange& r = list->Ranges[i];
      m_->FreeBlocks -= r.End - r.NextWritable;
      r.NextWritable = r.AllocationPoint = r.End;
    }
  UdfReleaseAllocationMutex(c_, vcb_);
  const ULONG metadataRanges = s.Metadata.Count;

  const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
  ASSERT_EQ(fileBlocks, ULONG(icb.LogicalBlockNumber)) << "the block after the metadata file's last";
  ASSERT_EQ(metadataRanges + 1, s.Metadata.Count);
  const ExtentRange added = s.Metadata.Ranges[s.Metadata.Count - 1];
  const ULONG size = added.End - added.Start;
  EXPECT_EQ(0u, size % unit);
  EXPECT_EQ(16 * unit, size) << "the data track had room for sixteen units";
  EXPECT_EQ(0u, added.PhysicalStart % alignment);
  const TrackInfo track = TrackAt(added.PhysicalStart);
  EXPECT_EQ(added.PhysicalStart, track.StartAddress()) << "a track of its own";
  EXPECT_EQ(size, track.TrackSize());
  EXPECT_EQ(ULONGLONG(fileBlocks + size) << 11, ULONGLONG(vcb_->MetadataFileFcb->Header.FileSize.QuadPart));
  for (ULONG i = 0; i < s.Data.Count; ++i) {
    const ExtentRange& r = s.Data.Ranges[i];
    const ULONG start = vcb_->PartitionTable->Entries[0].Start;
    EXPECT_TRUE(start + r.End <= added.PhysicalStart || start + r.Start >= added.PhysicalStart + size)
        << "no data range keeps the new track's blocks";
  }
  if (GetParam()) {
    ASSERT_EQ(s.Metadata.Count, s.Mirror.Count);
    const ExtentRange mirror = s.Mirror.Ranges[s.Mirror.Count - 1];
    EXPECT_EQ(added.Start, mirror.Start);
    EXPECT_EQ(added.End, mirror.End);
    EXPECT_GT(mirror.PhysicalStart, added.PhysicalStart) << "near the end of the data area";
    EXPECT_EQ(mirror.PhysicalStart, TrackAt(mirror.PhysicalStart).StartAddress());
    EXPECT_EQ(mirror.PhysicalStart, Device(icb.LogicalBlockNumber, TRUE));
  }
  EXPECT_EQ(added.PhysicalStart, Device(icb.LogicalBlockNumber, FALSE));

  const std::vector<UCHAR> entry = Pattern(1, 0x33);
  Stage(Device(icb.LogicalBlockNumber, FALSE), entry);
  if (GetParam()) Stage(Device(icb.LogicalBlockNumber, TRUE), entry);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  EXPECT_FALSE(s.EntriesDirty);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfSpaceRefresh(c_, vcb_));

  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(ULONGLONG(fileBlocks + size) << 11, ULONGLONG(vcb_->MetadataFileFcb->Header.FileSize.QuadPart))
      << "the entry names the new track";
  EXPECT_EQ(entry, Read(Device(icb.LogicalBlockNumber, FALSE), 1));
  if (GetParam()) {
    EXPECT_EQ(entry, Read(Device(icb.LogicalBlockNumber, TRUE), 1));
  }
  const std::string disc = DiscAsRead();
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(disc, udfcheck::CheckOptions{});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  if (HaveTool("udfdump")) {
    const std::string dump = Shell("timeout 60 udfdump -b 2048 '" + disc + "' 2>&1");
    EXPECT_NE(dump.find("POW"), std::string::npos) << dump;
  }
}

// The metadata track recorded up to the middle of a cluster; an entry there
// rewritten in place makes the drive move that cluster (pseudo-overwrite),
// and the entries appended after it run on into the next cluster in the
// same flush. After a remount every entry reads back from the drive as
// written, the late ones too.
TEST_P(MetadataExtentsTest, EntriesAppendedPastAMovedClusterAreFoundAfterARemount) {
  constexpr ULONG kCluster = 32, kIntoCluster = 8, kLate = 40;
  std::vector<ULONG> blocks;  // metadata blocks in the order allocated
  auto allocate = [&](ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
      const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
      ASSERT_NE(UDF_NO_BLOCK, ULONG(icb.LogicalBlockNumber));
      if (!blocks.empty()) {
        ASSERT_EQ(blocks.back() + 1, ULONG(icb.LogicalBlockNumber)) << "one track, in order";
      }
      blocks.push_back(icb.LogicalBlockNumber);
    }
  };
  auto stage = [&](ULONG block, const std::vector<UCHAR>& data) {
    Stage(Device(block, FALSE), data);
    if (GetParam()) Stage(Device(block, TRUE), data);
  };
  // Entries up to kIntoCluster blocks into a cluster, flushed.
  ASSERT_NO_FATAL_FAILURE(allocate(1));
  const ULONG early = kCluster + (kCluster + kIntoCluster - Device(blocks[0], FALSE) % kCluster) % kCluster;
  ASSERT_NO_FATAL_FAILURE(allocate(early - 1));
  stage(blocks[0], Pattern(early, 0x10));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  const ULONG next = Device(blocks.back(), FALSE) + 1;
  ASSERT_EQ(kIntoCluster, next % kCluster);
  ASSERT_EQ(next, TrackAt(next - 1).NextWritableAddress());

  // The last entry rewritten, and entries that cross into the next cluster.
  ASSERT_NO_FATAL_FAILURE(allocate(kLate));
  const std::vector<UCHAR> rewritten = Pattern(1, 0x70), late = Pattern(kLate, 0x90);
  stage(blocks[early - 1], rewritten);
  stage(blocks[early], late);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfSpaceRefresh(c_, vcb_));

  ASSERT_NO_FATAL_FAILURE(Remount());
  std::vector<UCHAR> all = Pattern(early, 0x10);
  std::copy(rewritten.begin(), rewritten.end(), all.end() - 2048);
  all.insert(all.end(), late.begin(), late.end());
  for (BOOLEAN mirror : {FALSE, TRUE}) {
    if (mirror && !GetParam()) continue;
    SCOPED_TRACE(mirror ? "mirror" : "metadata file");
    for (size_t i = 0; i < blocks.size(); ++i)
      EXPECT_TRUE(std::equal(all.begin() + ptrdiff_t(i * 2048), all.begin() + ptrdiff_t((i + 1) * 2048),
                             Read(Device(blocks[i], mirror), 1).begin()))
          << "metadata block " << blocks[i] << " (device " << Device(blocks[i], mirror) << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Mirror, MetadataExtentsTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "mirror" : "single"); });

// The mirror's padding goes through the packet cache: a mirror that lags
// the metadata file (here by blocks the metadata track got straight from
// the drive) is padded after the mirror blocks staged before the padding,
// and both reach the drive in recording order when the cache is flushed.
class MirroredExtentsTest : public MetadataExtentsTest {};

TEST_P(MirroredExtentsTest, MirrorPaddingIsStagedInRecordingOrder) {
  PDRIVE_CONTEXT drive = vcb_->DriveContext;
  const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
  ASSERT_NE(UDF_NO_BLOCK, ULONG(icb.LogicalBlockNumber));
  const ULONG metadataDevice = Device(icb.LogicalBlockNumber, FALSE);
  const ULONG mirrorDevice = Device(icb.LogicalBlockNumber, TRUE);
  ASSERT_EQ(metadataDevice, TrackAt(metadataDevice).NextWritableAddress());
  ASSERT_EQ(mirrorDevice, TrackAt(mirrorDevice).NextWritableAddress());
  const std::vector<UCHAR> entry = Pattern(1, 0x21);
  Stage(mirrorDevice, entry);
  // The metadata track runs ahead on the drive.
  const std::vector<UCHAR> ahead = Pattern(40, 0x60);
  ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(c_, drive, metadataDevice, const_cast<UCHAR*>(ahead.data()), 40));
  ASSERT_EQ(STATUS_SUCCESS, UdfSynchronizeCache(drive));
  const ULONG metadataNext = TrackAt(metadataDevice).NextWritableAddress();
  ASSERT_GE(metadataNext, metadataDevice + 40);

  ASSERT_EQ(STATUS_SUCCESS, UdfSpaceRefresh(c_, vcb_));
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_MIRROR_IN_USE) << "the mirror is kept in step";
  EXPECT_EQ(mirrorDevice, TrackAt(mirrorDevice).NextWritableAddress()) << "nothing went to the drive ahead of the cache";
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  const ULONG lag = metadataNext - metadataDevice;
  EXPECT_EQ(mirrorDevice + lag, TrackAt(mirrorDevice).NextWritableAddress());
  EXPECT_EQ(entry, Read(mirrorDevice, 1));
  EXPECT_EQ(std::vector<UCHAR>(size_t(lag - 1) * 2048, 0), Read(mirrorDevice + 1, lag - 1));
}

INSTANTIATE_TEST_SUITE_P(Mirror, MirroredExtentsTest, ::testing::Values(true),
                         [](const auto&) { return std::string("mirror"); });

}  // namespace
