// The call-down on a generated Mount Rainier disc: reads rewritten or split
// at spare areas and replaced blocks (data checked block by block), write
// refusal for every command that records, plain IOS reads and writes, and
// the disc examined and forgotten at media checks and TEST UNIT READY.
#include <gtest/gtest.h>

#include <cstring>

#include "mrw_disc.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/mmc_drive.h"

namespace pelkod {
namespace {

using namespace pelkod::testing;
using ostrel::mmc::MrwRawSpareBlock;
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kImageBlocks = 9000;

class MrwRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image = PatternImage(kImageBlocks); }
  static void TearDownTestSuite() { std::remove(image.c_str()); }
  void SetUp() override {
    layout.Image = image;
    layout.Defects = {{4000, MrwRawSpareBlock(4000, 0)}, {4001, MrwRawSpareBlock(4000, 1)}, {6000, MrwRawSpareBlock(6000, 5)}};
  }
  void Load() {
    std::string err;
    ASSERT_TRUE(InsertMrwDisc(layout, &err)) << err;
    dcb = StartFilter();
    ASSERT_NE(dcb, nullptr);
    ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);
    vxd::testing::ClearPortLog();
  }
  void TearDown() override { StopFilter(dcb); }
  MrwDriveSlot& Slot() { return MrwDriveTable[kDrive]; }
  static void ExpectUserBlocks(const std::vector<uint8_t>& data, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      EXPECT_EQ(std::memcmp(data.data() + size_t(i) * 2048, UserBlockPattern(first + i).data(), 2048), 0)
          << "block " << first + i;
  }
  static inline std::string image;
  MrwDiscLayout layout;
  DCB* dcb = nullptr;
};

TEST_F(MrwRequests, ReadsGoWhereTheDiscKeepsTheBlocks) {
  Load();
  const uint32_t s4000 = MrwRawSpareBlock(4000, 0), s6000 = MrwRawSpareBlock(6000, 5);
  struct Case {
    uint32_t Block, Count;
    bool Read12;
    Runs Drive;
  } cases[] = {
      {0, 1, false, {{1280, 1}}},
      {0, 1280, false, {{1280, 1280}}},
      {4351, 1, false, {{5631, 1}}},
      {4352, 1, false, {{5888, 1}}},
      {4350, 4, false, {{5630, 2}, {5888, 2}}},
      {4350, 4, true, {{5630, 2}, {5888, 2}}},
      {3998, 5, false, {{5278, 2}, {s4000, 2}, {5282, 1}}},  // replacements side by side form one run
      {4000, 2, false, {{s4000, 2}}},
      {5999, 3, true, {{5999 + 256 + 1280, 1}, {s6000, 1}, {6001 + 256 + 1280, 1}}},
      {8703, 2, false, {{8703 + 256 + 1280, 1}, {8704 + 512 + 1280, 1}}},
  };
  for (auto& c : cases) {
    vxd::testing::ClearPortLog();
    std::vector<uint8_t> data;
    Sent r = ReadBlocks(dcb, c.Block, c.Count, &data, c.Read12);
    EXPECT_EQ(r.SrbStatus, SRB_STATUS_SUCCESS) << c.Block;
    EXPECT_EQ(r.IorStatus, IORS_SUCCESS) << c.Block;
    EXPECT_EQ(DriveReads(), c.Drive) << c.Block << '+' << c.Count;
    ExpectUserBlocks(data, c.Block, c.Count);
  }
}

TEST_F(MrwRequests, SomeReadsPassUnchanged) {
  Load();
  std::vector<uint8_t> data(4096);
  // No blocks.
  SendCdb(dcb, {0x28, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}, nullptr, 0);
  // The filter's own table reads (they carry its sense buffer).
  SendCdb(dcb, {0x28, 0, 0, 0, 0, 32, 0, 0, 1, 0}, data.data(), 2048, true, MrwSharedSense);
  EXPECT_EQ(DriveReads(), (Runs{{0x1000, 0}, {32, 1}}));
  EXPECT_EQ(std::memcmp(data.data(), "SDT", 3), 0);
}

TEST_F(MrwRequests, ASplitReadNeverWritesPastTheBuffer) {
  Load();
  std::vector<uint8_t> data(3 * 2048, 0x5A);
  // Four blocks asked for, room for three: refused before any is read.
  Sent r = SendCdb(dcb, {0x28, 0, 0, 0, 0x10, 0xFE, 0, 0, 4, 0}, data.data(), 3 * 2048);
  EXPECT_EQ(r.IorStatus, 16);
  EXPECT_EQ(r.SrbStatus & 0x3F, SRB_STATUS_ERROR);
  EXPECT_TRUE(DriveReads().empty());
  EXPECT_EQ(data, std::vector<uint8_t>(3 * 2048, 0x5A));
}

TEST_F(MrwRequests, ASplitReadStopsAtTheFirstRunThatFails) {
  Load();
  FailReads(5888, 5888);  // logical 4352
  std::vector<uint8_t> data;
  Sent r = ReadBlocks(dcb, 4350, 4, &data);
  EXPECT_EQ(r.IorStatus, 16);
  EXPECT_EQ(r.SrbStatus & 0x3F, SRB_STATUS_ERROR);
  EXPECT_EQ(r.Sense[2] & 0x0F, 3);  // the drive's sense reaches the sender
  EXPECT_EQ(DriveReads(), (Runs{{5630, 2}, {5888, 2}}));
  ExpectUserBlocks(data, 4350, 2);
}

TEST_F(MrwRequests, EveryCommandThatRecordsIsRefused) {
  Load();
  const uint8_t opcodes[] = {0x04, 0x0A, 0x2A, 0x2C, 0x2E, 0x3F, 0x41, 0x53, 0x54, 0x5B, 0x5D, 0x8A, 0x8E, 0xA1, 0xAA, 0xAE, 0xBF};
  std::vector<uint8_t> data(2048, 0x11);
  for (uint8_t op : opcodes) {
    vxd::testing::ClearPortLog();
    std::vector<uint8_t> cdb(op >= 0xA0 ? 12 : op >= 0x80 ? 16 : op >= 0x20 ? 10 : 6, 0);
    cdb[0] = op;
    Sent r = SendCdb(dcb, cdb, data.data(), 2048, false);
    EXPECT_EQ(r.IorStatus, IORS_WRITE_PROTECT) << std::hex << int(op);
    EXPECT_EQ(r.SrbStatus, SRB_STATUS_ERROR) << std::hex << int(op);
    EXPECT_TRUE(vxd::testing::PortLog().empty()) << std::hex << int(op);
  }
  EXPECT_EQ(SendBlockRequest(dcb, IOR_WRITE, 0, 1, data.data()), IORS_WRITE_PROTECT);
  EXPECT_TRUE(vxd::testing::PortLog().empty());
  // Commands that record nothing still reach the drive.
  EXPECT_EQ(SendCdb(dcb, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0).IorStatus, IORS_SUCCESS);
}

TEST_F(MrwRequests, PlainReadsAreMappedThroughTheChain) {
  Load();
  std::vector<uint8_t> data(4 * 2048);
  EXPECT_EQ(SendBlockRequest(dcb, IOR_READ, 4350, 4, data.data()), IORS_SUCCESS);
  ExpectUserBlocks(data, 4350, 4);
  EXPECT_EQ(DriveReads(), (Runs{{5630, 2}, {5888, 2}}));
  // A scattered buffer is not one the filter can read into.
  EXPECT_EQ(SendBlockRequest(dcb, IOR_READ, 0, 1, data.data(), 0x200), 16);
}

TEST_F(MrwRequests, DrivesThatNeedNoMappingAreLeftAlone) {
  // The drive handles Mount Rainier itself; the drive cannot read Method 2.
  for (int c = 0; c < 2; ++c) {
    layout.Model = c == 0 ? "cd-rw" : "cd-rw-nomrw";
    std::string err;
    ASSERT_TRUE(InsertMrwDisc(layout, &err)) << err;
    if (c == 1) FailCommand(0x5A);  // no capabilities page: Method 2 not known
    dcb = StartFilter();
    ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);
    EXPECT_FALSE(MappingActive(Slot())) << c;
    vxd::testing::ClearPortLog();
    std::vector<uint8_t> data;
    ReadBlocks(dcb, 4352, 1, &data);
    SendCdb(dcb, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, data.data(), 2048, false);
    auto log = vxd::testing::PortLog();
    ASSERT_EQ(log.size(), 2u) << c;
    EXPECT_EQ(log[0].Cdb[4] << 8 | log[0].Cdb[5], 4352) << c;  // not moved
    EXPECT_EQ(log[1].Cdb[0], 0x2A) << c;                       // the write reached the drive
    StopFilter(dcb);
    dcb = nullptr;
  }
}

TEST_F(MrwRequests, AMediumChangeIsNoticedAtTheMediaCheck) {
  Load();
  ASSERT_NE(Slot().Table, nullptr);
  size_t heap = vxd::testing::HeapBlocksInUse();
  std::string err;
  ASSERT_TRUE(ostrel::mmc::RemoveDisc(kLetter, &err)) << err;
  EXPECT_NE(ios::SendSimpleRequest(dcb, IOR_MEDIA_CHECK_RESET), IORS_SUCCESS);
  EXPECT_EQ(Slot().Flags & (kMediumExamined | kDiscMapped), 0u);
  EXPECT_EQ(Slot().Table, nullptr);
  EXPECT_LT(vxd::testing::HeapBlocksInUse(), heap);  // the table went
  // A formatted CD-RW that is no Mount Rainier disc: examined, not mapped.
  MrwDiscLayout plain;
  plain.State = "formatted";
  plain.Image = image;
  ASSERT_TRUE(ChangeDisc(plain, &err)) << err;
  ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);
  EXPECT_EQ(Slot().Flags & (kMediumExamined | kDiscMapped), kMediumExamined);
  vxd::testing::ClearPortLog();
  std::vector<uint8_t> data;
  ReadBlocks(dcb, 4352, 1, &data);
  EXPECT_EQ(DriveReads(), (Runs{{4352, 1}}));
  ExpectUserBlocks(data, 4352, 1);
  // The Mount Rainier disc back: mapped again.
  ASSERT_TRUE(ChangeDisc(layout, &err)) << err;
  ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);
  EXPECT_TRUE(MappingActive(Slot()));
  ASSERT_NE(Slot().Table, nullptr);
}

// A layer below the filter that answers TEST UNIT READY with the SRB status
// a test sets (IOR status 0), as a port that reports through the SRB does.
uint8_t g_turSrbStatus;
void ScriptedTur(IOP* iop) {
  SRB* srb = iop->IOP_ior.IOR_srb;
  if (g_turSrbStatus != 0 && srb != nullptr && (iop->IOP_ior.IOR_flags & 0x8000) && srb->Cdb[0] == 0x00) {
    srb->SrbStatus = g_turSrbStatus;
    iop->IOP_ior.IOR_status = IORS_SUCCESS;
    --iop->IOP_callback_ptr;
    iop->IOP_callback_ptr->IOP_CB_address(iop);
    return;
  }
  iop->IOP_calldown_ptr = iop->IOP_calldown_ptr->DCB_cd_next;
  iop->IOP_calldown_ptr->DCB_cd_io_address(iop);
}

TEST_F(MrwRequests, TestUnitReadyExaminesAndForgets) {
  Load();
  ISP isp{};
  isp.ISP_func = ISP_INSERT_CALLDOWN;
  isp.ISP_i_cd_dcb = dcb;
  isp.ISP_i_cd_req = ScriptedTur;
  isp.ISP_i_cd_lgn = 0x8000;  // below the filter
  MrwDrp.DRP_ilb->ILB_service_rtn(&isp);
  const std::vector<uint8_t> tur(6, 0);
  g_turSrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
  SendCdb(dcb, tur, nullptr, 0);
  EXPECT_EQ(Slot().Flags & (kMediumExamined | kDiscMapped), 0u);
  EXPECT_EQ(Slot().Table, nullptr);
  // The next good one examines the disc again.
  g_turSrbStatus = 0;
  SendCdb(dcb, tur, nullptr, 0);
  EXPECT_TRUE(MappingActive(Slot()));
  EXPECT_NE(Slot().Table, nullptr);
  // A frozen queue is released once the request is through.
  vxd::testing::ClearPortLog();
  g_turSrbStatus = SRB_STATUS_SUCCESS | SRB_STATUS_QUEUE_FROZEN;
  SendCdb(dcb, tur, nullptr, 0);
  auto log = vxd::testing::PortLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().Function, IOR_CLEAR_QUEUE);
  EXPECT_EQ(vxd::testing::IopsInUse(), 0u);
  g_turSrbStatus = 0;
}

TEST_F(MrwRequests, DrivesAAndBNeverFillASlot) {
  std::string err;
  ASSERT_TRUE(InsertMrwDisc(layout, &err)) << err;
  dcb = StartFilter();
  ios::DeviceOptions o;
  o.BusType = 1;
  o.Atapi = false;
  DCB* b = ios::ConfigureDevice(kLetter, 1, o);
  EXPECT_EQ(MediaCheck(b), IORS_SUCCESS);
  EXPECT_EQ(MrwDriveTable[1].Dcb, nullptr);
  EXPECT_EQ(MrwDriveTable[1].Flags, 0u);
  ios::UnconfigureDevice(b);
}

}  // namespace
}  // namespace pelkod
