// The verify a request runs when its medium may have changed, through
// requests sent as the I/O manager sends them: after the verify of the same
// disc the request runs again; with another disc it fails with
// STATUS_WRONG_VOLUME, the device serves the new volume and the handles of
// the first disc wait for it; a volume dismounted by request is read again
// before it is used.
#include "nt/harness_services.h"
#include "nt/idle.h"
#include "open_fixture.h"
#include "ostrel/clock.h"
#include "udf/record_readers.h"
#include "udf/udf_records.h"
#include "udf_mount.h"
#include "udf_test_support.h"

namespace {

using namespace udfdrv::testing;

class VerifyRequestTest : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    IoClearHardErrorLog();
  }
  void BuildLabelled(const char* label) {
    auto r = udf::test::RewritableRequest(1, 20000, false);
    r.Label = label;
    Build(r);
  }
  void MountLabelled(const char* label) {
    BuildLabelled(label);
    Insert(DiscSpec{});
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    ASSERT_NE(nullptr, Vcb());
  }
  // A disc labelled FIRST mounted with its root open, then another disc,
  // labelled SECOND, in the drive in its place; the first image is kept.
  PFILE_OBJECT SwapDiscUnderAnOpenRoot(const char* second) {
    MountLabelled("FIRST");
    if (HasFatalFailure()) return nullptr;
    OpenResult root = Open(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE);
    EXPECT_EQ(STATUS_SUCCESS, root.Status);
    first_ = image_;
    image_ = udf::test::TempImagePath(second);
    BuildLabelled("SECOND");
    Insert(DiscSpec{});
    return root.File;
  }
  // The volume label through any handle of the volume (the query checks the
  // medium first), or the status of the query.
  static NTSTATUS Label(PFILE_OBJECT fo, std::u16string* label) {
    UCHAR buffer[128];
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = IoHarnessQueryVolumeInformation(fo, buffer, sizeof buffer, FileFsVolumeInformation, &iosb);
    if (NT_SUCCESS(s)) {
      auto* v = reinterpret_cast<FILE_FS_VOLUME_INFORMATION*>(buffer);
      label->assign(v->VolumeLabel, v->VolumeLabelLength / 2);
    }
    return s;
  }
  // A listing of a directory into the caller's memory (the built root is
  // empty: STATUS_NO_SUCH_FILE once the listing has run).
  static NTSTATUS ListRoot(PFILE_OBJECT fo) {
    constexpr ULONG kLength = 1024;
    PVOID user = MmAllocateUserBuffer(PsGetCurrentProcess(), kLength);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = IoHarnessQueryDirectory(fo, user, kLength, FileBothDirectoryInformation, nullptr, TRUE, FALSE, &iosb);
    MmFreeUserBuffer(user);
    return s;
  }
  // An open as a program makes it: the I/O manager parses a reparsed name
  // again.
  PFILE_OBJECT OpenAsProgram(const char16_t* name, NTSTATUS* status) {
    PFILE_OBJECT fo = nullptr;
    IO_STATUS_BLOCK iosb{};
    *status = IoHarnessOpen(cdrom_, name, FILE_GENERIC_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &fo, &iosb);
    return fo;
  }
  static PVCB VcbOf(PFILE_OBJECT fo) {
    PFCB fcb = nullptr;
    UdfDecodeFcb(fo, &fcb);
    return fcb ? fcb->Vcb : nullptr;
  }
  // The block of the File Set Descriptor on the disc (near the start of
  // the partition).
  uint32_t FileSetBlock() {
    std::vector<UCHAR> block(2048);
    for (uint32_t b = 0; b < std::min<uint32_t>(imageBlocks_, 4096); ++b) {
      ReadImage(b, block.data(), block.size());
      if (udf::TagIdentifierOf(block.data()) == udf::TAG_FSD) return b;
    }
    ADD_FAILURE() << "no File Set Descriptor on the disc";
    return 0;
  }
  ostrel::VirtualClockScope clock_{true};
  std::string first_;
};

TEST_F(VerifyRequestTest, OnTheSameDiscEveryKindOfRequestRunsAgainAfterTheVerify) {
  MountLabelled("FIRST");
  PVCB vcb = Vcb();
  OpenResult volume = Open(u"");
  OpenResult root = Open(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE);
  ASSERT_EQ(STATUS_SUCCESS, volume.Status);
  ASSERT_EQ(STATUS_SUCCESS, root.Status);
  ULONG count = vcb->MediaChangeCount;

  // The disc taken out and put back: the volume query finds the medium
  // changed, the verify finds the same volume and the query runs again.
  Insert(DiscSpec{});
  std::u16string label;
  EXPECT_EQ(STATUS_SUCCESS, Label(volume.File, &label));
  EXPECT_EQ(u"FIRST", label);
  EXPECT_NE(count, vcb->MediaChangeCount) << "the verify ran";
  EXPECT_EQ(vcb, Vcb());
  EXPECT_EQ(ULONG(VcbMounted), vcb->VcbCondition);
  EXPECT_FALSE(cdrom_->Flags & DO_VERIFY_VOLUME);

  // A request on a file, the device marked as the class device marks it at a
  // unit attention.
  cdrom_->Flags |= DO_VERIFY_VOLUME;
  EXPECT_EQ(STATUS_NO_SUCH_FILE, ListRoot(root.File));
  EXPECT_FALSE(cdrom_->Flags & DO_VERIFY_VOLUME);

  // A create is sent back to the I/O manager to be parsed again, and lands
  // on the same volume.
  Insert(DiscSpec{});
  OpenResult reparsed = Open(u"\\");
  EXPECT_EQ(STATUS_REPARSE, reparsed.Status);
  EXPECT_EQ(ULONG_PTR(IO_REMOUNT), reparsed.Information);
  Insert(DiscSpec{});
  NTSTATUS status;
  PFILE_OBJECT again = OpenAsProgram(u"\\", &status);
  ASSERT_EQ(STATUS_SUCCESS, status);
  EXPECT_EQ(vcb, VcbOf(again));
  IoHarnessCloseHandle(again);
  EXPECT_TRUE(IoHardErrorLog().empty()) << "nothing to ask the user";
}

TEST_F(VerifyRequestTest, AnotherDiscFailsTheRequestAndTheOpenHandlesWaitForTheirOwnDisc) {
  PFILE_OBJECT root = SwapDiscUnderAnOpenRoot("verify-request-second");
  ASSERT_NE(nullptr, root);
  PVCB vcb = VcbOf(root);
  std::u16string label;
  EXPECT_EQ(STATUS_WRONG_VOLUME, Label(root, &label));
  ASSERT_EQ(1u, IoHardErrorLog().size()) << "the user is asked for the volume";
  EXPECT_EQ(STATUS_WRONG_VOLUME, IoHardErrorLog()[0].Status);
  EXPECT_EQ(cdrom_, IoHardErrorLog()[0].Device);
  // The first volume is no longer mounted; its open handle keeps it.
  EXPECT_EQ(ULONG(VcbNotMounted), vcb->VcbCondition);
  PVCB second = Vcb();
  ASSERT_NE(nullptr, second);
  EXPECT_NE(vcb, second);
  // Its handles do not read the other disc.
  EXPECT_EQ(STATUS_WRONG_VOLUME, ListRoot(root));

  // A program's open lands on the disc in the drive.
  NTSTATUS status;
  PFILE_OBJECT other = OpenAsProgram(u"", &status);
  ASSERT_EQ(STATUS_SUCCESS, status);
  EXPECT_EQ(second, VcbOf(other));
  EXPECT_EQ(STATUS_SUCCESS, Label(other, &label));
  EXPECT_EQ(u"SECOND", label);
  IoHarnessCloseHandle(other);

  // The first disc back: the handle works again, on its own record.
  std::string secondImage = image_;
  image_ = first_;
  Insert(DiscSpec{});
  EXPECT_EQ(STATUS_SUCCESS, Label(root, &label));
  EXPECT_EQ(u"FIRST", label);
  EXPECT_EQ(STATUS_NO_SUCH_FILE, ListRoot(root));
  EXPECT_EQ(vcb, Vcb());
  EXPECT_EQ(ULONG(VcbMounted), vcb->VcbCondition);
  // The second disc's volume, which nothing held, is gone.
  EXPECT_EQ(&vcb->VcbLinks, UdfData.VcbQueue.Flink);
  EXPECT_EQ(&vcb->VcbLinks, UdfData.VcbQueue.Blink);

  // The second disc again, and the handle closed: its close ends the volume
  // it kept.
  image_ = secondImage;
  Insert(DiscSpec{});
  EXPECT_EQ(STATUS_WRONG_VOLUME, Label(root, &label));
  second = Vcb();
  EXPECT_NE(vcb, second);
  Close(root);
  ASSERT_TRUE(NtWaitForIdle());  // the internal streams' closes run on a worker
  EXPECT_EQ(&second->VcbLinks, UdfData.VcbQueue.Flink);
  EXPECT_EQ(&second->VcbLinks, UdfData.VcbQueue.Blink);
  std::remove(first_.c_str());
}

// A program that locked and dismounted the volume may have written the disc
// without taking it out: the volume never comes back, the disc is mounted
// afresh at the next open, whatever it holds.
TEST_F(VerifyRequestTest, ADismountedVolumeNeverComesBackTheDiscIsMountedAfresh) {
  for (bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "the disc rewritten" : "the disc untouched");
    MountLabelled("FIRST");
    PVCB vcb = Vcb();
    OpenResult volume = Open(u"");
    ASSERT_EQ(STATUS_SUCCESS, volume.Status);
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessFsControl(volume.File, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr));
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessFsControl(volume.File, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, nullptr));
    if (rewritten) {
      // Another label in the File Set Descriptor, as a new format writes it.
      uint32_t fsd = FileSetBlock();
      const UCHAR newLabel[] = {8, 'N', 'E', 'W', 'D', 'I', 'S', 'C'};
      PatchImage(fsd, offsetof(udf::FileSetDescriptor, LogicalVolumeIdentifier), newLabel, sizeof newLabel);
      UCHAR length = sizeof newLabel;
      PatchImage(fsd, offsetof(udf::FileSetDescriptor, LogicalVolumeIdentifier) + 127, &length, 1);
      Reseal(fsd);
    }
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessFsControl(volume.File, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr));
    Close(volume.File);

    NTSTATUS status;
    PFILE_OBJECT fo = OpenAsProgram(u"", &status);
    ASSERT_EQ(STATUS_SUCCESS, status);
    std::u16string label;
    EXPECT_EQ(STATUS_SUCCESS, Label(fo, &label));
    EXPECT_EQ(rewritten ? u"NEWDISC" : u"FIRST", label);
    PVCB now = VcbOf(fo);
    EXPECT_NE(now, vcb) << "the old record serves no disc any more";
    EXPECT_FALSE(now->VcbState & VCB_STATE_DISMOUNTED);
    IoHarnessCloseHandle(fo);
    Dismount();
  }
}

}  // namespace
