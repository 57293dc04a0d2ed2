// The drive layer against the emulated drive, through the real KsoAspi.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "SCSIDrv.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/testing/wait_for.h"

namespace {

namespace mmc = ostrel::mmc;

// Each test runs against drive E, emulated as a CD-RW holding a complete disc of profile 0x0A.
class EmulatedDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mmc::CreateDrive('E', "cd-rw", -1, &error)) << error;
    mmc::DiscState disc;
    ASSERT_TRUE(mmc::MakeDisc(0x0A, "complete", 0, 1000, disc, &error)) << error;
    ASSERT_TRUE(mmc::InsertDisc('E', disc, "", &error)) << error;
    ASSERT_TRUE(drive.InitAspi());
    drive.SelectDevice('E');
    // Up to four TEST UNIT READYs, until one succeeds, use up the conditions that inserting the
    // disc left pending, so that tests begin with none.
    for (int i = 0; i < 4 && drive.TestUnitReady() != 0; ++i) {
    }
  }
  void AddFault(const mmc::Fault& fault) {
    mmc::CDriveSession s('E');
    s.Drive().Faults.push_back(fault);
    s.MarkDriveDirty();
  }
  uint64_t CommandCount() {
    mmc::CDriveSession s('E');
    return s.Drive().CommandCount;
  }
  CScsiDrv drive;
};

TEST_F(EmulatedDriveTest, FindsTheWriterAndItsDisc) {
  std::vector<DriveEntry> writers;
  EXPECT_EQ(drive.EnumerateWriters(writers), 1);
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_EQ(writers[0].Letter, 'E');
  EXPECT_EQ(writers[0].Name, "OSTREL CD-RW CRW-4832 1.00");
  drive.SelectDevice('E');
  EXPECT_EQ(drive.GetCurrentProfile(), 0x0A);
  DiscInfo info;
  EXPECT_EQ(drive.ReadDiscInfo(info), 0u);
  EXPECT_EQ(info.DiscStatus(), kDiscStatusComplete);
}

// Inserting a disc again leaves a medium change pending; IsWriterLocked's retry on sense key 6
// still finds the writer.
TEST_F(EmulatedDriveTest, AWriterWithAPendingUnitAttentionIsStillFound) {
  mmc::DiscState disc;
  std::string error;
  ASSERT_TRUE(mmc::MakeDisc(0x0A, "blank", 0, 1000, disc, &error)) << error;
  ASSERT_TRUE(mmc::InsertDisc('E', disc, "", &error)) << error;  // a medium change to report
  std::vector<DriveEntry> writers;
  EXPECT_EQ(drive.EnumerateWriters(writers), 1);
}

// The fault answers every TEST UNIT READY with busy (Remaining -1); the drive layer is expected to
// send it five times, then return that status.
TEST_F(EmulatedDriveTest, BusyStatusIsSentFiveTimes) {
  mmc::Fault busy;
  busy.Opcode = 0x00;
  busy.Remaining = -1;
  busy.What = mmc::Fault::Kind::AspiStatus;
  busy.Status = SS_ASPI_IS_BUSY;
  AddFault(busy);
  const uint64_t before = CommandCount();
  EXPECT_EQ(drive.TestUnitReady(), 0xE5u);
  EXPECT_EQ(CommandCount() - before, 5u);
}

// Sense key 0 with only the end-of-medium bit set must still give a nonzero code, the sense byte
// landing in bits 16-23.
TEST_F(EmulatedDriveTest, EndOfMediumBitAloneGivesACode) {
  mmc::Fault eom;
  eom.Opcode = 0x00;
  eom.What = mmc::Fault::Kind::Sense;
  eom.Key = 0x40;
  AddFault(eom);
  const DWORD code = drive.TestUnitReady();
  EXPECT_NE(code, 0u);
  EXPECT_EQ(code, 0x00400000u);
}

// The progress callback is a plain function pointer, so it records into globals.
std::atomic<int> g_calls{0};
std::vector<uint64_t> g_times;
void CountProgress(const uint8_t*, DWORD, ULONG_PTR) {
  g_times.push_back(ostrel::Clock::Instance().NowMs());
  g_calls++;
}

// BLANK (0xA1) never finishes; the poll thread started with 3 must call back every 3000 ms of the
// virtual clock.
TEST_F(EmulatedDriveTest, NotReadyPollStaysAliveOnTheClock) {
  ostrel::VirtualClockScope clock;
  mmc::Fault never;
  never.Opcode = 0xA1;
  never.What = mmc::Fault::Kind::NeverFinish;
  AddFault(never);
  uint8_t blank[12] = {0xA1, 0x10};
  ASSERT_EQ(drive.Send12NoData(blank), 0u);
  g_calls = 0;
  g_times.clear();
  drive.Callback = &CountProgress;
  drive.StartPollThread(3);
  EXPECT_TRUE(ostrel::testing::WaitFor([] { return g_calls >= 6; }));
  drive.StopPollThread();
  ASSERT_GE(g_times.size(), 6u);
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(g_times[i] - g_times[i - 1], 3000u) << i;
}

}  // namespace
