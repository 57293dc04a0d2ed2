// The drive path of a mounted volume: block reads and writes with their
// recoveries, the SCSI request path's re-sends and queue handling, the medium
// lock with its notices, and the probe's handling of pending sense.
#include "volume_fixture.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf_test_support.h"

namespace {

using namespace udfdrv::testing;

class DrivePath : public VolumeTest {
 public:
  void SetUp() override {
    VolumeTest::SetUp();
    Build(udf::test::RewritableRequest(1, 20000, false));
    Insert(DiscSpec{});
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    drive_ = vcb_->DriveContext;
    CdRomTakeTrace(cdrom_);
  }
  // READ(10) and WRITE(10) commands sent since the last call: {block, count}.
  std::vector<std::pair<ULONG, ULONG>> Transfers(UCHAR opcode) {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const auto& cdb : CdRomTakeTrace(cdrom_))
      if (cdb[0] == opcode)
        out.push_back({ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5], ULONG(cdb[7]) << 8 | cdb[8]});
    return out;
  }
  size_t Sent() { return CdRomTakeTrace(cdrom_).size(); }

  PVCB vcb_ = nullptr;
  PDRIVE_CONTEXT drive_ = nullptr;
  std::vector<UCHAR> buffer_ = std::vector<UCHAR>(64 * 2048);
};

TEST_F(DrivePath, ReadsGoInChunksOfThirtyTwoBlocks) {
  ASSERT_EQ(STATUS_SUCCESS, UdfScsiRead10(drive_, 256, buffer_.data(), 40, FALSE));
  EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{256, 32}, {288, 8}}), Transfers(0x28));
  EXPECT_EQ(2, buffer_[0]);  // the anchor's tag identifier
}

TEST_F(DrivePath, ReadsPastTheLastRecordedBlockAreZerosWithoutACommand) {
  drive_->LastRecordedAddress = 1000;
  std::fill(buffer_.begin(), buffer_.end(), 0xEE);
  EXPECT_EQ(STATUS_SUCCESS, UdfScsiRead10(drive_, 1001, buffer_.data(), 4, FALSE));
  EXPECT_EQ(0u, Sent());
  EXPECT_TRUE(std::all_of(buffer_.begin(), buffer_.begin() + 4 * 2048, [](UCHAR b) { return b == 0; }));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, UdfScsiRead10(drive_, 0xFFFFFFFF, buffer_.data(), 2, FALSE));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, UdfScsiRead10(drive_, 0, buffer_.data(), 0, FALSE));
}

TEST_F(DrivePath, AFailedBlockFailsTheReadEvenWhenTheRestReads) {
  // Block 300 never reads: the run is retried a block at a time, and the
  // read as a whole fails rather than handing on what the buffer held.
  InjectSense(0x28, 0x03, 0x11, 0x00, -1, 300, 300);
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, UdfScsiRead10(drive_, 290, buffer_.data(), 16, FALSE));
  auto reads = Transfers(0x28);
  ASSERT_EQ(17u, reads.size());  // the run, then its 16 blocks one by one
  EXPECT_EQ((std::pair<ULONG, ULONG>{290, 16}), reads[0]);
  // A failed chunk is not hidden by a later one that reads.
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, UdfScsiRead10(drive_, 280, buffer_.data(), 60, FALSE));
  // Each failure thawed the queue it froze.
  EXPECT_FALSE(CdRomCounters(cdrom_).QueueFrozen);
}

TEST_F(DrivePath, NoReadOvertakesUnsynchronisedWrites) {
  vcb_->DriveCacheDirty = 1;
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, UdfScsiRead10(drive_, 256, buffer_.data(), 1, FALSE));
  EXPECT_EQ(0u, Sent());
  // The dispatcher synchronises first.
  EXPECT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, 256, buffer_.data(), 1));
  auto trace = CdRomTakeTrace(cdrom_);
  ASSERT_EQ(2u, trace.size());  // the refused READ(10) cost no command
  EXPECT_EQ(0x35, trace[0][0]);
  EXPECT_EQ(0x28, trace[1][0]);
  EXPECT_EQ(0, vcb_->DriveCacheDirty);
}

TEST_F(DrivePath, UnsuccessfulSendsAreRepeatedThreeTimesAtMost) {
  // Four failures waiting: one read uses three of them and gives up.
  CdRomInjectUnsuccessful(cdrom_, 4);
  ULONG before = CdRomCounters(cdrom_).ExecutedSrbs;
  EXPECT_EQ(STATUS_UNSUCCESSFUL, UdfScsiRead10(drive_, 256, buffer_.data(), 1, TRUE));
  EXPECT_EQ(before, CdRomCounters(cdrom_).ExecutedSrbs);
  // The fourth is met by the next read's first send; its second reaches the drive.
  EXPECT_EQ(STATUS_SUCCESS, UdfScsiRead10(drive_, 256, buffer_.data(), 1, TRUE));
  EXPECT_EQ(before + 1, CdRomCounters(cdrom_).ExecutedSrbs);
}

// A reset the drive reports is news, not the read's answer (the read never
// ran): the read is sent again and succeeds, and the bus is reset.
TEST_F(DrivePath, AResetReportedByTheDriveGetsABusResetAndTheCommandSentAgain) {
  InjectSense(0x28, 0x06, 0x29, 0x00, 1, 256, 256);
  const ULONG before = CdRomCounters(cdrom_).ExecutedSrbs;
  EXPECT_EQ(STATUS_SUCCESS, UdfScsiRead10(drive_, 256, buffer_.data(), 1, TRUE));
  EXPECT_EQ(before + 2, CdRomCounters(cdrom_).ExecutedSrbs);
  EXPECT_EQ(1u, CdRomCounters(cdrom_).BusResets);
}

TEST_F(DrivePath, LockingTheMediumNotifiesTheHelperFilter) {
  ASSERT_EQ(STATUS_SUCCESS, UdfLockMedium(drive_, TRUE));
  EXPECT_EQ(1, drive_->MediumLocked);
  {
    ostrel::mmc::CDriveSession s(letter_);
    EXPECT_TRUE(s.Drive().Prevent);
    EXPECT_EQ((std::vector<uint8_t>{0x4A, 0x43, 0x5A, 0x55}), s.Drive().HelperBlockedOpcodes);
  }
  ASSERT_EQ(STATUS_SUCCESS, UdfLockMedium(drive_, FALSE));
  {
    ostrel::mmc::CDriveSession s(letter_);
    EXPECT_FALSE(s.Drive().Prevent);
    EXPECT_TRUE(s.Drive().HelperBlockedOpcodes.empty());
  }
  // A refused PREVENT sends no notice and leaves the byte as it was.
  InjectSense(0x1E, 0x05, 0x24, 0x00);
  EXPECT_NE(STATUS_SUCCESS, UdfLockMedium(drive_, TRUE));
  EXPECT_EQ(0, drive_->MediumLocked);
  ostrel::mmc::CDriveSession s(letter_);
  EXPECT_TRUE(s.Drive().HelperBlockedOpcodes.empty());
}

TEST_F(DrivePath, NoMediumEndsTheReadinessWaitAtOnce) {
  std::string err;
  ASSERT_TRUE(ostrel::mmc::RemoveDisc(letter_, &err)) << err;
  ASSERT_TRUE(ostrel::mmc::CloseTray(letter_, &err)) << err;
  EXPECT_FALSE(UdfWaitUnitReady(drive_));
  EXPECT_EQ(1u, Sent());
}

TEST_F(DrivePath, WriteRecoveriesEndOnTheVirtualClock) {
  ostrel::VirtualClockScope clock(true);
  std::fill(buffer_.begin(), buffer_.end(), 0x5A);
  PIRP_CONTEXT c = Context(vcb_);
  // Not ready every time: 600 tries half a second apart, then a cache sync.
  InjectSense(0x2A, 0x02, 0x04, 0x08, -1);
  uint64_t before = ostrel::Clock::Instance().NowMs();
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, UdfScsiWrite10(c, drive_, 5000, buffer_.data(), 16));
  EXPECT_EQ(600u, Transfers(0x2A).size());
  EXPECT_GE(ostrel::Clock::Instance().NowMs() - before, 599u * 500);
  {
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().Faults.clear();
    s.MarkDriveDirty();
  }
  // A tracking servo failure is sent again at once, but not for ever.
  InjectSense(0x2A, 0x03, 0x09, 0x01, -1);
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, UdfScsiWrite10(c, drive_, 5000, buffer_.data(), 16));
  size_t tries = Transfers(0x2A).size();
  EXPECT_GT(tries, 2u);
  EXPECT_LT(tries, 100u);
  {
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().Faults.clear();
    s.MarkDriveDirty();
  }
  // A write that works marks the cache dirty: the next read synchronises.
  EXPECT_EQ(STATUS_SUCCESS, UdfScsiWrite10(c, drive_, 5000, buffer_.data(), 16));
  EXPECT_EQ(1, vcb_->DriveCacheDirty);
  EXPECT_TRUE(drive_->DriveFlags & UDF_DRIVE_WRITTEN);
  std::vector<UCHAR> back(16 * 2048);
  EXPECT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, 5000, back.data(), 16));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), buffer_.begin()));
  FreeContext(c);
}

TEST_F(DrivePath, ProbeReadsAwayAUnitAttentionButRefusesOtherPendingSense) {
  auto probe = [&] {
    auto* c = static_cast<PDRIVE_CONTEXT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriveContext), TAG("Udfs")));
    EXPECT_EQ(STATUS_SUCCESS, UdfInitDriveContext(c, cdrom_, vcb_));
    NTSTATUS status = UdfProbeDrive(vcb_, c);
    if (NT_SUCCESS(status)) UdfFreeDriveContext(c);
    ExFreePoolWithTag(c, TAG("Udfs"));
    return status;
  };
  {
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().UnitAttentions.push_back(0x2900);  // power on or reset
    s.MarkDriveDirty();
  }
  EXPECT_EQ(STATUS_SUCCESS, probe());
  InjectSense(0x03, 0x04, 0x44, 0x00);  // REQUEST SENSE itself fails
  EXPECT_EQ(STATUS_UNRECOGNIZED_VOLUME, probe());
}

}  // namespace
