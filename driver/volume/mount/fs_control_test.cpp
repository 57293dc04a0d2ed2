// The user's file system controls on a mounted read-only volume, sent
// through handles as the I/O manager sends them: the volume lock and its
// refusals, dismount, the mounted and dirty queries, path validity, oplock
// requests on the wrong handle, and the medium-state query of kernel
// components.
#include "nt/notify.h"
#include "open_fixture.h"
#include "udf_test_support.h"

namespace {

using namespace udfdrv::testing;

class FsControl : public OpenTest {
 public:
  void SetUp() override {
    OpenTest::SetUp();
    Build(udf::test::RewritableRequest(1, 20000, false));
    Insert(DiscSpec{});
    ASSERT_EQ(STATUS_SUCCESS, Mount());
  }
  PFILE_OBJECT Volume() {
    OpenResult r = Open(u"", FILE_OPEN, 0, FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    return r.File;
  }
  PFILE_OBJECT Root() {
    OpenResult r = Open(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    return r.File;
  }
  NTSTATUS Control(PFILE_OBJECT fo, ULONG code, PVOID out = nullptr, ULONG outLength = 0) {
    return IoHarnessFsControl(fo, code, nullptr, 0, out, outLength, nullptr);
  }
  // A file system control from a kernel component, to the control device.
  NTSTATUS KernelControl(ULONG code, PDEVICE_OBJECT device, PULONG result, ULONG outLength = sizeof(ULONG)) {
    PDEVICE_OBJECT control = UdfData.FileSystemDeviceObject;
    PIRP irp = IoAllocateIrp(control->StackSize, FALSE);
    UCHAR buffer[sizeof(PDEVICE_OBJECT)];
    std::memcpy(buffer, &device, sizeof device);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    sl->MinorFunction = IRP_MN_USER_FS_REQUEST;
    sl->Parameters.FileSystemControl.FsControlCode = code;
    sl->Parameters.FileSystemControl.InputBufferLength = sizeof device;
    sl->Parameters.FileSystemControl.OutputBufferLength = outLength;
    NTSTATUS status = IoCallDriver(control, irp);
    status = irp->IoStatus.Status;
    std::memcpy(result, buffer, sizeof *result);
    IoFreeIrp(irp);
    return status;
  }
};

TEST_F(FsControl, TheVolumeLockBelongsToOneHandleWithNothingElseOpen) {
  PFILE_OBJECT first = Volume();
  PFILE_OBJECT second = Volume();
  // Two volume handles: neither can lock.
  EXPECT_EQ(STATUS_ACCESS_DENIED, Control(first, FSCTL_LOCK_VOLUME));
  Close(second);
  PFILE_OBJECT root = Root();
  EXPECT_EQ(STATUS_ACCESS_DENIED, Control(first, FSCTL_LOCK_VOLUME)) << "a directory is open";
  Close(root);
  ASSERT_EQ(STATUS_SUCCESS, Control(first, FSCTL_LOCK_VOLUME));
  EXPECT_EQ(STATUS_SUCCESS, Control(first, FSCTL_LOCK_VOLUME)) << "the holder locks again";
  EXPECT_TRUE(Vcb()->VcbState & VCB_STATE_LOCKED);
  // Nothing else opens on a locked volume.
  EXPECT_EQ(STATUS_ACCESS_DENIED, Open(u"", FILE_OPEN, 0, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE).Status);
  EXPECT_EQ(STATUS_SUCCESS, Control(first, FSCTL_UNLOCK_VOLUME));
  EXPECT_FALSE(Vcb()->VcbState & VCB_STATE_LOCKED);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Control(first, FSCTL_UNLOCK_VOLUME)) << "no longer locked";
  // Locks are for volume handles only.
  root = Root();
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Control(root, FSCTL_LOCK_VOLUME));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Control(root, FSCTL_REQUEST_OPLOCK_LEVEL_1)) << "no oplocks on directories";
  Close(root);
  Close(first);

  std::vector<ULONG> events;
  for (const auto& e : FsRtlVolumeEventLog()) events.push_back(e.EventCode);
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), ULONG(FSRTL_VOLUME_LOCK_FAILED)));
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), ULONG(FSRTL_VOLUME_UNLOCK)));
}

TEST_F(FsControl, QueriesOfTheVolumeAndItsMedium) {
  PFILE_OBJECT volume = Volume();
  EXPECT_EQ(STATUS_SUCCESS, Control(volume, FSCTL_IS_VOLUME_MOUNTED));
  EXPECT_EQ(STATUS_SUCCESS, Control(volume, FSCTL_IS_PATHNAME_VALID));
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Control(volume, 0x900FC));
  ULONG dirty[2] = {7, 7};
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Control(volume, FSCTL_IS_VOLUME_DIRTY, dirty, 2));
  IO_HARNESS_REQUEST request{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessFsControl(volume, FSCTL_IS_VOLUME_DIRTY, nullptr, 0, dirty, 4, &request));
  EXPECT_EQ(0u, dirty[0]);
  EXPECT_EQ(4u, request.Iosb.Information);
  PFILE_OBJECT root = Root();
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Control(root, FSCTL_IS_VOLUME_DIRTY, dirty, 4)) << "a volume handle only";
  Close(root);

  // The medium state, for kernel components only.
  ULONG state = 9;
  EXPECT_EQ(STATUS_ACCESS_DENIED, Control(volume, FSCTL_QUERY_MEDIUM_STATE, &state, 4));
  EXPECT_EQ(STATUS_SUCCESS, KernelControl(FSCTL_QUERY_MEDIUM_STATE, nullptr, &state));
  EXPECT_EQ(1u, state) << "no device: not locked";
  EXPECT_EQ(STATUS_SUCCESS, KernelControl(FSCTL_QUERY_MEDIUM_STATE, UdfData.FileSystemDeviceObject, &state));
  EXPECT_EQ(1u, state) << "no volume on that device";
  EXPECT_EQ(STATUS_SUCCESS, KernelControl(FSCTL_QUERY_MEDIUM_STATE, cdrom_, &state));
  EXPECT_EQ(1u, state) << "mounted, not locked, not written";
  PDRIVE_CONTEXT drive = Vcb()->DriveContext;
  drive->MediumLocked = 1;
  drive->DriveFlags |= UDF_DRIVE_WRITTEN;
  EXPECT_EQ(STATUS_SUCCESS, KernelControl(FSCTL_QUERY_MEDIUM_STATE, cdrom_, &state));
  EXPECT_EQ(2u, state) << "locked and written";
  drive->MediumLocked = 0;
  drive->DriveFlags &= ~ULONG(UDF_DRIVE_WRITTEN);
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, KernelControl(FSCTL_QUERY_MEDIUM_STATE, cdrom_, &state, 2));
  Close(volume);
}

TEST_F(FsControl, ADismountEndsTheVolumeForItsHandlesAndTheDiscIsMountedAfresh) {
  PFILE_OBJECT volume = Volume();
  PVCB vcb = Vcb();
  FsRtlClearVolumeEventLog();
  ASSERT_EQ(STATUS_SUCCESS, Control(volume, FSCTL_DISMOUNT_VOLUME)) << "no lock needed";
  EXPECT_TRUE(vcb->VcbState & VCB_STATE_DISMOUNTED);
  EXPECT_TRUE(cdrom_->Flags & DO_VERIFY_VOLUME);
  // The next request on the volume verifies it: dismounted by request, it
  // does not come back, though the disc is the same; a new volume is
  // mounted in its place, with a parameter block of its own.
  EXPECT_EQ(STATUS_VOLUME_DISMOUNTED, Control(volume, FSCTL_IS_VOLUME_MOUNTED));
  EXPECT_EQ(STATUS_VOLUME_DISMOUNTED, Control(volume, FSCTL_IS_VOLUME_MOUNTED)) << "and it stays so";
  EXPECT_EQ(VcbNotMounted, vcb->VcbCondition);
  PVCB now = Vcb();
  ASSERT_NE(nullptr, now);
  EXPECT_NE(vcb, now);
  EXPECT_NE(vcb->Vpb, cdrom_->Vpb);
  EXPECT_EQ(cdrom_->Vpb, now->Vpb);
  std::vector<ULONG> events;
  for (const auto& e : FsRtlVolumeEventLog()) events.push_back(e.EventCode);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(ULONG(FSRTL_VOLUME_DISMOUNT), events.front());
  // The old volume goes with its last handle; the device's block stays.
  Close(volume);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(now, Vcb());
}

}  // namespace
