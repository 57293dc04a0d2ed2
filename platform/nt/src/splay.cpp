// Splay links and generic tables over them.
#include "nt/rtl.h"

namespace {

// One rotation of x above its parent.
void Rotate(PRTL_SPLAY_LINKS x) {
  PRTL_SPLAY_LINKS p = x->Parent;
  PRTL_SPLAY_LINKS g = p->Parent;
  bool pIsRoot = RtlIsRoot(p);
  // In-order sequence is kept: x's inner subtree moves under p on the side where x was, and p
  // becomes x's child on the other side.
  if (p->LeftChild == x) {
    p->LeftChild = x->RightChild;
    if (x->RightChild) x->RightChild->Parent = p;
    x->RightChild = p;
  } else {
    p->RightChild = x->LeftChild;
    if (x->LeftChild) x->LeftChild->Parent = p;
    x->LeftChild = p;
  }
  p->Parent = x;
  if (pIsRoot) {
    x->Parent = x;
  } else {
    if (g->LeftChild == p) {
      g->LeftChild = x;
    } else {
      g->RightChild = x;
    }
    x->Parent = g;
  }
}

}  // namespace

// Rotates x upward until it is the root, then returns x as the new root. Callers must store it, as
// the generic tables do in TableRoot.
PRTL_SPLAY_LINKS RtlSplay(PRTL_SPLAY_LINKS x) {
  while (!RtlIsRoot(x)) {
    PRTL_SPLAY_LINKS p = x->Parent;
    if (RtlIsRoot(p)) {
      Rotate(x);
    } else if ((RtlIsLeftChild(x) && RtlIsLeftChild(p)) || (RtlIsRightChild(x) && RtlIsRightChild(p))) {
      // Both on the same side, for example x left of p and p left of g: p is lifted over g first,
      // then x over p.
      Rotate(p);  // zig-zig
      Rotate(x);
    } else {
      // Opposite sides: x is lifted twice, first over p, then over the former grandparent.
      Rotate(x);  // zig-zag
      Rotate(x);
    }
  }
  return x;
}

// Looks only inside l's subtree: the leftmost node of its right subtree, or null when l has no
// right child.
PRTL_SPLAY_LINKS RtlSubtreeSuccessor(PRTL_SPLAY_LINKS l) {
  PRTL_SPLAY_LINKS q = l->RightChild;
  if (!q) return nullptr;
  while (q->LeftChild) q = q->LeftChild;
  return q;
}

PRTL_SPLAY_LINKS RtlSubtreePredecessor(PRTL_SPLAY_LINKS l) {
  PRTL_SPLAY_LINKS q = l->LeftChild;
  if (!q) return nullptr;
  while (q->RightChild) q = q->RightChild;
  return q;
}

// With no right subtree, climbs past ancestors of which l is a right child. The parent of the
// first left child met is the successor. Reaching the root means l was the largest, which gives
// null.
PRTL_SPLAY_LINKS RtlRealSuccessor(PRTL_SPLAY_LINKS l) {
  if (PRTL_SPLAY_LINKS s = RtlSubtreeSuccessor(l)) return s;
  while (RtlIsRightChild(l)) l = l->Parent;
  return RtlIsLeftChild(l) ? l->Parent : nullptr;
}

PRTL_SPLAY_LINKS RtlRealPredecessor(PRTL_SPLAY_LINKS l) {
  if (PRTL_SPLAY_LINKS p = RtlSubtreePredecessor(l)) return p;
  while (RtlIsLeftChild(l)) l = l->Parent;
  return RtlIsRightChild(l) ? l->Parent : nullptr;
}

// Splays x to the root, then returns the root of what remains, or null when x was the only node.
// x's own links are left as they are.
PRTL_SPLAY_LINKS RtlDelete(PRTL_SPLAY_LINKS x) {
  RtlSplay(x);
  PRTL_SPLAY_LINKS left = x->LeftChild, right = x->RightChild;
  if (!left && !right) return nullptr;
  if (!left) {
    right->Parent = right;
    return right;
  }
  if (!right) {
    left->Parent = left;
    return left;
  }
  // Join: the largest node of the left tree becomes the root over both.
  left->Parent = left;
  PRTL_SPLAY_LINKS max = left;
  while (max->RightChild) max = max->RightChild;
  RtlSplay(max);
  max->RightChild = right;
  right->Parent = max;
  return max;
}

// ---- Generic tables ----------------------------------------------------------------

namespace {

// Links come first, so a splay-links pointer is also the node pointer (NodeOf). Element marks
// where the caller's data starts. The allocation is header plus bufferSize, so the data may be
// longer than 8 bytes.
struct TableNode {
  RTL_SPLAY_LINKS Links;
  LIST_ENTRY Order;
  alignas(8) unsigned char Element[8];
};
// This keeps Element at the header size that the allocation and memcpy use.
static_assert(offsetof(TableNode, Element) == RTL_GENERIC_TABLE_HEADER_SIZE);

TableNode* NodeOf(PRTL_SPLAY_LINKS l) { return reinterpret_cast<TableNode*>(l); }
PVOID ElementOf(PRTL_SPLAY_LINKS l) { return NodeOf(l)->Element; }

// Finds the node equal to buffer, or the node under which it would go.
// Returns the comparison against the node found (Equal: found).
RTL_GENERIC_COMPARE_RESULTS Find(PRTL_GENERIC_TABLE t, PVOID buffer, PRTL_SPLAY_LINKS* node) {
  PRTL_SPLAY_LINKS n = t->TableRoot;
  RTL_GENERIC_COMPARE_RESULTS r = GenericEqual;
  *node = nullptr;
  // Descends from the root, keeping the last node visited and the comparison of buffer with it. On
  // an empty table node stays null and the result is GenericEqual, so callers must test node
  // first.
  while (n) {
    *node = n;
    r = t->CompareRoutine(t, buffer, ElementOf(n));
    if (r == GenericLessThan) {
      if (!n->LeftChild) break;
      n = n->LeftChild;
    } else if (r == GenericGreaterThan) {
      if (!n->RightChild) break;
      n = n->RightChild;
    } else {
      break;
    }
  }
  return r;
}

}  // namespace

void RtlInitializeGenericTable(PRTL_GENERIC_TABLE t, PRTL_GENERIC_COMPARE_ROUTINE compare,
                               PRTL_GENERIC_ALLOCATE_ROUTINE allocate, PRTL_GENERIC_FREE_ROUTINE free, PVOID context) {
  t->TableRoot = nullptr;
  InitializeListHead(&t->InsertOrderList);
  t->OrderedPointer = &t->InsertOrderList;
  t->WhichOrderedElement = 0;
  t->NumberGenericTableElements = 0;
  t->CompareRoutine = compare;
  t->AllocateRoutine = allocate;
  t->FreeRoutine = free;
  t->TableContext = context;
}

PVOID RtlInsertElementGenericTable(PRTL_GENERIC_TABLE t, PVOID buffer, ULONG bufferSize, PBOOLEAN newElement) {
  PRTL_SPLAY_LINKS where;
  RTL_GENERIC_COMPARE_RESULTS r = Find(t, buffer, &where);
  // On a duplicate, the existing element is splayed and returned, and buffer is not copied.
  if (where && r == GenericEqual) {
    t->TableRoot = RtlSplay(where);
    if (newElement) *newElement = FALSE;
    return ElementOf(where);
  }
  auto* node = static_cast<TableNode*>(
      t->AllocateRoutine(t, static_cast<ULONG>(RTL_GENERIC_TABLE_HEADER_SIZE + bufferSize)));
  // On allocation failure the table is left unchanged.
  if (!node) {
    if (newElement) *newElement = FALSE;
    return nullptr;
  }
  RtlInitializeSplayLinks(&node->Links);
  // The insertion-order list is what RtlGetElementGenericTable indexes.
  InsertTailList(&t->InsertOrderList, &node->Order);
  std::memcpy(reinterpret_cast<char*>(node) + RTL_GENERIC_TABLE_HEADER_SIZE, buffer, bufferSize);
  // The new node goes on the side of where that the last comparison chose. A null where means the
  // table was empty.
  if (!where) {
    t->TableRoot = &node->Links;
  } else if (r == GenericLessThan) {
    RtlInsertAsLeftChild(where, &node->Links);
  } else {
    RtlInsertAsRightChild(where, &node->Links);
  }
  t->NumberGenericTableElements++;
  t->TableRoot = RtlSplay(&node->Links);
  // Inserts and deletes reset the ordered cursor to the list head.
  t->OrderedPointer = &t->InsertOrderList;
  t->WhichOrderedElement = 0;
  if (newElement) *newElement = TRUE;
  return node->Element;
}

PVOID RtlLookupElementGenericTable(PRTL_GENERIC_TABLE t, PVOID buffer) {
  PRTL_SPLAY_LINKS where;
  RTL_GENERIC_COMPARE_RESULTS r = Find(t, buffer, &where);
  if (!where) return nullptr;
  // Even a miss splays the nearest node to the root.
  t->TableRoot = RtlSplay(where);
  return r == GenericEqual ? ElementOf(where) : nullptr;
}

BOOLEAN RtlDeleteElementGenericTable(PRTL_GENERIC_TABLE t, PVOID buffer) {
  PRTL_SPLAY_LINKS where;
  // Find also answers GenericEqual on an empty table, hence the check of where.
  if (Find(t, buffer, &where) != GenericEqual || !where) return FALSE;
  // The node is unlinked from the tree and the order list before FreeRoutine gets its start.
  t->TableRoot = RtlDelete(where);
  RemoveEntryList(&NodeOf(where)->Order);
  t->NumberGenericTableElements--;
  t->OrderedPointer = &t->InsertOrderList;
  t->WhichOrderedElement = 0;
  t->FreeRoutine(t, NodeOf(where));
  return TRUE;
}

// A null key starts at the leftmost node. Otherwise the walk goes on from the links stored in the
// key. The tree shape is not changed by this walk.
PVOID RtlEnumerateGenericTableWithoutSplaying(PRTL_GENERIC_TABLE t, PVOID* restartKey) {
  PRTL_SPLAY_LINKS next;
  if (!*restartKey) {
    next = t->TableRoot;
    if (!next) return nullptr;
    while (next->LeftChild) next = next->LeftChild;
  } else {
    next = RtlRealSuccessor(static_cast<PRTL_SPLAY_LINKS>(*restartKey));
    if (!next) return nullptr;
  }
  *restartKey = next;
  return ElementOf(next);
}

// Counts along the insertion-order list. With A, B and C inserted, index 1 gives B. A deletion
// shifts the indexes of later elements down by one.
PVOID RtlGetElementGenericTable(PRTL_GENERIC_TABLE t, ULONG index) {
  if (index >= t->NumberGenericTableElements) return nullptr;
  PLIST_ENTRY e = t->InsertOrderList.Flink;
  for (ULONG i = 0; i < index; ++i) e = e->Flink;
  return CONTAINING_RECORD(e, TableNode, Order)->Element;
}

ULONG RtlNumberGenericTableElements(PRTL_GENERIC_TABLE t) { return t->NumberGenericTableElements; }
// Emptiness is read from the root, not from the element count.
BOOLEAN RtlIsGenericTableEmpty(PRTL_GENERIC_TABLE t) { return t->TableRoot == nullptr; }
