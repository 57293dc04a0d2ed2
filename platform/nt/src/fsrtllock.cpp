// Byte-range locks: shared and exclusive ranges owned by (process, file
// object, key), access checks for I/O, and lock requests that wait.
#include <mutex>
#include <new>
#include <vector>

#include "nt/fsrtl.h"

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

bool Overlap(LONGLONG aStart, LONGLONG aLength, LONGLONG bStart, LONGLONG bLength) {
  if (aLength <= 0 || bLength <= 0) return false;  // zero-length ranges never conflict
  LONGLONG aEnd, bEnd;  // an end past the largest offset is the largest offset
  if (__builtin_add_overflow(aStart, aLength, &aEnd)) aEnd = INT64_MAX;
  if (__builtin_add_overflow(bStart, bLength, &bEnd)) bEnd = INT64_MAX;
  return aStart < bEnd && bStart < aEnd;
}

bool SameOwner(const Range& r, PEPROCESS process, PFILE_OBJECT fo, ULONG key) {
  return r.Process == process && r.FileObject == fo && r.Key == key;
}

bool CanGrant(FileLockState& s, const Range& wanted) {
  for (const Range& r : s.Ranges)
    if (Overlap(r.Start, r.Length, wanted.Start, wanted.Length) && (r.Exclusive || wanted.Exclusive)) return false;
  return true;
}

PEPROCESS RequestorProcess(PIRP irp) {
  return irp->Tail.Overlay.Thread ? PsGetThreadProcess(irp->Tail.Overlay.Thread) : PsGetCurrentProcess();
}

Range RangeOfLockIrp(PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  return Range{sl->Parameters.LockControl.ByteOffset.QuadPart,
               sl->Parameters.LockControl.Length ? sl->Parameters.LockControl.Length->QuadPart : 0,
               (sl->Flags & SL_EXCLUSIVE_LOCK) != 0, RequestorProcess(irp), sl->FileObject,
               sl->Parameters.LockControl.Key};
}

void CompleteLockIrp(FileLockState& s, PVOID context, PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  if (s.Complete) {
    s.Complete(context, irp);
  } else {
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// Grants waiting lock requests that no longer conflict (lock held); returns them.
std::vector<PIRP> GrantWaiters(FileLockState& s) {
  std::vector<PIRP> granted;
  for (auto it = s.Waiting.begin(); it != s.Waiting.end();) {
    Range r = RangeOfLockIrp(*it);
    if (CanGrant(s, r)) {
      s.Ranges.push_back(r);
      granted.push_back(*it);
      it = s.Waiting.erase(it);
    } else {
      ++it;
    }
  }
  return granted;
}

template <typename Pred>
NTSTATUS UnlockWhere(PFILE_LOCK lock, PVOID context, Pred pred, bool single) {
  FileLockState& s = *lock->State;
  std::vector<PIRP> granted;
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(s.Mu);
    for (auto it = s.Ranges.begin(); it != s.Ranges.end();) {
      if (pred(*it)) {
        it = s.Ranges.erase(it);
        removed = true;
        if (single) break;
      } else {
        ++it;
      }
    }
    granted = GrantWaiters(s);
    lock->FastIoIsQuestionable = !s.Ranges.empty();
  }
  for (PIRP irp : granted) CompleteLockIrp(s, context, irp, STATUS_SUCCESS);
  return removed || !single ? STATUS_SUCCESS : STATUS_RANGE_NOT_LOCKED;
}

bool CheckAccess(FileLockState& s, LONGLONG start, LONGLONG length, ULONG key, PFILE_OBJECT fo, PEPROCESS process,
                 bool write) {
  std::lock_guard<std::mutex> g(s.Mu);
  for (const Range& r : s.Ranges) {
    if (!Overlap(r.Start, r.Length, start, length)) continue;
    if (r.Exclusive && !SameOwner(r, process, fo, key)) return false;
    if (!r.Exclusive && write) return false;  // a shared lock lets nobody write
  }
  return true;
}

}  // namespace

PFILE_LOCK FsRtlAllocateFileLock(PCOMPLETE_LOCK_IRP_ROUTINE completeRoutine, PVOID) {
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
    waiting.swap(lock->State->Waiting);
  }
  for (PIRP irp : waiting) CompleteLockIrp(*lock->State, nullptr, irp, STATUS_RANGE_NOT_LOCKED);
  delete lock->State;
  ExFreePoolWithTag(lock, kLockTag);
}

BOOLEAN FsRtlFastLock(PFILE_LOCK lock, PFILE_OBJECT fo, PLARGE_INTEGER offset, PLARGE_INTEGER length,
                      PEPROCESS process, ULONG key, BOOLEAN failImmediately, BOOLEAN exclusive,
                      PIO_STATUS_BLOCK iosb, PVOID, BOOLEAN) {
  FileLockState& s = *lock->State;
  Range wanted{offset->QuadPart, length->QuadPart, exclusive != 0, process, fo, key};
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
  return UnlockWhere(
      lock, context, [&](const Range& r) { return r.Process == process && r.FileObject == fo; }, false);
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
  if (irp->Flags & IRP_PAGING_IO) return TRUE;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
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
      std::unique_lock<std::mutex> g(s.Mu);
      if (CanGrant(s, r)) {
        s.Ranges.push_back(r);
        lock->FastIoIsQuestionable = TRUE;
        status = STATUS_SUCCESS;
      } else if (sl->Flags & SL_FAIL_IMMEDIATELY) {
        status = STATUS_LOCK_NOT_GRANTED;
      } else {
        IoMarkIrpPending(irp);
        s.Waiting.push_back(irp);
        return STATUS_PENDING;
      }
      break;
    }
    case IRP_MN_UNLOCK_SINGLE:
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
  CompleteLockIrp(s, context, irp, status);
  return status;
}

BOOLEAN FsRtlAreThereCurrentFileLocks(PFILE_LOCK lock) {
  std::lock_guard<std::mutex> g(lock->State->Mu);
  return !lock->State->Ranges.empty();
}
