// Taking a mounted volume away: shutdown, and the PnP removal requests for
// the CD-ROM device under it. The fixture's teardown dismounts and checks
// that no pool is left.
#include "nt/cdrom_class.h"
#include "open_fixture.h"
#include "udf_requests.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

// Fixture helpers that mount a rewritable disc, send bare PnP requests to a device, and count
// commands of one opcode in the CD-ROM's command trace.
class RemovalTest : public VolumeTest {
 protected:
  // Each step asserts, so a caller wraps this in ASSERT_NO_FATAL_FAILURE to stop on the first
  // failure; backgroundFormat goes unchanged into the disc's DiscSpec, and the default -1 is the
  // value the first shutdown test uses when it expects no background format to stop.
  void MountDvdPlusRw(int backgroundFormat = -1) {
    ASSERT_NO_FATAL_FAILURE(Build(udf::test::RewritableRequest(1, 20000, false)));
    DiscSpec disc;
    disc.BackgroundFormat = backgroundFormat;
    ASSERT_NO_FATAL_FAILURE(Insert(disc));
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    ASSERT_NE(nullptr, Vcb());
  }
  // Only the major and minor codes are set and no file object is passed; the returned status is
  // the request's, and the status block is dropped.
  NTSTATUS Pnp(PDEVICE_OBJECT device, UCHAR minor) {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_PNP;
    sl.MinorFunction = minor;
    IO_STATUS_BLOCK iosb{};
    return IoHarnessCall(device, nullptr, sl, nullptr, 0, &iosb);
  }
  PDEVICE_OBJECT VolumeDevice() { return cdrom_->Vpb->DeviceObject; }
  // Counts CDBs whose first byte equals opcode, skipping empty ones; a trace {{0x5B,1}, {},
  // {0x28}} counted for 0x5B gives 1.
  static ULONG Count(const std::vector<std::vector<UCHAR>>& trace, UCHAR opcode) {
    ULONG n = 0;
    for (const auto& cdb : trace) n += !cdb.empty() && cdb[0] == opcode;
    return n;
  }
};

TEST_F(RemovalTest, ShutdownTellsTheDeviceOnceAndTheVolumeStillDismountsClean) {
  ASSERT_NO_FATAL_FAILURE(MountDvdPlusRw());
  // Drains the commands sent during the mount, so the count below covers only the shutdown.
  CdRomTakeTrace(cdrom_);
  IoShutdownSystem();
  EXPECT_TRUE(Vcb()->VcbState & VCB_STATE_SHUTDOWN);
  EXPECT_TRUE(UdfData.ShutdownStarted);
  EXPECT_EQ(1u, CdRomCounters(cdrom_).Shutdowns);
  EXPECT_EQ(0u, Count(CdRomTakeTrace(cdrom_), 0x5B)) << "no background format to stop";
  // A second shutdown must not reach the device again, which the unchanged counter shows.
  IoShutdownSystem();
  EXPECT_EQ(1u, CdRomCounters(cdrom_).Shutdowns) << "a volume is shut down once";
}

TEST_F(RemovalTest, ShutdownStopsABackgroundFormatStillRunning) {
  ASSERT_NO_FATAL_FAILURE(MountDvdPlusRw(2));
  CdRomTakeTrace(cdrom_);
  IoShutdownSystem();
  auto trace = CdRomTakeTrace(cdrom_);
  ASSERT_EQ(1u, Count(trace, 0x5B));
  // Each matching command is checked for its immediate bit and a zero close function in byte 2.
  for (const auto& cdb : trace)
    if (cdb[0] == 0x5B) {
      EXPECT_EQ(1, cdb[1] & 1) << "immediate";
      EXPECT_EQ(0, cdb[2]) << "DVD+RW stops with close function 0";
    }
  UCHAR info[UDF_DISC_INFO_LENGTH];
  // The disc information is read back from the drive to show the format was really stopped, not
  // just asked to stop.
  ASSERT_EQ(STATUS_SUCCESS, UdfReadDiscInfo(Vcb()->DriveContext, info));
  EXPECT_NE(2, info[7] & 3) << "the format no longer runs";
  EXPECT_FALSE(Vcb()->DriveContext->MediumLocked) << "the medium is unlocked again";
  EXPECT_EQ(1u, CdRomCounters(cdrom_).Shutdowns);
}

TEST_F(RemovalTest, PnpRequestsForAnythingButAVolumeAreRefused) {
  // The file system's own device object is not a volume, so a removal query sent to it fails
  // before reaching any device.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Pnp(UdfData.FileSystemDeviceObject, IRP_MN_QUERY_REMOVE_DEVICE));
}

TEST_F(RemovalTest, QueryRemoveOfAnIdleVolumeLocksPassesDownAndDismountsIt) {
  ASSERT_NO_FATAL_FAILURE(MountDvdPlusRw());
  // An idle volume takes one removal request to the device and is dismounted, so the fixture's Vcb
  // becomes null.
  EXPECT_EQ(STATUS_SUCCESS, Pnp(VolumeDevice(), IRP_MN_QUERY_REMOVE_DEVICE));
  EXPECT_EQ(1u, CdRomCounters(cdrom_).RemovalRequests);
  EXPECT_EQ(nullptr, Vcb());
  EXPECT_TRUE(IsListEmpty(&UdfData.VcbQueue)) << "the volume is gone";
}

TEST_F(RemovalTest, CancelRemoveUndoesTheQuerysLock) {
  ASSERT_NO_FATAL_FAILURE(MountDvdPlusRw());
  PVCB vcb = Vcb();
  // Locks the volume the way a removal query would, holding it exclusively inside a critical
  // region; the context is freed only after the release.
  PIRP_CONTEXT c = Context(vcb);
  KeEnterCriticalRegion();
  UdfAcquireVolumeExclusive(c, vcb, FALSE);
  EXPECT_EQ(STATUS_SUCCESS, UdfLockVolume(c, vcb, nullptr));
  UdfReleaseVcb(c, vcb);
  KeLeaveCriticalRegion();
  FreeContext(c);
  ASSERT_TRUE(vcb->VcbState & VCB_STATE_LOCKED);
  // Other PnP requests (here a start) pass through untouched.
  Pnp(VolumeDevice(), 0x00);
  // A start request reaches no removal counter and leaves the lock in place.
  EXPECT_EQ(0u, CdRomCounters(cdrom_).RemovalRequests);
  EXPECT_TRUE(vcb->VcbState & VCB_STATE_LOCKED);
  // Cancel passes down to the device once, clears the lock and leaves the volume mounted.
  EXPECT_EQ(STATUS_SUCCESS, Pnp(VolumeDevice(), IRP_MN_CANCEL_REMOVE_DEVICE));
  EXPECT_EQ(1u, CdRomCounters(cdrom_).RemovalRequests);
  EXPECT_FALSE(vcb->VcbState & VCB_STATE_LOCKED);
  EXPECT_EQ(ULONG(VcbMounted), vcb->VcbCondition);
}

}  // namespace

namespace {

// Handles opened through IRP_MJ_CREATE and given back through CLEANUP and
// CLOSE; the fixture's teardown dismounts and checks that no pool is left.
class HandleTest : public OpenTest {
 protected:
  // Always addressed to the volume device recorded in the CD-ROM's VPB.
  NTSTATUS Pnp(UCHAR minor) {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_PNP;
    sl.MinorFunction = minor;
    IO_STATUS_BLOCK iosb{};
    return IoHarnessCall(cdrom_->Vpb->DeviceObject, nullptr, sl, nullptr, 0, &iosb);
  }
  // No device is given, so the request is routed by the file object alone.
  NTSTATUS Flush(PFILE_OBJECT fo) {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IO_STATUS_BLOCK iosb{};
    return IoHarnessCall(nullptr, fo, sl, nullptr, 0, &iosb);
  }
};

TEST_F(HandleTest, EveryKindOfOpenClosesAndTheDismountLeavesNoRecord) {
  MountPlain();
  PVCB vcb = Vcb();
  ULONG records = RtlNumberGenericTableElements(&vcb->FcbTable);
  // The root's file id with the top bit set, handed to OpenById in each round.
  ULONGLONG rootId = ULONGLONG(vcb->RootIndexFcb->FileId.QuadPart) | (1ull << 63);
  // Two rounds show that reopening after closes, some of them delayed, adds no records and leaves
  // no cleanup counts behind.
  for (int round = 0; round < 2; ++round) {
    OpenResult volume = Open(u"");
    OpenResult root = Open(u"\\");
    OpenResult byId = OpenById(rootId);
    OpenResult relative = Open(u"", FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ, 0, root.File);
    for (const OpenResult& r : {volume, root, byId, relative}) ASSERT_EQ(STATUS_SUCCESS, r.Status);
    // Closed in reverse, so the relative open goes before the root it was opened against.
    for (const OpenResult& r : {relative, byId, root, volume}) Close(r.File);
    EXPECT_EQ(0u, vcb->VcbCleanup);
    EXPECT_EQ(vcb->VcbResidualUserReference, vcb->VcbUserReference - UdfData.DelayedCloseCount)
        << "only delayed closes still hold the volume";
  }
  EXPECT_EQ(records, RtlNumberGenericTableElements(&vcb->FcbTable));
  Dismount();
  EXPECT_TRUE(IsListEmpty(&UdfData.VcbQueue));
  EXPECT_EQ(0u, UdfData.DelayedCloseCount);
}

TEST_F(HandleTest, FlushesPassDownToTheDevice) {
  MountPlain();
  OpenResult volume = Open(u"");
  OpenResult root = Open(u"\\");
  ASSERT_EQ(STATUS_SUCCESS, volume.Status);
  ASSERT_EQ(STATUS_SUCCESS, root.Status);
  ULONG flushes = CdRomCounters(cdrom_).Flushes;
  EXPECT_EQ(STATUS_SUCCESS, Flush(root.File));
  EXPECT_EQ(STATUS_SUCCESS, Flush(volume.File));
  EXPECT_EQ(flushes + 2, CdRomCounters(cdrom_).Flushes);
}

TEST_F(HandleTest, AQueryRemoveIsRefusedWhileAHandleIsOpen) {
  MountPlain();
  OpenResult root = Open(u"\\");
  ASSERT_EQ(STATUS_SUCCESS, root.Status);
  // An open handle makes the query fail as busy without locking the volume or asking the device.
  EXPECT_EQ(STATUS_DEVICE_BUSY, Pnp(IRP_MN_QUERY_REMOVE_DEVICE));
  EXPECT_EQ(0u, CdRomCounters(cdrom_).RemovalRequests) << "the device is not asked";
  EXPECT_EQ(ULONG(VcbMounted), Vcb()->VcbCondition);
  EXPECT_FALSE(Vcb()->VcbState & VCB_STATE_LOCKED);
  // Once the handle is gone (its close delayed) the volume can go.
  Close(root.File);
  // After the last close, even a delayed one, the same query succeeds and removes the volume.
  EXPECT_EQ(STATUS_SUCCESS, Pnp(IRP_MN_QUERY_REMOVE_DEVICE));
  EXPECT_TRUE(IsListEmpty(&UdfData.VcbQueue));
}

TEST_F(HandleTest, ASurpriseRemovalLeavesOpenHandlesInvalidUntilTheyClose) {
  MountPlain();
  PVCB vcb = Vcb();
  OpenResult volume = Open(u"");
  OpenResult root = Open(u"\\");
  ASSERT_EQ(STATUS_SUCCESS, volume.Status);
  ASSERT_EQ(STATUS_SUCCESS, root.Status);
  // Surprise removal passes down and starts a dismount, but the open handles keep the volume
  // queued.
  EXPECT_EQ(STATUS_SUCCESS, Pnp(IRP_MN_SURPRISE_REMOVAL));
  EXPECT_EQ(1u, CdRomCounters(cdrom_).RemovalRequests);
  EXPECT_EQ(ULONG(VcbDismountInProgress), vcb->VcbCondition);
  EXPECT_FALSE(IsListEmpty(&UdfData.VcbQueue)) << "the handles keep the volume";
  UCHAR buffer[2048];
  IO_STATUS_BLOCK iosb{};
  // Reads through a handle that outlived the removal fail instead of reaching the device.
  EXPECT_EQ(STATUS_FILE_INVALID, IoHarnessRead(volume.File, 0, sizeof buffer, buffer, &iosb));
  Close(root.File);
  EXPECT_FALSE(IsListEmpty(&UdfData.VcbQueue)) << "a handle is left";
  // Only the volume handle's cleanup remains, so the volume stays until it closes.
  EXPECT_EQ(1u, vcb->VcbCleanup);
  // The last handle's close ends the volume.
  Close(volume.File);
  EXPECT_TRUE(IsListEmpty(&UdfData.VcbQueue));
}

}  // namespace
