// The volume's table of file records by file identifier.
#include "udf_core.h"

namespace {

// Tag for every node the generic table allocates, so AllocateNode and FreeNode must use it alike.
constexpr ULONG kTableTag = TAG("Udfk");

// High 32 bits as signed, then low 32 bits as unsigned.
RTL_GENERIC_COMPARE_RESULTS CompareFileIds(PRTL_GENERIC_TABLE, PVOID first, PVOID second) {
  auto a = static_cast<FcbTableElement*>(first)->FileId;
  auto b = static_cast<FcbTableElement*>(second)->FileId;
  // Because HighPart is signed, an identifier with HighPart -1 sorts before one with HighPart 0.
  if (a.HighPart != b.HighPart) return a.HighPart < b.HighPart ? GenericLessThan : GenericGreaterThan;
  if (a.LowPart != b.LowPart) return a.LowPart < b.LowPart ? GenericLessThan : GenericGreaterThan;
  return GenericEqual;
}

// The generic table calls these for each element node. Nodes come from paged pool, so the table is
// used only where paging is allowed.
PVOID AllocateNode(PRTL_GENERIC_TABLE, ULONG bytes) { return ExAllocatePoolWithTag(PagedPool, bytes, kTableTag); }
void FreeNode(PRTL_GENERIC_TABLE, PVOID node) { ExFreePoolWithTag(node, kTableTag); }

}  // namespace

void UdfInitializeFcbTable(PVCB vcb) {
  RtlInitializeGenericTable(&vcb->FcbTable, CompareFileIds, AllocateNode, FreeNode, nullptr);
}

void UdfUninitializeFcbTable(PVCB vcb) {
  // Deletes element 0 until the table is empty. Only the table nodes are freed; the records the
  // elements point to are left alone.
  while (auto* e = static_cast<FcbTableElement*>(RtlGetElementGenericTable(&vcb->FcbTable, 0)))
    RtlDeleteElementGenericTable(&vcb->FcbTable, e);
}

void UdfInsertFcbTable(PIRP_CONTEXT context, PFCB fcb) {
  FcbTableElement element{fcb->FileId, fcb};
  PVCB vcb = fcb->Vcb;
  ExAcquireFastMutexUnsafe(vcb->FcbTableMutex);
  // The element is copied into a new node, so the local `element` may go out of scope. If the
  // FileId is already present, the existing element is returned and nothing is raised.
  PVOID inserted = RtlInsertElementGenericTable(&vcb->FcbTable, &element, sizeof(element), nullptr);
  ExReleaseFastMutexUnsafe(vcb->FcbTableMutex);
  // The raise comes after the mutex is released, so unwinding never leaves the mutex held. The
  // IN_FCB_TABLE flag is then never set.
  if (!inserted) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
  fcb->FcbState |= FCB_STATE_IN_FCB_TABLE;
}

void UdfRemoveFcbTable(PIRP_CONTEXT, PFCB fcb) {
  FcbTableElement key{fcb->FileId, nullptr};
  PVCB vcb = fcb->Vcb;
  ExAcquireFastMutexUnsafe(vcb->FcbTableMutex);
  // Only FileId takes part in the comparison, so a key with a null Fcb finds the entry.
  RtlDeleteElementGenericTable(&vcb->FcbTable, &key);
  ExReleaseFastMutexUnsafe(vcb->FcbTableMutex);
  fcb->FcbState &= ~ULONG(FCB_STATE_IN_FCB_TABLE);
}

PFCB UdfLookupFcbTable(PIRP_CONTEXT, PVCB vcb, LARGE_INTEGER fileId) {
  FcbTableElement key{fileId, nullptr};
  ExAcquireFastMutexUnsafe(vcb->FcbTableMutex);  // a lookup splays the tree
  auto* e = static_cast<FcbTableElement*>(RtlLookupElementGenericTable(&vcb->FcbTable, &key));
  PFCB fcb = e ? e->Fcb : nullptr;
  ExReleaseFastMutexUnsafe(vcb->FcbTableMutex);
  return fcb;
}

PFCB UdfEnumerateFcbTable(PIRP_CONTEXT, PVCB vcb, PVOID* restartKey) {
  ExAcquireFastMutexUnsafe(vcb->FcbTableMutex);
  // A null restart key starts at the smallest identifier, and each call moves on by one. The mutex
  // covers one step only, so a caller that needs a stable walk must hold the volume mutex across
  // the loop.
  auto* e = static_cast<FcbTableElement*>(RtlEnumerateGenericTableWithoutSplaying(&vcb->FcbTable, restartKey));
  ExReleaseFastMutexUnsafe(vcb->FcbTableMutex);
  return e ? e->Fcb : nullptr;
}
