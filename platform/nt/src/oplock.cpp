// Opportunistic locks: granting, breaking, waiting for the acknowledgement,
// cancellation and release at cleanup.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "nt/infoclass.h"
#include "nt/oplock.h"
#include "nt/security.h"


namespace {

constexpr ULONG kOplockTag = TAG("FSol");

// None and Two are the shared levels; One, Batch and Filter are exclusive, as IsExclusive tests.
enum class Level { None, Two, One, Batch, Filter };

// A request held in FsRtlCheckOplock until the break ends. It is woken either through Event or
// through Complete.
struct Waiter {
  PIRP Irp;
  PVOID Context;
  POPLOCK_WAIT_COMPLETE_ROUTINE Complete;  // NULL: the caller waits on Event
  PKEVENT Event;
};

// Per-oplock state behind the OPLOCK pointer. Allocate creates it at the first fsctrl, and every
// field is read and written under Mu.
struct OplockState {
  std::mutex Mu;
  Level Held = Level::None;
  PFILE_OBJECT Owner = nullptr;     // of the exclusive oplock
  // This request is completed with the break level when the break starts, with
  // FILE_OPLOCK_BROKEN_TO_NONE when the oplock is dropped, or by its cancel routine.
  PIRP ExclusiveIrp = nullptr;      // pending until the break starts
  std::vector<PIRP> LevelTwoIrps;   // one per level 2 owner
  bool Breaking = false;
  // The level the break ends at. During a break it can only deepen from Two to None.
  Level BreakTo = Level::None;
  bool ClosePending = false;
  std::vector<Waiter> Waiters;
  std::vector<PIRP> BreakNotifyIrps;
};

// What a caller completes once the state lock is dropped.
struct Completion {
  PIRP Irp;
  NTSTATUS Status;
  ULONG_PTR Information;
};
// Work is gathered under Mu and run after Mu is released, so no request is completed and no waiter
// is woken while the state is locked.
struct Work {
  std::vector<Completion> Complete;
  std::vector<Waiter> Release;
  void Run() {
    // Completions run first, then the waiters are released.
    for (auto& c : Complete) {
      c.Irp->IoStatus.Status = c.Status;
      c.Irp->IoStatus.Information = c.Information;
      IoCompleteRequest(c.Irp, IO_DISK_INCREMENT);
    }
    for (auto& w : Release) {
      if (w.Event) {
        KeSetEvent(w.Event, 0, FALSE);
      } else {
        // A waiter with a routine gets STATUS_SUCCESS before its routine is called.
        w.Irp->IoStatus.Status = STATUS_SUCCESS;
        w.Complete(w.Context, w.Irp);
      }
    }
  }
};

// Both a null OPLOCK pointer and a never-allocated state give null.
OplockState* StateOf(POPLOCK oplock) { return oplock ? static_cast<OplockState*>(*oplock) : nullptr; }
// Hold stores the state in DriverContext[3], and the cancel routines read it back from there.
OplockState* StateOfIrp(PIRP irp) { return static_cast<OplockState*>(irp->Tail.Overlay.DriverContext[3]); }

bool IsExclusive(Level l) { return l == Level::One || l == Level::Batch || l == Level::Filter; }

// Takes a held request out of the package's hands: FALSE when its cancel
// routine already runs (that routine then takes it off the list).
bool Claim(PIRP irp) { return IoSetCancelRoutine(irp, nullptr) != nullptr; }

// The erase-remove idiom removes every copy of the request.
void Take(std::vector<PIRP>& list, PIRP irp) { list.erase(std::remove(list.begin(), list.end(), irp), list.end()); }

void ExclusiveIrpCancelled(PDEVICE_OBJECT, PIRP irp);
void LevelTwoIrpCancelled(PDEVICE_OBJECT, PIRP irp);
void WaiterCancelled(PDEVICE_OBJECT, PIRP irp);
void BreakNotifyCancelled(PDEVICE_OBJECT, PIRP irp);

// Holds a request with a cancel routine (state lock held). FALSE when it was
// cancelled before: the caller takes it back off its list and ends it.
bool Hold(OplockState* s, PIRP irp, PDRIVER_CANCEL cancel) {
  // Every held request gets the state in DriverContext[3] so that its cancel routine can find the
  // lock.
  irp->Tail.Overlay.DriverContext[3] = s;
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, cancel);
  // If Cancel is already set and Claim gets the routine back, the result is FALSE. If Claim fails,
  // the cancel routine is running and will find the request on its list, so the result is TRUE.
  return !(irp->Cancel && Claim(irp));
}

// Ends a break (lock held): the waiters go on, break-notify requests complete.
void EndBreak(OplockState* s, Work& w) {
  s->Breaking = false;
  s->ClosePending = false;
  for (auto it = s->Waiters.begin(); it != s->Waiters.end();) {
    // Event waiters are always released. IRP waiters are released only when claimed, because a
    // running cancel routine ends its own request.
    if (it->Event || Claim(it->Irp)) {
      w.Release.push_back(*it);
      it = s->Waiters.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = s->BreakNotifyIrps.begin(); it != s->BreakNotifyIrps.end();) {
    if (Claim(*it)) {
      w.Complete.push_back({*it, STATUS_SUCCESS, 0});
      it = s->BreakNotifyIrps.erase(it);
    } else {
      ++it;
    }
  }
}

// The exclusive oplock is gone (lock held).
void DropExclusive(OplockState* s, Work& w) {
  // Claim fails when the request is being cancelled; ExclusiveIrpCancelled then ends it.
  if (s->ExclusiveIrp && Claim(s->ExclusiveIrp)) {
    w.Complete.push_back({s->ExclusiveIrp, STATUS_SUCCESS, FILE_OPLOCK_BROKEN_TO_NONE});
    s->ExclusiveIrp = nullptr;
  }
  // A held level 2 oplock is left untouched.
  if (IsExclusive(s->Held)) s->Held = Level::None;
  s->Owner = nullptr;
  if (s->Breaking) EndBreak(s, w);
}

void BreakLevelTwo(OplockState* s, Work& w) {
  for (auto it = s->LevelTwoIrps.begin(); it != s->LevelTwoIrps.end();) {
    if (Claim(*it)) {
      w.Complete.push_back({*it, STATUS_SUCCESS, FILE_OPLOCK_BROKEN_TO_NONE});
      it = s->LevelTwoIrps.erase(it);
    } else {
      ++it;
    }
  }
  // Held drops to None only when no level 2 request is left. Some may remain because their cancel
  // routine is running.
  if (s->Held == Level::Two && s->LevelTwoIrps.empty()) s->Held = Level::None;
}

// Starts (or deepens) the break of the exclusive oplock (lock held).
void StartBreak(OplockState* s, Level to, Work& w) {
  // A break under way only deepens: a request wanting None lowers BreakTo, while one wanting Two
  // changes nothing.
  if (s->Breaking) {
    if (to == Level::None) s->BreakTo = Level::None;
    return;
  }
  s->Breaking = true;
  s->BreakTo = to;
  if (s->ExclusiveIrp && Claim(s->ExclusiveIrp)) {
    // The owner learns the target level as FILE_OPLOCK_BROKEN_TO_LEVEL_2 or
    // FILE_OPLOCK_BROKEN_TO_NONE.
    w.Complete.push_back({s->ExclusiveIrp, STATUS_SUCCESS,
                          to == Level::Two ? FILE_OPLOCK_BROKEN_TO_LEVEL_2 : FILE_OPLOCK_BROKEN_TO_NONE});
    s->ExclusiveIrp = nullptr;
  }
}

OplockState* Allocate(POPLOCK oplock) {
  if (*oplock) return static_cast<OplockState*>(*oplock);
  void* block = ExAllocatePoolWithTag(PagedPool, sizeof(OplockState), kOplockTag);
  if (!block) return nullptr;
  // Built with placement new in pool memory, and destroyed explicitly in FsRtlUninitializeOplock.
  auto* s = new (block) OplockState();
  *oplock = s;
  return s;
}

// Expects the request to have just been pushed to the back of LevelTwoIrps. If it was cancelled
// before holding, it is popped, and Held drops to None if it was the only one.
bool HoldLevelTwo(OplockState* s, PIRP irp) {
  if (Hold(s, irp, LevelTwoIrpCancelled)) return true;
  s->LevelTwoIrps.pop_back();
  if (s->LevelTwoIrps.empty()) s->Held = Level::None;
  return false;
}

void CompleteNow(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// ---- Cancel routines ----------------------------------------------------------

void ExclusiveIrpCancelled(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  OplockState* s = StateOfIrp(irp);
  Work w;
  {
    std::lock_guard<std::mutex> g(s->Mu);
    // Acts only if this is still the exclusive request. Clearing it before DropExclusive keeps
    // DropExclusive from completing it a second time with FILE_OPLOCK_BROKEN_TO_NONE.
    if (s->ExclusiveIrp == irp) {
      s->ExclusiveIrp = nullptr;
      DropExclusive(s, w);  // cancelling the request gives the oplock up
    }
  }
  // The cancelled request is completed ahead of any waiters that dropping the oplock released.
  w.Complete.insert(w.Complete.begin(), {irp, STATUS_CANCELLED, 0});
  w.Run();
}

void LevelTwoIrpCancelled(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  OplockState* s = StateOfIrp(irp);
  {
    std::lock_guard<std::mutex> g(s->Mu);
    Take(s->LevelTwoIrps, irp);
    if (s->Held == Level::Two && s->LevelTwoIrps.empty()) s->Held = Level::None;
  }
  CompleteNow(irp, STATUS_CANCELLED);
}

void WaiterCancelled(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  OplockState* s = StateOfIrp(irp);
  // Zero-initialized, so when no waiter matches, Complete stays null and nothing is done.
  Waiter waiter{};
  {
    std::lock_guard<std::mutex> g(s->Mu);
    for (auto it = s->Waiters.begin(); it != s->Waiters.end(); ++it) {
      if (it->Irp == irp) {
        waiter = *it;
        s->Waiters.erase(it);
        break;
      }
    }
  }
  if (!waiter.Complete) return;
  irp->IoStatus.Status = STATUS_CANCELLED;
  waiter.Complete(waiter.Context, irp);
}

void BreakNotifyCancelled(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  OplockState* s = StateOfIrp(irp);
  {
    std::lock_guard<std::mutex> g(s->Mu);
    Take(s->BreakNotifyIrps, irp);
  }
  CompleteNow(irp, STATUS_CANCELLED);
}

// What a request wants of an exclusive oplock held by another file object.
enum class Want { Nothing, LevelTwo, None };

Want ConflictOf(PIRP irp, bool* breaksLevelTwo) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  *breaksLevelTwo = false;
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE: {
      // The create disposition sits in the top 8 bits of Create.Options.
      ULONG disposition = sl->Parameters.Create.Options >> 24;
      bool overwrite =
          disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
      *breaksLevelTwo = overwrite;
      return overwrite ? Want::None : Want::LevelTwo;
    }
    case IRP_MJ_READ:
      // A read can coexist with level 2 and breaks no level 2 oplock.
      return Want::LevelTwo;
    case IRP_MJ_WRITE:
    case IRP_MJ_LOCK_CONTROL:
      *breaksLevelTwo = true;
      return Want::None;
    case IRP_MJ_SET_INFORMATION: {
      ULONG cls = sl->Parameters.SetFile.FileInformationClass;
      // Only allocation and end-of-file changes conflict. Every other information class passes.
      if (cls != FileAllocationInformation && cls != FileEndOfFileInformation) return Want::Nothing;
      *breaksLevelTwo = true;
      return Want::None;
    }
    default:
      return Want::Nothing;
  }
}

}  // namespace

// Null means no state yet; Allocate creates it on the first fsctrl.
void FsRtlInitializeOplock(POPLOCK oplock) { *oplock = nullptr; }

// Ends everything: the exclusive oplock, every claimable level 2 request, and the break with its
// waiters. It then destroys and frees the state, leaving *oplock null.
void FsRtlUninitializeOplock(POPLOCK oplock) {
  OplockState* s = StateOf(oplock);
  if (!s) return;
  Work w;
  {
    std::lock_guard<std::mutex> g(s->Mu);
    DropExclusive(s, w);
    BreakLevelTwo(s, w);
    EndBreak(s, w);
  }
  w.Run();
  s->~OplockState();
  ExFreePoolWithTag(s, kOplockTag);
  *oplock = nullptr;
}

// Returns STATUS_PENDING with the request held for later completion. Otherwise it completes the
// request here with the returned status.
NTSTATUS FsRtlOplockFsctrl(POPLOCK oplock, PIRP irp, ULONG openCount) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fo = sl->FileObject;
  ULONG code = sl->Parameters.FileSystemControl.FsControlCode;
  // The state is allocated even for codes that end in an error.
  OplockState* s = Allocate(oplock);
  if (!s) {
    CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Work w;
  NTSTATUS status;
  bool held = false;
  {
    std::lock_guard<std::mutex> g(s->Mu);
    bool synchronous = IoIsOperationSynchronous(irp);
    switch (code) {
      case FSCTL_REQUEST_OPLOCK_LEVEL_1:
      case FSCTL_REQUEST_BATCH_OPLOCK:
      case FSCTL_REQUEST_FILTER_OPLOCK:
        // An exclusive oplock is granted only to an asynchronous request with openCount exactly 1,
        // while nothing is held and no break is under way.
        if (synchronous || openCount != 1 || s->Held != Level::None || s->Breaking) {
          status = STATUS_OPLOCK_NOT_GRANTED;
          break;
        }
        s->Held = code == FSCTL_REQUEST_OPLOCK_LEVEL_1 ? Level::One
                  : code == FSCTL_REQUEST_BATCH_OPLOCK ? Level::Batch
                                                       : Level::Filter;
        s->Owner = fo;
        s->ExclusiveIrp = irp;
        held = Hold(s, irp, ExclusiveIrpCancelled);
        // If the request was cancelled before it was held, the grant is undone and the request
        // ends with STATUS_CANCELLED.
        if (!held) {
          s->Held = Level::None;
          s->Owner = nullptr;
          s->ExclusiveIrp = nullptr;
        }
        status = held ? STATUS_PENDING : STATUS_CANCELLED;
        break;
      case FSCTL_REQUEST_OPLOCK_LEVEL_2:
        // Level 2 is refused for a synchronous request, for a nonzero openCount, while an
        // exclusive oplock is held, or during a break.
        if (synchronous || openCount != 0 || IsExclusive(s->Held) || s->Breaking) {
          status = STATUS_OPLOCK_NOT_GRANTED;
          break;
        }
        s->Held = Level::Two;
        s->LevelTwoIrps.push_back(irp);
        held = HoldLevelTwo(s, irp);
        status = held ? STATUS_PENDING : STATUS_CANCELLED;
        break;
      case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
      case FSCTL_OPLOCK_BREAK_ACK_NO_2:
        // Only the exclusive owner may acknowledge, and only while a break is under way.
        if (!s->Breaking || s->Owner != fo) {
          status = STATUS_INVALID_OPLOCK_PROTOCOL;
          break;
        }
        // An asynchronous acknowledgement of a break to level 2 becomes the
        // level 2 oplock request itself.
        if (code == FSCTL_OPLOCK_BREAK_ACKNOWLEDGE && s->BreakTo == Level::Two && !synchronous) {
          s->Held = Level::Two;
          // Level 2 has no single owner, so Owner is cleared. EndBreak then releases the waiters.
          s->Owner = nullptr;
          s->LevelTwoIrps.push_back(irp);
          held = HoldLevelTwo(s, irp);
          EndBreak(s, w);
          status = held ? STATUS_PENDING : STATUS_CANCELLED;
          break;
        }
        // Any other valid acknowledgement leaves no exclusive oplock: a synchronous one to level
        // 2, an FSCTL_OPLOCK_BREAK_ACK_NO_2, or one for a break to none.
        DropExclusive(s, w);
        status = STATUS_SUCCESS;
        break;
      case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
        // Valid only from the owner of a breaking batch or filter oplock. The break stays open.
        if (!s->Breaking || s->Owner != fo || (s->Held != Level::Batch && s->Held != Level::Filter)) {
          status = STATUS_INVALID_OPLOCK_PROTOCOL;
          break;
        }
        s->ClosePending = true;  // the waiters go on at the owner's cleanup
        status = STATUS_SUCCESS;
        break;
      case FSCTL_OPLOCK_BREAK_NOTIFY:
        // With no break under way, the request completes at once with success.
        if (!s->Breaking) {
          status = STATUS_SUCCESS;
          break;
        }
        s->BreakNotifyIrps.push_back(irp);
        held = Hold(s, irp, BreakNotifyCancelled);
        if (!held) s->BreakNotifyIrps.pop_back();
        status = held ? STATUS_PENDING : STATUS_CANCELLED;
        break;
      default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
  }
  w.Run();
  // Held requests are completed later by break, release or cancel, never here.
  if (held) return STATUS_PENDING;
  CompleteNow(irp, status);
  return status;
}

NTSTATUS FsRtlCheckOplock(POPLOCK oplock, PIRP irp, PVOID context, POPLOCK_WAIT_COMPLETE_ROUTINE completionRoutine,
                          POPLOCK_FS_PREPOST_IRP postIrpRoutine) {
  OplockState* s = StateOf(oplock);
  // Without state there is no oplock to break.
  if (!s) return STATUS_SUCCESS;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fo = sl->FileObject;
  Work w;
  // At cleanup, the file object's exclusive oplock goes, and its own level 2 requests complete
  // with FILE_OPLOCK_BROKEN_TO_NONE. Other file objects' requests stay.
  if (sl->MajorFunction == IRP_MJ_CLEANUP) {
    {
      std::lock_guard<std::mutex> g(s->Mu);
      // The fo test keeps a null file object from matching a null Owner.
      if (s->Owner == fo && fo) DropExclusive(s, w);
      for (auto it = s->LevelTwoIrps.begin(); it != s->LevelTwoIrps.end();) {
        if (IoGetCurrentIrpStackLocation(*it)->FileObject == fo && Claim(*it)) {
          w.Complete.push_back({*it, STATUS_SUCCESS, FILE_OPLOCK_BROKEN_TO_NONE});
          it = s->LevelTwoIrps.erase(it);
        } else {
          ++it;
        }
      }
      if (s->Held == Level::Two && s->LevelTwoIrps.empty()) s->Held = Level::None;
    }
    w.Run();
    return STATUS_SUCCESS;
  }

  bool breaksLevelTwo = false;
  Want want = ConflictOf(irp, &breaksLevelTwo);
  if (want == Want::Nothing) return STATUS_SUCCESS;
  KEVENT event;
  NTSTATUS status = STATUS_SUCCESS;
  bool wait = false;
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> g(s->Mu);
    // Level 2 requests are broken before the exclusive check, whoever owns the exclusive oplock.
    if (breaksLevelTwo) BreakLevelTwo(s, w);
    // A break happens only when a different, non-null file object holds the exclusive oplock or
    // its break; the owner's own I/O passes.
    if ((IsExclusive(s->Held) || s->Breaking) && s->Owner != fo && s->Owner) {
      StartBreak(s, want == Want::LevelTwo ? Level::Two : Level::None, w);
      // With FILE_COMPLETE_IF_OPLOCKED the break is still started, but the caller does not wait
      // and gets STATUS_OPLOCK_BREAK_IN_PROGRESS.
      if (sl->MajorFunction == IRP_MJ_CREATE && (sl->Parameters.Create.Options & FILE_COMPLETE_IF_OPLOCKED)) {
        status = STATUS_OPLOCK_BREAK_IN_PROGRESS;
      } else if (completionRoutine) {
        // postIrpRoutine runs under Mu, before the waiter is queued.
        if (postIrpRoutine) postIrpRoutine(context, irp);
        s->Waiters.push_back({irp, context, completionRoutine, nullptr});
        // A request cancelled before it was held is taken back off the list, and its completion
        // routine runs below.
        cancelled = !Hold(s, irp, WaiterCancelled);
        if (cancelled) s->Waiters.pop_back();
        status = STATUS_PENDING;
      } else {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The event lives in this frame. This thread waits below until EndBreak removes the waiter
        // and Run sets the event.
        s->Waiters.push_back({irp, nullptr, nullptr, &event});
        wait = true;
      }
    }
  }
  // Run comes before the wait, so the owner's exclusive request is completed with the break before
  // this thread blocks.
  w.Run();
  if (cancelled) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    // The completion routine sees STATUS_CANCELLED while this call still returns STATUS_PENDING.
    completionRoutine(context, irp);
  }
  if (wait) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return status;
}

BOOLEAN FsRtlOplockIsFastIoPossible(POPLOCK oplock) {
  OplockState* s = StateOf(oplock);
  if (!s) return TRUE;
  std::lock_guard<std::mutex> g(s->Mu);
  // Fast I/O is refused during a break and while level 2 is held.
  return !s->Breaking && s->Held != Level::Two;
}

BOOLEAN FsRtlCurrentBatchOplock(POPLOCK oplock) {
  OplockState* s = StateOf(oplock);
  if (!s) return FALSE;
  std::lock_guard<std::mutex> g(s->Mu);
  // Batch and filter oplocks both count, whether or not a break is under way.
  return s->Held == Level::Batch || s->Held == Level::Filter;
}
