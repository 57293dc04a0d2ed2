// The metadata-bitmap strategy on UDF 2.50 and 2.60 volumes with a metadata
// partition on rewritable discs (DVD+RW, BD-RE, with and without the
// metadata mirror): both bitmaps loaded and checked, allocations in both
// partitions, the write-back through the packet cache proven on the disc
// bit for bit, by the outside readers and by a remount; and the refusal of
// structures that disagree with their partitions.
#include <algorithm>
#include <cstring>
#include <vector>

#include "udf/record_readers.h"
#include "udf_fields.h"
#include "udf_test_support.h"
#include "udfcheck.h"
#include "udfclient_tools.h"
#include "space_fixture.h"

namespace {

using namespace udfdrv::testing;

constexpr uint32_t kHeader = sizeof(udf::SpaceBitmapDescriptor);

struct MetadataCase {
  const char* Name;
  udf::UdfBuildRequest Request;
  DiscSpec Disc;
  bool Mirror;
};
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.Name; }

std::vector<MetadataCase> Cases() {
  using udf::test::RewritableRequest;
  udf::UdfBuildRequest mirror = RewritableRequest(3, 20000, false);
  mirror.FullMirror = true;
  return {
      {"dvdplusrw250", RewritableRequest(2, 20000, false), DiscSpec{}, false},
      {"dvdplusrw260_mirror", mirror, DiscSpec{}, true},
      {"bdre260", RewritableRequest(3, 40000, false), DiscSpec{0x43, "bd", "formatted", 80000, 0}, false},
  };
}

// The bits of a bitmap, set = allocated.
std::vector<bool> Bits(RTL_BITMAP* map) {
  std::vector<bool> bits(map->SizeOfBitMap);
  for (ULONG b = 0; b < map->SizeOfBitMap; ++b) bits[b] = RtlCheckBit(map, b);
  return bits;
}

// Disc bits (1 = free) that disagree with `allocated`.
ULONG Mismatches(const uint8_t* bitmap, const std::vector<bool>& allocated) {
  ULONG n = 0;
  for (size_t b = 0; b < allocated.size(); ++b) n += bool(bitmap[b / 8] & (1u << (b % 8))) == allocated[b] ? 1 : 0;
  return n;
}

class MetadataBitmapTest : public SpaceTest {
 protected:
  void FormatAndMount(const MetadataCase& k) {
    Build(k.Request);
    Insert(k.Disc);
    ASSERT_NO_FATAL_FAILURE(MountVolume());
    ASSERT_TRUE(vcb_->PartitionTable->KindsPresent & UDF_KIND_METADATA);
    ASSERT_EQ(k.Mirror, bool(vcb_->VcbState & VCB_STATE_MIRROR_IN_USE));
  }
  const PartitionEntry& Physical() { return vcb_->PartitionTable->Entries[vcb_->PartitionTable->PhysicalReference]; }
  const PartitionEntry& Metadata() {
    PPARTITION_TABLE t = vcb_->PartitionTable;
    for (USHORT i = 0; i < t->EntryCount; ++i)
      if (t->Entries[i].Kind == PartitionMetadata) return t->Entries[i];
    return t->Entries[0];
  }
  USHORT MetadataReference() { return USHORT(&Metadata() - vcb_->PartitionTable->Entries); }
  uint32_t PhysicalBitmapBlock() { return Physical().Start + vcb_->SpaceSetExtent[1]; }
  uint32_t PhysicalBitmapBlocks() { return ((vcb_->SpaceSetExtent[0] & 0x3FFFFFFF) + 2047) / 2048; }
  uint32_t BitmapEntryBlock() { return Physical().Start + Metadata().BitmapFileLocation; }
  // The Metadata Bitmap File's descriptor on the disc: {block, offset in it}.
  std::pair<uint32_t, uint32_t> DiscBitmapPlace() {
    const std::vector<uint8_t> e = ReadBlocks(BitmapEntryBlock(), 1);
    const uint32_t area = sizeof(udf::ExtendedFileEntry) + UDF_FIELD(e.data(), ExtendedFileEntry, LengthOfExtendedAttributes);
    if ((UDF_FIELD(e.data(), ExtendedFileEntry, Icb.Flags) & udf::ICB_ALLOC_MASK) == udf::ICB_ALLOC_EMBEDDED)
      return {BitmapEntryBlock(), area};
    return {Physical().Start + udf::LoadAt<uint32_t>(e.data(), area + 4), 0};
  }
  std::vector<uint8_t> DiscMetadataBitmap() {
    auto [block, offset] = DiscBitmapPlace();
    std::vector<uint8_t> d = ReadBlocks(block, 3);
    return std::vector<uint8_t>(d.begin() + offset, d.end());
  }
  std::vector<uint8_t> DiscPhysicalBitmap() { return ReadBlocks(PhysicalBitmapBlock(), PhysicalBitmapBlocks()); }
  void ExpectDiscMatchesAllocator() {
    PSPACE_MANAGER m = vcb_->SpaceManager;
    EXPECT_EQ(0u, Mismatches(DiscPhysicalBitmap().data() + kHeader, Bits(&m->Bitmap.Bitmap))) << "physical bitmap";
    EXPECT_EQ(0u, Mismatches(DiscMetadataBitmap().data() + kHeader, Bits(&m->Metadata.Bitmap))) << "metadata bitmap";
  }
  // The disc as a whole: only the integrity descriptor's free counts may
  // lag (it is written by the integrity writer, not here).
  void ExpectDiscSound(bool countsMayLag) {
    const udfcheck::CheckResult r = udfcheck::CheckUdfImage(DiscPath(), udfcheck::CheckOptions{});
    for (const std::string& e : r.Errors)
      EXPECT_TRUE(countsMayLag && e.find("LVID free space") != std::string::npos) << e;
    EXPECT_EQ(r.FreeBlocks, RtlNumberOfClearBits(&vcb_->SpaceManager->Bitmap.Bitmap));
    if (HaveTool("udfdump")) {
      const std::string dump = Shell("timeout 60 udfdump -b 2048 '" + DiscPath() + "' 2>&1");
      EXPECT_NE(dump.find("TESTVOL"), std::string::npos) << dump;
    }
    if (HaveTool("udfclient")) {
      EXPECT_FALSE(UdfclientVolume(DiscPath()).empty()) << "udfclient reads the volume";
    }
  }
  // A remount reads both bitmaps back bit for bit.
  void ExpectRemountReadsTheBitmapsBack(bool packetCache) {
    const std::vector<bool> physical = Bits(&vcb_->SpaceManager->Bitmap.Bitmap);
    const std::vector<bool> metadata = Bits(&vcb_->SpaceManager->Metadata.Bitmap);
    Release();
    Dismount();
    ASSERT_NO_FATAL_FAILURE(MountVolume());
    if (packetCache) {
      ASSERT_NO_FATAL_FAILURE(MakePacketCache());
    }
    ASSERT_EQ(STATUS_SUCCESS, Create());
    EXPECT_EQ(physical, Bits(&vcb_->SpaceManager->Bitmap.Bitmap));
    EXPECT_EQ(metadata, Bits(&vcb_->SpaceManager->Metadata.Bitmap));
  }
};

class MetadataBitmapDiscs : public MetadataBitmapTest, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(MetadataBitmapDiscs, AllocatesInBothPartitionsAndWritesBackBitForBit) {
  const MetadataCase& k = GetParam();
  ASSERT_NO_FATAL_FAILURE(FormatAndMount(k));
  ASSERT_NO_FATAL_FAILURE(MakePacketCache());
  const std::vector<uint8_t> physical0 = DiscPhysicalBitmap();
  const std::vector<uint8_t> metadata0 = DiscMetadataBitmap();
  ASSERT_EQ(STATUS_SUCCESS, Create());
  PSPACE_MANAGER m = vcb_->SpaceManager;
  ASSERT_EQ(ULONG(UdfSpaceMetadataBitmap), m->Type);
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY);
  const ULONG twice = k.Mirror ? 2 : 1;
  const ULONG metadataFree = RtlNumberOfClearBits(&m->Metadata.Bitmap);
  const ULONG physicalFree = RtlNumberOfClearBits(&m->Bitmap.Bitmap);
  EXPECT_EQ(ULONGLONG(physicalFree) + ULONGLONG(metadataFree) * twice, m->FreeBlocks);
  EXPECT_GT(metadataFree, 1000u);
  EXPECT_EQ(Physical().Length, m->Bitmap.Bitmap.SizeOfBitMap) << "no blocks cut before the recorded end";
  EXPECT_EQ(ULONG(metadataFree * twice), UdfCountFreeBlocks(c_, vcb_, MetadataReference()));
  EXPECT_TRUE(UdfHasFreeSpace(c_, vcb_));

  // New ICBs come from the metadata partition; with the mirror each costs two.
  const ULONGLONG free0 = m->FreeBlocks;
  udf::LbAddr icbs[3];
  for (udf::LbAddr& icb : icbs) {
    icb = UdfAllocateIcbBlock(c_, vcb_);
    ASSERT_NE(UDF_NO_BLOCK, ULONG(icb.LogicalBlockNumber));
    EXPECT_EQ(MetadataReference(), USHORT(icb.PartitionReferenceNumber));
  }
  EXPECT_EQ(free0 - 3 * twice, m->FreeBlocks);
  const udf::LbAddr ads = UdfAllocateDescriptorBlocks(c_, vcb_, 2);
  ASSERT_NE(UDF_NO_BLOCK, ULONG(ads.LogicalBlockNumber));
  EXPECT_EQ(MetadataReference(), USHORT(ads.PartitionReferenceNumber));
  const ULONG run = UdfAllocateRun(c_, vcb_, 0, 100, 0);
  ASSERT_NE(UDF_NO_BLOCK, run);
  EXPECT_EQ(free0 - 5 * twice - 100, m->FreeBlocks);
  EXPECT_EQ(1u, UdfFreeBlocks(c_, vcb_, icbs[1], 1));
  EXPECT_EQ(0u, UdfFreeBlocks(c_, vcb_, icbs[1], 1)) << "freed twice counts once";
  EXPECT_EQ(free0 - 4 * twice - 100, m->FreeBlocks);
  // A metadata block allocated and not yet written is not read before its
  // packet is: neither through the metadata file nor through the mirror.
  ULONG device = UDF_NO_BLOCK;
  ASSERT_NE(0u, UdfMapLogicalBlock(c_, vcb_, MetadataReference(), ULONG(icbs[0].LogicalBlockNumber), 1, &device));
  const ULONG packetStart = (device - Physical().Start) / 16 * 16;
  const ULONG bit = device - Physical().Start - packetStart;
  EXPECT_EQ(0u, UdfFilterUnrecordedBlocks(c_, vcb_, packetStart, 16, 1u << bit) & (1u << bit));
  EXPECT_TRUE(m->StateDirty);

  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  EXPECT_FALSE(m->StateDirty);
  EXPECT_EQ(metadata0, DiscMetadataBitmap()) << "staged in the packet cache, not yet on the disc";
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  ASSERT_NO_FATAL_FAILURE(ExpectDiscMatchesAllocator());
  const std::vector<uint8_t> metadata1 = DiscMetadataBitmap();
  EXPECT_EQ(0, std::memcmp(metadata0.data() + 16, metadata1.data() + 16, 8)) << "the counts are as formatted";
  EXPECT_NE(metadata0, metadata1);
  ASSERT_NO_FATAL_FAILURE(ExpectDiscSound(true));

  ASSERT_NO_FATAL_FAILURE(ExpectRemountReadsTheBitmapsBack(true));
  m = vcb_->SpaceManager;

  // Everything given back: the disc holds the formatted bitmaps again.
  for (udf::LbAddr a : {icbs[0], icbs[2]}) EXPECT_EQ(1u, UdfFreeBlocks(c_, vcb_, a, 1));
  EXPECT_EQ(2u, UdfFreeBlocks(c_, vcb_, ads, 2));
  EXPECT_EQ(100u, UdfFreeBlocks(c_, vcb_, udf::LbAddr{run, 0}, 100));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  EXPECT_EQ(physical0, DiscPhysicalBitmap());
  EXPECT_EQ(metadata0, DiscMetadataBitmap());
  ASSERT_NO_FATAL_FAILURE(ExpectDiscSound(false));
}

// Every Logical Volume Descriptor of the disc's sequences gets `value` at
// `offset` of its metadata partition map.
void PatchMetadataMap(MetadataBitmapTest& t, uint32_t offset, const void* value, size_t length) {
  for (uint32_t block = 16; block < 300; ++block) {
    std::vector<uint8_t> d = t.ReadBlocks(block, 1);
    if (!udf::HoldsDescriptor(d.data(), udf::TAG_LVD)) continue;
    for (uint32_t o = sizeof(udf::LogicalVolumeDescriptor); o + 2 < 2048 && d[o + 1] != 0; o += d[o + 1]) {
      if (d[o] != 2 || std::memcmp(d.data() + o + 5, "*UDF Metadata Partition", 23) != 0) continue;
      t.PatchImage(block, o + offset, value, length);
      t.Reseal(block);
    }
  }
}

// A metadata partition whose structures disagree with each other or with
// the partition is refused: the volume stays read-only with no free blocks
// and nothing is written from it.
TEST_F(MetadataBitmapTest, RefusesStructuresThatDisagreeWithThePartition) {
  enum Patch { BitmapBits, BitmapBytes, AllocationUnitZero, AlignmentUnitZero, MetadataBlockFree, BitmapFileType };
  struct Case { const char* Name; Patch What; };
  for (const Case& k : {Case{"bitmap bits short", BitmapBits}, Case{"bitmap bytes too many", BitmapBytes},
                        Case{"allocation unit 0", AllocationUnitZero}, Case{"alignment unit 0", AlignmentUnitZero},
                        Case{"metadata block free in the physical bitmap", MetadataBlockFree},
                        Case{"bitmap file of the metadata file's type", BitmapFileType}}) {
    SCOPED_TRACE(k.Name);
    Build(udf::test::RewritableRequest(2, 20000, false));
    Insert(DiscSpec{});
    ASSERT_NO_FATAL_FAILURE(MountVolume());
    const auto [block, offset] = DiscBitmapPlace();
    const uint32_t entry = BitmapEntryBlock(), physical = PhysicalBitmapBlock();
    ULONG metadataStart = UDF_NO_BLOCK;
    ASSERT_NE(0u, UdfMapLogicalBlock(c_, vcb_, MetadataReference(), 0, 1, &metadataStart));
    const ULONG metadataBit = metadataStart - Physical().Start;
    Release();
    Dismount();
    auto patchBitmap = [&](uint32_t at, int32_t delta) {
      std::vector<uint8_t> d = ReadBlocks(block, 1);
      uint8_t* sbd = d.data() + offset;
      udf::StoreAt<uint32_t>(sbd, at, udf::LoadAt<uint32_t>(sbd, at) + delta);
      UdfSetDescriptorCrc(sbd);
      UdfSetTagChecksum(sbd);
      PatchImage(block, 0, d.data(), d.size());
      if (block == entry) Reseal(entry);
    };
    switch (k.What) {
      case BitmapBits: patchBitmap(16, -8); break;
      case BitmapBytes: patchBitmap(20, 1); break;
      case AllocationUnitZero: PatchMetadataMap(*this, 52, "\0\0\0\0", 4); break;
      case AlignmentUnitZero: PatchMetadataMap(*this, 56, "\0\0", 2); break;
      case MetadataBlockFree: {
        std::vector<uint8_t> d = ReadBlocks(physical, 1);
        d[kHeader + metadataBit / 8] |= uint8_t(1u << (metadataBit % 8));
        PatchImage(physical, 0, d.data(), d.size());
        Reseal(physical);
        break;
      }
      case BitmapFileType: {
        const uint8_t type = udf::FT_METADATA;
        PatchImage(entry, offsetof(udf::ExtendedFileEntry, Icb.FileType), &type, 1);
        Reseal(entry);
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(MountVolume());
    const std::vector<uint8_t> physical0 = DiscPhysicalBitmap();
    const std::vector<uint8_t> entry0 = ReadBlocks(entry, 1);
    EXPECT_EQ(STATUS_DISK_CORRUPT_ERROR, Create());
    EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
    EXPECT_EQ(0u, vcb_->SpaceManager->FreeBlocks);
    EXPECT_EQ(UDF_NO_BLOCK, ULONG(UdfAllocateIcbBlock(c_, vcb_).LogicalBlockNumber));
    EXPECT_EQ(UDF_NO_BLOCK, UdfAllocateRun(c_, vcb_, 0, 1, 0));
    EXPECT_FALSE(UdfHasFreeSpace(c_, vcb_));
    EXPECT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
    EXPECT_EQ(physical0, DiscPhysicalBitmap());
    EXPECT_EQ(entry0, ReadBlocks(entry, 1));
    Release();
    Dismount();
  }
}

// A full metadata partition grows by a whole allocation unit placed on an
// alignment unit, for the metadata file and for the mirror; the entries,
// the bitmap file and the physical bitmap are written back, and a remount
// reads the grown partition back bit for bit.
TEST_P(MetadataBitmapDiscs, GrowsTheMetadataPartitionWhenItIsFull) {
  const MetadataCase& k = GetParam();
  ASSERT_NO_FATAL_FAILURE(FormatAndMount(k));
  ASSERT_NO_FATAL_FAILURE(MakePacketCache());
  ASSERT_EQ(STATUS_SUCCESS, Create());
  PSPACE_MANAGER m = vcb_->SpaceManager;
  const ULONG blocks = m->Metadata.Bitmap.SizeOfBitMap;
  const ULONG unit = Metadata().AllocationUnitSize, alignment = Metadata().AlignmentUnitSize;
  ULONG first = 0;
  while (UdfAllocateFirstRun(c_, vcb_, MAXULONG, MetadataReference(), &first) != 0) {
  }
  ASSERT_EQ(0u, RtlNumberOfClearBits(&m->Metadata.Bitmap));
  const ULONGLONG free0 = m->FreeBlocks;
  const ULONG twice = k.Mirror ? 2 : 1;
  const ULONG physicalFree = RtlNumberOfClearBits(&m->Bitmap.Bitmap);

  const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
  ASSERT_EQ(blocks, ULONG(icb.LogicalBlockNumber)) << "the first block of the new unit";
  EXPECT_EQ(blocks + unit, m->Metadata.Bitmap.SizeOfBitMap);
  EXPECT_EQ(LONGLONG(blocks + unit) * 2048, vcb_->MetadataFileFcb->Header.FileSize.QuadPart);
  EXPECT_EQ(free0 - twice, m->FreeBlocks) << "the unit's physical blocks are the metadata blocks it gives";
  EXPECT_EQ(physicalFree - unit * twice, RtlNumberOfClearBits(&m->Bitmap.Bitmap));
  for (BOOLEAN mirror : {FALSE, TRUE}) {
    if (mirror && !k.Mirror) continue;
    ULONG device = UDF_NO_BLOCK;
    ASSERT_EQ(unit, UdfMapLogicalBlockMirror(c_, vcb_, MetadataReference(), blocks, unit, &device, mirror));
    EXPECT_EQ(0u, (device - Physical().Start) % alignment) << "on an alignment unit";
    EXPECT_TRUE(RtlAreBitsSet(&m->Bitmap.Bitmap, device - Physical().Start, unit));
  }

  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  ASSERT_NO_FATAL_FAILURE(ExpectDiscMatchesAllocator());
  ASSERT_NO_FATAL_FAILURE(ExpectDiscSound(true));
  ASSERT_NO_FATAL_FAILURE(ExpectRemountReadsTheBitmapsBack(false));
}

// Whether the metadata file's entry (or the mirror's) on the disc covers
// any of the physical partition's blocks [block, block + count).
bool DiscMetadataCovers(MetadataBitmapTest& t, PVCB vcb, ULONG block, ULONG count) {
  const MetadataBitmapState& s = vcb->SpaceManager->Metadata;
  for (ULONG at : {s.FileEntryBlock, s.MirrorEntryBlock}) {
    if (!at) continue;
    const std::vector<uint8_t> e = t.ReadBlocks(at, 1);
    FileEntryLayout layout{};
    EXPECT_EQ(STATUS_SUCCESS, UdfCheckFileEntry(e.data(), 2048, &layout));
    const bool longAds = layout.DescriptorType == udf::ICB_ALLOC_LONG;
    const ULONG size = longAds ? sizeof(udf::LongAd) : sizeof(udf::ShortAd);
    const ULONG area = layout.FixedPart + layout.EaLength;
    for (ULONG o = area; o + size <= area + layout.AdLength && o + size <= 2048; o += size) {
      const ULONG length = udf::LoadAt<uint32_t>(e.data(), o) & 0x3FFFFFFF;
      const ULONG start = udf::LoadAt<uint32_t>(e.data(), o + 4);
      const ULONG blocks = (length + 2047) / 2048;
      if (length && start < block + count && block < start + blocks) return true;
    }
  }
  return false;
}

// A physical partition with no room left takes free allocation units back
// from the metadata partition's end (the metadata file's and the mirror's):
// the metadata file, the mirror and the bitmap file shrink by a unit, and
// the disc and a remount agree. Its blocks serve no allocation before the
// shrunken entries are on the disc: at every flush, no data written in them
// lies under the metadata file the disc holds (a cut there would leave the
// data metadata too).
TEST_P(MetadataBitmapDiscs, GivesBackFreeUnitsAtTheEndWhenThePhysicalPartitionIsFull) {
  const MetadataCase& k = GetParam();
  ASSERT_NO_FATAL_FAILURE(FormatAndMount(k));
  ASSERT_NO_FATAL_FAILURE(MakePacketCache());
  ASSERT_EQ(STATUS_SUCCESS, Create());
  PSPACE_MANAGER m = vcb_->SpaceManager;
  const ULONG unit = Metadata().AllocationUnitSize;
  const USHORT physical = vcb_->PartitionTable->PhysicalReference;
  // A free unit at the end, as a partition that grew and then emptied has.
  UdfAcquireAllocationMutex(c_, vcb_);
  ASSERT_EQ(STATUS_SUCCESS, UdfGrowMetadataFile(c_, vcb_, 0));
  UdfReleaseAllocationMutex(c_, vcb_);
  ASSERT_EQ(STATUS_SUCCESS, WriteBack());
  const ULONG blocks = m->Metadata.Bitmap.SizeOfBitMap;
  ASSERT_TRUE(RtlAreBitsClear(&m->Metadata.Bitmap, blocks - unit, unit)) << "the last unit is free";
  ASSERT_GE(RtlNumberOfClearBits(&m->Metadata.Bitmap), unit + 32) << blocks << " blocks";
  std::vector<ULONG> tail;  // the last unit's device blocks, and the mirror's
  for (BOOLEAN mirror : {FALSE, TRUE}) {
    if (mirror && !k.Mirror) continue;
    ULONG device = UDF_NO_BLOCK;
    ASSERT_EQ(unit, UdfMapLogicalBlockMirror(c_, vcb_, MetadataReference(), blocks - unit, unit, &device, mirror));
    tail.push_back(device - Physical().Start);
    ASSERT_TRUE(DiscMetadataCovers(*this, vcb_, tail.back(), unit)) << "the disc's metadata file holds the unit";
  }
  ULONG first = 0;
  while (UdfAllocateFirstRun(c_, vcb_, MAXULONG, physical, &first) != 0) {
  }
  ASSERT_EQ(0u, RtlNumberOfClearBits(&m->Bitmap.Bitmap));
  const ULONGLONG free0 = m->FreeBlocks;

  // A file's data in a run, flushed before the allocation state is.
  std::vector<uint8_t> data(size_t(unit) * 2048, 0x5A);
  auto dataFlushed = [&](ULONG run) {
    ASSERT_EQ(STATUS_SUCCESS, UdfWriteAllocationBlocks(c_, vcb_, Physical().Start + run, data.data(), unit));
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
    EXPECT_FALSE(DiscMetadataCovers(*this, vcb_, run, unit)) << "data and the metadata file share blocks on the disc";
  };
  // The shrink is made; its room waits for the entries to reach the disc
  // (the allocation holds the allocation mutex, below the write-back's). A
  // run handed out at once would get its data like any other.
  const ULONG early = UdfAllocateRun(c_, vcb_, physical, unit, 0);
  if (early != UDF_NO_BLOCK) {
    ASSERT_NO_FATAL_FAILURE(dataFlushed(early));
  }
  EXPECT_EQ(UDF_NO_BLOCK, early) << "served by blocks the disc's metadata file covers";
  EXPECT_EQ(blocks - unit, m->Metadata.Bitmap.SizeOfBitMap);
  EXPECT_EQ(LONGLONG(blocks - unit) * 2048, vcb_->MetadataFileFcb->Header.FileSize.QuadPart);
  if (k.Mirror) {
    EXPECT_EQ(LONGLONG(blocks - unit) * 2048, vcb_->MetadataMirrorFcb->Header.FileSize.QuadPart);
  }
  // The write-back stages the shrunken entries; the flush puts them on the
  // disc, while a writer stages a packet of its own after the flush found
  // the cache empty (as on a busy volume, where some packet is always
  // dirty). At the synchronisation the blocks go to the physical partition
  // all the same.
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  EXPECT_EQ(0u, RtlNumberOfClearBits(&m->Bitmap.Bitmap)) << "free before the staged entries are on the disc";
  UDF_PACKET_SPACE_ROUTINES flushOnly = vcb_->PacketCache->Space;
  flushOnly.Refresh = nullptr;  // the synchronisation's turn comes below
  UdfSetPacketSpaceRoutines(vcb_->PacketCache, &flushOnly);
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  UdfSetPacketSpaceRoutines(vcb_->PacketCache, UdfPacketSpaceRoutines());
  for (ULONG device : tail) EXPECT_FALSE(DiscMetadataCovers(*this, vcb_, device, unit));
  std::vector<uint8_t> other(2048, 0x33);
  ASSERT_EQ(STATUS_SUCCESS, UdfWriteAllocationBlocks(c_, vcb_, Physical().Start + first, other.data(), 1));
  ASSERT_NE(0u, UdfDirtyPacketCount(vcb_));
  UdfPacketSpaceRoutines()->Refresh(c_, vcb_);
  EXPECT_EQ(tail.size() * unit, RtlNumberOfClearBits(&m->Bitmap.Bitmap)) << "held while other packets wait";

  const ULONG run = UdfAllocateRun(c_, vcb_, physical, unit, 0);
  ASSERT_NE(UDF_NO_BLOCK, run);
  EXPECT_NE(tail.end(), std::find(tail.begin(), tail.end(), run)) << "the metadata file's last unit";
  EXPECT_EQ(free0 - unit, m->FreeBlocks) << "the units moved between the partitions; the run took one";
  EXPECT_EQ(tail.size() * unit - unit, RtlNumberOfClearBits(&m->Bitmap.Bitmap));
  ASSERT_NO_FATAL_FAILURE(dataFlushed(run));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
  ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  EXPECT_FALSE(DiscMetadataCovers(*this, vcb_, run, unit));
  EXPECT_EQ(data, ReadBlocks(Physical().Start + run, unit));
  ASSERT_NO_FATAL_FAILURE(ExpectDiscMatchesAllocator());
  ASSERT_NO_FATAL_FAILURE(ExpectDiscSound(true));
  ASSERT_NO_FATAL_FAILURE(ExpectRemountReadsTheBitmapsBack(false));
  EXPECT_EQ(LONGLONG(blocks - unit) * 2048, vcb_->MetadataFileFcb->Header.FileSize.QuadPart);
}

// Grown far enough, the Metadata Bitmap File no longer fits in its entry
// and moves to blocks of its own.
TEST_F(MetadataBitmapTest, TheBitmapFileMovesOutOfItsEntryWhenItGrows) {
  ASSERT_NO_FATAL_FAILURE(FormatAndMount(Cases()[2]));
  ASSERT_EQ(STATUS_SUCCESS, Create());
  PSPACE_MANAGER m = vcb_->SpaceManager;
  ASSERT_TRUE(m->Metadata.Embedded);
  UdfAcquireAllocationMutex(c_, vcb_);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(STATUS_SUCCESS, UdfGrowMetadataFile(c_, vcb_, 0));
  UdfReleaseAllocationMutex(c_, vcb_);
  ASSERT_EQ(STATUS_SUCCESS, WriteBack());
  EXPECT_FALSE(m->Metadata.Embedded);
  ASSERT_NO_FATAL_FAILURE(ExpectDiscMatchesAllocator());
  ASSERT_NO_FATAL_FAILURE(ExpectDiscSound(true));
  ASSERT_NO_FATAL_FAILURE(ExpectRemountReadsTheBitmapsBack(false));
}

// A Metadata Bitmap File in blocks of its own: a write of its bits leaves
// its entry alone (the entry changes only when the descriptor moves or its
// size changes), so that no cut tears an entry rewritten for nothing.
TEST_F(MetadataBitmapTest, BitsInBlocksOfTheirOwnLeaveTheirEntryUnwritten) {
  udf::UdfBuildRequest big = udf::test::RewritableRequest(3, 40000, false);
  big.MetadataFileSize = 16384;
  ASSERT_NO_FATAL_FAILURE(FormatAndMount(MetadataCase{"bdre260_big_bitmap", big, Cases()[2].Disc, false}));
  ASSERT_NO_FATAL_FAILURE(MakePacketCache());
  ASSERT_EQ(STATUS_SUCCESS, Create());
  const MetadataBitmapState& s = vcb_->SpaceManager->Metadata;
  ASSERT_FALSE(s.Embedded);
  // Whether the packet cache holds `block` staged.
  auto staged = [&](ULONG block) {
    bool found = false;
    PVOID key = nullptr;
    RTL_GENERIC_TABLE* table = &vcb_->PacketCacheMap.DirtyPackets;
    for (auto* e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(table, &key)); e;
         e = static_cast<DIRTY_PACKET*>(RtlEnumerateGenericTableWithoutSplaying(table, &key)))
      found = found || ((e->Flags & UDF_DIRTY_STAGED) && block >= e->Block && block - e->Block < 32 &&
                        (e->Mask & (1u << (block - e->Block))));
    return found;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(UDF_NO_BLOCK, ULONG(UdfAllocateIcbBlock(c_, vcb_).LogicalBlockNumber));
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c_, vcb_));
    EXPECT_TRUE(staged(s.DataBlock)) << "the bits";
    EXPECT_FALSE(staged(s.EntryBlock)) << "the entry, unchanged";
    ASSERT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectDiscMatchesAllocator());
  ASSERT_NO_FATAL_FAILURE(ExpectRemountReadsTheBitmapsBack(false));
}

INSTANTIATE_TEST_SUITE_P(Discs, MetadataBitmapDiscs, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
