// The filter's pass-through family: the status translations both ways, the
// command blocks the wrappers build, and what a sender sees when no packet
// can be had.
#include <gtest/gtest.h>

#include "mrw_disc.h"

namespace pelkod {
namespace {

using namespace pelkod::testing;

// Each pair is an SRB status and the IOR status SrbToIorStatus must give for it. The upper two
// bits are masked off first, so 0xC4 & 0x3F = 0x04 gives the same 16 as 0x04, and 0x41 and 0x81
// both reduce to 0x01 and give 0.
TEST(MrwStatus, SrbToIor) {
  const std::pair<uint8_t, uint16_t> cases[] = {
      {0x00, 18}, {0x01, 0},  {0x02, 17}, {0x05, 33}, {0x06, 22}, {0x22, 22}, {0x07, 21}, {0x20, 21},
      {0x21, 21}, {0x08, 23}, {0x09, 30}, {0x0A, 30}, {0x0B, 30}, {0x04, 16}, {0x12, 16},
      {0x41, 0},  {0x81, 0},  {0xC4, 16}};  // only the low 6 bits count
  for (auto [srb, ior] : cases) EXPECT_EQ(SrbToIorStatus(srb), ior) << std::hex << int(srb);
}

// Only the low byte of the IOR status is translated, and the high byte is carried into the SRB
// status unchanged. So 0x1200 puts 0x12 above the translation of 0, which is 1, giving 0x1201.
// Likewise 0xAB1F puts 0xAB above the translation of 0x1F, which is 4.
TEST(MrwStatus, IorToSrbKeepsTheHighByte) {
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 1},       {17, 2},      {18, 0},      {21, 0x20},
                                                  {22, 0x22},   {23, 8},      {30, 9},      {33, 5},
                                                  {31, 4},      {16, 4},      {0x1200, 0x1201}, {0xAB1F, 0xAB04}};
  for (auto [ior, srb] : cases) EXPECT_EQ(IorToSrbStatus(ior), srb) << ior;
}

// Bytes are reversed in place for lengths 2 to 4; with three bytes the middle one stays where it
// is.
TEST(MrwStatus, ReverseBytes) {
  uint8_t two[2] = {1, 2}, three[3] = {1, 2, 3}, four[4] = {1, 2, 3, 4};
  ReverseBytes(two, 2);
  ReverseBytes(three, 3);
  ReverseBytes(four, 4);
  EXPECT_EQ(two[0] << 8 | two[1], 0x0201);
  EXPECT_EQ(three[0] << 16 | three[1] << 8 | three[2], 0x030201);
  EXPECT_EQ(uint32_t(four[0]) << 24 | four[1] << 16 | four[2] << 8 | four[3], 0x04030201u);
}

// Each test gets a fresh drive with a formatted, unmapped disc and a started filter. The port log
// is emptied last, so a test sees only the commands it caused.
class MrwCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    MrwDiscLayout plain;  // not mapped: the reads go down as the wrappers built them
    plain.State = "formatted";
    ASSERT_TRUE(InsertMrwDisc(plain, &err)) << err;
    dcb = StartFilter();
    ASSERT_NE(dcb, nullptr);
    vxd::testing::ClearPortLog();
  }
  void TearDown() override { StopFilter(dcb); }
  DCB* dcb = nullptr;
  // The sense buffer handed to the wrappers, sized for the same 18 bytes SendCdb asks for.
  uint8_t sense[18] = {};
};

// A layer below the filter that records each request block and completes
// it without a drive.
struct Seen {
  std::vector<uint8_t> Cdb;
  uint32_t Bytes, TimeOut, Flags;
};
std::vector<Seen> g_seen;
// Stands in for everything below the filter. It copies the CDB and the fields the test compares,
// marks both SRB and IOR successful, then steps the callback pointer back one entry and calls that
// entry, completing the request without a drive.
void Recorder(IOP* iop) {
  SRB* srb = iop->IOP_ior.IOR_srb;
  g_seen.push_back({std::vector<uint8_t>(srb->Cdb, srb->Cdb + srb->CdbLength), srb->DataTransferLength,
                    srb->TimeOutValue, srb->SrbFlags});
  srb->SrbStatus = SRB_STATUS_SUCCESS;
  iop->IOP_ior.IOR_status = IORS_SUCCESS;
  --iop->IOP_callback_ptr;
  iop->IOP_callback_ptr->IOP_CB_address(iop);
}

TEST_F(MrwCommands, WrappersBuildTheirCommands) {
  ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);  // the filter has learnt the drive
  // Inserts Recorder into the call-down chain of this DCB, so the wrappers' requests end at it.
  // g_seen is cleared afterwards, so only the seven wrapper commands below are counted.
  ISP isp{};
  isp.ISP_func = ISP_INSERT_CALLDOWN;
  isp.ISP_i_cd_dcb = dcb;
  isp.ISP_i_cd_req = Recorder;
  isp.ISP_i_cd_lgn = 0x8000;
  MrwDrp.DRP_ilb->ILB_service_rtn(&isp);
  g_seen.clear();
  uint8_t data[100];
  EXPECT_TRUE(SrbOk(ScsiReadDiscInfo(dcb, data, sense)));
  EXPECT_TRUE(SrbOk(ScsiReadTrackInfo(dcb, 1, 1, data, sense)));
  EXPECT_TRUE(SrbOk(ScsiReadCapacity(dcb, data, sense)));
  EXPECT_TRUE(SrbOk(ScsiModeSense(dcb, 0xEA, 100, data, sense)));
  EXPECT_TRUE(SrbOk(ScsiGetConfiguration(dcb, 0x28, 16, data, sense)));
  EXPECT_TRUE(SrbOk(ScsiRead10(dcb, 0x12345, 0x7FFF, 2048, data, sense)));
  EXPECT_TRUE(SrbOk(ScsiRead12(dcb, 0x100, 0x8000, 2048, data, sense)));
  // Worked example: READ(10) of block 0x12345 for 0x7FFF blocks puts 00 01 23 45 in bytes 2-5 and
  // 7F FF in bytes 7-8, moving 0x7FFF * 2048 bytes. READ(12) puts its count 0x8000 in bytes 6-9.
  // MODE SENSE page 0xEA becomes 0x2A, because 0xEA & 0x3F drops the page-control bits.
  const Seen expected[] = {
      {{0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34, 60, 0x40},
      {{0x52, 1, 0, 0, 0, 1, 0, 0, 36, 0}, 36, 60, 0x40},
      {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 60, 0x40},
      {{0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 100, 0}, 100, 60, 0x40},  // page control stays 0
      {{0x46, 2, 0, 0x28, 0, 0, 0, 0, 16, 0}, 16, 6000, 0x40},
      {{0x28, 0, 0, 0x01, 0x23, 0x45, 0, 0x7F, 0xFF, 0}, 0x7FFF * 2048, 10000, 0x40},
      {{0xA8, 0, 0, 0, 0x01, 0, 0, 0, 0x80, 0, 0, 0}, 0x8000 * 2048, 10000, 0x40},
  };
  // This is an ASSERT rather than an EXPECT, so the loop never indexes past what was recorded.
  ASSERT_EQ(g_seen.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(g_seen[i].Cdb, expected[i].Cdb) << i;
    EXPECT_EQ(g_seen[i].Bytes, expected[i].Bytes) << i;
    EXPECT_EQ(g_seen[i].TimeOut, expected[i].TimeOut) << i;
    EXPECT_EQ(g_seen[i].Flags, expected[i].Flags) << i;
  }
}

TEST_F(MrwCommands, NoPacketMeansPendingWhichCallersTakeAsFailure) {
  uint8_t data[8] = {};
  // Makes the next packet creation fail, so nothing can be sent. The switch is turned off again
  // before any check, so a failing expectation cannot leave it on.
  vxd::testing::FailCreateIopAfter(0);
  uint8_t status = ScsiReadCapacity(dcb, data, sense);
  vxd::testing::FailCreateIopAfter(-1);
  EXPECT_EQ(status, SRB_STATUS_PENDING);
  EXPECT_FALSE(SrbOk(status));
  EXPECT_TRUE(vxd::testing::PortLog().empty());
  // A device whose request extension would overflow the packet size.
  dcb->DCB_srb_ext_size = 0x10000;
  // With the oversized extension no packet is built either, and again nothing reaches the port.
  EXPECT_EQ(ScsiReadCapacity(dcb, data, sense), SRB_STATUS_PENDING);
  EXPECT_TRUE(vxd::testing::PortLog().empty());
  // Set back to a size that fits, so the next call can build its packet.
  dcb->DCB_srb_ext_size = 32;
  // A missing buffer is the caller's fault: reported, nothing sent.
  vxd::testing::ClearDebugTrace();
  // With no data buffer the wrapper fails its assertion, which shows in the debug trace. IopsInUse
  // of 0 shows that none of the failures left a packet allocated.
  EXPECT_FALSE(SrbOk(ScsiReadCapacity(dcb, nullptr, sense)));
  EXPECT_NE(vxd::testing::DebugTrace().find("ASSERT in file ScsiPI_IO.c line"), std::string::npos);
  EXPECT_EQ(vxd::testing::IopsInUse(), 0u);
}

TEST_F(MrwCommands, TheDrivesAnswerComesBackWithItsSense) {
  std::vector<uint8_t> data(2048);
  // Block 0x7FFFFF lies past the default 30000 blocks, so the drive's own error comes back with
  // its sense filled in.
  uint8_t status = ScsiRead10(dcb, 0x7FFFFF, 1, 2048, data.data(), sense);
  EXPECT_FALSE(SrbOk(status));
  EXPECT_EQ(sense[2] & 0x0F, 5);  // illegal request: beyond the disc
}

}  // namespace
}  // namespace pelkod
