// File records: creation, the non-paged part, deletion, links to parents,
// teardown upwards, conditions and walks.
#include "udf_core.h"

namespace {

constexpr ULONG kEventTag = TAG("Udfv");
constexpr ULONG kLinkTag = TAG("Udfp");

// Returns the block to the lookaside it was taken from in UdfLookupOrCreateFcb; the choice follows
// the record's kind.
void FreeFcbBlock(PFCB fcb, NODE_TYPE_CODE kind) {
  if (UdfIsIndexKind(kind)) {
    ExFreeToPagedLookasideList(&UdfData.Lookasides.IndexFcbs, fcb);
  } else {
    ExFreeToPagedLookasideList(&UdfData.Lookasides.DataFcbs, fcb);
  }
}

// Selects, by the link's IGNORE_CASE flag, which of the parent's two name trees holds this link.
PRTL_SPLAY_LINKS* TreeOf(LinkEntry* link) {
  IndexFcb* parent = UdfIndexFcb(link->Parent);
  return (link->Flags & LINK_FLAG_IGNORE_CASE) ? &parent->IgnoreCaseNameRoot : &parent->ExactNameRoot;
}

}  // namespace

// Returns null instead of raising, so the caller decides how to fail. If the create-section
// resource cannot be allocated, the block goes back to the lookaside.
PFCB_NONPAGED UdfCreateFcbNonpaged(PIRP_CONTEXT) {
  auto* n = static_cast<PFCB_NONPAGED>(ExAllocateFromNPagedLookasideList(&UdfData.Lookasides.NonpagedFcbs));
  if (!n) return nullptr;
  std::memset(static_cast<void*>(n), 0, sizeof(*n));
  n->NodeTypeCode = UDF_NTC_FCB_NONPAGED;
  n->NodeByteSize = sizeof(FileControlBlockNonpaged);
  n->CreateSectionResource = UdfAllocateResource(&UdfCreateSectionResourceClass);
  if (!n->CreateSectionResource) {
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.NonpagedFcbs, n);
    return nullptr;
  }
  ExInitializeFastMutex(&n->FcbMutex);
  ExSetLockClass(&n->FcbMutex, &UdfFcbMutexClass);
  return n;
}

// Accepts null, so failure paths can call it on a part that was never made.
void UdfDeleteFcbNonpaged(PIRP_CONTEXT, PFCB_NONPAGED n) {
  if (!n) return;
  UdfFreeResource(n->CreateSectionResource);
  if (n->OutstandingAsyncEvent) ExFreePoolWithTag(n->OutstandingAsyncEvent, kEventTag);
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.NonpagedFcbs, n);
}

// Returns a record already in the volume's table. A record marked deleted has that mark cleared
// and is reported as not existing, so the caller reads it again. A new record is allocated by kind
// but not put in the table here; an unknown kind stops the system.
PFCB UdfLookupOrCreateFcb(PIRP_CONTEXT context, LARGE_INTEGER fileId, NODE_TYPE_CODE kind, PBOOLEAN existed) {
  PVCB vcb = context->Vcb;
  if (PFCB found = UdfLookupFcbTable(context, vcb, fileId)) {
    if (found->FcbState & FCB_STATE_DELETED) {
      found->FcbState &= ~ULONG(FCB_STATE_DELETED);  // read again from the disc
      *existed = FALSE;
    } else {
      *existed = TRUE;
    }
    return found;
  }
  PFCB fcb;
  if (UdfIsIndexKind(kind)) {
    fcb = static_cast<PFCB>(ExAllocateFromPagedLookasideList(&UdfData.Lookasides.IndexFcbs));
    if (fcb) {
      std::memset(static_cast<void*>(fcb), 0, sizeof(IndexFcb));
      fcb->FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      InitializeListHead(&UdfIndexFcb(fcb)->DeferredChildren);
    }
  } else if (kind == UDF_NTC_FCB_DATA) {
    fcb = static_cast<PFCB>(ExAllocateFromPagedLookasideList(&UdfData.Lookasides.DataFcbs));
    if (fcb) std::memset(static_cast<void*>(fcb), 0, sizeof(DataFcb));  // the oplock starts empty
  } else {
    UdfBugCheck(UDF_BUG_CHECK_HERE(UDF_MODULE_STRUCTURES), kind, 0);
  }
  if (!fcb) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);

  fcb->Header.NodeTypeCode = kind;
  // The size recorded in the header depends on the kind: index kinds get an IndexFcb, everything
  // else a DataFcb.
  fcb->Header.NodeByteSize = static_cast<CSHORT>(UdfIsIndexKind(kind) ? sizeof(IndexFcb) : sizeof(DataFcb));
  fcb->Vcb = vcb;
  fcb->FileId = fileId;
  InitializeListHead(&fcb->ParentLinkQueue);
  InitializeListHead(&fcb->ChildLinkQueue);
  InitializeListHead(&fcb->DeferredLinks);
  fcb->Nonpaged = UdfCreateFcbNonpaged(context);
  fcb->Header.Resource = UdfAllocateResource(&UdfFcbResourceClass);
  fcb->Header.PagingIoResource = UdfAllocateResource(&UdfPagingIoResourceClass);
  // If any of the three parts failed, each part is undone and the block freed before the raise, so
  // no half-built record is left behind.
  if (!fcb->Nonpaged || !fcb->Header.Resource || !fcb->Header.PagingIoResource) {
    UdfDeleteFcbNonpaged(context, fcb->Nonpaged);
    UdfFreeResource(fcb->Header.Resource);
    UdfFreeResource(fcb->Header.PagingIoResource);
    FreeFcbBlock(fcb, kind);
    UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
  }
  *existed = FALSE;
  return fcb;
}

// Behind the record the name is stored twice, and both copies are taken from `name` as given.
// Names longer than UDF_LINK_SHORT_NAME_LIMIT come from pool sized exactly for two copies; shorter
// ones come from the short-link lookaside. The link joins the parent's child queue but not a name
// tree.
LinkEntry* UdfCreateLinkRecord(PIRP_CONTEXT, PFCB parent, PFCB child, PCUNICODE_STRING name) {
  // The name twice behind the record: the table's upcased key, then the
  // name as given.
  bool pool = name->Length > UDF_LINK_SHORT_NAME_LIMIT;
  void* block = pool ? ExAllocatePoolWithTag(PagedPool, sizeof(LinkEntry) + 2 * name->Length, kLinkTag)
                     : ExAllocateFromPagedLookasideList(&UdfData.Lookasides.ShortLinks);
  if (!block) return nullptr;
  auto* link = static_cast<LinkEntry*>(block);
  std::memset(static_cast<void*>(link), 0, sizeof(*link));
  link->NodeTypeCode = UDF_NTC_LINK_ENTRY;
  link->NodeByteSize = static_cast<CSHORT>(UDF_LINK_ENTRY_FIXED_SIZE + 2 * name->Length);
  link->Flags = pool ? LINK_FLAG_POOL_ALLOCATED : 0;
  link->Name.Buffer = reinterpret_cast<PWSTR>(link + 1);
  link->Name.Length = link->Name.MaximumLength = name->Length;
  std::memcpy(link->Name.Buffer, name->Buffer, name->Length);
  // For a 10-character name (20 bytes), ExactName starts 10 WCHARs after Name, so the two copies
  // fill 40 bytes behind the record.
  link->ExactName.Buffer = link->Name.Buffer + name->Length / sizeof(WCHAR);
  link->ExactName.Length = link->ExactName.MaximumLength = name->Length;
  std::memcpy(link->ExactName.Buffer, name->Buffer, name->Length);
  link->Parent = parent;
  InsertTailList(&parent->ChildLinkQueue, &link->ParentLinks);
  InitializeListHead(&link->AliasLinks);
  RtlInitializeSplayLinks(&link->Links);
  InitializeListHead(&link->ChildLinks);
  if (child) {
    link->Child = child;
    InsertTailList(&child->ParentLinkQueue, &link->ChildLinks);
    LoSetLockParent(child->Header.Resource, parent->Header.Resource);  // the checker's "directory before child"
  }
  return link;
}

// Frees the block to the place it came from, chosen by the POOL_ALLOCATED flag set when the link
// was made.
void UdfFreeLinkRecord(LinkEntry* link) {
  if (link->Flags & LINK_FLAG_POOL_ALLOCATED) {
    ExFreePoolWithTag(link, kLinkTag);
  } else {
    ExFreeToPagedLookasideList(&UdfData.Lookasides.ShortLinks, link);
  }
}

// Empties both run lists, uninitialising and freeing each set.
void UdfDropHeldRuns(PFCB fcb) {
  for (HeldRunSet** list : {&fcb->HeldRuns, &fcb->FreshRuns}) {
    while (HeldRunSet* set = *list) {
      *list = set->Next;
      FsRtlUninitializeLargeMcb(&set->Runs);
      ExFreePool(set);
    }
  }
}

// After the wait, each child link is taken out of its name tree and off its child's queue, then
// freed. The record's parts are released. If the record filled one of the volume's own slots, that
// slot is cleared and one volume reference and one user reference are dropped.
void UdfFreeFcb(PIRP_CONTEXT context, PFCB fcb) {
  // Wait out any thread still inside the record.
  ExAcquireResourceExclusiveLite(fcb->Header.Resource, TRUE);
  ExReleaseResourceLite(fcb->Header.Resource);
  NODE_TYPE_CODE kind = fcb->Header.NodeTypeCode;
  PVCB vcb = fcb->Vcb;

  while (!IsListEmpty(&fcb->ChildLinkQueue)) {
    LinkEntry* link = CONTAINING_RECORD(RemoveHeadList(&fcb->ChildLinkQueue), LinkEntry, ParentLinks);
    PRTL_SPLAY_LINKS* root = TreeOf(link);
    // A link that is the root, or that has a parent or children in the tree, is in a tree and is
    // removed from it. A lone link that is not the root was never inserted.
    if (*root == &link->Links || !RtlIsRoot(&link->Links) || link->Links.LeftChild || link->Links.RightChild)
      *root = RtlDelete(&link->Links);
    if (link->Child) RemoveEntryList(&link->ChildLinks);
    UdfFreeLinkRecord(link);
  }
  if (fcb->FcbState & FCB_STATE_MCB_INITIALIZED) {
    FsRtlUninitializeLargeMcb(&fcb->ExtentMcb);
    fcb->FcbState &= ~ULONG(FCB_STATE_MCB_INITIALIZED);
  }
  UdfDropHeldRuns(fcb);
  UdfReleaseFileEntry(context, fcb);
  UdfDeleteFcbNonpaged(context, fcb->Nonpaged);
  UdfFreeResource(fcb->Header.Resource);
  UdfFreeResource(fcb->Header.PagingIoResource);
  // The root record's name buffer is not freed here.
  if (kind != UDF_NTC_FCB_ROOT) UdfFreePoolAndClear(reinterpret_cast<PVOID*>(&fcb->FullName.Buffer));
  if (UdfIsIndexKind(kind)) InitializeListHead(&UdfIndexFcb(fcb)->DeferredChildren);

  bool slotCleared = false;
  auto clearSlot = [&](PFCB& slot) {
    if (slot == fcb) {
      slot = nullptr;
      slotCleared = true;
    }
  };
  switch (kind) {
    case UDF_NTC_FCB_INDEX:
      clearSlot(vcb->VatFcb);
      break;
    case UDF_NTC_FCB_METADATA:
      clearSlot(vcb->MetadataStreamFcb);
      break;
    case UDF_NTC_FCB_DATA:
      if (UdfDataFcb(fcb)->FileLock) FsRtlFreeFileLock(static_cast<PFILE_LOCK>(UdfDataFcb(fcb)->FileLock));
      UdfDataFcb(fcb)->FileLock = nullptr;
      clearSlot(vcb->VolumeStreamFcb);
      break;
    case UDF_NTC_FCB_ROOT:
      clearSlot(vcb->RootIndexFcb);
      break;
    default:
      break;
  }
  // The kind and volume were read earlier because the block is gone after this call.
  FreeFcbBlock(fcb, kind);
  if (slotCleared) {
    InterlockedDecrement(&vcb->VcbReference);
    InterlockedDecrement(&vcb->VcbUserReference);
  }
}

// Walks upward from startFcb, freeing each record with no references and no pending state, then
// moving on to its parent. A non-recursive call marks the top-level context so a nested teardown
// returns at once. Recursive calls tear down a parent held by the walk. `removed` is set when
// startFcb itself was freed.
void UdfTeardownStructures(PIRP_CONTEXT context, PFCB startFcb, BOOLEAN recursive, PBOOLEAN removed) {
  PIRP_CONTEXT top = context->TopLevel ? context->TopLevel : context;
  *removed = FALSE;
  bool setFlag = false;
  if (!recursive) {
    if (top->Flags & IRP_CONTEXT_FLAG_IN_TEARDOWN) return;
    top->Flags |= IRP_CONTEXT_FLAG_IN_TEARDOWN;
    setFlag = true;
  }
  PVCB vcb = startFcb->Vcb;
  PFCB current = startFcb;
  PFCB parent = nullptr;     // a directory whose main resource the walk holds
  bool holdCurrent = false;  // the walk moved up and holds `current`
  // However the loop ends or unwinds, the held directory and the held current record are released,
  // and the teardown flag is cleared if this call set it.
  NtFinally finish([&](bool) {
    if (parent) ExReleaseResourceLite(parent->Header.Resource);
    if (holdCurrent && current) ExReleaseResourceLite(current->Header.Resource);
    if (setFlag) top->Flags &= ~ULONG(IRP_CONTEXT_FLAG_IN_TEARDOWN);
  });
  for (;;) {
    // Internal streams of directories belong to the cache module; a directory
    // still holding one keeps a reference and stops here.
    if (current->FcbReference || current->FcbUserReference ||
        (current->FcbState & (FCB_STATE_MODIFIED | FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN)))
      break;
    bool linkInUse = false;
    while (!IsListEmpty(&current->ParentLinkQueue)) {
      LinkEntry* link = CONTAINING_RECORD(current->ParentLinkQueue.Flink, LinkEntry, ChildLinks);
      // `parent` starts null, so the first link always takes its parent's resource. A link to a
      // different parent first tears down the directory held so far; that directory is released
      // only if it survived.
      if (link->Parent != parent) {
        if (parent) {
          PFCB held = parent;
          parent = nullptr;
          BOOLEAN heldRemoved = FALSE;
          UdfTeardownStructures(context, held, TRUE, &heldRemoved);
          if (!heldRemoved) ExReleaseResourceLite(held->Header.Resource);
        }
        // Teardown is the one place a parent is taken after its child: no
        // other thread can reach a child without references.
        LoEnterException(&UdfTeardownOrderException);
        ExAcquireResourceExclusiveLite(link->Parent->Header.Resource, TRUE);
        LoLeaveException();
        parent = link->Parent;
      }
      UdfAcquireVcbMutex(context, vcb);
      // The link stays while a lookup uses it, and the walk stops with the record intact.
      if (link->Reference > 0) {  // a lookup is using the link
        UdfReleaseVcbMutex(context, vcb);
        linkInUse = true;
        break;
      }
      link->Child = nullptr;
      RemoveEntryList(&link->ChildLinks);
      InitializeListHead(&link->ChildLinks);
      // What the link kept of the entry (at the create, or read before the
      // record was made) is older than the record that now goes: a listing
      // reads the entry the record's write-back left instead.
      UdfAcquireFcbMutex(context, parent);
      link->Flags &= ~ULONG(LINK_FLAG_CACHED_VALUES);
      UdfReleaseFcbMutex(context, parent);
      // The counts drop under the volume mutex, one for the parent and one for the volume per
      // detached link. This can leave the parent unreferenced for the next pass.
      parent->FcbReference--;
      parent->FcbUserReference--;
      vcb->VcbReference--;
      vcb->VcbUserReference--;
      UdfReleaseVcbMutex(context, vcb);
    }
    if (linkInUse) break;
    UdfAcquireVcbMutex(context, vcb);
    // The counts are checked again under the volume mutex, since another thread may have taken a
    // reference while the links were being detached.
    if (current->FcbReference || current->FcbUserReference) {
      UdfReleaseVcbMutex(context, vcb);
      break;
    }
    if (current->FcbState & FCB_STATE_IN_FCB_TABLE) UdfRemoveFcbTable(context, current);
    UdfReleaseVcbMutex(context, vcb);
    UdfFreeFcb(context, current);  // a hold of ours on it goes with it
    holdCurrent = false;
    // The held parent becomes the next record to try, and the walk keeps its resource until that
    // record is freed or the walk stops.
    current = parent;
    parent = nullptr;
    if (!current) break;
    holdCurrent = true;
  }
  *removed = current != startFcb;
}

// A record with CONDITION_FIXED is always set to FcbGood. For FcbBad or FcbNeedsToBeVerified on a
// directory with `recursive`, every record below it in the link tree gets the same condition under
// its own mutex, and fast I/O is turned off.
void UdfMarkFcbCondition(PIRP_CONTEXT context, PFCB fcb, ULONG condition, BOOLEAN recursive) {
  if (fcb->FcbState & FCB_STATE_CONDITION_FIXED) {
    fcb->FcbCondition = FcbGood;
    return;
  }
  fcb->FcbCondition = condition;
  if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_DATA) {
    bool mounted = fcb->Vcb->VcbCondition == VcbMounted;
    fcb->Header.IsFastIoPossible = static_cast<UCHAR>(mounted ? FastIoIsPossible : FastIoIsNotPossible);
  }
  if ((condition == FcbBad || condition == FcbNeedsToBeVerified) && recursive &&
      UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) {
    for (PFCB next = UdfNextFcbPreOrder(context, fcb, fcb); next; next = UdfNextFcbPreOrder(context, next, fcb)) {
      UdfAcquireFcbMutex(context, next);
      if (next->FcbState & FCB_STATE_CONDITION_FIXED) {
        next->FcbCondition = FcbGood;
      } else {
        next->FcbCondition = condition;
      }
      next->Header.IsFastIoPossible = FastIoIsNotPossible;
      UdfReleaseFcbMutex(context, next);
    }
  }
}

// Links whose child was torn down stay on the queue with a null Child and are skipped.
PFCB UdfFirstChildFcb(PIRP_CONTEXT, PFCB fcb) {
  for (PLIST_ENTRY e = fcb->ChildLinkQueue.Flink; e != &fcb->ChildLinkQueue; e = e->Flink) {
    LinkEntry* link = CONTAINING_RECORD(e, LinkEntry, ParentLinks);
    if (link->Child) return link->Child;
  }
  return nullptr;
}

// Uses only the record's first parent link and scans the parent's child queue after it. A record
// with several parents is therefore walked under the first of them.
PFCB UdfNextSiblingFcb(PIRP_CONTEXT, PFCB fcb) {
  if (IsListEmpty(&fcb->ParentLinkQueue)) return nullptr;
  LinkEntry* mine = CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks);
  PFCB parent = mine->Parent;
  for (PLIST_ENTRY e = mine->ParentLinks.Flink; e != &parent->ChildLinkQueue; e = e->Flink) {
    LinkEntry* link = CONTAINING_RECORD(e, LinkEntry, ParentLinks);
    if (link->Child) return link->Child;
  }
  return nullptr;
}

PFCB UdfParentFcb(PFCB fcb) {
  if (IsListEmpty(&fcb->ParentLinkQueue)) return nullptr;
  return CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks)->Parent;
}

// Goes into a directory's first child if it has one; otherwise it climbs until it finds a sibling.
// The climb stops at `top`, so the walk never leaves the subtree. A childless top yields null at
// once.
PFCB UdfNextFcbPreOrder(PIRP_CONTEXT context, PFCB current, PFCB top) {
  if (UdfIsDirectoryKind(current->Header.NodeTypeCode))
    if (PFCB child = UdfFirstChildFcb(context, current)) return child;
  for (PFCB f = current; f && f != top; f = UdfParentFcb(f))
    if (PFCB sibling = UdfNextSiblingFcb(context, f)) return sibling;
  return nullptr;
}

// Pass null to start. For directory D with data child A and directory child B holding data record
// C, the calls return A, C, B, D, and then null.
PFCB UdfNextFcbPostOrder(PIRP_CONTEXT context, PFCB previous, PFCB top) {
  PFCB next;
  if (!previous) {
    next = top;
  } else if (previous == top) {
    return nullptr;
  } else {
    next = UdfNextSiblingFcb(context, previous);
    if (!next) return UdfParentFcb(previous);
  }
  while (next->Header.NodeTypeCode != UDF_NTC_FCB_DATA) {
    PFCB child = UdfFirstChildFcb(context, next);
    if (!child) break;
    next = child;
  }
  return next;
}
