// Lookaside lists: a bounded cache of fixed-size pool blocks of one tag.
#include "kernel_internal.h"
#include "nt/ex.h"

namespace {

// Used when the caller passes a depth of 0.
constexpr USHORT kDefaultDepth = 4;

PVOID DefaultAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) { return ExAllocatePoolWithTag(type, bytes, tag); }
void DefaultFree(PVOID p) { ExFreePool(p); }

// Size is raised to at least a list entry because cached blocks are linked through their own first
// bytes. Null callbacks fall back to pool allocation and ExFreePool.
void Init(GENERAL_LOOKASIDE* l, POOL_TYPE type, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free, SIZE_T size,
          ULONG tag, USHORT depth) {
  l->ListHead.Next = nullptr;
  l->Depth = 0;
  l->MaximumDepth = depth ? depth : kDefaultDepth;
  l->TotalAllocates = l->AllocateMisses = l->TotalFrees = l->FreeMisses = 0;
  l->Type = type;
  l->Tag = tag;
  l->Size = static_cast<ULONG>(size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : size);
  l->Allocate = allocate ? allocate : DefaultAllocate;
  l->Free = free ? free : DefaultFree;
  KeInitializeSpinLock(&l->Lock);
  l->Initialized = true;
}

// Pops a cached block under the spin lock. If the list is empty, it counts a miss and calls the
// allocate callback after dropping the lock. A cached block comes back with its old contents, link
// included.
PVOID Allocate(GENERAL_LOOKASIDE* l) {
  KIRQL old;
  KeAcquireSpinLock(&l->Lock, &old);
  l->TotalAllocates++;
  PSINGLE_LIST_ENTRY e = PopEntryList(&l->ListHead);
  if (e) {
    l->Depth--;
  } else {
    l->AllocateMisses++;
  }
  KeReleaseSpinLock(&l->Lock, old);
  if (e) return e;
  return l->Allocate(l->Type, l->Size, l->Tag);
}

// Keeps the block while Depth < MaximumDepth. With the default of 4 and four blocks cached, a
// fifth free counts a miss and goes to the free callback, outside the lock.
void Free(GENERAL_LOOKASIDE* l, PVOID p) {
  KIRQL old;
  KeAcquireSpinLock(&l->Lock, &old);
  l->TotalFrees++;
  bool keep = l->Depth < l->MaximumDepth;
  if (keep) {
    PushEntryList(&l->ListHead, static_cast<PSINGLE_LIST_ENTRY>(p));
    l->Depth++;
  } else {
    l->FreeMisses++;
  }
  KeReleaseSpinLock(&l->Lock, old);
  if (!keep) l->Free(p);
}

// Frees only the cached blocks, without taking the spin lock; blocks still handed out are not
// tracked.
void Delete(GENERAL_LOOKASIDE* l) {
  while (PSINGLE_LIST_ENTRY e = PopEntryList(&l->ListHead)) l->Free(e);
  l->Depth = 0;
  l->Initialized = false;
}

}  // namespace

// The unnamed ULONG argument is ignored.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG, SIZE_T size, ULONG tag, USHORT depth) {
  Init(&list->L, NonPagedPool, allocate, free, size, tag, depth);
}
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) { Delete(&list->L); }
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) { return Allocate(&list->L); }
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry) { Free(&list->L, entry); }

void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG, SIZE_T size, ULONG tag, USHORT depth) {
  Init(&list->L, PagedPool, allocate, free, size, tag, depth);
}
void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST list) { Delete(&list->L); }
// The paged variants bug check above APC_LEVEL before touching the list.
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST list) {
  if (KeGetCurrentIrql() > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), 0, 0);
  return Allocate(&list->L);
}
void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST list, PVOID entry) {
  if (KeGetCurrentIrql() > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), 0, 0);
  Free(&list->L, entry);
}
