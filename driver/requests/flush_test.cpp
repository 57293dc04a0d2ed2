// FLUSH_BUFFERS and SHUTDOWN on a writable volume: what the packet write
// cache holds reaches the drive, and the drive's cache is synchronised,
// before a flush succeeds (a power cut right after it loses nothing); the
// shutdown waits for the write-back, but not for ever.
#include "change_fixture.h"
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
