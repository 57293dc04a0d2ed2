// The volume lock: one handle (or a removal request, with none) has the
// volume to itself. The file system controls and the PnP removal requests
// take it. Whoever takes it may write the disc itself, or take it away: what
// the volume has not written yet goes to the disc first.
#include "nt/cc.h"
#include "udf_mount.h"

namespace {

// The files' cached data, into the packet cache (paging writes), before
// the purge would drop it.
void FlushFileCaches(PIRP_CONTEXT context, PVCB vcb) {
  PFCB top = vcb->RootIndexFcb;
  if (!top || (vcb->VcbState & VCB_STATE_READ_ONLY)) return;
  for (PFCB fcb = UdfNextFcbPreOrder(context, top, top); fcb; fcb = UdfNextFcbPreOrder(context, fcb, top)) {
    if (fcb->Header.NodeTypeCode != UDF_NTC_FCB_DATA || !fcb->Nonpaged->SegmentObject.DataSectionObject) continue;
    IO_STATUS_BLOCK iosb;
    CcFlushCache(&fcb->Nonpaged->SegmentObject, nullptr, 0, &iosb);
  }
}

UDF_VOLUME_FLUSH_ROUTINE gVolumeFlush = nullptr;

}  // namespace

void UdfSetVolumeFlushRoutine(UDF_VOLUME_FLUSH_ROUTINE routine) { gVolumeFlush = routine; }

NTSTATUS UdfWriteVolumeBack(PIRP_CONTEXT context, PVCB vcb) {
  if (vcb->VcbCondition != VcbMounted || (vcb->VcbState & VCB_STATE_READ_ONLY)) return STATUS_SUCCESS;
  if (gVolumeFlush) gVolumeFlush(context, vcb);
  else FlushFileCaches(context, vcb);
  // Files written back by their deferred closes stage their entries first.
  UdfRunDelayedCloses(FALSE, vcb);
  UdfDrainVolumeWriteBacks(context, vcb);
  return UdfWriteBackNow(context, vcb);
}

NTSTATUS UdfLockVolume(PIRP_CONTEXT context, PVCB vcb, PFILE_OBJECT fileObject) {
  NTSTATUS refused = fileObject ? STATUS_ACCESS_DENIED : STATUS_DEVICE_BUSY;
  if (vcb->VcbState & VCB_STATE_LOCKED) return vcb->LockFileObject == fileObject ? STATUS_SUCCESS : refused;
  if (vcb->VcbCleanup != (fileObject ? 1u : 0u)) return refused;
  // Nothing cached may hold the volume's files, and the lazy writer finishes
  // what it is doing with them before the references are counted; what
  // they hold is written first, not dropped. Directories written back are
  // no longer pinned: the purge lets those nobody uses go.
  NTSTATUS status = UdfWriteVolumeBack(context, vcb);
  if (!NT_SUCCESS(status)) return status;
  UdfPurgeAllStreams(context, vcb, FALSE);
  UdfReleaseVcb(context, vcb);
  status = CcWaitForCurrentLazyWriterActivity();
  context->Flags |= IRP_CONTEXT_FLAG_WAIT;
  UdfAcquireVolumeExclusive(context, vcb, FALSE);
  if (!NT_SUCCESS(status)) return status;
  // Closes still queued hold references of handles already gone.
  UdfRunDelayedCloses(FALSE, vcb);
  if (vcb->VcbUserReference != vcb->VcbResidualUserReference + (fileObject ? 1 : 0)) return refused;
  // The lock's holder finds on the disc everything the volume took in.
  status = UdfWriteVolumeBack(context, vcb);
  if (!NT_SUCCESS(status)) return status;
  vcb->VcbState |= VCB_STATE_LOCKED;
  vcb->LockFileObject = fileObject;
  return STATUS_SUCCESS;
}

NTSTATUS UdfUnlockVolume(PIRP_CONTEXT context, PVCB vcb, PFILE_OBJECT fileObject) {
  if (!(vcb->VcbState & VCB_STATE_LOCKED) || vcb->LockFileObject != fileObject) return STATUS_INVALID_PARAMETER;
  vcb->VcbState &= ~ULONG(VCB_STATE_LOCKED);
  vcb->LockFileObject = nullptr;
  // The holder may have written the disc itself: the blocks the packet
  // cache kept for reads are read again.
  if (vcb->PacketCache) UdfReclaimCleanPackets(context, vcb->PacketCache, UDF_PACKET_CACHE_BLOCKS);
  return STATUS_SUCCESS;
}
