// Changing a File Identifier Descriptor in a directory's cached stream: its
// characteristics, its name (a renamed entry leaves a deleted FID where it
// was and a new one at the end of the directory), its tag location and its
// ICB. The volume's counts follow a FID that turns live or deleted, or
// turns from a file into a directory, on every kind of volume.
#include "fid_internal.h"

using namespace fidwriter;

namespace {

// The FID under the cursor marked deleted where it lies, then appended again
// under the new name with its ICB, tag location and characteristics.
NTSTATUS Rename(PIRP_CONTEXT context, PFCB directory, FidContext* fid, PCUNICODE_STRING name) {
  UCHAR* d = fid->Fid;
  const UCHAR characteristics = Characteristics(d);
  const udf::LongAd icb = Icb(d);
  const ULONG tagLocation = udf::TagLocationOf(d);
  NTSTATUS status = LeaveBehind(context, directory, fid);
  if (!NT_SUCCESS(status)) return status;
  // The new FID keeps the entry's unique id in its implementation use, as
  // every FID naming an entry does.
  return UdfInsertFid(context, directory, fid, name, &icb, tagLocation, characteristics);
}

}  // namespace

NTSTATUS UdfUpdateFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid, UCHAR set, UCHAR clear,
                      PCUNICODE_STRING newName, const ULONG* newTagLocation, const udf::LbAddr* newIcb,
                      PUCHAR previous, const ULONG* newUniqueId) {
  NTSTATUS status = CheckCursor(context, fid);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR both = set & clear;
  set &= ~both;
  clear &= ~both;
  if (previous) *previous = Characteristics(fid->Fid);
  if (newName && UdfCs0Length(newName) > 255) return STATUS_NAME_TOO_LONG;
  status = EnsurePinned(context, directory);
  if (NT_SUCCESS(status) && newName) status = Rename(context, directory, fid, newName);
  if (!NT_SUCCESS(status)) return status;

  UCHAR* d = fid->Fid;
  bool changed = false;
  const UCHAR before = Characteristics(d);
  const UCHAR after = static_cast<UCHAR>((before | set) & ~clear);
  udf::LongAd icb = Icb(d);
  if (after != before) {
    SetCharacteristics(d, after);
    // An entry deleted before it got its block names none.
    if (!Live(after) && Live(before) && (icb.ExtentLocation.LogicalBlockNumber & kProvisionalBlock))
      icb.ExtentLocation.LogicalBlockNumber = 0;
    changed = true;
  }
  if (newTagLocation && *newTagLocation != udf::TagLocationOf(d)) {
    UDF_SET_FIELD(d, DescriptorTag, TagLocation, *newTagLocation);
    changed = true;
  }
  if (newIcb && (newIcb->LogicalBlockNumber != icb.ExtentLocation.LogicalBlockNumber ||
                 newIcb->PartitionReferenceNumber != icb.ExtentLocation.PartitionReferenceNumber)) {
    icb.ExtentLocation = *newIcb;
    changed = true;
  }
  if (newUniqueId) {
    ULONG recorded = 0;
    std::memcpy(&recorded, &icb.ImplementationUse[2], sizeof recorded);
    if (recorded != *newUniqueId) {
      std::memcpy(&icb.ImplementationUse[2], newUniqueId, sizeof *newUniqueId);
      changed = true;
    }
  }
  if (!changed) return STATUS_SUCCESS;
  SetIcb(d, icb);
  Seal(d);
  status = UdfWriteBackFid(context, directory, fid);
  if (!NT_SUCCESS(status)) return status;
  if (after != before) {
    if (Live(before)) CountFid(context, directory, before, -1);
    if (Live(after)) CountFid(context, directory, after, +1);
  }
  return STATUS_SUCCESS;
}
