// The volume lock and the dismount by request on a volume that has not
// written everything yet: the lock's holder (a format program, a backup
// tool) and whatever disc the next verify finds must see the volume's whole
// state on the medium, not a part of it still staged in the packet cache.
// And the volume's own changes never make it another volume: a lock after
// new files, a verify of the same disc after writes.
#include "change_fixture.h"
#include "nt/harness_services.h"
#include "nt/cdrom_class.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/mmc_drive.h"

namespace {

using namespace udfdrv::testing;

class LockWithUnwrittenData : public ChangeTest {
 protected:
  NTSTATUS Control(PFILE_OBJECT fo, ULONG code) { return IoHarnessFsControl(fo, code, nullptr, 0, nullptr, 0, nullptr); }
  // `writable`: a handle that may flush the volume.
  PFILE_OBJECT Volume(bool writable = false) {
    OpenResult r = Open(u"", FILE_OPEN, 0,
                        FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (writable ? FILE_WRITE_DATA : 0),
                        FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    return r.File;
  }
  // A new file, or with a trailing '\\' a new directory, made and closed.
  void Make(std::u16string name) {
    const bool directory = name.back() == u'\\';
    if (directory) name.pop_back();
    OpenResult r = Open(name, FILE_CREATE, directory ? FILE_DIRECTORY_FILE : 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                        FILE_SHARE_READ);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    Close(r.File);
  }
  // The volume of one case of a table dismounted; the next case builds its own.
  void EndCase() {
    FreeContext(context_);
    context_ = nullptr;
    Dismount();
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
    EndCase();
  }
}

// Files made in directories (their streams changed, pinned while they are)
// and written back by a flush leave nothing that holds the volume: the lock
// that follows, by the control or by an open of the volume that shares
// nothing, purges every stream, lets the directories nobody uses go, and
// succeeds.
TEST_F(LockWithUnwrittenData, TheLockAfterNewFilesWrittenBackSucceeds) {
  struct Case {
    const char* Name;
    bool ByControl;  // FSCTL_LOCK_VOLUME on a handle, else an exclusive open of the volume
  };
  const char16_t* const made[] = {u"\\dir\\a.txt", u"\\dir\\sub\\", u"\\dir\\sub\\c.txt", u"\\top\\"};
  for (const Case& c : {Case{"control", true}, Case{"exclusive open", false}}) {
    SCOPED_TRACE(c.Name);
    ostrel::VirtualClockScope clock;
    ASSERT_NO_FATAL_FAILURE(MountWritable({{"dir", 2}}));
    for (const char16_t* name : made) ASSERT_NO_FATAL_FAILURE(Make(name));
    PFILE_OBJECT volume = Volume(true);
    ASSERT_NE(nullptr, volume);
    ASSERT_EQ(STATUS_SUCCESS, Flush(volume));
    EXPECT_EQ(0u, vcb_->DeferredCloseCount) << "everything written back";
    if (c.ByControl) {
      EXPECT_EQ(STATUS_SUCCESS, Control(volume, FSCTL_LOCK_VOLUME));
      EXPECT_TRUE(vcb_->VcbState & VCB_STATE_LOCKED);
      EXPECT_EQ(STATUS_SUCCESS, Control(volume, FSCTL_UNLOCK_VOLUME));
      Close(volume);
    } else {
      Close(volume);
      OpenResult r = Open(u"", FILE_OPEN, 0, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, 0);
      EXPECT_EQ(STATUS_SUCCESS, r.Status);
      if (r.File) {
        EXPECT_TRUE(vcb_->VcbState & VCB_STATE_LOCKED);
        Close(r.File);
      }
    }
    // The volume goes on: what was made is there, before and after a remount.
    for (int round = 0; round < 2; ++round) {
      for (std::u16string name : made) {
        if (name.back() == u'\\') name.pop_back();
        OpenResult r = Open(name);
        EXPECT_EQ(STATUS_SUCCESS, r.Status) << round;
        if (r.File) Close(r.File);
      }
      if (round == 0) {
        ASSERT_NO_FATAL_FAILURE(Remount());
      }
    }
    EndCase();
  }
}

// A new file moves the volume's next unique id and file count on; the
// integrity descriptor on the disc says them only after its write-back. A
// verify of the same disc (tray opened and closed) knows it by what the
// volume last recorded there, written back or not.
TEST_F(LockWithUnwrittenData, AVerifyAfterWritesFindsTheSameVolume) {
  struct Case {
    const char* Name;
    bool FlushFirst;  // the integrity descriptor written back once before the last change
  };
  for (const Case& c : {Case{"never written back", false}, Case{"written back, then changed", true}}) {
    SCOPED_TRACE(c.Name);
    ostrel::VirtualClockScope clock;
    ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
    PFILE_OBJECT volume = Volume(true);
    ASSERT_NE(nullptr, volume);
    ASSERT_NO_FATAL_FAILURE(Make(u"\\first.txt"));
    if (c.FlushFirst) {
      ASSERT_EQ(STATUS_SUCCESS, Flush(volume));
    }
    ASSERT_NO_FATAL_FAILURE(Make(u"\\second.txt"));
    const ULONG files = vcb_->FileCount;

    std::string err;
    ASSERT_TRUE(ostrel::mmc::OpenTray(letter_, true, &err)) << err;
    ASSERT_TRUE(ostrel::mmc::CloseTray(letter_, &err)) << err;
    cdrom_->Flags |= DO_VERIFY_VOLUME;  // as the class driver marks it on the next command
    ASSERT_EQ(STATUS_SUCCESS, IoVerifyVolume(cdrom_, FALSE)) << "the same disc";
    EXPECT_EQ(vcb_, Vcb());
    EXPECT_EQ(ULONG(VcbMounted), vcb_->VcbCondition);
    EXPECT_EQ(files, vcb_->FileCount) << "the volume's own counts kept";
    Close(volume);
    EndCase();
  }
}

}  // namespace
