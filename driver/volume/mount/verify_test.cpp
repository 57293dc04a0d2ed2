// After a medium change: the volume-state check, the verify of the same disc,
// of another disc and of a disc whose protection changed, and the revival of
// a volume record that still has handles when its disc comes back.
#include "volume_fixture.h"
#include "nt/notify.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "udf_test_support.h"

namespace {

using namespace udfdrv::testing;

class VerifyTest : public VolumeTest {
 public:
  NTSTATUS CheckState(PVCB vcb) {
    PIRP_CONTEXT c = Context(vcb);
    NTSTATUS status = STATUS_SUCCESS;
    KeEnterCriticalRegion();
    NtTryExcept([&] { UdfCheckVolumeState(c, vcb); }, [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
                [&](NTSTATUS code) { status = c->ExceptionStatus ? c->ExceptionStatus : code; });
    KeLeaveCriticalRegion();
    FreeContext(c);
    return status;
  }
  void BuildLabelled(const char* label) {
    auto r = udf::test::RewritableRequest(1, 20000, false);
    r.Label = label;
    Build(r);
  }
  ostrel::VirtualClockScope clock_{true};
};

TEST_F(VerifyTest, TheSameDiscVerifiesAsTheSameVolume) {
  BuildLabelled("FIRST");
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  EXPECT_EQ(STATUS_SUCCESS, CheckState(vcb));
  ULONG count = vcb->MediaChangeCount;

  Insert(DiscSpec{});  // the same disc, taken out and put back
  EXPECT_EQ(STATUS_VERIFY_REQUIRED, CheckState(vcb));
  EXPECT_TRUE(cdrom_->Flags & DO_VERIFY_VOLUME);
  EXPECT_EQ(STATUS_SUCCESS, IoVerifyVolume(cdrom_, FALSE));
  EXPECT_EQ(vcb, Vcb());
  EXPECT_EQ(ULONG(VcbMounted), vcb->VcbCondition);
  EXPECT_FALSE(cdrom_->Flags & DO_VERIFY_VOLUME);
  EXPECT_NE(count, vcb->MediaChangeCount);
  EXPECT_EQ(STATUS_SUCCESS, CheckState(vcb));
}

TEST_F(VerifyTest, AnotherDiscIsAnotherVolumeAndTheFirstComesBackToItsRecord) {
  BuildLabelled("FIRST");
  std::string first = image_;
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  ULONG fileSet[4];
  std::memcpy(fileSet, vcb->FileSetLocation, sizeof fileSet);
  // A handle stays open on the first volume.
  vcb->VcbCleanup++;
  vcb->VcbUserReference++;
  vcb->VcbReference++;

  image_ = udf::test::TempImagePath("verify-second");
  BuildLabelled("SECOND");
  Insert(DiscSpec{});
  EXPECT_EQ(STATUS_VERIFY_REQUIRED, CheckState(vcb));
  EXPECT_EQ(STATUS_WRONG_VOLUME, IoVerifyVolume(cdrom_, FALSE));
  EXPECT_EQ(ULONG(VcbNotMounted), vcb->VcbCondition);
  // The re-read left the first volume's own state alone.
  EXPECT_EQ(0, std::memcmp(fileSet, vcb->FileSetLocation, sizeof fileSet));
  PVCB second = Vcb();
  ASSERT_NE(nullptr, second);
  EXPECT_NE(vcb, second);
  EXPECT_EQ(u'S', cdrom_->Vpb->VolumeLabel[0]);
  EXPECT_EQ(STATUS_WRONG_VOLUME, CheckState(vcb));

  std::remove(image_.c_str());
  image_ = first;
  Insert(DiscSpec{});
  EXPECT_EQ(STATUS_VERIFY_REQUIRED, CheckState(second));
  EXPECT_EQ(STATUS_WRONG_VOLUME, IoVerifyVolume(cdrom_, FALSE));
  // The first disc is back: its record, with the handle, is mounted again.
  EXPECT_EQ(vcb, Vcb());
  EXPECT_EQ(ULONG(VcbMounted), vcb->VcbCondition);
  EXPECT_EQ(u'F', cdrom_->Vpb->VolumeLabel[0]);
  vcb->VcbCleanup--;
  vcb->VcbUserReference--;
  vcb->VcbReference--;
}

// Whoever watches the drive hears of each volume mounted on it, once; a
// verify of the volume that stays mounted says nothing new.
TEST_F(VerifyTest, EachMountedVolumeIsAnnouncedOnce) {
  auto mounts = [&] {
    int n = 0;
    for (const FSRTL_VOLUME_EVENT_RECORD& e : FsRtlVolumeEventLog()) {
      EXPECT_EQ(cdrom_, e.RealDevice);
      n += e.EventCode == FSRTL_VOLUME_MOUNT;
    }
    return n;
  };
  FsRtlClearVolumeEventLog();
  BuildLabelled("FIRST");
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  EXPECT_EQ(1, mounts());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  ASSERT_NE(nullptr, vcb->RootIndexFcb);
  EXPECT_NE(nullptr, UdfIndexFcb(vcb->RootIndexFcb)->StreamFileObject);

  Insert(DiscSpec{});
  EXPECT_EQ(STATUS_VERIFY_REQUIRED, CheckState(vcb));
  EXPECT_EQ(STATUS_SUCCESS, IoVerifyVolume(cdrom_, FALSE));
  EXPECT_EQ(1, mounts());

  image_ = udf::test::TempImagePath("announced-second");
  BuildLabelled("SECOND");
  Insert(DiscSpec{});
  EXPECT_EQ(STATUS_VERIFY_REQUIRED, CheckState(vcb));
  EXPECT_EQ(STATUS_WRONG_VOLUME, IoVerifyVolume(cdrom_, FALSE));
  EXPECT_EQ(u'S', cdrom_->Vpb->VolumeLabel[0]);
  EXPECT_EQ(2, mounts());
  std::remove(image_.c_str());
}

TEST_F(VerifyTest, AProtectionSwitchedSinceTheMountIsAnotherVolume) {
  BuildLabelled("RAM");
  Insert(DiscSpec{0x12, "dvd-rw", "complete", 0, 0});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  EXPECT_FALSE(vcb->DriveContext->DriveFlags & UDF_DRIVE_WRITE_PROTECTED);
  {
    ostrel::mmc::CDriveSession s(letter_);
    s.Disc()->PersistentWriteProtect = true;
    s.MarkDiscDirty();
  }
  cdrom_->Flags |= DO_VERIFY_VOLUME;
  EXPECT_EQ(STATUS_WRONG_VOLUME, IoVerifyVolume(cdrom_, FALSE));
  PVCB now = Vcb();
  ASSERT_NE(nullptr, now);
  EXPECT_TRUE(now->DriveContext->DriveFlags & UDF_DRIVE_WRITE_PROTECTED);
  EXPECT_TRUE(now->VcbState & VCB_STATE_READ_ONLY);
}

}  // namespace

namespace {

// The driver's own medium lock says nothing once the medium was taken away
// regardless (a forced eject): a disc swapped behind it is found by the
// verify.
TEST_F(VerifyTest, ALockedMediumSwappedByAnotherProgramIsStillVerified) {
  BuildLabelled("FIRST");
  std::string first = image_;
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  ASSERT_EQ(STATUS_SUCCESS, UdfLockMedium(vcb->DriveContext, TRUE));
  {
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().Prevent = false;  // drivectl eject --force takes every lock away
    s.MarkDriveDirty();
  }
  image_ = udf::test::TempImagePath("verify-swapped");
  BuildLabelled("SECOND");
  Insert(DiscSpec{});
  cdrom_->Flags |= DO_VERIFY_VOLUME;  // as the class driver marks it on the next command
  EXPECT_EQ(STATUS_WRONG_VOLUME, IoVerifyVolume(cdrom_, FALSE));
  ASSERT_NE(nullptr, Vcb());
  EXPECT_EQ(u'S', cdrom_->Vpb->VolumeLabel[0]);
  std::remove(first.c_str());
}

}  // namespace
