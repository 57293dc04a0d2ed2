// Detection of Mount Rainier drives and discs, and the defect tables read
// from generated discs: capacity conversion, the "SIP" search, the table
// copies, damaged tables, the sorted table and its search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mrw_disc.h"
#include "ostrel/mmc/disc_state.h"

namespace pelkod {
namespace {

using namespace pelkod::testing;
using ostrel::mmc::MrwRawSpareBlock;
using ostrel::mmc::MrwRawTableBlock;

constexpr uint32_t kNone = 0xFFFFFFFF;

class MrwTables : public ::testing::Test {
 protected:
  void Load(const MrwDiscLayout& layout) {
    std::string err;
    ASSERT_TRUE(InsertMrwDisc(layout, &err)) << err;
    dcb = StartFilter();
    ASSERT_NE(dcb, nullptr);
    ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);  // the first request learns the drive, the check the disc
  }
  // A disc with one defect.
  void LoadOneDefect() {
    MrwDiscLayout layout;
    layout.Defects = {{50, MrwRawSpareBlock(50, 0)}};
    Load(layout);
  }
  void Unload() {
    StopFilter(dcb);
    dcb = nullptr;
  }
  void TearDown() override { StopFilter(dcb); }
  MrwDriveSlot& Slot() { return MrwDriveTable[kDrive]; }
  // Builds the table again as the filter does at detection.
  int Generate(MrwDefectTable** table, bool* sip = nullptr) {
    Slot().Flags |= kDiscMapped;
    return MrwGenerateDtEntries(kDrive, table, sip);
  }
  DCB* dcb = nullptr;
};

TEST(MrwCapacity, LinkCountedCapacitiesAreConvertedOnlyInTheirRanges) {
  struct Case {
    uint32_t Reported, Last;
  } cases[] = {
      {87040, 87040},   {87041, 71423},   {94340, 77407},   {107519, 88223},  {107520, 107520},
      {200000, 200000}, {307200, 307200}, {307201, 252063}, {359696, 295135}, {30, 30},
  };
  for (auto& c : cases) EXPECT_EQ(MrwConvertCapacity(c.Reported), c.Last) << c.Reported;
}

TEST_F(MrwTables, DrivePersonasSetTheDriveFlags) {
  struct Case {
    const char* Model;
    uint16_t Profile;
    uint32_t Flags;
    int DiscType;
  } cases[] = {
      {"cd-rw-nomrw", 0x0A, kDriveReadsMethod2 | kMediumExamined | kDiscMapped, 3},
      {"cd-rw", 0x0A, kDriveHasMrw | kDriveReadsMethod2 | kMediumExamined, 3},
      {"rom", 0x0A, kDriveReadsMethod2 | kMediumExamined | kDiscMapped, 1},  // reports the CD-ROM profile
  };
  for (auto& c : cases) {
    MrwDiscLayout layout;
    layout.Model = c.Model;
    layout.Profile = c.Profile;
    Load(layout);
    EXPECT_EQ(Slot().Flags, c.Flags) << c.Model;
    EXPECT_EQ(MrwDetectDiscType(kDrive), c.DiscType) << c.Model;
    Unload();
  }
}

TEST_F(MrwTables, OnlyASingleSessionCompleteFixedPacketDiscIsMountRainier) {
  struct Case {
    uint16_t Profile;
    const char* State;
    int Formatted;
  } cases[] = {{0x0A, "mrw", 1}, {0x0A, "formatted", 1}, {0x0A, "blank", 0}, {0x1A, "formatted", 0}, {0x09, "appendable", 0}};
  for (auto& c : cases) {
    MrwDiscLayout layout;
    layout.Model = "dvd-rw-nomrw";
    layout.Profile = c.Profile;
    layout.State = c.State;
    Load(layout);
    EXPECT_EQ(MrwDetectMrwFormattedDisc(kDrive), c.Formatted) << c.Profile << ' ' << c.State;
    Unload();
  }
}

TEST_F(MrwTables, DefectsComeSortedFromEveryTableCopy) {
  MrwDiscLayout layout;
  layout.Defects = {{9000, MrwRawSpareBlock(9000, 0)}, {100, MrwRawSpareBlock(100, 0)}, {101, MrwRawSpareBlock(101, 1)}};
  Load(layout);
  ASSERT_TRUE(MappingActive(Slot()));
  MrwDefectTable* t = Slot().Table;
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Count, 21u);  // seven copies of three entries
  for (uint32_t i = 1; i < t->Count; ++i) EXPECT_LE(t->Entries[i - 1].Defective, t->Entries[i].Defective);
  EXPECT_EQ(MrwSearchDtEntries(t, 100), MrwRawSpareBlock(100, 0));
  EXPECT_EQ(MrwSearchDtEntries(t, 101), MrwRawSpareBlock(101, 1));
  EXPECT_EQ(MrwSearchDtEntries(t, 9000), MrwRawSpareBlock(9000, 0));
  for (uint32_t a : {0u, 99u, 102u, 8999u, 9001u}) EXPECT_EQ(MrwSearchDtEntries(t, a), kNone) << a;
  EXPECT_EQ(MrwMapAddress(kDrive, 100), MrwRawSpareBlock(100, 0));
  EXPECT_EQ(MrwMapAddress(kDrive, 4352), 5888u);
}

TEST_F(MrwTables, SearchAgreesWithALinearScan) {
  // Many entries with repeats and status-marked ones, in disc order.
  MrwDiscLayout layout;
  for (uint32_t i = 0; i < 400; ++i) {
    uint32_t a = (i * 7919) % 8000;
    uint32_t status = i % 13 == 0 ? (1u << 20) : i % 17 == 0 ? (8u << 20) : 0;
    layout.Defects.push_back({a | (i % 13 == 0 ? status : 0), MrwRawSpareBlock(a, i % 256) | (i % 17 == 0 ? status : 0)});
  }
  Load(layout);
  MrwDefectTable* t = Slot().Table;
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Count, 7u * 400);
  for (uint32_t a = 0; a < 8010; ++a) {
    bool listed = false, usable = false;
    for (uint32_t i = 0; i < t->Count; ++i) {
      const MrwDtEntry& e = t->Entries[i];
      if ((e.Defective & 0xFFFFF) != a) continue;
      listed = true;
      usable = usable || (((e.Defective >> 20) == 0) && ((e.Replacement >> 20) & 0xC) == 0);
    }
    uint32_t r = MrwSearchDtEntries(t, a);
    if (!listed) {
      EXPECT_EQ(r, kNone) << a;
    }
    // One of the equal entries is found: without status it is the replacement.
    if (r != kNone) {
      EXPECT_TRUE(usable) << a;
    }
  }
}

TEST_F(MrwTables, AStatusNibbleLeavesTheBlockToTheFormula) {
  MrwDiscLayout layout;
  layout.Defects = {{200 | (2u << 20), MrwRawSpareBlock(200, 0)},
                  {300, MrwRawSpareBlock(300, 1) | (4u << 20)},
                  {400, MrwRawSpareBlock(400, 2) | (3u << 20)}};  // bits 0-1 of the replacement's status are no bar
  Load(layout);
  EXPECT_EQ(MrwMapAddress(kDrive, 200), 1480u);
  EXPECT_EQ(MrwMapAddress(kDrive, 300), 1580u);
  EXPECT_EQ(MrwMapAddress(kDrive, 400), MrwRawSpareBlock(400, 2));
}

TEST_F(MrwTables, ADiscWithoutDefectsMapsByFormulaAlone) {
  Load({});
  EXPECT_TRUE(MappingActive(Slot()));
  EXPECT_EQ(Slot().Table, nullptr);
  MrwDefectTable* t = nullptr;
  EXPECT_EQ(Generate(&t), kDtOk);
  EXPECT_EQ(t, nullptr);
}

TEST_F(MrwTables, ReadCapacityVariants) {
  // A drive that counts the link blocks finds the tables where its
  // capacity is converted; a drive that reports the readable end finds
  // them where it is not.
  struct Case {
    uint32_t Capacity;
    bool LinkCapacity;
    int Result;
  } cases[] = {{30000, false, kDtOk},   {94500, true, kDtOk},  {94500, false, kDtOk}, {359847, true, kDtOk},
               {359847, false, kDtOk}, {30000, true, kDtReadFault}};
  for (auto& c : cases) {
    MrwDiscLayout layout;
    layout.Capacity = c.Capacity;
    layout.LinkCapacity = c.LinkCapacity;
    layout.Defects = {{50, MrwRawSpareBlock(50, 0)}};
    Load(layout);
    MrwFreeDtEntries(Slot().Table);
    Slot().Table = nullptr;
    MrwDefectTable* t = nullptr;
    EXPECT_EQ(Generate(&t), c.Result) << c.Capacity << ' ' << c.LinkCapacity;
    EXPECT_EQ(t != nullptr, c.Result == kDtOk) << c.Capacity;
    MrwFreeDtEntries(t);
    Unload();
  }
}

TEST_F(MrwTables, TheSipSearchTakesTheFirstReadableOfTheLast32Blocks) {
  LoadOneDefect();
  uint32_t last = (MrwDiscLayout{}.Capacity - 150) / 39 * 32 - 1;
  MrwDefectTable* t = nullptr;
  bool sip = true;
  // The "SIP" block unreadable: the next block is read and is no "SIP" block.
  FailReads(last - 31, last - 31);
  EXPECT_EQ(Generate(&t, &sip), kDtBadFormat);
  EXPECT_FALSE(sip);
  FailReads(last - 30, last);
  EXPECT_EQ(Generate(&t, &sip), kDtReadFault);
  EXPECT_EQ(t, nullptr);
}

TEST_F(MrwTables, ALaterCopyStandsInForUnreadableOnes) {
  LoadOneDefect();
  // Block 0 of every table readable only in its last copy.
  for (uint32_t table = 0; table < 7; ++table)
    for (uint32_t copy = 0; copy < 3; ++copy) FailReads(MrwRawTableBlock(table, 0, copy), MrwRawTableBlock(table, 0, copy));
  MrwDefectTable* t = nullptr;
  ASSERT_EQ(Generate(&t), kDtOk);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Count, 7u);
  MrwFreeDtEntries(t);
  // No copy at all: no table block, and no table.
  FailReads(0, 1279);
  EXPECT_EQ(Generate(&t), kDtBadFormat);
}

std::vector<uint8_t> SdtBlock(uint32_t bytesInUse, uint32_t entries, uint32_t first) {
  std::vector<uint8_t> b(2048, 0);
  std::memcpy(b.data(), "SDT", 3);
  b[10] = uint8_t(bytesInUse >> 8), b[11] = uint8_t(bytesInUse);
  for (uint32_t i = 0; i < entries && 32 + 6 * i + 6 <= 2048; ++i) {
    uint32_t d = first + i, r = MrwRawSpareBlock(d, i % 256);
    uint8_t* e = b.data() + 32 + 6 * i;
    e[0] = uint8_t(d >> 16), e[1] = uint8_t(d >> 8), e[2] = uint8_t(d);
    e[3] = uint8_t(r >> 16), e[4] = uint8_t(r >> 8), e[5] = uint8_t(r);
  }
  return b;
}

TEST_F(MrwTables, BytesInUseBoundTheEntries) {
  // Table 0's block 0 (every copy) replaced by a block of the test's choice.
  struct Case {
    uint32_t BytesInUse;
    uint32_t Entries;  // from that block
  } cases[] = {{32, 0}, {20, 0}, {32 + 6 * 5, 5}, {2048, 336}, {60000, 336}};
  for (auto& c : cases) {
    MrwDiscLayout layout;
    for (uint32_t copy = 0; copy < 4; ++copy)
      layout.RawBlocks.push_back({MrwRawTableBlock(0, 0, copy), SdtBlock(c.BytesInUse, 336, 1000)});
    Load(layout);
    MrwDefectTable* t = Slot().Table;
    EXPECT_EQ(t == nullptr ? 0u : t->Count, c.Entries) << c.BytesInUse;
    Unload();
  }
}

TEST_F(MrwTables, TablesFromTheDiscAreBounded) {
  MrwDiscLayout layout;
  // Every table block of every copy claims a full block: the table holds at
  // most 49 blocks of 336 entries.
  for (uint32_t table = 0; table < 7; ++table)
    for (uint32_t block = 0; block < 7; ++block)
      for (uint32_t copy = 0; copy < 4; ++copy)
        layout.RawBlocks.push_back({MrwRawTableBlock(table, block, copy), SdtBlock(0xFFFF, 336, 2000 + 336 * block)});
  Load(layout);
  ASSERT_NE(Slot().Table, nullptr);
  EXPECT_EQ(Slot().Table->Count, kMaxDtEntries);
}

TEST_F(MrwTables, ADamagedTableIsRefusedNotFollowed) {
  // A replacement beyond the disc, and tables placed beyond it: the disc
  // carries a "SIP" block, so it stays guarded with its reads refused.
  uint32_t last = (30000 - 150) / 39 * 32 - 1;
  std::vector<uint8_t> sip(2048, 0);
  std::memcpy(sip.data(), "SIP", 3);
  for (int t = 0; t < 7; ++t) sip[56 + 3 * t] = 0x0F, sip[57 + 3 * t] = 0xFF, sip[58 + 3 * t] = 0x00;
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> Defects;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Raw;
  } cases[] = {{{{50, last + 1}}, {}}, {{{50, MrwRawSpareBlock(50, 0)}}, {{last - 31, sip}}}};
  for (auto& c : cases) {
    MrwDiscLayout layout;
    layout.Defects = c.Defects;
    layout.RawBlocks = c.Raw;
    Load(layout);
    EXPECT_EQ(Slot().Table, nullptr);
    EXPECT_EQ(Slot().Flags & (kDiscMapped | kTablesUnusable), kDiscMapped | kTablesUnusable);
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadBlocks(dcb, 50, 1, &data).IorStatus, 16);
    MrwDefectTable* t = nullptr;
    bool found = false;
    EXPECT_EQ(Generate(&t, &found), kDtBadFormat);
    EXPECT_TRUE(found);
    Unload();
  }
}

TEST_F(MrwTables, OutOfMemoryLeavesNoTable) {
  LoadOneDefect();
  size_t before = vxd::testing::HeapBlocksInUse();
  for (int successes = 0; successes < 4; ++successes) {
    vxd::testing::FailHeapAfter(successes);
    MrwDefectTable* t = nullptr;
    int rc = Generate(&t);
    vxd::testing::FailHeapAfter(-1);
    EXPECT_TRUE(rc == kDtNoMemory || rc == kDtOk) << successes;
    if (rc == kDtNoMemory) {
      EXPECT_EQ(t, nullptr);
    }
    MrwFreeDtEntries(t);
    EXPECT_EQ(vxd::testing::HeapBlocksInUse(), before) << successes;
  }
}

}  // namespace
}  // namespace pelkod
