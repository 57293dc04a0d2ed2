// The volume lock and the dismount by request on a volume that has not
// written everything yet: the lock's holder (a format program, a backup
// tool) and whatever disc the next verify finds must see the volume's whole
// state on the medium, not a part of it still staged in the packet cache.
#include "change_fixture.h"
#include "nt/harness_services.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/mmc_drive.h"

namespace {

using namespace udfdrv::testing;

class LockWithUnwrittenData : public ChangeTest {
 protected:
  NTSTATUS Control(PFILE_OBJECT fo, ULONG code) { return IoHarnessFsControl(fo, code, nullptr, 0, nullptr, 0, nullptr); }
  PFILE_OBJECT Volume() {
    OpenResult r = Open(u"", FILE_OPEN, 0, FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    return r.File;
  }
  void ExpectOnTheMedium(const std::map<ULONG, std::vector<UCHAR>>& staged) {
    EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_)) << "nothing left staged";
    EXPECT_FALSE(vcb_->DriveCacheDirty);
    std::string err;
    EXPECT_EQ(0, ostrel::mmc::PowerCut(letter_, false, &err)) << err;
    for (const auto& [block, content] : staged) EXPECT_EQ(content, DiscBlock(block)) << "block " << block;
  }
};

struct LockCase {
  const char* Name;
  ULONG Code;
  bool LockFirst;
};

TEST_F(LockWithUnwrittenData, TheLockAndTheDismountWriteWhatIsStagedFirst) {
  const LockCase cases[] = {
      {"lock", FSCTL_LOCK_VOLUME, false},
      {"dismount_without_lock", FSCTL_DISMOUNT_VOLUME, false},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ostrel::VirtualClockScope clock;
    ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
    PFILE_OBJECT volume = Volume();
    auto staged = Stage(12, 'L');
    ASSERT_NE(0u, UdfDirtyPacketCount(vcb_));
    ASSERT_EQ(STATUS_SUCCESS, Control(volume, c.Code));
    ExpectOnTheMedium(staged);
    if (c.Code == FSCTL_LOCK_VOLUME) {
      EXPECT_TRUE(vcb_->VcbState & VCB_STATE_LOCKED);
      EXPECT_FALSE(vcb_->DriveContext->MediumLocked) << "the holder may take the disc";
      EXPECT_EQ(STATUS_SUCCESS, Control(volume, FSCTL_UNLOCK_VOLUME));
    }
    Close(volume);
    FreeContext(context_);
    context_ = nullptr;
    Dismount();
  }
}

}  // namespace
