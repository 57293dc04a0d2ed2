// The open-name table: each directory's index of its children's names, two
// splay trees of links ordered by upcased name, the directory load that fills
// them, and the path walk of create with lock coupling.
#include "udf/record_readers.h"
#include "udf_files.h"

namespace {

PRTL_SPLAY_LINKS* TreeOf(LinkEntry* link) {
  IndexFcb* parent = UdfIndexFcb(link->Parent);
  return (link->Flags & LINK_FLAG_IGNORE_CASE) ? &parent->IgnoreCaseNameRoot : &parent->ExactNameRoot;
}

LinkEntry* LinkOf(PRTL_SPLAY_LINKS l) { return CONTAINING_RECORD(l, LinkEntry, Links); }

bool InTree(LinkEntry* link) {
  PRTL_SPLAY_LINKS l = &link->Links;
  return *TreeOf(link) == l || !RtlIsRoot(l) || l->LeftChild || l->RightChild;
}

// A new link goes in as a leaf, after the links of equal name, and is then
// splayed to the root: names created in order would otherwise make a chain
// that every later lookup walks. Splaying keeps the order.
void PutIntoTree(PRTL_SPLAY_LINKS* root, LinkEntry* link) {
  if (!*root) {
    *root = &link->Links;
    return;
  }
  PRTL_SPLAY_LINKS node = *root;
  for (;;) {
    if (UdfCompareNames(&LinkOf(node)->Name, &link->Name) > 0) {
      if (!node->LeftChild) {
        RtlInsertAsLeftChild(node, &link->Links);
        break;
      }
      node = node->LeftChild;
    } else {
      if (!node->RightChild) {
        RtlInsertAsRightChild(node, &link->Links);
        break;
      }
      node = node->RightChild;
    }
  }
  *root = RtlSplay(&link->Links);
}

bool SameUnits(PCUNICODE_STRING a, PCUNICODE_STRING b) {
  return a->Length == b->Length && std::memcmp(a->Buffer, b->Buffer, a->Length) == 0;
}

// The key of a link in short-name mode: its generated 8.3 name, else its name.
UNICODE_STRING ShortKey(LinkEntry* link) {
  if (link->ShortNameLength <= 0) return link->Name;
  USHORT bytes = static_cast<USHORT>(link->ShortNameLength);
  return UNICODE_STRING{bytes, bytes, link->ShortName};
}

PRTL_SPLAY_LINKS Leftmost(PRTL_SPLAY_LINKS l) {
  while (l->LeftChild) l = l->LeftChild;
  return l;
}

// A node whose name equals `name`, found without splaying; `*last` gets the
// last node looked at.
PRTL_SPLAY_LINKS FindEqual(PRTL_SPLAY_LINKS node, PCUNICODE_STRING name, PRTL_SPLAY_LINKS* last) {
  while (node) {
    *last = node;
    LONG order = UdfCompareNames(&LinkOf(node)->Name, name);
    if (order == 0) break;
    node = order > 0 ? node->LeftChild : node->RightChild;
  }
  return node;
}

// The first link named `name` that `wanted` accepts: names equal in the
// tree's order lie side by side around `node`.
template <typename Wanted>
PRTL_SPLAY_LINKS SearchEqualRun(PRTL_SPLAY_LINKS node, PCUNICODE_STRING name, Wanted wanted) {
  PRTL_SPLAY_LINKS first = node;
  for (PRTL_SPLAY_LINKS p = RtlRealPredecessor(first); p && UdfCompareNames(&LinkOf(p)->Name, name) == 0;
       p = RtlRealPredecessor(p))
    first = p;
  for (PRTL_SPLAY_LINKS l = first; l && UdfCompareNames(&LinkOf(l)->Name, name) == 0; l = RtlRealSuccessor(l))
    if (wanted(LinkOf(l))) return l;
  return nullptr;
}

// Frees a link unless a lookup holds it; that lookup then frees it.
void FreeUnlessHeld(PIRP_CONTEXT context, LinkEntry* link) {
  PVCB vcb = link->Parent->Vcb;
  UdfAcquireVcbMutex(context, vcb);
  bool held = link->Reference > 0;
  if (held) link->Flags |= LINK_FLAG_REMOVED;
  UdfReleaseVcbMutex(context, vcb);
  if (!held) UdfFreeLinkRecord(link);
}

// A link filled in and queued on its parent (and child), not yet in a tree.
LinkEntry* MakeLink(PIRP_CONTEXT context, PFCB child, PCUNICODE_STRING name, ULONG directoryOffset,
                    BOOLEAN shortNameMark, BOOLEAN ignoreCase, PFCB parent, const LARGE_INTEGER* times,
                    const UCHAR* attributes) {
  if (child && UdfIsDirectoryKind(child->Header.NodeTypeCode)) {
    // A directory has one parent.
    for (PLIST_ENTRY e = child->ParentLinkQueue.Flink; e != &child->ParentLinkQueue; e = e->Flink)
      if (CONTAINING_RECORD(e, LinkEntry, ChildLinks)->Parent != parent)
        UdfRaiseWithStatus(context, STATUS_DISK_CORRUPT_ERROR);
  }
  LinkEntry* link = UdfCreateLinkRecord(context, parent, child, name);
  if (!link) return nullptr;
  RtlUpcaseUnicodeString(&link->Name, &link->ExactName, FALSE);
  link->Flags |= (ignoreCase ? LINK_FLAG_IGNORE_CASE : 0) | (shortNameMark ? LINK_FLAG_SHORT_NAME : 0);
  link->DirectoryOffset = directoryOffset;
  static const WCHAR kDotDot[] = u"..";
  UNICODE_STRING dotDot{4, 4, const_cast<PWCHAR>(kDotDot)};
  if (!SameUnits(&link->Name, &dotDot) && !UdfIs8dot3Name(&link->Name)) {
    UNICODE_STRING shortName{0, sizeof link->ShortName, link->ShortName};
    UdfGenerate8dot3Name(&link->Name, &shortName);
    link->ShortNameLength = static_cast<CHAR>(shortName.Length);
  }
  if (attributes) link->Attributes = *attributes;
  if (times) {
    link->CreationTime = times[0];
    link->LastWriteTime = times[1];
    link->ChangeTime = times[2];
    link->LastAccessTime = times[3];
  }
  if (times || attributes) link->Flags |= LINK_FLAG_CACHED_VALUES;
  return link;
}

// Merges two chains of links (linked through their right children) sorted
// by name; on equal names the first chain's links come first.
PRTL_SPLAY_LINKS MergeByName(PRTL_SPLAY_LINKS a, PRTL_SPLAY_LINKS b) {
  RTL_SPLAY_LINKS head{};
  PRTL_SPLAY_LINKS tail = &head;
  while (a && b) {
    PRTL_SPLAY_LINKS& first = UdfCompareNames(&LinkOf(b)->Name, &LinkOf(a)->Name) < 0 ? b : a;
    tail->RightChild = first;
    tail = first;
    first = first->RightChild;
  }
  tail->RightChild = a ? a : b;
  return head.RightChild;
}

// Sorts the first `count` (at least 1) links of a chain by name, keeping
// the chain's order among equal names; `*rest` gets the links after them.
PRTL_SPLAY_LINKS SortByName(PRTL_SPLAY_LINKS chain, ULONG count, PRTL_SPLAY_LINKS* rest) {
  if (count == 1) {
    *rest = chain->RightChild;
    chain->RightChild = nullptr;
    return chain;
  }
  PRTL_SPLAY_LINKS middle = nullptr;
  PRTL_SPLAY_LINKS a = SortByName(chain, count / 2, &middle);
  PRTL_SPLAY_LINKS b = SortByName(middle, count - count / 2, rest);
  return MergeByName(a, b);
}

// A balanced tree of the first `count` links of a sorted chain; `*chain`
// moves past them.
PRTL_SPLAY_LINKS BuildBalanced(PRTL_SPLAY_LINKS* chain, ULONG count) {
  if (count == 0) return nullptr;
  PRTL_SPLAY_LINKS left = BuildBalanced(chain, count / 2);
  PRTL_SPLAY_LINKS root = *chain;
  *chain = root->RightChild;
  PRTL_SPLAY_LINKS right = BuildBalanced(chain, count - count / 2 - 1);
  root->Parent = root;
  root->LeftChild = left;
  root->RightChild = right;
  if (left) left->Parent = root;
  if (right) right->Parent = root;
  return root;
}

// The tree of a whole directory's links (the queue from `first` on, in
// stream order), built at once: one insertion after another would make a
// directory whose names come sorted (as most do) a list, and its load and
// every later lookup would walk it all. The tree holds the links in the
// order those insertions give them: by name, equal names in stream order.
PRTL_SPLAY_LINKS TreeOfLinks(PLIST_ENTRY queue, PLIST_ENTRY first) {
  PRTL_SPLAY_LINKS chain = nullptr, *tail = &chain;
  ULONG count = 0;
  for (PLIST_ENTRY e = first; e != queue; e = e->Flink, ++count) {
    *tail = &CONTAINING_RECORD(e, LinkEntry, ParentLinks)->Links;
    tail = &(*tail)->RightChild;
  }
  if (count == 0) return nullptr;
  PRTL_SPLAY_LINKS rest = nullptr;
  PRTL_SPLAY_LINKS sorted = SortByName(chain, count, &rest);
  return BuildBalanced(&sorted, count);
}

}  // namespace

LinkEntry* UdfInsertLink(PIRP_CONTEXT context, PFCB child, PCUNICODE_STRING name, ULONG directoryOffset,
                         BOOLEAN shortNameMark, BOOLEAN ignoreCase, PFCB parent, const LARGE_INTEGER* times,
                         const UCHAR* attributes) {
  LinkEntry* link =
      MakeLink(context, child, name, directoryOffset, shortNameMark, ignoreCase, parent, times, attributes);
  if (link) PutIntoTree(TreeOf(link), link);
  return link;
}

LinkEntry* UdfFindLink(PIRP_CONTEXT, PRTL_SPLAY_LINKS* root, PCUNICODE_STRING name, BOOLEAN shortName,
                       PCUNICODE_STRING exactName, BOOLEAN splay) {
  if (!*root) return nullptr;
  LinkEntry* found = nullptr;
  PRTL_SPLAY_LINKS last = nullptr;
  if (shortName) {
    // The tree is ordered by long names, so short names are found by a walk
    // through all of it.
    for (PRTL_SPLAY_LINKS l = Leftmost(*root); l && !found; l = RtlRealSuccessor(l)) {
      UNICODE_STRING key = ShortKey(LinkOf(l));
      if (SameUnits(&key, name)) found = LinkOf(l);
    }
  } else {
    // Of several links of equal name the first in the tree's order answers
    // (the first inserted, or the first in the directory's stream), however
    // earlier lookups and insertions have shaped the tree.
    PRTL_SPLAY_LINKS node = FindEqual(*root, name, &last);
    if (node)
      node = SearchEqualRun(node, name,
                            [&](LinkEntry* l) { return !exactName || SameUnits(&l->ExactName, exactName); });
    if (node) found = LinkOf(node);
  }
  // A name looked for in vain splays the node its search ended at: the
  // search for a new name before its create walks no deeper than a lookup.
  if (splay && (found || last)) *root = RtlSplay(found ? &found->Links : last);
  return found;
}

LinkEntry* UdfLookupName(PIRP_CONTEXT context, PFCB directory, PCUNICODE_STRING name, BOOLEAN ignoreCase,
                         BOOLEAN splay) {
  if (name->Length > UDF_MAX_COMPONENT_CHARS * sizeof(WCHAR)) return nullptr;
  WCHAR buffer[UDF_MAX_COMPONENT_CHARS];
  UNICODE_STRING key{0, sizeof buffer, buffer};
  RtlUpcaseUnicodeString(&key, name, FALSE);
  PCUNICODE_STRING exact = ignoreCase ? nullptr : name;
  IndexFcb* dir = UdfIndexFcb(directory);
  PRTL_SPLAY_LINKS* trees[2] = {&dir->IgnoreCaseNameRoot, &dir->ExactNameRoot};
  for (PRTL_SPLAY_LINKS* tree : trees)
    if (LinkEntry* link = UdfFindLink(context, tree, &key, FALSE, exact, splay)) return link;
  if (!UdfIsGenerated8dot3Name(&key)) return nullptr;
  for (PRTL_SPLAY_LINKS* tree : trees)
    if (LinkEntry* link = UdfFindLink(context, tree, &key, TRUE, nullptr, splay)) return link;
  return nullptr;
}

LinkEntry* UdfFindLinkAt(PIRP_CONTEXT, PFCB directory, PCUNICODE_STRING upcasedName, ULONG offset,
                         PLIST_ENTRY* from) {
  PLIST_ENTRY queue = &directory->ChildLinkQueue;
  PLIST_ENTRY start = *from && *from != queue ? *from : queue->Flink;
  if (start == queue) return nullptr;
  PLIST_ENTRY e = start;
  do {
    if (e != queue) {
      LinkEntry* link = CONTAINING_RECORD(e, LinkEntry, ParentLinks);
      if (link->DirectoryOffset == offset && SameUnits(&link->Name, upcasedName)) {
        *from = e->Flink;
        return link;
      }
    }
    e = e->Flink;
  } while (e != start);
  return nullptr;
}

void UdfRemoveLink(PIRP_CONTEXT context, LinkEntry* link) {
  RemoveEntryList(&link->ParentLinks);
  InitializeListHead(&link->ParentLinks);
  RemoveEntryList(&link->AliasLinks);
  InitializeListHead(&link->AliasLinks);
  if (InTree(link)) {
    PRTL_SPLAY_LINKS* root = TreeOf(link);
    *root = RtlDelete(&link->Links);
    RtlInitializeSplayLinks(&link->Links);
  }
  if (PFCB child = link->Child) {
    // A link to an open child holds references on the parent.
    PVCB vcb = child->Vcb;
    UdfAcquireVcbMutex(context, vcb);
    RemoveEntryList(&link->ChildLinks);
    InitializeListHead(&link->ChildLinks);
    link->Child = nullptr;
    link->Parent->FcbReference--;
    link->Parent->FcbUserReference--;
    vcb->VcbReference--;
    vcb->VcbUserReference--;
    UdfReleaseVcbMutex(context, vcb);
  }
  FreeUnlessHeld(context, link);
}

void UdfDropName(PIRP_CONTEXT context, PFCB fcb, LinkEntry* link) {
  if (link) UdfRemoveLink(context, link);
  // With no link left to it, the directory the record names as its parent
  // is held by nothing: the record no longer names it.
  UdfAcquireVcbMutex(context, fcb->Vcb);
  if (IsListEmpty(&fcb->ParentLinkQueue)) fcb->ParentFcb = nullptr;
  UdfReleaseVcbMutex(context, fcb->Vcb);
}

void UdfLoadDirectoryLinks(PIRP_CONTEXT context, PFCB directory) {
  IndexFcb* dir = UdfIndexFcb(directory);
  if (dir->IgnoreCaseNameRoot) return;
  PERESOURCE resource = directory->Header.Resource;
  bool taken = false;
  if (!ExIsResourceAcquiredExclusiveLite(resource)) {
    if (!UdfAcquireFileExclusive(context, directory, FALSE)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
    taken = true;
  }
  FidContext fid{};
  PLIST_ENTRY before = directory->ChildLinkQueue.Blink;  // links that were there before the load
  bool complete = false;
  NtFinally finish([&](bool) {
    UdfReleaseFidContext(context, &fid);
    if (!complete) {
      // A load cut short leaves nothing behind: a table that misses names
      // would answer "not found" for names the directory holds.
      while (directory->ChildLinkQueue.Blink != before)
        UdfRemoveLink(context, CONTAINING_RECORD(directory->ChildLinkQueue.Blink, LinkEntry, ParentLinks));
    }
    if (taken) UdfReleaseFile(context, directory);
  });
  if (dir->IgnoreCaseNameRoot) {
    complete = true;
    return;
  }
  auto alreadyNamed = [&](ULONG offset) {
    for (PLIST_ENTRY e = directory->ChildLinkQueue.Flink; e != before->Flink; e = e->Flink)
      if (CONTAINING_RECORD(e, LinkEntry, ParentLinks)->DirectoryOffset == offset) return true;
    return false;
  };
  if (directory->Header.FileSize.QuadPart == 0) {
    complete = true;
    return;
  }
  NTSTATUS status = UdfStartFidScan(context, directory, &fid, 0);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  do {
    auto offset = static_cast<ULONG>(UdfFidOffset(&fid));
    dir->ScanOffset = offset;
    if (UDF_FIELD(fid.Fid, FileIdentifierDescriptor, FileCharacteristics) & udf::FID_DELETED) continue;
    if (!NT_SUCCESS(UdfDecodeFidName(context, &fid, FALSE))) continue;
    if (alreadyNamed(offset)) continue;
    if (!MakeLink(context, nullptr, &fid.ShownName, offset, FALSE, TRUE, directory, nullptr, nullptr))
      UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
  } while (UdfNextFid(context, directory, &fid));
  // The links go into the tree once the walk is through: a walk cut short
  // removes links that no tree holds.
  dir->IgnoreCaseNameRoot = TreeOfLinks(&directory->ChildLinkQueue, before->Flink);
  complete = true;
}

LinkEntry* UdfFindPrefix(PIRP_CONTEXT context, PFCB* current, PUNICODE_STRING remaining, BOOLEAN ignoreCase) {
  LinkEntry* last = nullptr;
  while (remaining->Length && UdfIsDirectoryKind((*current)->Header.NodeTypeCode)) {
    PFCB parent = *current;
    UNICODE_STRING rest = *remaining, component;
    UdfDissectName(&rest, &component);
    UdfCheckComponentName(context, &component);
    UdfLoadDirectoryLinks(context, parent);
    LinkEntry* link = UdfLookupName(context, parent, &component, ignoreCase);
    if (!link) return last;
    *remaining = rest;
    last = link;
    PFCB child = link->Child;
    if (!child) return last;  // the caller opens it from the link's directory offset

    if (!ExAcquireResourceExclusiveLite(child->Header.Resource, FALSE)) {
      if (!(context->Flags & IRP_CONTEXT_FLAG_WAIT)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
      // The counts keep the child and the link while the parent is let go.
      PVCB vcb = parent->Vcb;
      UdfAcquireVcbMutex(context, vcb);
      child->FcbReference++;
      link->Reference++;
      UdfReleaseVcbMutex(context, vcb);
      UdfReleaseFile(context, parent);
      *current = nullptr;
      UdfAcquireFileExclusive(context, child, FALSE);
      UdfAcquireVcbMutex(context, vcb);
      child->FcbReference--;
      bool freeLink = --link->Reference == 0 && (link->Flags & LINK_FLAG_REMOVED);
      UdfReleaseVcbMutex(context, vcb);
      if (freeLink) {
        // The name went while this lookup waited; the lookup found it first.
        UdfFreeLinkRecord(link);
        last = nullptr;
      }
    } else {
      UdfReleaseFile(context, parent);
    }
    *current = child;
  }
  return last;
}

void UdfMarkLinkHidden(PIRP_CONTEXT, LinkEntry* link, const FidContext* fid) {
  if (fid->Fid && (UDF_FIELD(fid->Fid, FileIdentifierDescriptor, FileCharacteristics) & udf::FID_HIDDEN))
    link->Attributes |= FILE_ATTRIBUTE_HIDDEN;
}

ULONG UdfCountEqualUnits(PIRP_CONTEXT, const WCHAR* a, const WCHAR* b) {
  ULONG n = 0;
  while (n < UDF_SHORT_NAME_CHARS && a[n] == b[n]) ++n;
  return n;
}

BOOLEAN UdfIsDirectoryEmpty(PIRP_CONTEXT, PFCB fcb) {
  if (!UdfIsDirectoryKind(fcb->Header.NodeTypeCode)) return TRUE;
  for (PLIST_ENTRY e = fcb->ChildLinkQueue.Flink; e != &fcb->ChildLinkQueue; e = e->Flink) {
    PCUNICODE_STRING n = &CONTAINING_RECORD(e, LinkEntry, ParentLinks)->Name;
    bool dots = (n->Length == 2 && n->Buffer[0] == u'.') ||
                (n->Length == 4 && n->Buffer[0] == u'.' && n->Buffer[1] == u'.');
    if (!dots) return FALSE;
  }
  return TRUE;
}

ULONG UdfOpenLinkFlags(POPEN_CONTEXT open) {
  auto* link = static_cast<LinkEntry*>(open->CreateWord);
  return link ? link->Flags : 0;
}
