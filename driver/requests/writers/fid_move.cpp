// Moving a File Identifier Descriptor to the end of another directory (or
// of its own, under another name): the entry's ICB, unique id and
// characteristics go with it, the FID it leaves is marked deleted. Also the
// name of a FID as a counted string.
#include "fid_internal.h"

using namespace fidwriter;

namespace {

constexpr ULONG kNameTag = TAG("Udf1");

NTSTATUS Move(PIRP_CONTEXT context, PFCB target, FidContext* targetFid, const ULONG* tagLocation,
              PCUNICODE_STRING name, PFCB source, FidContext* sourceFid) {
  NTSTATUS status = EnsurePinned(context, source);
  if (!NT_SUCCESS(status)) return status;
  UCHAR* d = sourceFid->Fid;
  const UCHAR characteristics = Characteristics(d);
  const udf::LongAd icb = Icb(d);
  const ULONG location = tagLocation ? *tagLocation : udf::TagLocationOf(d);
  status = UdfInsertFid(context, target, targetFid, name, &icb, location, characteristics);
  if (!NT_SUCCESS(status)) return status;
  // The source FID still lies where the cursor holds it: the target's
  // stream grew, never the source's pages moved.
  return LeaveBehind(context, source, sourceFid);
}

}  // namespace

NTSTATUS UdfGetFidName(PIRP_CONTEXT context, FidContext* fid, PUNICODE_STRING name) {
  *name = UNICODE_STRING{};
  NTSTATUS status = CheckCursor(context, fid);
  if (!NT_SUCCESS(status)) return status;
  UCHAR* d = fid->Fid;
  const ULONG length = NameLength(d);
  if (length == 0) return STATUS_SUCCESS;
  const UCHAR* cs0 = Identifier(d);
  if (!UdfIsValidCs0(cs0, length, length)) return STATUS_FILE_CORRUPT_ERROR;
  const ULONG bytes = (16 / cs0[0]) * (length - 1);
  auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kNameTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  *name = UNICODE_STRING{0, static_cast<USHORT>(bytes), buffer};
  UdfCs0ToUnicode(cs0, length, length, name);
  return STATUS_SUCCESS;
}

NTSTATUS UdfMoveFid(PIRP_CONTEXT context, PFCB target, FidContext* targetFid, const ULONG* tagLocation,
                    PCUNICODE_STRING newName, PFCB source, FidContext* sourceFid) {
  if (targetFid == sourceFid) return STATUS_SUCCESS;
  NTSTATUS status = CheckCursor(context, sourceFid);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING own{};
  if (!newName) {
    status = UdfGetFidName(context, sourceFid, &own);
    if (!NT_SUCCESS(status)) return status;
  }
  NtTryExcept([&] { status = Move(context, target, targetFid, tagLocation, newName ? newName : &own, source, sourceFid); },
              [](PEXCEPTION_POINTERS p) {
                return FsRtlIsNtstatusExpected(p->ExceptionRecord->ExceptionCode) ? EXCEPTION_EXECUTE_HANDLER
                                                                                  : EXCEPTION_CONTINUE_SEARCH;
              },
              [&](NTSTATUS code) { status = RaisedStatus(context, code); });
  if (own.Buffer) ExFreePoolWithTag(own.Buffer, kNameTag);
  return status;
}
