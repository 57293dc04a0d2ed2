// A Mount Rainier disc in a drive without Mount Rainier support, read the way
// the Windows 9x filter reads it: seven table copies of 7 blocks in four
// copies each, entries counted by bytes in use, status nibbles honoured,
// READ CAPACITY converted where the drive counts link blocks, and a damaged
// table refused.
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "udf_test_support.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;
using ostrel::mmc::MrwRawSpareBlock;

class MrwLegacyDrive : public VolumeTest {
 public:
  void Load(uint32_t capacity, bool linkCapacity, std::vector<std::pair<uint32_t, uint32_t>> defects) {
    udf::UdfBuildRequest r = udf::test::RewritableRequest(0, 12000, false);
    r.MountRainier = true;
    Build(r);
    Insert(DiscSpec{0x0A, "cd-rw-nomrw", "mrw", capacity, 0});
    ostrel::mmc::CDriveSession s(letter_);
    s.Disc()->MrwDefects = std::move(defects);
    s.Drive().MrwLinkCapacity = linkCapacity;
    s.MarkDiscDirty();
    s.MarkDriveDirty();
  }
  // Marks user blocks with their own number, so a read from a wrong block shows.
  void Mark(uint32_t first, uint32_t count) {
    for (uint32_t b = first; b < first + count; ++b) PatchImage(b, 2000, &b, sizeof b);
  }
  void ExpectMarked(uint32_t first, uint32_t count) {
    std::vector<UCHAR> data(size_t(count) * 2048);
    ASSERT_EQ(STATUS_SUCCESS, UdfScsiRead10(Vcb()->DriveContext, first, data.data(), count, FALSE)) << first;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t mark = 0;
      std::memcpy(&mark, data.data() + size_t(i) * 2048 + 2000, 4);
      EXPECT_EQ(mark, first + i);
    }
  }
};

const std::vector<std::pair<uint32_t, uint32_t>> kDefects = {
    {256, MrwRawSpareBlock(256, 0)},  {257, MrwRawSpareBlock(256, 1)},   // the anchor and its neighbour
    {4351, MrwRawSpareBlock(4351, 2)}, {4352, MrwRawSpareBlock(4352, 0)},  // both sides of the first spare area
    {3000 | (1u << 20), MrwRawSpareBlock(3000, 3)},                        // moves nothing: the block stays
    {3001, MrwRawSpareBlock(3001, 4) | (8u << 20)},                        // nor does an unusable replacement
};

TEST_F(MrwLegacyDrive, DefectiveBlocksAreReadFromTheirReplacements) {
  struct Case {
    uint32_t Capacity;
    bool LinkCapacity;
  } cases[] = {{20000, false}, {94500, true}};  // the second an 8 cm disc in a drive that counts link blocks
  for (auto& c : cases) {
    Load(c.Capacity, c.LinkCapacity, kDefects);
    Mark(250, 20);
    Mark(2990, 20);
    Mark(4340, 20);
    ASSERT_EQ(STATUS_SUCCESS, Mount()) << c.Capacity;
    PDRIVE_CONTEXT drive = Vcb()->DriveContext;
    EXPECT_TRUE(drive->DriveFlags & UDF_DRIVE_MRW_TRANSLATE);
    EXPECT_EQ(UdfLookupMrwDefect(drive, UdfMrwToPhysical(256)), MrwRawSpareBlock(256, 0));
    EXPECT_EQ(UdfLookupMrwDefect(drive, UdfMrwToPhysical(3000)), UdfMrwToPhysical(3000));
    EXPECT_EQ(UdfLookupMrwDefect(drive, UdfMrwToPhysical(3001)), UdfMrwToPhysical(3001));
    ExpectMarked(250, 20);
    ExpectMarked(2990, 20);
    ExpectMarked(4340, 20);
    Dismount();
  }
}

TEST_F(MrwLegacyDrive, ADamagedTableLeavesTheDiscUnrecognised) {
  uint32_t last = (20000 - 150) / 39 * 32 - 1;
  Load(20000, false, {{256, MrwRawSpareBlock(256, 0)}, {600, last + 40}});
  EXPECT_NE(STATUS_SUCCESS, Mount());
  EXPECT_EQ(nullptr, Vcb());
}

}  // namespace
