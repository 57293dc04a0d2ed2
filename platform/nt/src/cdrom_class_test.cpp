// The CD-ROM class device: SCSI request blocks reach the emulated drive, with
// autosense, queue freeze and release, and the class driver's controls with
// the media-change count and the verify mark.
#include <gtest/gtest.h>

#include "aspi/helper_filter.h"
#include "nt/cdrom_class.h"
#include "nt/harness.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"

namespace {

using namespace ostrel::mmc;

// Drive letter of the emulated drive; the class device's SCSI port number and DOS link are derived
// from it.
constexpr char kLetter = 'G';

// Status and Information are filled by OnDone. CallStatus is what IoCallDriver returned, and stays
// STATUS_PENDING until Send sets it.
struct Sent {
  KEVENT Done;
  NTSTATUS Status = STATUS_PENDING;
  NTSTATUS CallStatus = STATUS_PENDING;
  ULONG_PTR Information = 0;
};

// Frees the IRP that Send allocated. Returning STATUS_MORE_PROCESSING_REQUIRED stops completion
// processing, so the freed IRP is not touched again.
NTSTATUS OnDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* s = static_cast<Sent*>(context);
  s->Status = irp->IoStatus.Status;
  s->Information = irp->IoStatus.Information;
  KeSetEvent(&s->Done, 0, FALSE);
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class CdRomClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from a fresh drive each time, then inserts a disc. The insertion leaves a unit
    // attention that each test consumes with its first CHECK_VERIFY.
    RemoveDrive(kLetter, nullptr);
    std::string err;
    ASSERT_TRUE(CreateDrive(kLetter, "dvd-rw", -2, &err)) << err;
    Insert(0x1A);
    // Number 7 makes the device \Device\CdRom7; the letter supplies the DOS link.
    ASSERT_EQ(STATUS_SUCCESS, CdRomCreateClassDevice(kLetter, 7, &device_));
  }
  void TearDown() override { CdRomDeleteClassDevice(device_); }

  // Each insertion is seen as a medium change by the next drive command.
  void Insert(uint16_t profile) {
    DiscState d;
    std::string err;
    ASSERT_TRUE(MakeDisc(profile, "complete", 0, 1000, d, &err)) << err;
    ASSERT_TRUE(InsertDisc(kLetter, d, "", &err)) << err;
  }

  // Sends one SRB; does not wait.
  void Send(SCSI_REQUEST_BLOCK* srb, Sent* s) {
    KeInitializeEvent(&s->Done, NotificationEvent, FALSE);
    // A freshly allocated IRP has no current location, so the request goes in the next stack
    // location, which the driver sees as current.
    PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_SCSI;
    sl->Parameters.Scsi.Srb = srb;
    srb->OriginalRequest = irp;
    // Registered for success, error and cancel, so Done is signalled however the request ends.
    IoSetCompletionRoutine(irp, OnDone, s, TRUE, TRUE, TRUE);
    s->CallStatus = IoCallDriver(device_, irp);
  }
  // Requires synchronous completion: OnDone has already run inside IoCallDriver, so s.Status is
  // final. A request held behind a frozen queue fails the EXPECT.
  NTSTATUS Execute(SCSI_REQUEST_BLOCK* srb) {
    Sent s;
    Send(srb, &s);
    EXPECT_NE(STATUS_PENDING, s.CallStatus);
    return s.Status;
  }
  static SCSI_REQUEST_BLOCK Srb(std::initializer_list<uint8_t> cdb, void* data, ULONG length, ULONG flags,
                                uint8_t* sense) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    // The CDB length is rounded up to 6, 10 or 12, with unused bytes left zero. {0x25} gives 6,
    // and a 9-byte READ(10) gives 10.
    srb.CdbLength = static_cast<UCHAR>(cdb.size() <= 6 ? 6 : cdb.size() <= 10 ? 10 : 12);
    std::copy(cdb.begin(), cdb.end(), srb.Cdb);
    srb.DataBuffer = data;
    srb.DataTransferLength = length;
    srb.SrbFlags = flags;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sense ? 18 : 0;
    return srb;
  }
  NTSTATUS Control(ULONG code, void* in, ULONG inLength, void* out, ULONG outLength, UCHAR flags = 0,
                   ULONG_PTR* information = nullptr) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device_, in, inLength, out, outLength, FALSE, &event, &iosb);
    // Flags go on the stack location the driver reads, which is how SL_OVERRIDE_VERIFY_VOLUME
    // reaches DispatchDeviceControl.
    IoGetNextIrpStackLocation(irp)->Flags = flags;
    if (IoCallDriver(device_, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    if (information) *information = iosb.Information;
    return iosb.Status;
  }
  // An SRB with no CDB, used for the queue and bus functions.
  NTSTATUS SendFunction(UCHAR function) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = function;
    return Execute(&srb);
  }
  // Adds a fault, keyed by opcode, to the stored drive with the given sense key, ASC and ASCQ.
  void InjectSense(int opcode, uint8_t key, uint8_t asc, uint8_t ascq) {
    CDriveSession s(kLetter);
    Fault f;
    f.Opcode = opcode;
    f.Key = key;
    f.Asc = asc;
    f.Ascq = ascq;
    s.Drive().Faults.push_back(f);
    s.MarkDriveDirty();
  }
  // Returns 0 unless CHECK_VERIFY succeeds, since the driver writes the count only on success.
  ULONG CheckVerifyCount(NTSTATUS expected, UCHAR flags = 0) {
    ULONG count = 0;
    EXPECT_EQ(expected, Control(IOCTL_CDROM_CHECK_VERIFY, nullptr, 0, &count, sizeof count, flags));
    return count;
  }

  PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(CdRomClassTest, ExecuteReachesTheDriveAndReturnsItsData) {
  uint8_t capacity[8] = {};
  uint8_t sense[18] = {};
  SCSI_REQUEST_BLOCK srb = Srb({0x25}, capacity, 8, SRB_FLAGS_DATA_IN, sense);
  CheckVerifyCount(STATUS_SUCCESS);  // the insertion's unit attention is taken by the class driver
  EXPECT_EQ(STATUS_SUCCESS, Execute(&srb));
  EXPECT_EQ(SRB_STATUS_SUCCESS, srb.SrbStatus);
  // The first four bytes are the last LBA, big-endian.
  uint32_t last = uint32_t(capacity[0]) << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3];
  EXPECT_GT(last, 1000u);
  EXPECT_EQ(1u, CdRomCounters(device_).ExecutedSrbs);
}

// A host reading for days keeps no command trace: recording starts only
// when a test first takes it.
TEST_F(CdRomClassTest, TraceIsKeptOnlyOnceTaken) {
  uint8_t capacity[8] = {};
  SCSI_REQUEST_BLOCK srb = Srb({0x25}, capacity, 8, SRB_FLAGS_DATA_IN, nullptr);
  CheckVerifyCount(STATUS_SUCCESS);
  EXPECT_EQ(STATUS_SUCCESS, Execute(&srb));
  // Empty because tracing was off for the first Execute. This call switches it on for the second.
  EXPECT_TRUE(CdRomTakeTrace(device_).empty());
  EXPECT_EQ(STATUS_SUCCESS, Execute(&srb));
  auto trace = CdRomTakeTrace(device_);
  ASSERT_EQ(1u, trace.size());
  EXPECT_EQ(0x25, trace[0][0]);
  // The recorded length is the rounded CDB length, 6 for {0x25}.
  EXPECT_EQ(srb.CdbLength, trace[0].size());
}

TEST_F(CdRomClassTest, CheckConditionFreezesTheQueueUntilReleasedOrFlushed) {
  CheckVerifyCount(STATUS_SUCCESS);
  InjectSense(0x28, 0x03, 0x11, 0x00);  // unrecovered read error
  uint8_t block[2048];
  uint8_t sense[18] = {};
  // READ(10) of one block at LBA 16.
  SCSI_REQUEST_BLOCK bad = Srb({0x28, 0, 0, 0, 0, 16, 0, 0, 1}, block, 2048, SRB_FLAGS_DATA_IN, sense);
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Execute(&bad));
  EXPECT_EQ(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN, bad.SrbStatus);
  EXPECT_EQ(SCSISTAT_CHECK_CONDITION, bad.ScsiStatus);
  EXPECT_EQ(0x03, sense[2] & 0x0F);
  EXPECT_EQ(0x11, sense[12]);

  // Held while frozen; the release runs it.
  SCSI_REQUEST_BLOCK tur = Srb({0x00}, nullptr, 0, 0, sense);
  Sent held;
  Send(&tur, &held);
  // Held behind the frozen queue, so Send returns before any completion.
  EXPECT_EQ(STATUS_PENDING, held.CallStatus);
  EXPECT_EQ(1u, CdRomCounters(device_).HeldRequests);
  // The release completes itself first, then runs the held TEST UNIT READY, which signals
  // held.Done.
  EXPECT_EQ(STATUS_SUCCESS, SendFunction(SRB_FUNCTION_RELEASE_QUEUE));
  ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&held.Done, Executive, KernelMode, FALSE, nullptr));
  EXPECT_EQ(STATUS_SUCCESS, held.Status);
  EXPECT_FALSE(CdRomCounters(device_).QueueFrozen);

  // Frozen again; a flush fails what waits and thaws the queue.
  InjectSense(0x28, 0x03, 0x11, 0x00);
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Execute(&bad));
  Sent flushed;
  Send(&tur, &flushed);
  EXPECT_EQ(STATUS_SUCCESS, SendFunction(SRB_FUNCTION_FLUSH_QUEUE));
  // The flushed request never reached the drive; the thawed queue then runs the next TEST UNIT
  // READY normally.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, flushed.Status);
  EXPECT_EQ(SRB_STATUS_REQUEST_FLUSHED, tur.SrbStatus);
  EXPECT_EQ(STATUS_SUCCESS, Execute(&tur));

  // No queue freeze asked for: nothing is held.
  InjectSense(0x00, 0x02, 0x04, 0x01);
  tur.SrbFlags = SRB_FLAGS_NO_QUEUE_FREEZE;
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Execute(&tur));
  EXPECT_EQ(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, tur.SrbStatus);
  EXPECT_FALSE(CdRomCounters(device_).QueueFrozen);
  // The bypass flag passes a frozen queue.
  InjectSense(0x00, 0x02, 0x04, 0x01);
  tur.SrbFlags = 0;
  // Without the flag the same failure freezes the queue. The bypass request then runs but does not
  // thaw it, so QueueFrozen stays TRUE.
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Execute(&tur));
  tur.SrbFlags = SRB_FLAGS_BYPASS_FROZEN_QUEUE;
  EXPECT_EQ(STATUS_SUCCESS, Execute(&tur));
  EXPECT_TRUE(CdRomCounters(device_).QueueFrozen);
}

TEST_F(CdRomClassTest, RecoveredErrorsSucceedAndInjectedFailuresNeverReachTheDrive) {
  CheckVerifyCount(STATUS_SUCCESS);
  InjectSense(0x28, 0x01, 0x17, 0x01);
  uint8_t block[2048];
  uint8_t sense[18] = {};
  SCSI_REQUEST_BLOCK read = Srb({0x28, 0, 0, 0, 0, 16, 0, 0, 1}, block, 2048, SRB_FLAGS_DATA_IN, sense);
  // A recovered error completes as success but still carries the autosense bit.
  EXPECT_EQ(STATUS_SUCCESS, Execute(&read));
  EXPECT_EQ(SRB_STATUS_SUCCESS | SRB_STATUS_AUTOSENSE_VALID, read.SrbStatus);
  EXPECT_FALSE(CdRomCounters(device_).QueueFrozen);

  // The next two SRBs fail before the drive; only the third is counted in ExecutedSrbs.
  CdRomInjectUnsuccessful(device_, 2);
  ULONG before = CdRomCounters(device_).ExecutedSrbs;
  EXPECT_EQ(STATUS_UNSUCCESSFUL, Execute(&read));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, Execute(&read));
  EXPECT_EQ(STATUS_SUCCESS, Execute(&read));
  EXPECT_EQ(before + 1, CdRomCounters(device_).ExecutedSrbs);

  EXPECT_EQ(STATUS_SUCCESS, SendFunction(SRB_FUNCTION_RESET_BUS));
  EXPECT_EQ(1u, CdRomCounters(device_).BusResets);
  SCSI_REQUEST_BLOCK wrong{};
  // Any Length other than sizeof(SCSI_REQUEST_BLOCK) is rejected.
  wrong.Length = 12;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Execute(&wrong));
}

TEST_F(CdRomClassTest, MediumChangeCountsAndMarksAMountedVolumeForVerify) {
  ULONG first = CheckVerifyCount(STATUS_SUCCESS);  // unmounted: the change is only counted
  // No change in between, so the count is unchanged.
  EXPECT_EQ(first, CheckVerifyCount(STATUS_SUCCESS));
  EXPECT_FALSE(device_->Flags & DO_VERIFY_VOLUME);

  // With the VPB mounted, the next medium change sets DO_VERIFY_VOLUME.
  device_->Vpb->Flags |= VPB_MOUNTED;
  Insert(0x1A);
  // The first TEST UNIT READY sees the change, Run marks the volume, and CheckVerify answers
  // STATUS_VERIFY_REQUIRED at once.
  CheckVerifyCount(STATUS_VERIFY_REQUIRED);
  EXPECT_TRUE(device_->Flags & DO_VERIFY_VOLUME);
  // Until verified only the file system's verify gets an answer.
  ULONG_PTR info = 0;
  DISK_GEOMETRY g{};
  EXPECT_EQ(STATUS_VERIFY_REQUIRED, Control(IOCTL_CDROM_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g));
  // With the override the verify passes, and the count shows the single change.
  ULONG second = CheckVerifyCount(STATUS_SUCCESS, SL_OVERRIDE_VERIFY_VOLUME);
  EXPECT_EQ(first + 1, second);
  // Cleared here as a file system does once it has verified the volume.
  device_->Flags &= ~ULONG(DO_VERIFY_VOLUME);
  EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_CDROM_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, 0, &info));
  EXPECT_EQ(sizeof g, info);
  EXPECT_EQ(2048u, g.BytesPerSector);

  // A change seen by a pass-through request counts the same way.
  Insert(0x1A);
  uint8_t sense[18] = {};
  SCSI_REQUEST_BLOCK tur = Srb({0x00}, nullptr, 0, SRB_FLAGS_NO_QUEUE_FREEZE, sense);
  // NO_QUEUE_FREEZE keeps this failure from holding later requests; Run still counts the change
  // and marks the volume.
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Execute(&tur));
  EXPECT_EQ(0x06, sense[2] & 0x0F);
  EXPECT_EQ(second + 1, CdRomCounters(device_).MediaChangeCount);
  EXPECT_TRUE(device_->Flags & DO_VERIFY_VOLUME);
  device_->Flags &= ~ULONG(DO_VERIFY_VOLUME);

  // No medium.
  std::string err;
  ASSERT_TRUE(RemoveDisc(kLetter, &err)) << err;
  ASSERT_TRUE(CloseTray(kLetter, &err)) << err;
  // A closed, empty tray maps to STATUS_NO_MEDIA_IN_DEVICE.
  CheckVerifyCount(STATUS_NO_MEDIA_IN_DEVICE);
  // Unmounts again so later changes are not marked for verify.
  device_->Vpb->Flags &= ~USHORT(VPB_MOUNTED);
}

TEST_F(CdRomClassTest, ClassControlsAnswerFromTheDrive) {
  CheckVerifyCount(STATUS_SUCCESS);
  SCSI_ADDRESS address{};
  ULONG_PTR info = 0;
  EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, 0, &info));
  // Information is sizeof(SCSI_ADDRESS).
  EXPECT_EQ(8u, info);
  // 'G' gives port 6.
  EXPECT_EQ(kLetter - 'A', address.PortNumber);

  CDROM_TOC_SESSION_DATA session{};
  EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_CDROM_GET_LAST_SESSION, nullptr, 0, &session, sizeof session, 0, &info));
  EXPECT_EQ(1, session.FirstCompleteSession);
  EXPECT_EQ(1, session.LastCompleteSession);
  EXPECT_EQ(1, session.TrackData[0].TrackNumber);

  CDROM_DISK_DATA type{};
  EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_CDROM_DISK_TYPE, nullptr, 0, &type, sizeof type));
  EXPECT_EQ(ULONG(CDROM_DISK_DATA_TRACK), type.DiskData);
  // Three bytes are too few for CDROM_DISK_DATA.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, Control(IOCTL_CDROM_DISK_TYPE, nullptr, 0, &type, 3));

  DVD_READ_STRUCTURE in{};
  in.Format = 0x00;  // physical format information
  uint8_t physical[2052] = {};
  EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_DVD_READ_STRUCTURE, &in, sizeof in, physical, sizeof physical));
  // Key controls reach the default case.
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Control(IOCTL_DVD_READ_KEY, nullptr, 0, physical, 32));

  // The helper filter's block command on this stack.
  uint8_t block[kHelperBlockCommandLength] = {1, 0x43};
  EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_HELPER_BLOCK_COMMAND, block, sizeof block, nullptr, 0));
  {
    CDriveSession s(kLetter);
    ASSERT_EQ(1u, s.Drive().HelperBlockedOpcodes.size());
    EXPECT_EQ(0x43, s.Drive().HelperBlockedOpcodes[0]);
  }
  block[0] = 0;
  EXPECT_EQ(STATUS_SUCCESS, Control(IOCTL_HELPER_BLOCK_COMMAND, block, sizeof block, nullptr, 0));
  // A 23-byte input is rejected, and the list stays empty.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Control(IOCTL_HELPER_BLOCK_COMMAND, block, 23, nullptr, 0));
  CDriveSession s(kLetter);
  EXPECT_TRUE(s.Drive().HelperBlockedOpcodes.empty());
}

TEST_F(CdRomClassTest, FlushAndShutdownReachTheDrive) {
  CheckVerifyCount(STATUS_SUCCESS);
  // Both majors reach DispatchFlush, which sends SYNCHRONIZE CACHE; each is counted once.
  for (UCHAR major : {UCHAR(IRP_MJ_FLUSH_BUFFERS), UCHAR(IRP_MJ_SHUTDOWN)}) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, device_, nullptr, 0, nullptr, &event, &iosb);
    if (IoCallDriver(device_, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  }
  CDROM_CLASS_COUNTERS c = CdRomCounters(device_);
  EXPECT_EQ(1u, c.Flushes);
  EXPECT_EQ(1u, c.Shutdowns);
}

}  // namespace
