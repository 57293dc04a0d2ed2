// Byte-range locks: shared and exclusive ranges owned by (process, file
// object, key), access checks for I/O, and lock requests that wait.
#include <mutex>
#include <new>
#include <vector>

#include "nt/fsrtl.h"

// Mu guards Ranges (the granted locks, unordered) and Waiting (pending lock IRPs in arrival
// order); Complete, when set, replaces IoCompleteRequest for every lock IRP.
struct FileLockState {
  struct Range {
    LONGLONG Start;
    LONGLONG Length;
    bool Exclusive;
    PEPROCESS Process;
    PFILE_OBJECT FileObject;
    ULONG Key;
  };
  std::mutex Mu;
  std::vector<Range> Ranges;
  std::vector<PIRP> Waiting;
  PCOMPLETE_LOCK_IRP_ROUTINE Complete = nullptr;
};

namespace {

constexpr ULONG kLockTag = TAG("FSfl");
using Range = FileLockState::Range;

// Ranges are unsigned, as the lock package sees them: a lock may sit at any
// offset up to the last byte of a 64-bit file.
bool Overlap(LONGLONG aStart, LONGLONG aLength, LONGLONG bStart, LONGLONG bLength) {
  if (aLength == 0 || bLength == 0) return false;  // zero-length ranges never conflict
  auto as = static_cast<ULONGLONG>(aStart), bs = static_cast<ULONGLONG>(bStart);
  // Last bytes are computed in unsigned arithmetic: start 10 with length 5 ends at 14, so it
  // overlaps start 14 with length 1 but not start 15.
  ULONGLONG aLast = as + static_cast<ULONGLONG>(aLength) - 1, bLast = bs + static_cast<ULONGLONG>(bLength) - 1;
  if (aLast < as) aLast = ~0ULL;  // an I/O range past the end of the offsets
  if (bLast < bs) bLast = ~0ULL;
  return as <= bLast && bs <= aLast;
}

// A lock whose last byte would lie past the last offset.
bool BadRange(LONGLONG start, LONGLONG length) {
  auto s = static_cast<ULONGLONG>(start);
  // Only a nonzero length can be bad: start 0xFFFFFFFFFFFFFFFF with length 2 wraps its last byte
  // to 0 and is refused, whereas I/O ranges are clamped in Overlap instead.
  return length != 0 && s + static_cast<ULONGLONG>(length) - 1 < s;
}

bool SameOwner(const Range& r, PEPROCESS process, PFILE_OBJECT fo, ULONG key) {
  return r.Process == process && r.FileObject == fo && r.Key == key;
}

// Any overlap involving an exclusive range, on either side, refuses the grant, even when both
// ranges belong to the same owner; shared ranges may overlap freely.
bool CanGrant(FileLockState& s, const Range& wanted) {
  for (const Range& r : s.Ranges)
    if (Overlap(r.Start, r.Length, wanted.Start, wanted.Length) && (r.Exclusive || wanted.Exclusive)) return false;
  return true;
}

PEPROCESS RequestorProcess(PIRP irp) {
  // Uses the process of the thread that issued the IRP, or the current process when the IRP has no
  // thread.
  return irp->Tail.Overlay.Thread ? PsGetThreadProcess(irp->Tail.Overlay.Thread) : PsGetCurrentProcess();
}

Range RangeOfLockIrp(PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  // A request without a Length pointer, such as the unlock-all kinds, yields a zero-length range,
  // which overlaps nothing.
  return Range{sl->Parameters.LockControl.ByteOffset.QuadPart,
               sl->Parameters.LockControl.Length ? sl->Parameters.LockControl.Length->QuadPart : 0,
               (sl->Flags & SL_EXCLUSIVE_LOCK) != 0, RequestorProcess(irp), sl->FileObject,
               sl->Parameters.LockControl.Key};
}

void CompleteLockIrp(FileLockState& s, PVOID context, PIRP irp, NTSTATUS status) {
  // The status is set before the completion routine runs, so the routine sees the final status.
  irp->IoStatus.Status = status;
  if (s.Complete) {
    s.Complete(context, irp);
  } else {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// Grants waiting lock requests that no longer conflict (lock held); returns
// them. One whose cancel routine already runs is left to it.
std::vector<PIRP> GrantWaiters(FileLockState& s) {
  std::vector<PIRP> granted;
  for (auto it = s.Waiting.begin(); it != s.Waiting.end();) {
    Range r = RangeOfLockIrp(*it);
    // Clearing the cancel routine claims the IRP; a null result means cancellation took it first,
    // so it stays in Waiting for WaitingLockCancelled. Each grant joins Ranges at once, so later
    // waiters are checked against it.
    if (CanGrant(s, r) && IoSetCancelRoutine(*it, nullptr)) {
      s.Ranges.push_back(r);
      granted.push_back(*it);
      it = s.Waiting.erase(it);
    } else {
      ++it;
    }
  }
  return granted;
}

// Removes the owner's ranges; with `endWaiting` the owner's waiting lock
// requests end too (the handle is going: nobody will ever unlock for them).
template <typename Pred>
NTSTATUS UnlockWhere(PFILE_LOCK lock, PVOID context, Pred pred, bool single, bool endWaiting = false) {
  FileLockState& s = *lock->State;
  std::vector<PIRP> granted, ended;
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(s.Mu);
    // With single, only the first match is removed, so two identical ranges need two unlocks.
    for (auto it = s.Ranges.begin(); it != s.Ranges.end();) {
      if (pred(*it)) {
        it = s.Ranges.erase(it);
        removed = true;
        if (single) break;
      } else {
        ++it;
      }
    }
    // The owner's waiting requests are matched with the same predicate, applied to the range their
    // IRP describes.
    if (endWaiting) {
      for (auto it = s.Waiting.begin(); it != s.Waiting.end();) {
        if (pred(RangeOfLockIrp(*it)) && IoSetCancelRoutine(*it, nullptr)) {
          ended.push_back(*it);
          it = s.Waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Freed bytes may let waiters through; they are granted in the same critical section as the
    // removal.
    granted = GrantWaiters(s);
    // Fast I/O stays questionable while any range is held.
    lock->FastIoIsQuestionable = !s.Ranges.empty();
  }
  // IRPs are completed after Mu is released, so completion routines never run under it.
  for (PIRP irp : ended) CompleteLockIrp(s, context, irp, STATUS_RANGE_NOT_LOCKED);
  for (PIRP irp : granted) CompleteLockIrp(s, context, irp, STATUS_SUCCESS);
  // A single unlock that matched nothing reports STATUS_RANGE_NOT_LOCKED; the unlock-all forms
  // always succeed.
  return removed || !single ? STATUS_SUCCESS : STATUS_RANGE_NOT_LOCKED;
}

void WaitingLockCancelled(PDEVICE_OBJECT, PIRP irp) {
  // Drops the cancel spin lock first, then removes the IRP from Waiting under Mu; the completion
  // routine gets a null context here.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto& s = *static_cast<FileLockState*>(irp->Tail.Overlay.DriverContext[3]);
  {
    std::lock_guard<std::mutex> g(s.Mu);
    std::erase(s.Waiting, irp);
  }
  CompleteLockIrp(s, nullptr, irp, STATUS_CANCELLED);
}

bool CheckAccess(FileLockState& s, LONGLONG start, LONGLONG length, ULONG key, PFILE_OBJECT fo, PEPROCESS process,
                 bool write) {
  std::lock_guard<std::mutex> g(s.Mu);
  // Zero-length I/O overlaps nothing and is always allowed.
  for (const Range& r : s.Ranges) {
    if (!Overlap(r.Start, r.Length, start, length)) continue;
    // The owner of an exclusive range may both read and write it; nobody else may touch it.
    if (r.Exclusive && !SameOwner(r, process, fo, key)) return false;
    if (!r.Exclusive && write) return false;  // a shared lock lets nobody write
  }
  return true;
}

}  // namespace

PFILE_LOCK FsRtlAllocateFileLock(PCOMPLETE_LOCK_IRP_ROUTINE completeRoutine, PVOID) {
  // The FILE_LOCK comes from paged pool and its state from the C++ heap; the completion routine is
  // kept in the state, and the second parameter is ignored.
  void* block = ExAllocatePoolWithTag(PagedPool, sizeof(FILE_LOCK), kLockTag);
  if (!block) return nullptr;
  auto* lock = static_cast<PFILE_LOCK>(block);
  lock->State = new FileLockState();
  lock->State->Complete = completeRoutine;
  lock->CompleteLockIrpRoutine = nullptr;
  lock->FastIoIsQuestionable = FALSE;
  return lock;
}

void FsRtlFreeFileLock(PFILE_LOCK lock) {
  if (!lock) return;
  std::vector<PIRP> waiting;
  {
    std::lock_guard<std::mutex> g(lock->State->Mu);
    // Waiting IRPs are taken out under Mu and completed outside it with STATUS_RANGE_NOT_LOCKED;
    // one whose cancel routine was already claimed is not completed here.
    waiting.swap(lock->State->Waiting);
  }
  for (PIRP irp : waiting)
    if (IoSetCancelRoutine(irp, nullptr)) CompleteLockIrp(*lock->State, nullptr, irp, STATUS_RANGE_NOT_LOCKED);
  delete lock->State;
  ExFreePoolWithTag(lock, kLockTag);
}

BOOLEAN FsRtlFastLock(PFILE_LOCK lock, PFILE_OBJECT fo, PLARGE_INTEGER offset, PLARGE_INTEGER length,
                      PEPROCESS process, ULONG key, BOOLEAN failImmediately, BOOLEAN exclusive,
                      PIO_STATUS_BLOCK iosb, PVOID, BOOLEAN) {
  FileLockState& s = *lock->State;
  Range wanted{offset->QuadPart, length->QuadPart, exclusive != 0, process, fo, key};
  // An invalid range still counts as an answered request: TRUE with STATUS_INVALID_LOCK_RANGE. A
  // zero-length lock passes and is always granted, since it conflicts with nothing.
  if (BadRange(wanted.Start, wanted.Length)) {
    iosb->Status = STATUS_INVALID_LOCK_RANGE;
    return TRUE;
  }
  std::lock_guard<std::mutex> g(s.Mu);
  if (CanGrant(s, wanted)) {
    s.Ranges.push_back(wanted);
    lock->FastIoIsQuestionable = TRUE;
    iosb->Status = STATUS_SUCCESS;
    return TRUE;
  }
  if (!failImmediately) return FALSE;  // the request path waits for it
  iosb->Status = STATUS_LOCK_NOT_GRANTED;
  return TRUE;
}

NTSTATUS FsRtlFastUnlockSingle(PFILE_LOCK lock, PFILE_OBJECT fo, PLARGE_INTEGER offset, PLARGE_INTEGER length,
                               PEPROCESS process, ULONG key, PVOID context, BOOLEAN) {
  LONGLONG start = offset->QuadPart, len = length->QuadPart;
  return UnlockWhere(
      lock, context,
      [&](const Range& r) { return r.Start == start && r.Length == len && SameOwner(r, process, fo, key); }, true);
}

NTSTATUS FsRtlFastUnlockAll(PFILE_LOCK lock, PFILE_OBJECT fo, PEPROCESS process, PVOID context) {
  // Every key of this process and file object is released, and the owner's waiting requests end
  // with STATUS_RANGE_NOT_LOCKED.
  return UnlockWhere(
      lock, context, [&](const Range& r) { return r.Process == process && r.FileObject == fo; }, false, true);
}

NTSTATUS FsRtlFastUnlockAllByKey(PFILE_LOCK lock, PFILE_OBJECT fo, PEPROCESS process, ULONG key, PVOID context) {
  return UnlockWhere(
      lock, context, [&](const Range& r) { return SameOwner(r, process, fo, key); }, false);
}

BOOLEAN FsRtlFastCheckLockForRead(PFILE_LOCK lock, PLARGE_INTEGER offset, PLARGE_INTEGER length, ULONG key,
                                  PFILE_OBJECT fo, PEPROCESS process) {
  return CheckAccess(*lock->State, offset->QuadPart, length->QuadPart, key, fo, process, false);
}

BOOLEAN FsRtlFastCheckLockForWrite(PFILE_LOCK lock, PLARGE_INTEGER offset, PLARGE_INTEGER length, ULONG key,
                                   PFILE_OBJECT fo, PEPROCESS process) {
  return CheckAccess(*lock->State, offset->QuadPart, length->QuadPart, key, fo, process, true);
}

namespace {
BOOLEAN CheckIrp(PFILE_LOCK lock, PIRP irp, bool write) {
  // Paging I/O is never checked against byte-range locks.
  if (irp->Flags & IRP_PAGING_IO) return TRUE;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  // Offset, length and key are read through the Read parameters for both directions; the owner is
  // the requesting thread's process.
  return CheckAccess(*lock->State, sl->Parameters.Read.ByteOffset.QuadPart, sl->Parameters.Read.Length,
                     sl->Parameters.Read.Key, sl->FileObject, RequestorProcess(irp), write);
}
}  // namespace

BOOLEAN FsRtlCheckLockForReadAccess(PFILE_LOCK lock, PIRP irp) { return CheckIrp(lock, irp, false); }
BOOLEAN FsRtlCheckLockForWriteAccess(PFILE_LOCK lock, PIRP irp) { return CheckIrp(lock, irp, true); }

NTSTATUS FsRtlProcessFileLock(PFILE_LOCK lock, PIRP irp, PVOID context) {
  FileLockState& s = *lock->State;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  Range r = RangeOfLockIrp(irp);
  NTSTATUS status;
  switch (sl->MinorFunction) {
    case IRP_MN_LOCK: {
      // A lock IRP needs a Length pointer and a range that does not wrap.
      if (!sl->Parameters.LockControl.Length || BadRange(r.Start, r.Length)) {
        status = STATUS_INVALID_LOCK_RANGE;
        break;
      }
      std::unique_lock<std::mutex> g(s.Mu);
      if (CanGrant(s, r)) {
        s.Ranges.push_back(r);
        lock->FastIoIsQuestionable = TRUE;
        status = STATUS_SUCCESS;
      } else if (sl->Flags & SL_FAIL_IMMEDIATELY) {
        status = STATUS_LOCK_NOT_GRANTED;
      } else {
        // Pending is marked and the state stored before the cancel routine is set. An
        // already-cancelled IRP whose routine can be taken back completes as cancelled; if
        // cancellation claimed the routine, the IRP still goes on Waiting, where
        // WaitingLockCancelled, blocked on Mu, will find it.
        IoMarkIrpPending(irp);
        irp->Tail.Overlay.DriverContext[3] = &s;
        IoSetCancelRoutine(irp, WaitingLockCancelled);
        if (!irp->Cancel || !IoSetCancelRoutine(irp, nullptr)) {
          s.Waiting.push_back(irp);
          return STATUS_PENDING;
        }
        status = STATUS_CANCELLED;  // cancelled before it could wait
      }
      // Leaving the case block releases Mu before the IRP is completed below.
      break;
    }
    case IRP_MN_UNLOCK_SINGLE:
      if (!sl->Parameters.LockControl.Length) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // Unlock requests take the owner from the IRP: its file object, requesting process and key.
      status = FsRtlFastUnlockSingle(lock, r.FileObject, &sl->Parameters.LockControl.ByteOffset,
                                     sl->Parameters.LockControl.Length, r.Process, r.Key, context, FALSE);
      break;
    case IRP_MN_UNLOCK_ALL:
      status = FsRtlFastUnlockAll(lock, r.FileObject, r.Process, context);
      break;
    case IRP_MN_UNLOCK_ALL_BY_KEY:
      status = FsRtlFastUnlockAllByKey(lock, r.FileObject, r.Process, r.Key, context);
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  // Every outcome except pending completes the IRP here and then returns the same status.
  CompleteLockIrp(s, context, irp, status);
  return status;
}

BOOLEAN FsRtlAreThereCurrentFileLocks(PFILE_LOCK lock) {
  std::lock_guard<std::mutex> g(lock->State->Mu);
  return !lock->State->Ranges.empty();
}
