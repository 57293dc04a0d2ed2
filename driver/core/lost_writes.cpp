// The volume's record of writes it acknowledged and could not make: kept
// from the first loss to the volume's end, so that whoever lets the volume
// go (a dismount, the host's unmount) can say what was lost.
#include <algorithm>
#include <cstring>

#include "udf_core.h"

namespace {

constexpr ULONG kLostWriteNoteTag = TAG("UdfW");

// Keeps the file's name once (a name the record holds already is not
// repeated; past UDF_LOST_NAMES names only that there were more).
void KeepName(LostWriteRecord& r, PCUNICODE_STRING name) {
  if (!name || !name->Buffer || name->Length == 0) return;
  const USHORT length = static_cast<USHORT>(std::min<ULONG>(name->Length / sizeof(WCHAR), UDF_LOST_NAME_CHARS));
  for (ULONG i = 0; i < UDF_LOST_NAMES; ++i) {
    if (r.NameLength[i] == 0) {
      std::memcpy(r.Names[i], name->Buffer, length * sizeof(WCHAR));
      r.NameLength[i] = length;
      return;
    }
    if (r.NameLength[i] == length && std::memcmp(r.Names[i], name->Buffer, length * sizeof(WCHAR)) == 0) return;
  }
  r.MoreFiles = TRUE;
}

}  // namespace

void UdfNoteLostWrites(PIRP_CONTEXT context, PVCB vcb, ULONG kinds, NTSTATUS status, ULONG block, ULONG count,
                       PCUNICODE_STRING name, BOOLEAN readOnly) {
  UdfAcquireVcbMutex(context, vcb);
  // A volume dismounted by request wrote back at its dismount what its
  // programs had been told was written: whatever they change since fails
  // to them, and is not lost.
  if (vcb->VcbState & VCB_STATE_DISMOUNTED) {
    UdfReleaseVcbMutex(context, vcb);
    return;
  }
  LostWriteRecord& r = vcb->LostWrites;
  if (r.Kinds == 0) {
    r.FirstFailure = status;
    r.FirstBlock = MAXULONG;
  }
  r.Kinds |= kinds;
  if (count && r.FirstBlock == MAXULONG) r.FirstBlock = block;
  r.Blocks += count;
  KeepName(r, name);
  if (readOnly) vcb->VcbState |= VCB_STATE_READ_ONLY;
  if (vcb->VcbState & VCB_STATE_READ_ONLY) vcb->WriteRefusal = STATUS_LOST_WRITEBEHIND_DATA;
  UdfReleaseVcbMutex(context, vcb);
}

void UdfNoteLostDriveCache(PIRP_CONTEXT context, PVCB vcb, NTSTATUS status, ULONG sense) {
  UdfNoteLostWrites(context, vcb, UDF_LOST_DRIVE_CACHE, status, MAXULONG, 0, nullptr, TRUE);
  UdfAcquireVcbMutex(context, vcb);
  if (!vcb->LostWrites.DriveSense) vcb->LostWrites.DriveSense = sense;
  UdfReleaseVcbMutex(context, vcb);
}

BOOLEAN UdfLostWritesOnDevice(PDEVICE_OBJECT target) {
  for (PLIST_ENTRY e = UdfData.LostWriteNotes.Flink; e != &UdfData.LostWriteNotes; e = e->Flink)
    if (CONTAINING_RECORD(e, LostWriteNote, Links)->Device == target) return TRUE;
  for (PLIST_ENTRY e = UdfData.VcbQueue.Flink; e != &UdfData.VcbQueue; e = e->Flink) {
    const PVCB vcb = CONTAINING_RECORD(e, VolumeControlBlock, VcbLinks);
    if (vcb->TargetDeviceObject == target && vcb->LostWrites.Kinds) return TRUE;
  }
  return FALSE;
}

void UdfKeepLostWrites(PVCB vcb) {
  if (!vcb->LostWrites.Kinds) return;
  auto* note = static_cast<LostWriteNote*>(ExAllocatePoolWithTag(PagedPool, sizeof(LostWriteNote), kLostWriteNoteTag));
  // Without pool the record goes with the volume: the loss was reported
  // when it happened all the same.
  if (!note) return;
  note->Device = vcb->TargetDeviceObject;
  note->Record = vcb->LostWrites;
  InsertTailList(&UdfData.LostWriteNotes, &note->Links);
}
