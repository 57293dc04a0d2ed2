// FLUSH_BUFFERS and SHUTDOWN on a writable volume: what the packet write
// cache holds reaches the drive, and the drive's cache is synchronised,
// before a flush succeeds (a power cut right after it loses nothing); the
// shutdown waits for the write-back, but not for ever.
#include <atomic>
#include <thread>

#include "change_fixture.h"
#include "nt/harness_services.h"
#include "udf_test_support.h"
#include "nt/idle.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/mmc_drive.h"

namespace {

using namespace udfdrv::testing;

class FlushTest : public ChangeTest {
 protected:
  void MountWithEntries() {
    ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}, {"dir", 2}}));
  }
};

struct FlushCase {
  const char* Name;
  const char16_t* Path;  // opened as a directory when it ends in '/'
};

TEST_F(FlushTest, AFlushSucceedsOnlyOnceTheStagedBlocksAreOnTheMedium) {
  const FlushCase cases[] = {{"volume", u""}, {"file", u"\\file.txt"}, {"directory", u"\\dir"}};
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWithEntries());
  UCHAR tag = 'a';
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(c.Name);
    PFILE_OBJECT fo = OpenForChange(c.Path, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_NE(nullptr, fo);
    auto staged = Stage(9, tag++);
    ASSERT_FALSE(staged.empty());
    ASSERT_NE(0u, UdfDirtyPacketCount(vcb_));

    ASSERT_EQ(STATUS_SUCCESS, Flush(fo));
    EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_)) << "nothing left in the packet cache";
    EXPECT_FALSE(vcb_->DriveCacheDirty) << "the drive's cache synchronised";
    std::string err;
    EXPECT_EQ(0, ostrel::mmc::PowerCut(letter_, false, &err)) << "a power cut loses nothing: " << err;
    for (const auto& [block, content] : staged) EXPECT_EQ(content, DiscBlock(block)) << "block " << block;
    Close(fo);
    ASSERT_TRUE(NtWaitForIdle());
  }
}

TEST_F(FlushTest, AFlushOnAWriteProtectedVolumeWritesNothingAndSucceeds) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWithEntries());
  PFILE_OBJECT fo = OpenForChange(u"", FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  ASSERT_NE(nullptr, fo);
  UdfData.ChangesAccepted = FALSE;
  vcb_->VcbState |= VCB_STATE_READ_ONLY;
  CdRomTakeTrace(cdrom_);
  EXPECT_EQ(STATUS_SUCCESS, Flush(fo));
  for (const auto& cdb : CdRomTakeTrace(cdrom_)) EXPECT_NE(0x2A, cdb[0]) << "no WRITE(10)";
  vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
}

}  // namespace

namespace {

using namespace udfdrv::testing;

class ShutdownTest : public ChangeTest {
 protected:
  void SetUp() override {
    ChangeTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
  }
  NTSTATUS Shutdown() {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_SHUTDOWN;
    IO_STATUS_BLOCK iosb{};
    return IoHarnessCall(UdfData.FileSystemDeviceObject, nullptr, sl, nullptr, 0, &iosb);
  }
  void TearDown() override {
    UdfData.ShutdownStarted = FALSE;
    ChangeTest::TearDown();
  }
};

TEST_F(ShutdownTest, WaitsUntilTheStagedDataIsOnTheMediumAndTheMediumUnlocked) {
  ostrel::VirtualClockScope clock;
  auto staged = Stage(40, 's');
  ASSERT_TRUE(vcb_->DriveContext->MediumLocked);
  // The write-back runs on its timers while the shutdown waits.
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  std::thread shutdown([&] {
    status = Shutdown();
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1000));
  shutdown.join();
  ASSERT_EQ(STATUS_SUCCESS, status);
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_SHUTDOWN);
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  EXPECT_FALSE(vcb_->DriveContext->MediumLocked);
  EXPECT_EQ(nullptr, vcb_->ShutdownWaitEvent);
  std::string err;
  EXPECT_EQ(0, ostrel::mmc::PowerCut(letter_, false, &err)) << err;
  for (const auto& [block, content] : staged) EXPECT_EQ(content, DiscBlock(block)) << "block " << block;
}

// A write-back that never ends (here: a flush that never lets go) keeps the
// shutdown a minute at most; the volume is still marked shut down.
TEST_F(ShutdownTest, AWriteBackThatDoesNotEndIsWaitedForAMinuteAtMost) {
  auto& clock = ostrel::Clock::Instance();
  ostrel::VirtualClockScope scope(false);
  Stage(3, 't');
  vcb_->VcbState |= VCB_STATE_FLUSHER_RUNNING;
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  std::thread shutdown([&] {
    status = Shutdown();
    done = true;
  });
  ASSERT_TRUE(clock.AwaitSleeping(shutdown.get_id()));
  clock.Advance(59000);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_FALSE(done) << "still waiting within the minute";
  clock.Advance(2000);
  shutdown.join();
  EXPECT_EQ(STATUS_SUCCESS, status);
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_SHUTDOWN);
  EXPECT_NE(0u, UdfDirtyPacketCount(vcb_));
  // The flush may run again: the dismount writes what is staged.
  vcb_->VcbState &= ~ULONG(VCB_STATE_FLUSHER_RUNNING);
}

}  // namespace
