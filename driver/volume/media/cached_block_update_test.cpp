// A block image put into the metadata stream's cache (a File Entry written
// to a new block): readers of the stream get the image without reading the
// disc, whether the block had stream room before, gets it now, or got it
// from another thread that has not grown the stream over it yet, or has
// grown the stream's record over it and not yet told the cache.
#include "udf_streams.h"
#include "udf_test_support.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;

class CachedBlockUpdate : public VolumeTest {
 public:
  void SetUp() override {
    VolumeTest::SetUp();
    Build(udf::test::RewritableRequest(1, 20000, false));
    Insert(DiscSpec{});
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    context_ = Context(vcb_);
    KeEnterCriticalRegion();
    start_ = vcb_->PartitionTable->Entries[0].Start;
  }
  void TearDown() override {
    if (context_) {
      KeLeaveCriticalRegion();
      FreeContext(context_);
    }
    VolumeTest::TearDown();
  }
  // The partition block as the metadata stream gives it to readers.
  std::vector<UCHAR> ReadThroughStream(ULONG block) {
    MappedView view{};
    NTSTATUS status = UdfMapMetadataBlock(context_, &view, vcb_, FALSE, 0, block, 2048);
    EXPECT_EQ(STATUS_SUCCESS, status);
    if (!NT_SUCCESS(status)) return {};
    std::vector<UCHAR> out(view.Data, view.Data + 2048);
    UdfUnpinView(context_, &view);
    return out;
  }
  ULONG Reads(ULONG device) {
    ULONG n = 0;
    for (const auto& cdb : CdRomTakeTrace(cdrom_))
      if (cdb[0] == 0x28 && (ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5]) == device) ++n;
    return n;
  }

  PVCB vcb_ = nullptr;
  PIRP_CONTEXT context_ = nullptr;
  ULONG start_ = 0;
};

TEST_F(CachedBlockUpdate, ReadersOfTheStreamGetTheImage) {
  struct Case {
    const char* Name;
    ULONG Block;      // partition block
    bool ReadBefore;  // the block is in the stream's cache already
    // The block has stream room past the stream's end: another thread
    // placed it and has not grown the stream over it yet.
    bool PlacedNotGrown;
    // Then that thread set the record's sizes and has not told the cache.
    bool GrownNotTold;
  };
  const Case cases[] = {{"never mapped", 9001, false, false, false},
                        {"cached", 9100, true, false, false},
                        {"placed by another", 9200, false, true, false},
                        {"grown by another, the cache not told", 9300, false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.ReadBefore) ReadThroughStream(c.Block);
    if (c.PlacedNotGrown) {
      ULONG streamBlock = 0, count = 0;
      ASSERT_TRUE(UdfExtendCacheMap(context_, &vcb_->PacketCacheMap, start_ + c.Block, 1, FALSE, &streamBlock, &count));
      ASSERT_GT(LONGLONG(streamBlock + 1) * 2048, vcb_->MetadataStreamFcb->Header.FileSize.QuadPart);
      if (c.GrownNotTold) {
        FSRTL_COMMON_FCB_HEADER& header = vcb_->MetadataStreamFcb->Header;
        header.AllocationSize.QuadPart = header.FileSize.QuadPart = header.ValidDataLength.QuadPart =
            LONGLONG(streamBlock + count) * 2048;
      }
    }
    std::vector<UCHAR> image(2048);
    for (size_t i = 0; i < image.size(); ++i) image[i] = UCHAR(i * 13 + c.Block);
    NTSTATUS updated = STATUS_PENDING;
    NtTryExcept([&] { updated = UdfUpdateCachedBlock(context_, &vcb_->PacketCacheMap, start_ + c.Block, image.data()); },
                [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; }, [&](NTSTATUS raised) { updated = raised; });
    ASSERT_EQ(STATUS_SUCCESS, updated);
    CdRomTakeTrace(cdrom_);
    EXPECT_EQ(image, ReadThroughStream(c.Block));
    EXPECT_EQ(0u, Reads(start_ + c.Block)) << "the image comes from the cache";
  }
}

// A reader of such a block (a create's walk reading a File Entry) maps it:
// before, it saw the record's size, mapped past the cache's end and failed
// with STATUS_IO_DEVICE_ERROR (EIO).
TEST_F(CachedBlockUpdate, ReaderOfABlockGrownByAnotherThreadMapsIt) {
  const ULONG block = 9400;
  std::vector<UCHAR> disc(2048);
  ASSERT_EQ(STATUS_SUCCESS, UdfReadLogicalBlocks(context_, vcb_, 0, block, 1, disc.data(), FALSE));
  ULONG streamBlock = 0, count = 0;
  ASSERT_TRUE(UdfExtendCacheMap(context_, &vcb_->PacketCacheMap, start_ + block, 1, FALSE, &streamBlock, &count));
  FSRTL_COMMON_FCB_HEADER& header = vcb_->MetadataStreamFcb->Header;
  ASSERT_GT(LONGLONG(streamBlock + 1) * 2048, header.FileSize.QuadPart);
  header.AllocationSize.QuadPart = header.FileSize.QuadPart = header.ValidDataLength.QuadPart =
      LONGLONG(streamBlock + count) * 2048;
  EXPECT_EQ(disc, ReadThroughStream(block));
}

}  // namespace
