// Lock-order checker.
//
// A lock that carries a class (rank) is checked on every acquisition against
// the classed locks the thread already holds: ranks must rise from the
// outermost lock inwards; a class marked LOCK_CLASS_SAME_RANK may be held more
// than once at a time, one marked LOCK_CLASS_TREE too but in the order of its
// tree (a directory's resource before its child's); nothing at
// all may be taken while a LOCK_CLASS_LEAF lock is held. Re-acquiring a lock
// the thread already holds is not checked (resources are recursive).
// A violation is reported through the handler, by default a bug check.
#pragma once

#include "nt/ntdef.h"

#define LOCK_CLASS_SAME_RANK 0x1
#define LOCK_CLASS_LEAF 0x2
// Locks of the class form a tree (LoSetLockParent): several may be held, but
// an ancestor never after one of its descendants (a directory's resource
// before its child's).
#define LOCK_CLASS_TREE 0x4

struct LOCK_CLASS {
  const char* Name;
  ULONG Rank;
  ULONG Flags;
};
typedef const LOCK_CLASS* PCLOCK_CLASS;

// A written exception to the order (for example a teardown that takes a
// parent while it holds a child nobody else can reach).
struct LOCK_ORDER_EXCEPTION {
  const char* Name;
};

struct LOCK_ORDER_VIOLATION {
  PCLOCK_CLASS Held;
  PCLOCK_CLASS Wanted;
  const void* HeldLock;
  const void* WantedLock;
  const LOCK_ORDER_EXCEPTION* Exception;  // set when the thread is inside a written exception
};

// Bug check code and first parameter of a reported violation.
#define LOCK_ORDER_BUGCHECK 0xC4
#define LOCK_ORDER_VIOLATION_PARAMETER 0x1001

typedef void (*PLOCK_ORDER_HANDLER)(const LOCK_ORDER_VIOLATION& v);

// Called before a thread waits for `lock`; a recursive acquisition passes.
void LoCheckAcquire(const void* lock, PCLOCK_CLASS cls);
// Records that the current thread (or `thread`) holds or no longer holds it.
void LoNoteAcquired(const void* lock, PCLOCK_CLASS cls);
void LoNoteReleased(const void* lock, PCLOCK_CLASS cls);
void LoNoteReleasedForThread(const void* lock, PCLOCK_CLASS cls, struct _KTHREAD* thread);
// Number of classed locks the current thread holds.
ULONG LoHeldCount();
// The lock's parent in the tree of a LOCK_CLASS_TREE class (NULL: a root);
// forgotten when the lock is deleted.
void LoSetLockParent(const void* lock, const void* parent);
void LoForgetLock(const void* lock);
// Acquisitions that break the order while the current thread is inside a
// written exception are told to the handler with the exception and counted
// apart; they never stop the system. Exceptions do not nest.
void LoEnterException(const LOCK_ORDER_EXCEPTION* exception);
void LoLeaveException();
ULONG LoExceptedCount();

// Test control: replace the handler (NULL restores the bug check) and count
// violations seen since the last reset.
void LoSetViolationHandler(PLOCK_ORDER_HANDLER handler);
ULONG LoViolationCount();
void LoResetViolationCount();
