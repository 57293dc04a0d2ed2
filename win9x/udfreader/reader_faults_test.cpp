// Records a hostile or damaged disc could hold, and the limits of the
// reader's tables: each answers with an error and reads nothing outside its
// buffers (the suite runs these under AddressSanitizer too).
#include <gtest/gtest.h>

#include <cstring>

#include "nodes.h"
#include "reader.h"
#include "sector_cache.h"
#include "test_support.h"
#include "tree_image.h"

namespace telvorax {
namespace {

using testing::TreeEntry;

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

std::vector<TreeEntry> Tree() {
  std::vector<TreeEntry> t;
  auto add = [&](const char* path, size_t bytes, uint32_t seed) -> TreeEntry& {
    TreeEntry e;
    e.Path = path;
    e.Data = testing::Pattern(bytes, seed);
    t.push_back(e);
    return t.back();
  };
  add("readme.txt", 1000, 1);
  add("inline.txt", 100, 2).Embedded = true;
  add("big.bin", 300000, 3).Extents = 2;
  TreeEntry d;
  d.Path = "docs";
  d.Directory = true;
  t.push_back(d);
  add("docs/inner.doc", 4097, 4);
  return t;
}

class HostileDisc : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = Tree();
    path = udf::test::TempImagePath("hostile");
  }
  void Make(bool sparable = false, uint32_t packet = 32) {
    ASSERT_TRUE(testing::BuildImage(path, 0, 20000, sparable, packet));
    ASSERT_TRUE(testing::PutTree(path, tree, &layout));
  }
  void Load() { drive = testing::LoadReaderOver(path, 20000); }
  void TearDown() override {
    testing::UnloadReader(drive);
    std::remove(path.c_str());
  }
  uint32_t Abs(uint32_t relative) const { return layout.PartitionStart + relative; }
  void ChangeIcb(const char* file, const std::function<void(uint8_t*)>& change, bool retag = true) {
    ASSERT_TRUE(testing::ChangeBlock(path, Abs(layout.Icb(file)), change, retag));
  }
  VRP* Vrp() { return drive.Dcb->DCB_vrp_ptr; }
  std::vector<TreeEntry> tree;
  std::string path;
  testing::TreeLayout layout;
  testing::LoadedDrive drive;
};

TEST_F(HostileDisc, APartitionMapThatDoesNotMoveTheWalkIsRefused) {
  Make();
  ASSERT_TRUE(testing::ChangeBlock(path, layout.LvdBlock, [](uint8_t* d) { d[441] = 0; }, true));
  Load();
  EXPECT_EQ(drive.MountError, ERR_VOLUME_GONE);
  EXPECT_EQ(Vrp()->VRP_fsd_hvol, nullptr);  // nothing points at a freed volume
}

TEST_F(HostileDisc, FileEntryFieldsAreBoundedByTheEntry) {
  Make();
  // Extended attributes longer than the entry.
  ChangeIcb("readme.txt", [](uint8_t* fe) { Put32(fe + 168, 5000); });
  // Embedded data whose information length claims a megabyte.
  ChangeIcb("inline.txt", [](uint8_t* fe) { Put32(fe + 56, 1000000); });
  // An extent far outside the partition.
  ChangeIcb("docs/inner.doc", [](uint8_t* fe) { Put32(fe + 180, 0xFFFFFF00); });
  Load();
  ASSERT_EQ(drive.MountError, 0);
  std::vector<uint8_t> data;
  EXPECT_EQ(testing::ReadWhole(Vrp(), "readme.txt", &data), ERR_INVALID_DATA);
  EXPECT_EQ(testing::ReadWhole(Vrp(), "inline.txt", &data), 0);
  EXPECT_EQ(data, tree[1].Data);  // what the entry holds, nothing after it
  EXPECT_EQ(testing::ReadWhole(Vrp(), "docs/inner.doc", &data), ERR_GEN_FAILURE);
}

TEST_F(HostileDisc, AllocationExtentChainsEndEvenWhenTheyLoop) {
  Make();
  uint32_t aed = layout.PartitionLength - 40;  // a free block
  ChangeIcb("readme.txt", [&](uint8_t* fe) {
    Put32(fe + 176, 0xC0000000u | 2048);  // the next extent of descriptors
    Put32(fe + 180, aed);
  });
  ASSERT_TRUE(testing::ChangeBlock(path, Abs(aed), [&](uint8_t* d) {
    std::memset(d, 0, 2048);
    Put16(d, 258);
    Put16(d + 2, 2);
    Put32(d + 12, aed);
    Put16(d + 10, 24 + 8 - 16);
    Put32(d + 20, 8);
    Put32(d + 24, 0xC0000000u | 2048);  // points back at itself
    Put32(d + 28, aed);
  }, true));
  Load();
  ASSERT_EQ(drive.MountError, 0);
  std::vector<uint8_t> data;
  EXPECT_EQ(testing::ReadWhole(Vrp(), "readme.txt", &data), ERR_INVALID_DATA);
}

TEST_F(HostileDisc, UnrecordedExtentsReadAsZerosAndOldDatesAsNone) {
  Make();
  ChangeIcb("big.bin", [](uint8_t* fe) {
    uint32_t second = 0;
    std::memcpy(&second, fe + 184, 4);
    Put32(fe + 184, (second & 0x3FFFFFFF) | 0x40000000u);  // allocated, not recorded
    Put16(fe + 84 + 2, 1970);                               // modified before DOS dates begin
  });
  Load();
  ASSERT_EQ(drive.MountError, 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(testing::ReadWhole(Vrp(), "big.bin", &data), 0);
  ASSERT_EQ(data.size(), tree[2].Data.size());
  size_t firstLength = ((tree[2].Data.size() / 2) + 2047) & ~size_t(2047);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + long(firstLength), tree[2].Data.begin()));
  EXPECT_TRUE(std::all_of(data.begin() + long(firstLength), data.end(), [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> parsed = ifs::ParsePath("big.bin");
  ioreq ir{};
  ir.ir_ppath = reinterpret_cast<ParsedPath*>(parsed.data());
  ir.ir_flags = 4;
  ir.ir_dostime = 0xFFFFFFFF;
  EXPECT_EQ(ifs::CallVolume(Vrp(), VFN_FILEATTRIB, ir), 0);
  EXPECT_EQ(ir.ir_dostime, 0u);
}

TEST_F(HostileDisc, IdentifiersMustLieInsideTheirFileIdentifier) {
  Make();
  uint32_t stream = 0;
  ASSERT_TRUE(testing::ChangeBlock(path, Abs(layout.Icb("docs")), [&](uint8_t* fe) { std::memcpy(&stream, fe + 180, 4); }, false));
  // The entry after the parent's: an implementation use that runs past 297 bytes.
  ASSERT_TRUE(testing::ChangeBlock(path, Abs(stream), [](uint8_t* d) { Put16(d + 40 + 36, 300); }, false));
  Load();
  ASSERT_EQ(drive.MountError, 0);
  std::vector<testing::Listed> listed;
  EXPECT_EQ(testing::List(Vrp(), "docs/*", &listed), ERR_INVALID_DATA);
  std::vector<uint8_t> data;
  EXPECT_EQ(testing::ReadWhole(Vrp(), "docs/inner.doc", &data), ERR_INVALID_DATA);
}

// Packets of 16 blocks (DVD) are spared one by one: a read that crosses
// from one spared packet into the next takes each from its own place.
TEST_F(HostileDisc, SparingFollowsThePacketLengthOfTheMap) {
  tree = {TreeEntry{"spared.bin", false, testing::Pattern(200000, 9)}};
  Make(true);
  ASSERT_NE(layout.SparingTable, 0u);
  // The map as a DVD writes it: packets of 16 blocks.
  ASSERT_TRUE(testing::ChangeBlock(path, layout.LvdBlock, [](uint8_t* lvd) { Put16(lvd + 440 + 40, 16); }, true));
  uint32_t fe = layout.Icb("spared.bin");
  uint32_t first = 0;
  ASSERT_TRUE(testing::ChangeBlock(path, Abs(fe), [&](uint8_t* d) { std::memcpy(&first, d + 180, 4); }, false));
  uint32_t packet = (first + 20) - (first + 20) % 16;  // two whole packets inside the file
  uint32_t spares[2] = {layout.PartitionLength - 300, layout.PartitionLength - 260};  // below the tree
  for (int p = 0; p < 2; ++p)
    for (uint32_t k = 0; k < 16; ++k) {
      std::vector<uint8_t> block(2048);
      ASSERT_TRUE(testing::ChangeBlock(path, Abs(packet + 16 * p + k), [&](uint8_t* d) {
        std::memcpy(block.data(), d, 2048);
        std::memset(d, 0xEE, 2048);  // the defective original
      }, false));
      ASSERT_TRUE(testing::ChangeBlock(path, Abs(spares[p]) + k, [&](uint8_t* d) { std::memcpy(d, block.data(), 2048); }, false));
    }
  ASSERT_TRUE(testing::ChangeBlock(path, layout.SparingTable, [&](uint8_t* st) {
    Put16(st + 48, 2);
    Put32(st + 56, packet);
    Put32(st + 60, Abs(spares[0]));
    Put32(st + 64, packet + 16);
    Put32(st + 68, Abs(spares[1]));
  }, true));
  Load();
  ASSERT_EQ(drive.MountError, 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(testing::ReadWhole(Vrp(), "spared.bin", &data), 0);
  auto* v = static_cast<UdfVolume*>(Vrp()->VRP_fsd_hvol);
  EXPECT_EQ(v->SparingPacket, 16u);
  ASSERT_NE(v->SparingSector, nullptr);
  EXPECT_EQ(SparingRemap(v, Abs(packet) + 3), Abs(spares[0]) + 3);
  EXPECT_EQ(SparingRemap(v, Abs(packet) + 19), Abs(spares[1]) + 3);
  ASSERT_EQ(data.size(), tree[0].Data.size());
  size_t firstBad = 0;
  while (firstBad < data.size() && data[firstBad] == tree[0].Data[firstBad]) ++firstBad;
  EXPECT_EQ(firstBad, data.size()) << "first block " << first << " packet " << packet;
}

TEST_F(HostileDisc, SerialFromTheVolumeSetIdentifier) {
  Make();
  struct Case {
    const char* Text;
    uint32_t Serial;
  } cases[] = {{"FFFFFFFF", 0xFFFFFFFF}, {"ffffffff", 0xFFFFFFFF}, {"0123abcd", 0x0123ABCD}, {"0123zz!d", 0x0123331D}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    ASSERT_TRUE(testing::ChangeBlock(path, layout.PvdBlock, [&](uint8_t* pvd) {
      pvd[72] = 8;
      std::memcpy(pvd + 73, c.Text, 8);
    }, true));
    Load();
    ASSERT_EQ(drive.MountError, 0);
    EXPECT_EQ(static_cast<UdfVolume*>(Vrp()->VRP_fsd_hvol)->Serial, c.Serial);
    testing::UnloadReader(drive);
  }
}

TEST_F(HostileDisc, DosSearchesBeyondTheirLimitAndBadHandles) {
  Make();
  Load();
  ASSERT_EQ(drive.MountError, 0);
  std::vector<uint8_t> parsed = ifs::ParsePath("*.*");
  std::vector<srch_entry> searches(33);
  for (auto& se : searches) {
    ioreq ir{};
    ir.ir_ppath = reinterpret_cast<ParsedPath*>(parsed.data());
    ir.ir_attr = FILE_FLAG_WILDCARDS | 0x16;
    ir.ir_data = &se;
    ASSERT_EQ(ifs::CallVolume(Vrp(), VFN_SEARCH, ir), 0);
  }
  auto next = [&](srch_entry& se) {
    ioreq ir{};
    ir.ir_flags = 1;
    ir.ir_data = &se;
    return ifs::CallVolume(Vrp(), VFN_SEARCH, ir);
  };
  EXPECT_EQ(next(searches[0]), ERR_NO_MORE_FILES);  // pushed out by the 33rd
  EXPECT_EQ(next(searches[32]), 0);
  srch_entry forged{};
  Put32(forged.se_key + 13, 0xDEADBEEF);
  EXPECT_EQ(next(forged), ERR_NO_MORE_FILES);
  ioreq bad{};
  EXPECT_EQ(UdfFileMisc.hm_func[HM_SEEK](&bad), ERR_INVALID_HANDLE);
}

TEST(SectorCacheLimits, AllBlocksHeldGivesUpAfterTenThousandVisits) {
  vxd::testing::ResetVmm();
  SectorCache* c = BuildCache(24, kCacheBlockSize);
  ASSERT_NE(c, nullptr);
  UdfVolume v{};
  for (uint32_t i = 0; i < 24; ++i)
    ASSERT_NE(CacheLookUp(c, i * 32, &v, LOOKUP_ASSIGN | LOOKUP_HOLD | LOOKUP_MRU, nullptr), nullptr);
  EXPECT_EQ(CacheLookUp(c, 24 * 32, &v, LOOKUP_ASSIGN | LOOKUP_HOLD, nullptr), nullptr);
  EXPECT_LE(c->LastVisits, kCacheVisitLimit);
  EXPECT_GE(c->LastVisits, 24u);
  EXPECT_EQ(CacheLookUp(c, 33, &v, LOOKUP_ASSIGN, nullptr), nullptr);  // not a block start
  CacheRelease(&c->Descriptors[0]);
  EXPECT_NE(CacheLookUp(c, 24 * 32, &v, LOOKUP_ASSIGN, nullptr), nullptr);
  FreeCache(c);
}

// The sense area moves to the next page when it would cross one; wherever
// the IOP lies, it stays inside the IOP (the IOP ends at its block's end).
TEST_F(HostileDisc, SenseAreaStaysInsideTheRequestWhereverItLies) {
  Make();
  Load();
  ASSERT_EQ(drive.MountError, 0);
  auto* v = static_cast<UdfVolume*>(Vrp()->VRP_fsd_hvol);
  uint32_t capacity = v->Capacity;
  v->Capacity = 0xFFFFFFF0;  // the drive, not the reader, refuses the read
  uint8_t buffer[2048];
  for (int offset = 0; offset < 4096; offset += 8) {
    vxd::testing::PlaceIopsAt(offset);
    ASSERT_NE(Read10(v, capacity + 100000, 1, buffer, nullptr), 0) << offset;
  }
  vxd::testing::PlaceIopsAt(-1);
  v->Capacity = capacity;
}

}  // namespace
}  // namespace telvorax
