// The volume record: building it at mount and deleting it with its device.
#include "udf_mount.h"

namespace {

constexpr ULONG kMutexTag = TAG("UdfR");

UDF_VOLUME_TIMER_ROUTINE g_flushRoutine;
UDF_VOLUME_TIMER_ROUTINE g_allocationRoutine;

void FlushDpc(PKDPC, PVOID context, PVOID, PVOID) {
  if (g_flushRoutine) g_flushRoutine(static_cast<PVCB>(context));
}
void AllocationDpc(PKDPC, PVOID context, PVOID, PVOID) {
  if (g_allocationRoutine) g_allocationRoutine(static_cast<PVCB>(context));
}

PFAST_MUTEX NewFastMutex(PCLOCK_CLASS cls) {
  auto* m = static_cast<PFAST_MUTEX>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FAST_MUTEX), kMutexTag));
  if (m) {
    ExInitializeFastMutex(m);
    ExSetLockClass(m, cls);
  }
  return m;
}

}  // namespace

void UdfSetVolumeTimerRoutines(UDF_VOLUME_TIMER_ROUTINE flush, UDF_VOLUME_TIMER_ROUTINE allocation) {
  g_flushRoutine = flush;
  g_allocationRoutine = allocation;
}

BOOLEAN UdfInitVolume(PIRP_CONTEXT, PVCB vcb, PDEVICE_OBJECT target, PVPB vpb, ULONG sectorSize,
                      ULONG mediaChangeCount) {
  std::memset(static_cast<void*>(vcb), 0, sizeof(*vcb));
  InitializeListHead(&vcb->DirNotifyList);
  vcb->NodeTypeCode = UDF_NTC_VCB;
  vcb->NodeByteSize = sizeof(VolumeControlBlock);
  FsRtlNotifyInitializeSync(&vcb->NotifySync);
  // Before anything can fail: the deletion of a half-made volume waits on it.
  KeInitializeEvent(&vcb->WriteBackIdle, NotificationEvent, TRUE);
  vcb->IntegrityBlock = MAXULONG;
  vcb->DeferredCloseThreshold = UDF_DEFERRED_CLOSE_THRESHOLD;

  vcb->VcbResource = UdfAllocateResource(&UdfVcbResourceClass);
  vcb->PurgeResource = UdfAllocateResource(&UdfPurgeResourceClass);
  if (!vcb->VcbResource || !vcb->PurgeResource) return FALSE;
  FsRtlInitializeLargeMcb(&vcb->PendingAllocationMcb, PagedPool);
  vcb->VcbMutex = NewFastMutex(&UdfVcbMutexClass);
  vcb->MetadataMutex = NewFastMutex(&UdfMetadataMutexClass);
  vcb->FcbTableMutex = NewFastMutex(&UdfFcbTableMutexClass);
  vcb->AllocationMutex = static_cast<PKMUTEX>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KMUTEX), kMutexTag));
  if (!vcb->VcbMutex || !vcb->MetadataMutex || !vcb->FcbTableMutex || !vcb->AllocationMutex) return FALSE;
  KeInitializeMutex(vcb->AllocationMutex, 0);
  ExSetLockClass(vcb->AllocationMutex, &UdfAllocationMutexClass);

  ObReferenceObject(target);
  vcb->TargetDeviceObject = target;
  vcb->Vpb = vpb;
  PDEVICE_OBJECT realDevice = vpb && vpb->RealDevice ? vpb->RealDevice : target;
  if (realDevice->Characteristics & FILE_REMOVABLE_MEDIA) vcb->VcbState |= VCB_STATE_REMOVABLE_MEDIA;

  UdfInitializeFcbTable(vcb);
  vcb->VcbCondition = VcbMountInProgress;
  vcb->VcbReference = 7;
  vcb->VcbResidualReference = 6;
  vcb->VcbResidualUserReference = 3;
  vcb->SectorSize = sectorSize;
  vcb->SectorShift = UdfLog2(sectorSize);
  vcb->MediaChangeCount = mediaChangeCount;

  KeInitializeTimer(&vcb->FlushTimer);
  KeInitializeDpc(&vcb->FlushDpc, FlushDpc, vcb);
  KeInitializeTimer(&vcb->AllocationTimer);
  KeInitializeDpc(&vcb->AllocationDpc, AllocationDpc, vcb);

  // A CD-ROM-type target gets the context its drive commands go through.
  if (target->DeviceType == FILE_DEVICE_CD_ROM) {
    auto* drive = static_cast<PDRIVE_CONTEXT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriveContext), TAG("Udfs")));
    if (!drive) return FALSE;
    if (!NT_SUCCESS(UdfInitDriveContext(drive, target, vcb))) {
      ExFreePoolWithTag(drive, TAG("Udfs"));
      return FALSE;
    }
    vcb->DriveContext = drive;
  }

  vcb->FlusherWaitPriority = MAXULONG;
  vcb->VatPosition = MAXULONG;
  vcb->ReservedBlocks = 0;
  vcb->UdfRevision = 255;
  vcb->AnchorCopy = nullptr;

  // Joined to the volume list only once whole: a volume whose set-up failed
  // is freed by the mount and must not be left on the list.
  InsertHeadList(&UdfData.VcbQueue, &vcb->VcbLinks);
  return TRUE;
}

void UdfDestroyVolume(PIRP_CONTEXT context, PVCB vcb) {
  // Neither timer may fire into the freed record, nor a work item of theirs
  // run on it: cancel both, take their DPCs off the queue and wait out what
  // runs.
  UdfStopWriteBack(vcb);

  UdfKeepLostWrites(vcb);
  if (vcb->Vpb) ExFreePool(vcb->Vpb);
  UdfFreePartitionTable(vcb->PartitionTable);
  vcb->PartitionTable = nullptr;
  if (vcb->TargetDeviceObject) ObDereferenceObject(vcb->TargetDeviceObject);
  if (vcb->VcbLinks.Flink) RemoveEntryList(&vcb->VcbLinks);
  UdfFreeResource(vcb->VcbResource);
  UdfFreeResource(vcb->PurgeResource);
  for (PVOID* m : {reinterpret_cast<PVOID*>(&vcb->VcbMutex), reinterpret_cast<PVOID*>(&vcb->MetadataMutex),
                   reinterpret_cast<PVOID*>(&vcb->FcbTableMutex), reinterpret_cast<PVOID*>(&vcb->AllocationMutex)})
    UdfFreePoolAndClear(m);
  FsRtlNotifyUninitializeSync(&vcb->NotifySync);
  UdfDestroySpaceManager(context, vcb);
  vcb->VcbState &= ~ULONG(VCB_STATE_PACKET_CACHE_MADE);
  UdfFreePacketCache(vcb, vcb->PacketCache);
  vcb->PacketCache = nullptr;
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&vcb->ApplicationId));
  UdfFreePoolAndClear(&vcb->AnchorCopy);
  // Left by a shutdown whose wait for the write-back timed out.
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&vcb->ShutdownWaitEvent));
  UdfFreeCacheMap(&vcb->PacketCacheMap);
  if (vcb->DriveContext) UdfFreeDriveContext(vcb->DriveContext);
  UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&vcb->DriveContext));
  FsRtlUninitializeLargeMcb(&vcb->PendingAllocationMcb);
  UdfDropFreedRuns(vcb);
  UdfUninitializeFcbTable(vcb);
  IoDeleteDevice(&CONTAINING_RECORD(vcb, VolumeDeviceObject, Vcb)->DeviceObject);
}
