// Cache support on mounted volumes: metadata mapped and pinned from the
// metadata stream's cache, ranges the stream holds in pieces, the metadata
// mirror standing in for a failed read, the purge of every stream and what
// refuses it, and MDL reads completed through the driver.
#include <algorithm>

#include "nt/cc.h"
#include "nt/mm.h"
#include "request_fixture.h"
#include "udf_files.h"
#include "udf_mapping.h"
#include "udf_media.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

constexpr ULONG kBlock = 2048;

// Runs `body` with a request context of the mounted volume, in a critical
// region as the driver's requests run.
template <typename Test, typename Body>
void WithContext(Test& test, Body&& body) {
  PVCB vcb = test.Vcb();
  ASSERT_NE(nullptr, vcb);
  PIRP_CONTEXT c = test.Context(vcb);
  KeEnterCriticalRegion();
  body(c, vcb);
  KeLeaveCriticalRegion();
  test.FreeContext(c);
}

std::vector<UCHAR> ViewBytes(const MappedView& v) { return std::vector<UCHAR>(v.Data, v.Data + v.Length); }

// The blocks as the driver reads them without the cache.
std::vector<UCHAR> DiscBytes(PIRP_CONTEXT c, PVCB vcb, USHORT partition, ULONG block, ULONG count) {
  std::vector<UCHAR> out(size_t(count) * kBlock);
  EXPECT_EQ(STATUS_SUCCESS, UdfReadLogicalBlocks(c, vcb, partition, block, count, out.data(), FALSE));
  return out;
}

ULONG Reads(PDEVICE_OBJECT cdrom) {
  ULONG n = 0;
  for (const auto& cdb : CdRomTakeTrace(cdrom)) n += cdb[0] == 0x28;
  return n;
}

class CacheSupportTest : public RequestTest {};

TEST_F(CacheSupportTest, MetadataIsMappedAndPinnedFromTheStreamsCache) {
  WithContext(*this, [&](PIRP_CONTEXT c, PVCB vcb) {
    PFCB stream = vcb->MetadataStreamFcb;
    ASSERT_NE(nullptr, stream);
    EXPECT_TRUE(stream->FcbState & FCB_STATE_METADATA_STREAM);
    ASSERT_NE(nullptr, UdfIndexFcb(stream)->StreamFileObject);
    PFCB root = vcb->RootIndexFcb;
    auto partition = static_cast<USHORT>(root->FileId.HighPart & 0xFFFF);
    ULONG block = root->FileId.LowPart;
    std::vector<UCHAR> disc = DiscBytes(c, vcb, partition, block, 1);
    for (BOOLEAN pin : {FALSE, TRUE}) {
      MappedView first{}, again{};
      CdRomTakeTrace(cdrom_);
      ASSERT_EQ(STATUS_SUCCESS, UdfMapMetadataBlock(c, &first, vcb, pin, partition, block, kBlock));
      ASSERT_EQ(STATUS_SUCCESS, UdfMapMetadataBlock(c, &again, vcb, pin, partition, block, kBlock));
      EXPECT_EQ(0u, Reads(cdrom_)) << "the mount read the root's entry into the cache";
      EXPECT_NE(nullptr, first.Bcb);
      EXPECT_EQ(first.Data, again.Data) << "one cached page";
      EXPECT_EQ(disc, ViewBytes(first));
      EXPECT_EQ(partition, first.Partition);
      EXPECT_EQ(block, first.Block);
      UdfUnpinView(c, &first);
      UdfUnpinView(c, &again);
      EXPECT_EQ(nullptr, first.Data);
      EXPECT_EQ(nullptr, first.Bcb);
    }
    MappedView bad{};
    EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfMapMetadataBlock(c, &bad, vcb, FALSE, partition, block, 100))
        << "not a whole number of blocks";
    EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, UdfMapMetadataBlock(c, &bad, vcb, FALSE, 7, block, kBlock))
        << "no such partition";
    EXPECT_EQ(nullptr, bad.Data);
  });
}

// Disc blocks placed apart in the stream, and a range across two of the
// cache's views, are copied together; what the view shows is what the disc
// holds.
TEST_F(CacheSupportTest, RangesTheStreamHoldsInPiecesReadAsTheDiscHoldsThem) {
  WithContext(*this, [&](PIRP_CONTEXT c, PVCB vcb) {
    PPARTITION_TABLE t = vcb->PartitionTable;
    USHORT partition = t->PhysicalReference;
    const PartitionEntry& p = t->Entries[partition];
    ASSERT_GT(p.Length, 2000u);
    auto map = [&](ULONG block, ULONG count, MappedView* view) {
      return UdfMapMetadataBlock(c, view, vcb, FALSE, partition, block, count * kBlock);
    };
    // A run placed before starts inside the range: the range's first block
    // goes elsewhere.
    ULONG e = p.Length - 1500;
    if ((p.Start + e) % 2) e++;  // a page of disc blocks starts at e
    MappedView one{}, far{}, pieces{};
    ASSERT_EQ(STATUS_SUCCESS, map(e, 1, &one));
    ASSERT_EQ(STATUS_SUCCESS, map(p.Length - 1000, 1, &far));
    ASSERT_EQ(STATUS_SUCCESS, map(e - 1, 3, &pieces));
    EXPECT_EQ(nullptr, pieces.Bcb) << "a copy";
    EXPECT_EQ(DiscBytes(c, vcb, partition, e - 1, 3), ViewBytes(pieces));

    // A run that ends two blocks before the end of a view, then one of four
    // blocks: it starts there and crosses into the next view.
    LONGLONG lastStream = 0, lastDisc = 0;
    ASSERT_TRUE(FsRtlLookupLastLargeMcbEntry(&vcb->PacketCacheMap.StreamToDisc, &lastStream, &lastDisc));
    const ULONG viewBlocks = VACB_MAPPING_GRANULARITY / kBlock;
    ULONG next = (static_cast<ULONG>(lastStream) + 2) & ~1u;
    ULONG fill = (next + 2 + viewBlocks - 1) / viewBlocks * viewBlocks - 2 - next;
    // A filler of a view and more is copied, and reads nothing ahead.
    if (fill) fill += viewBlocks;
    ULONG g = p.Length - 800, h = p.Length - 400;
    if ((p.Start + g) % 2) g++;
    if ((p.Start + h) % 2) h++;
    MappedView filler{}, across{};
    if (fill) {
      ASSERT_EQ(STATUS_SUCCESS, map(g, fill, &filler));
    }
    ASSERT_EQ(STATUS_SUCCESS, map(h, 4, &across));
    EXPECT_EQ(nullptr, across.Bcb) << "a copy";
    EXPECT_EQ(DiscBytes(c, vcb, partition, h, 4), ViewBytes(across));
    for (MappedView* v : {&one, &far, &pieces, &filler, &across}) UdfUnpinView(c, v);
  });
}

// While a section is in use the purge refuses (as NT refuses), and still
// purges everything else; the close flag closes the internal streams.
TEST_F(CacheSupportTest, APurgeIsRefusedWhileASectionIsInUse) {
  const WrittenFile& mapped = File("huge.bin");
  const WrittenFile* other = nullptr;
  for (const auto& f : foreign_.Files)
    if (f.Path != mapped.Path && f.Data.size() > 4096) other = &f;
  ASSERT_NE(nullptr, other);
  PFILE_OBJECT a = OpenFile(mapped.Path), b = OpenFile(other->Path);
  ASSERT_TRUE(a && b);
  UCHAR* user = UserBuffer(4096);
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, SendRead(a, 0, 4096, 0, 0, user, &iosb));
  ASSERT_EQ(STATUS_SUCCESS, SendRead(b, 0, 4096, 0, 0, user, &iosb));
  PVOID view = MmMapUserViewForTest(a, 0, 4096);
  WithContext(*this, [&](PIRP_CONTEXT c, PVCB vcb) {
    EXPECT_EQ(STATUS_UNABLE_TO_DELETE_SECTION, UdfPurgeAllStreams(c, vcb, FALSE));
  });
  CdRomTakeTrace(cdrom_);
  ASSERT_EQ(STATUS_SUCCESS, SendRead(b, 0, 4096, 0, 0, user, &iosb));
  EXPECT_LT(0u, Reads(cdrom_)) << "the other file was purged";
  EXPECT_EQ(std::vector<UCHAR>(other->Data.begin(), other->Data.begin() + 4096), Bytes(user, 4096));
  MmUnmapUserViewForTest(view);
  WithContext(*this, [&](PIRP_CONTEXT c, PVCB vcb) {
    EXPECT_EQ(STATUS_SUCCESS, UdfPurgeAllStreams(c, vcb, FALSE));
    // A view of metadata in use holds off the purge of the metadata stream.
    PFCB root = vcb->RootIndexFcb;
    MappedView entry{};
    ASSERT_EQ(STATUS_SUCCESS, UdfMapMetadataBlock(c, &entry, vcb, TRUE, static_cast<USHORT>(root->FileId.HighPart),
                                                  root->FileId.LowPart, kBlock));
    EXPECT_EQ(STATUS_UNABLE_TO_DELETE_SECTION, UdfPurgeAllStreams(c, vcb, TRUE));
    UdfUnpinView(c, &entry);
    EXPECT_EQ(nullptr, UdfIndexFcb(vcb->MetadataStreamFcb)->StreamFileObject);
    EXPECT_EQ(nullptr, UdfIndexFcb(root)->StreamFileObject);
  });
  Close(a);
  Close(b);
}

// Buffers a request repinned: the chain filled as a writer that keeps its
// pins to the end of its request fills it, four to a record.
class RepinnedTest : public CacheSupportTest {
 protected:
  // The root's entry block of the metadata stream pinned, repinned into the
  // context's chain and its own pin let go.
  void Repin(PIRP_CONTEXT c, PVCB vcb) {
    PFCB root = vcb->RootIndexFcb;
    MappedView view{};
    ASSERT_EQ(STATUS_SUCCESS, UdfMapMetadataBlock(c, &view, vcb, TRUE, static_cast<USHORT>(root->FileId.HighPart),
                                                  root->FileId.LowPart, kBlock));
    CcRepinBcb(view.Bcb);
    RepinnedBcbs* record = &c->Repinned;
    for (;;) {
      for (PVOID& slot : record->Bcb) {
        if (slot) continue;
        slot = view.Bcb;
        UdfUnpinView(c, &view);
        return;
      }
      if (!record->Next) {
        record->Next = static_cast<RepinnedBcbs*>(ExAllocatePoolWithTag(PagedPool, sizeof(RepinnedBcbs), TAG("Udfr")));
        *record->Next = RepinnedBcbs{};
      }
      record = record->Next;
    }
  }
  bool StreamPurges(PVCB vcb) {
    return CcPurgeCacheSection(&vcb->MetadataStreamFcb->Nonpaged->SegmentObject, nullptr, 0, FALSE);
  }
};

TEST_F(RepinnedTest, EveryRepinnedBufferIsUnpinnedAndTheChainsRecordsFreed) {
  WithContext(*this, [&](PIRP_CONTEXT c, PVCB vcb) {
    for (int i = 0; i < 9; ++i) ASSERT_NO_FATAL_FAILURE(Repin(c, vcb));
    ASSERT_NE(nullptr, c->Repinned.Next);
    ASSERT_NE(nullptr, c->Repinned.Next->Next) << "nine buffers take three records";
    EXPECT_FALSE(StreamPurges(vcb)) << "the repins keep the stream mapped";
    UdfUnpinRepinned(c);
    EXPECT_EQ(nullptr, c->Repinned.Next);
    for (PVOID slot : c->Repinned.Bcb) EXPECT_EQ(nullptr, slot);
    EXPECT_TRUE(StreamPurges(vcb));
    UdfUnpinRepinned(c);  // an empty chain: nothing to do
  });
}

TEST_F(CacheSupportTest, AnMdlReadIsCompletedThroughTheDriver) {
  const WrittenFile& f = File("huge.bin");
  PFILE_OBJECT fo = OpenFile(f.Path);
  ASSERT_NE(nullptr, fo);
  UCHAR* user = UserBuffer(1);
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, SendRead(fo, 0, 1, 0, 0, user, &iosb));  // sets the cache up
  PMDL chain = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, SendRead(fo, 0, 0x20000, IRP_MN_MDL, 0, nullptr, &iosb, &chain));
  ASSERT_NE(nullptr, chain);
  WithContext(*this, [&](PIRP_CONTEXT c, PVCB vcb) {
    EXPECT_EQ(STATUS_UNABLE_TO_DELETE_SECTION, UdfPurgeAllStreams(c, vcb, FALSE)) << "the MDL holds its view";
  });
  PDEVICE_OBJECT target = IoHarnessTargetDevice(fo);
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  irp->MdlAddress = chain;
  irp->RequestorMode = KernelMode;
  irp->UserEvent = &done;
  irp->UserIosb = &iosb;
  irp->Tail.Overlay.OriginalFileObject = fo;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_READ;
  sl->MinorFunction = IRP_MN_COMPLETE_MDL;
  sl->FileObject = fo;
  sl->Parameters.Read.Length = 0x20000;
  NTSTATUS status = IoCallDriver(target, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  WithContext(*this, [&](PIRP_CONTEXT c, PVCB vcb) {
    EXPECT_EQ(STATUS_SUCCESS, UdfPurgeAllStreams(c, vcb, FALSE));
    c->MajorFunction = IRP_MJ_QUERY_INFORMATION;
    EXPECT_DEATH(UdfCompleteMdl(c, irp), "STOP: 0x0000009B \\(0x2[0-9A-F]{4},0x5,");
  });
  IoFreeIrp(irp);
  Close(fo);
}

// A mounted volume whose metadata partition keeps a mirror, and the root's
// File Entry: its place in the partition and its two copies on the disc.
class MetadataMirrorTest : public VolumeTest {
 protected:
  struct RootEntry {
    USHORT Partition = 0;
    ULONG Block = 0, Main = 0, Mirror = 0;
  };
  void MountMirrored() {
    std::vector<MountCase> cases = MountCases();
    auto c = std::find_if(cases.begin(), cases.end(), [](const MountCase& m) { return m.Name == std::string("metadata260_mirror"); });
    ASSERT_NE(cases.end(), c);
    BuildAndInsert(*this, *c);
    ASSERT_EQ(STATUS_SUCCESS, Mount());
  }
  static void FindRoot(PIRP_CONTEXT ctx, PVCB vcb, RootEntry* r) {
    ASSERT_TRUE(vcb->VcbState & VCB_STATE_MIRROR_IN_USE);
    PFCB root = vcb->RootIndexFcb;
    r->Partition = static_cast<USHORT>(root->FileId.HighPart & 0xFFFF);
    r->Block = root->FileId.LowPart;
    ASSERT_NE(0u, UdfMapLogicalBlockMirror(ctx, vcb, r->Partition, r->Block, 1, &r->Main, FALSE));
    ASSERT_NE(0u, UdfMapLogicalBlockMirror(ctx, vcb, r->Partition, r->Block, 1, &r->Mirror, TRUE));
    ASSERT_NE(r->Main, r->Mirror);
  }
};

// A failed read of a block of the metadata partition is read through the
// mirror; a failed read of any other partition is not.
TEST_F(MetadataMirrorTest, AFailedReadOfTheMetadataPartitionIsReadFromTheMirror) {
  ASSERT_NO_FATAL_FAILURE(MountMirrored());
  WithContext(*this, [&](PIRP_CONTEXT ctx, PVCB vcb) {
    RootEntry r;
    ASSERT_NO_FATAL_FAILURE(FindRoot(ctx, vcb, &r));
    std::vector<UCHAR> copy(kBlock);
    ReadImage(r.Mirror, copy.data(), kBlock);
    // The mount read the entry into the cache: read it anew.
    ASSERT_TRUE(CcPurgeCacheSection(&vcb->MetadataStreamFcb->Nonpaged->SegmentObject, nullptr, 0, FALSE));
    InjectSense(0x28, 3, 0x11, 0, 1000, r.Main, r.Main);
    MappedView view{};
    EXPECT_EQ(STATUS_SUCCESS, UdfMapMetadataBlock(ctx, &view, vcb, FALSE, r.Partition, r.Block, kBlock));
    EXPECT_EQ(copy, ViewBytes(view));
    UdfUnpinView(ctx, &view);
    PPARTITION_TABLE t = vcb->PartitionTable;
    USHORT physical = t->PhysicalReference;
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR,
              UdfMapMetadataBlock(ctx, &view, vcb, FALSE, physical, r.Main - t->Entries[physical].Start, kBlock));
    EXPECT_EQ(nullptr, view.Data);
  });
}

// A File Entry of the metadata partition whose main copy is whole but names
// another place is taken from the mirror, as one whose read fails is.
TEST_F(MetadataMirrorTest, AnEntryWhoseMainCopyNamesAnotherPlaceIsReadFromTheMirror) {
  ASSERT_NO_FATAL_FAILURE(MountMirrored());
  WithContext(*this, [&](PIRP_CONTEXT ctx, PVCB vcb) {
    RootEntry r;
    ASSERT_NO_FATAL_FAILURE(FindRoot(ctx, vcb, &r));
    std::vector<UCHAR> copy(kBlock), moved(kBlock);
    ReadImage(r.Mirror, copy.data(), kBlock);
    ReadImage(r.Main, moved.data(), kBlock);
    const ULONG elsewhere = r.Block + 1;  // the tag's place is outside its CRC: only the checksum follows
    std::memcpy(moved.data() + offsetof(udf::DescriptorTag, TagLocation), &elsewhere, sizeof elsewhere);
    UdfSetTagChecksum(moved.data());
    PatchImage(r.Main, 0, moved.data(), kBlock);
    ASSERT_TRUE(CcPurgeCacheSection(&vcb->MetadataStreamFcb->Nonpaged->SegmentObject, nullptr, 0, FALSE));
    IcbContext icb{};
    ASSERT_EQ(STATUS_SUCCESS, UdfReadIcbAt(ctx, &icb, vcb, r.Partition, r.Block, kBlock));
    const NTSTATUS found = UdfFindActiveFe(ctx, &icb, 10);
    EXPECT_EQ(STATUS_SUCCESS, found);
    if (NT_SUCCESS(found)) {
      EXPECT_EQ(copy, ViewBytes(icb.Entry));
    }
    UdfReleaseIcbContext(ctx, &icb);
  });
}

}  // namespace
