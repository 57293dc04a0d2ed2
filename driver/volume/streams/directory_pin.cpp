// A directory pinned whole while it is changed: every 256 KB piece of its
// stream pinned and locked for write, so that the File Identifier
// Descriptors changed in its cached stream stay there (the stream is read
// only and never dirtied) until the directory is written back.
#include <algorithm>

#include "udf_streams.h"

namespace {

constexpr ULONG kDataTag = TAG("Udfi");
constexpr ULONG kBcbTag = TAG("UdfM");
constexpr ULONG kMdlTag = TAG("UdfN");
constexpr ULONG kPiece = VACB_MAPPING_GRANULARITY;

struct Pieces {
  ULONG Count = 0;
  PVOID* Data = nullptr;
  PVOID* Bcbs = nullptr;
  PMDL* Mdls = nullptr;
};

void Release(Pieces& p) {
  for (ULONG i = 0; i < p.Count; ++i) {
    if (p.Mdls && p.Mdls[i]) {
      MmUnlockPages(p.Mdls[i]);
      IoFreeMdl(p.Mdls[i]);
    }
    if (p.Bcbs && p.Bcbs[i]) CcUnpinData(p.Bcbs[i]);
  }
  if (p.Data) ExFreePoolWithTag(p.Data, kDataTag);
  if (p.Bcbs) ExFreePoolWithTag(p.Bcbs, kBcbTag);
  if (p.Mdls) ExFreePoolWithTag(p.Mdls, kMdlTag);
  p = Pieces{};
}

Pieces Take(IndexFcb* d) {
  Pieces p{d->PinnedCount, d->PinnedData, d->PinnedBcbs, d->PinnedMdls};
  d->PinnedCount = 0;
  d->PinnedData = d->PinnedBcbs = nullptr;
  d->PinnedMdls = nullptr;
  return p;
}

template <typename T>
T* Array(ULONG count, ULONG tag) {
  auto* a = static_cast<T*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(T), tag));
  if (a) std::memset(a, 0, count * sizeof(T));
  return a;
}

LONG ExpectedOnly(PEXCEPTION_POINTERS p) {
  return FsRtlIsNtstatusExpected(p->ExceptionRecord->ExceptionCode) ? EXCEPTION_EXECUTE_HANDLER
                                                                    : EXCEPTION_CONTINUE_SEARCH;
}

// Pins and locks the piece at `offset` into slot `i`.
NTSTATUS PinPiece(PFILE_OBJECT stream, ULONGLONG offset, ULONG length, Pieces& p, ULONG i) {
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept(
      [&] {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        CcPinRead(stream, &at, length, PIN_WAIT, &p.Bcbs[i], &p.Data[i]);
      },
      [](PEXCEPTION_POINTERS e) { return ExpectedOnly(e); },
      [&](NTSTATUS code) {
        p.Bcbs[i] = nullptr;
        status = code;
      });
  if (!NT_SUCCESS(status)) return status;
  PMDL mdl = IoAllocateMdl(p.Data[i], length, FALSE, FALSE, nullptr);
  if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
  NtTryExcept([&] { MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess); },
              [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
              [&](NTSTATUS code) {
                IoFreeMdl(mdl);
                mdl = nullptr;
                status = FsRtlIsNtstatusExpected(code) ? code : STATUS_UNEXPECTED_IO_ERROR;
              });
  p.Mdls[i] = mdl;
  return status;
}

}  // namespace

NTSTATUS UdfPinDirectory(PIRP_CONTEXT context, PFCB fcb) {
  if (!UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) return STATUS_SUCCESS;
  IndexFcb* dir = UdfIndexFcb(fcb);
  const ULONGLONG size = static_cast<ULONGLONG>(fcb->Header.FileSize.QuadPart);
  Pieces fresh;
  fresh.Count = static_cast<ULONG>(size / kPiece + 1);
  fresh.Data = Array<PVOID>(fresh.Count, kDataTag);
  fresh.Bcbs = Array<PVOID>(fresh.Count, kBcbTag);
  fresh.Mdls = Array<PMDL>(fresh.Count, kMdlTag);
  NTSTATUS status = fresh.Data && fresh.Bcbs && fresh.Mdls ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) status = UdfOpenStreamFile(context, fcb->Vcb, fcb);
  for (ULONG i = 0; NT_SUCCESS(status) && ULONGLONG(i) * kPiece < size; ++i) {
    const ULONGLONG offset = ULONGLONG(i) * kPiece;
    status = PinPiece(dir->StreamFileObject, offset, static_cast<ULONG>(std::min<ULONGLONG>(kPiece, size - offset)),
                      fresh, i);
  }
  if (!NT_SUCCESS(status)) {
    Release(fresh);
    return status;
  }
  // The new pieces are held before the old ones go, so that no page changed
  // in the cache is left unpinned in between.
  Pieces old = Take(dir);
  dir->PinnedCount = fresh.Count;
  dir->PinnedData = fresh.Data;
  dir->PinnedBcbs = fresh.Bcbs;
  dir->PinnedMdls = fresh.Mdls;
  Release(old);
  return STATUS_SUCCESS;
}

void UdfUnpinDirectory(PIRP_CONTEXT, PFCB fcb) {
  if (!UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) return;
  Pieces old = Take(UdfIndexFcb(fcb));
  Release(old);
}
