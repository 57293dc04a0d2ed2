// The allocation write-back: the timer a flush arms when the allocation
// state is dirty, its deferred routine and its worker, which writes the
// space manager's state and then the integrity descriptor through the
// packet cache (whose flush timer takes them to the disc), and marks the
// integrity descriptor closed when the write-back goes idle; the same state
// staged by the flusher before entries rewritten in place; and the last
// write-back of a volume that is going away while its medium is in the drive.
#include "udf_mount.h"

namespace {

constexpr LONGLONG kSecond = 10000000;  // 100 ns units
constexpr LONGLONG kAllocationDelay = 2 * kSecond;
constexpr LONGLONG kAtOnce = 10;  // 1 microsecond
// Rounds of a write-back on demand: a flush of another thread waited out
// (half a second each), the allocation state written, its blocks flushed.
constexpr ULONG kWriteBackRounds = 240;
// Brief pauses a file's flush waits for its records' write-backs queued or
// taken by another drain (about a minute in all).
constexpr ULONG kTakenWaits = 3000;
// Writes of the allocation state in one write-back on demand.
constexpr ULONG kStateWrites = 4;
// Records a file's flush checks after its write-back: the file and the
// directories up to the first that is not new (deeper ones are written all
// the same).
constexpr ULONG kWriteBackChain = 16;

LARGE_INTEGER Relative(LONGLONG units) {
  LARGE_INTEGER due;
  due.QuadPart = -units;
  return due;
}

void SetState(PIRP_CONTEXT context, PVCB vcb, ULONG set, ULONG clear) {
  UdfAcquireVcbMutex(context, vcb);
  vcb->VcbState = (vcb->VcbState & ~clear) | set;
  UdfReleaseVcbMutex(context, vcb);
}

// `write`'s status, or the status it raised.
template <typename Write>
NTSTATUS Guarded(PIRP_CONTEXT context, Write write) {
  NTSTATUS status = STATUS_SUCCESS;
  NtTryExcept([&] { status = write(); }, [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); },
              [&](NTSTATUS code) { status = context->ExceptionStatus ? context->ExceptionStatus : code; });
  return status;
}

// The space manager's state, then the integrity descriptor; the first failure.
NTSTATUS WriteAllocationState(PIRP_CONTEXT context, PVCB vcb) {
  return Guarded(context, [&] {
    NTSTATUS status = UdfFlushAllocationState(context, vcb);
    return NT_SUCCESS(status) ? UdfWriteLvid(context, vcb) : status;
  });
}

// The integrity descriptor marked open, alone: a closed one on the disc must
// keep counts and free space that agree with the bitmaps, so it is opened
// (and the drive synchronised) before they change.
NTSTATUS OpenIntegrity(PIRP_CONTEXT context, PVCB vcb) {
  return Guarded(context, [&] { return UdfWriteLvid(context, vcb); });
}

// The flusher's, before it writes entries rewritten in place: the volume
// marked open on the disc (*again: the flusher writes it and synchronises,
// then asks again), then the space manager's state and the integrity
// descriptor with the next unique id, so that everything the entries may
// name is allocated on the disc before them.
NTSTATUS WriteStateFirst(PIRP_CONTEXT context, PVCB vcb, PBOOLEAN again) {
  *again = FALSE;
  if (!vcb->IntegrityOpen) {
    *again = TRUE;
    return OpenIntegrity(context, vcb);
  }
  if (!UdfAllocationStateDirty(context, vcb)) return STATUS_SUCCESS;
  NTSTATUS status = WriteAllocationState(context, vcb);
  if (NT_SUCCESS(status)) SetState(context, vcb, 0, VCB_STATE_ALLOCATION_DIRTY);
  return status;
}

// The flusher's, on a medium whose flush is not ordered, before it writes a
// change: a descriptor rewritten in place that the disc may still hold
// marked closed is marked open first, and the flusher puts it there alone.
NTSTATUS OpenFirst(PIRP_CONTEXT context, PVCB vcb, PBOOLEAN first) {
  *first = FALSE;
  if (!UdfLvidRewritable(vcb) || vcb->IntegrityOpenOnDisc) return STATUS_SUCCESS;
  if (!vcb->IntegrityOpen) {
    const NTSTATUS status = OpenIntegrity(context, vcb);
    if (!NT_SUCCESS(status)) return status;
  }
  *first = TRUE;
  return STATUS_SUCCESS;
}

// The integrity descriptor marked closed, once everything else is written.
NTSTATUS CloseIntegrity(PIRP_CONTEXT context, PVCB vcb) {
  return Guarded(context, [&] { return UdfCloseLvid(context, vcb); });
}

// A volume that turned read-only writes nothing through the packet cache,
// and the loss was reported when it turned. A VAT volume still records its
// last table's entry again at the end of what the drive recorded (the VAT
// write-back does so on a read-only volume), so that the disc mounts with
// that table; its state is dropped all the same.
void ReadOnlyWriteBack(PIRP_CONTEXT context, PVCB vcb) {
  if (!vcb->SpaceManager || vcb->SpaceManager->Type != UdfSpaceVirtual) return;
  NtTryExcept([&] { UdfFlushAllocationState(context, vcb); },
              [&](PEXCEPTION_POINTERS p) { return UdfFilterException(context, p); }, [&](NTSTATUS) {});
}

// Whether a record holds a change to the tree the disc does not have yet: a
// new file, a deletion to come, a directory whose identifiers changed and
// are not written back. The counts the descriptor would record count them
// (a file whose data alone changed counts the same either way).
bool RecordsChanged(PIRP_CONTEXT context, PVCB vcb) {
  const ULONG anyRecord = FCB_STATE_NEW | FCB_STATE_DELETE_PENDING;
  const ULONG directory = anyRecord | FCB_STATE_MODIFIED | FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN;
  bool changed = false;
  PVOID key = nullptr;
  UdfAcquireVcbMutex(context, vcb);
  for (PFCB fcb = nullptr; !changed && (fcb = UdfEnumerateFcbTable(context, vcb, &key)) != nullptr;)
    changed = (fcb->FcbState & (UdfIsIndexKind(fcb->Header.NodeTypeCode) ? directory : anyRecord)) != 0;
  UdfReleaseVcbMutex(context, vcb);
  return changed;
}

// Whether the disc's tree is the volume's: no new record waits for its
// write-back and none holds a change to the tree. Only then may the
// descriptor say closed.
bool TreeWritten(PIRP_CONTEXT context, PVCB vcb) { return vcb->NewFcbCount == 0 && !RecordsChanged(context, vcb); }

// The write-back has gone idle with the volume marked open on a disc that
// records it (elsewhere the write-back of everything closes it): nothing staged
// or waiting to be written back, no blocks waiting to be freed, the
// allocation state written, the cache manager holding nothing more and no
// record holding a change (a closed descriptor's counts must be the disc's
// tree). The flush that made it idle ended with a synchronisation.
bool IdleButOpen(PIRP_CONTEXT context, PVCB vcb) {
  return vcb->IntegrityOpen && UdfLvidRewritable(vcb) && !(vcb->VcbState & VCB_STATE_READ_ONLY) &&
         vcb->DeferredCloseCount == 0 && UdfDirtyPacketCount(vcb) == 0 && !UdfAllocationStateDirty(context, vcb) &&
         !UdfFreedRunsWaiting(context, vcb) && !(vcb->Vpb && CcIsThereDirtyData(vcb->Vpb)) && TreeWritten(context, vcb);
}

// Whether something is on its way to the disc that the idle checks do not
// see: a flush that runs (the packets it took are out of the table, not yet
// written nor synchronised), or a file's write-back the close worker took
// (its record says nothing changed, and it stages the entry's copies one
// after the other).
bool WorkOnItsWay(PIRP_CONTEXT context, PVCB vcb) {
  UdfAcquireVcbMutex(context, vcb);
  const bool flushing = (vcb->VcbState & VCB_STATE_FLUSHER_RUNNING) != 0;
  UdfReleaseVcbMutex(context, vcb);
  UdfLockCloseQueues();
  const bool writingBack = vcb->WriteBacksTaken != 0;
  UdfUnlockCloseQueues();
  return flushing || writingBack;
}

// Marks the integrity descriptor closed once the write-back has gone idle,
// so that a disc left mounted but unused says it is whole: once per change
// from dirty to idle (the next change opens it again). Held exclusively, no
// request changes the volume meanwhile; a volume in use, or one with work
// on its way (the descriptor could reach the disc before it), is tried
// again later. The flush timer takes the descriptor to the disc.
void CloseWhenIdle(PIRP_CONTEXT context, PVCB vcb) {
  if (!UdfAcquireVolumeExclusive(context, vcb, TRUE)) {
    KeSetTimer(&vcb->AllocationTimer, Relative(kAllocationDelay), &vcb->AllocationDpc);
    return;
  }
  NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
  if (WorkOnItsWay(context, vcb)) {
    KeSetTimer(&vcb->AllocationTimer, Relative(kAllocationDelay), &vcb->AllocationDpc);
    return;
  }
  if (!IdleButOpen(context, vcb)) return;
  const NTSTATUS status = CloseIntegrity(context, vcb);
  if (!NT_SUCCESS(status)) {
    IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, nullptr, nullptr);
    UdfNoteLostWrites(context, vcb, UDF_LOST_ALLOCATION, status, MAXULONG, 0, nullptr, TRUE);
    UdfEndWriteBack(context, vcb);
  }
}

void AllocationWorker(PIRP_CONTEXT context, PVCB vcb) {
  if (!UdfAllocationStateDirty(context, vcb)) {
    CloseWhenIdle(context, vcb);
    return;
  }
  const bool readOnly = (vcb->VcbState & VCB_STATE_READ_ONLY) != 0;
  // Packets or closes still to come end in a flush, which arms this timer again.
  if (!readOnly && (vcb->DeferredCloseCount != 0 || UdfDirtyPacketCount(vcb) != 0)) return;
  // Work on its way is waited out too: the state written meanwhile could
  // name what is not on the disc yet (on a VAT volume the table is the
  // disc's tree: one written in the middle of a file's write-back mapped
  // its directory to an entry staged after it, and a cut there lost files
  // synced long before).
  if (!readOnly && WorkOnItsWay(context, vcb)) {
    KeSetTimer(&vcb->AllocationTimer, Relative(kAllocationDelay), &vcb->AllocationDpc);
    return;
  }
  // A read-only volume's state is dropped, its medium given back.
  NTSTATUS status = STATUS_SUCCESS;
  if (readOnly) {
    ReadOnlyWriteBack(context, vcb);
  } else {
    // The volume marked open first: the flush that takes it there ends
    // with this timer armed again, and the state is written then (at once
    // where no descriptor is written).
    if (!vcb->IntegrityOpen) {
      status = OpenIntegrity(context, vcb);
      if (NT_SUCCESS(status) && UdfDirtyPacketCount(vcb) != 0) return;
    }
    if (NT_SUCCESS(status)) status = WriteAllocationState(context, vcb);
  }
  SetState(context, vcb, 0, VCB_STATE_ALLOCATION_DIRTY);
  if (!NT_SUCCESS(status)) {
    IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, nullptr, nullptr);
    UdfNoteLostWrites(context, vcb, UDF_LOST_ALLOCATION, status, MAXULONG, 0, nullptr, TRUE);
  }
  if (vcb->VcbState & VCB_STATE_READ_ONLY) UdfEndWriteBack(context, vcb);
}

void RunAllocationWorker(PVCB vcb) { UdfRunAsWorker(vcb, AllocationWorker); }

// A flush ended with deferred closes waiting: with no new file waiting for
// its directory they are all due (threshold 0), and the close worker runs
// them unless it runs already.
void StartDeferredCloses(PVCB vcb) {
  UdfLockCloseQueues();
  if (vcb->NewFcbCount == 0) vcb->DeferredCloseThreshold = 0;
  const bool start = !UdfData.CloseWorkerActive;
  UdfData.CloseWorkerActive = TRUE;
  UdfUnlockCloseQueues();
  if (start) UdfStartCloseWorker(vcb);
}

// Queues every new record a directory names that is not queued yet, and
// within a new folder among them the same, `depth` folders down at most: a
// directory is written only once every name in it has a block, and a new
// folder only once every name in it has (another thread's file still open
// included). Each directory is held shared while its names are walked.
void QueueNewNames(PIRP_CONTEXT context, PFCB directory, ULONG depth) {
  UdfAcquireFileShared(context, directory);
  NtFinally release([&](bool) { UdfReleaseFile(context, directory); });
  for (PLIST_ENTRY e = directory->ChildLinkQueue.Flink; e != &directory->ChildLinkQueue; e = e->Flink) {
    PFCB child = CONTAINING_RECORD(e, LinkEntry, ParentLinks)->Child;
    if (!child) continue;
    if (child->FcbState & FCB_STATE_PENDING_CHILD) UdfQueueDeferredClose(context, child);
    if ((child->FcbState & FCB_STATE_NEW) && UdfIsIndexKind(child->Header.NodeTypeCode) && depth < kWriteBackChain)
      QueueNewNames(context, child, depth + 1);
  }
}

}  // namespace

BOOLEAN UdfArmAllocationTimer(PIRP_CONTEXT context, PVCB vcb) {
  if (!UdfAllocationStateDirty(context, vcb) && !IdleButOpen(context, vcb)) return FALSE;
  const bool atOnce = (vcb->VcbState & VCB_STATE_FLUSH_NOW) != 0;
  KeSetTimer(&vcb->AllocationTimer, Relative(atOnce ? kAtOnce : kAllocationDelay), &vcb->AllocationDpc);
  return TRUE;
}

void UdfAllocationTimerRoutine(PVCB vcb) {
  // Without pool for the work item the timer tries again: the state stays
  // dirty and the medium locked until it can be written.
  if (!UdfQueueWriteBackItem(vcb, RunAllocationWorker))
    KeSetTimer(&vcb->AllocationTimer, Relative(kAllocationDelay), &vcb->AllocationDpc);
}

void UdfDrainVolumeWriteBacks(PIRP_CONTEXT, PVCB vcb) {
  // A write-back another drain took (the close worker's) is written by it,
  // and meanwhile this drain passes over the directories that name that
  // record and, once it has its block, must be written again: a new file
  // in a new folder, or a new folder whose parent went first naming the
  // folder's provisional block. Left so, what the caller writes next would
  // not hold them. The other drain is waited out and this one run again,
  // until a run that wrote nothing finds no write-back on its way and none
  // ended meanwhile.
  for (ULONG round = 0; round < kTakenWaits; ++round) {
    UdfLockCloseQueues();
    const ULONG endedBefore = vcb->WriteBacksEnded;
    // Every deferred file of the volume is due now.
    const bool queued = vcb->DeferredCloseCount != 0;
    if (queued) vcb->DeferredCloseThreshold = 0;
    UdfUnlockCloseQueues();
    const ULONG handled = queued ? UdfDrainDeferredCloses(vcb) : 0;
    UdfLockCloseQueues();
    const bool taken = vcb->WriteBacksTaken != 0;
    const bool ended = vcb->WriteBacksEnded != endedBefore;
    UdfUnlockCloseQueues();
    if (!taken && !handled && !ended) return;
    if (taken) UdfPauseBriefly();
  }
}

NTSTATUS UdfWriteBackFileNow(PIRP_CONTEXT context, PVCB vcb, PFCB fcb) {
  const ULONG onTheWay = FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN;
  const ULONG due = FCB_STATE_MODIFIED | FCB_STATE_NEW | onTheWay;
  // The name goes with the file: a directory that is new, or whose
  // write-back is still to come, may hold it in memory alone.
  auto nameDue = [&](PFCB f, PFCB parent) {
    return parent && ((f->FcbState & FCB_STATE_NEW) || (parent->FcbState & (FCB_STATE_NEW | onTheWay)));
  };
  // At any level up the path: a folder whose own entry and name in its
  // directory are written may sit in a directory whose write-back is still
  // to come (the close worker wrote a file and its new folder back while
  // the root waits in its queue for another new folder's names).
  auto pathDue = [&](PFCB from) {
    for (PFCB f = from, parent = UdfParentFcb(f); parent; f = parent, parent = UdfParentFcb(f))
      if (nameDue(f, parent)) return true;
    return false;
  };
  if ((vcb->VcbState & VCB_STATE_READ_ONLY) || (!(fcb->FcbState & due) && !pathDue(fcb))) return STATUS_SUCCESS;
  // Held exclusively, no create adds a name the directories would wait for.
  UdfAcquireVolumeExclusive(context, vcb, FALSE);
  NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
  // The file queued as its last close queues it; a new one takes its
  // directory along. Up from the file, each directory that is new or whose
  // write-back is to come is written only once every new name in it has a
  // block: those names are queued too, and those in its new folders. The
  // records whose write-back puts the file's name on the disc are kept: the
  // file and those directories, every one up the path to the root.
  PFCB chain[kWriteBackChain];
  ULONG length = 0;
  chain[length++] = fcb;
  if (fcb->FcbState & (FCB_STATE_MODIFIED | FCB_STATE_NEW)) UdfQueueDeferredClose(context, fcb);
  for (PFCB f = fcb, parent = UdfParentFcb(f); parent; f = parent, parent = UdfParentFcb(f)) {
    if (!nameDue(f, parent)) continue;
    QueueNewNames(context, parent, 0);
    // Its identifier will name the new record's block: the directory is
    // written after it (a new record already queued did not queue it).
    if (f->FcbState & FCB_STATE_NEW) {
      UdfAcquireFcbMutex(context, parent);
      parent->FcbState |= FCB_STATE_MODIFIED;
      UdfReleaseFcbMutex(context, parent);
    }
    UdfQueueDeferredClose(context, parent);
    if (length < kWriteBackChain) chain[length++] = parent;
  }
  // The drain takes each record's resource after its directory's. The close
  // worker's own drain may have taken one of them first: its write-back is
  // waited out (it holds the record's resource while it writes).
  // A record another drain took is written by it: it is waited for (it
  // takes the record's resource after this check let go of it). One still
  // queued is drained again: another file's close lets a drain stop early.
  // A directory queued again after its write-back (a child that got its
  // block points its identifier at it) holds the name only in memory:
  // every record of the chain must be off the queues and not new, and one
  // on no road fails the flush.
  // A writer of another new file in them takes it off its queue again (it
  // is written back after its last close): it is queued again each round.
  for (ULONG pause = 0;; ++pause) {
    for (ULONG i = 1; i < length && pause != 0; ++i) QueueNewNames(context, chain[i], 0);
    UdfDrainVolumeWriteBacks(context, vcb);
    bool coming = false, written = true;
    for (ULONG i = 0; i < length; ++i) {
      const ULONG left = FCB_STATE_NEW | onTheWay;
      UdfAcquireFileExclusive(context, chain[i], FALSE);
      coming = coming || (chain[i]->FcbState & onTheWay);
      written = written && !(chain[i]->FcbState & left);
      UdfReleaseFile(context, chain[i]);
    }
    if (written) return STATUS_SUCCESS;
    if (!coming || pause == kTakenWaits) return STATUS_IO_DEVICE_ERROR;
    UdfPauseBriefly();
  }
}

namespace {

// The rounds of UdfWriteBackNow and UdfWriteBackStaged. `whole`: nothing may
// be left staged (the volume is about to be locked or let go); otherwise
// what was staged before the call is enough, and what other writers stage
// meanwhile is left to the timers.
NTSTATUS WriteBackRounds(PIRP_CONTEXT context, PVCB vcb, bool whole) {
  if (!vcb->PacketCache) return STATUS_SUCCESS;
  // Neither timer runs meanwhile; what they would have written is written
  // here. A flush their worker runs is waited out: it waits for no more
  // data either.
  UdfHurryFlush(vcb);
  UdfStopWriteBack(vcb);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG stateWrites = 0;
  const ULONG flushesBefore = UdfFlushesBegun(vcb);
  // A flush another thread runs takes what is staged: it is waited out and
  // the round taken again, as often as it takes. The blocks a flush frees
  // make the state dirty again: it is written again after them (a few
  // times at most). Last, with everything on the disc, the integrity
  // descriptor is marked closed and flushed.
  for (ULONG round = 0; round < kWriteBackRounds; ++round) {
    if (vcb->VcbState & VCB_STATE_READ_ONLY) break;
    // A flush that runs waits for no more data: its writer waits here.
    UdfHurryFlush(vcb);
    status = UdfFlushNow(context, vcb);
    if (status == STATUS_PENDING) {
      UdfPauseHalfSecond();
      continue;
    }
    if (!NT_SUCCESS(status)) break;
    if (stateWrites < kStateWrites && UdfAllocationStateDirty(context, vcb)) {
      if (!vcb->IntegrityOpen) {
        status = OpenIntegrity(context, vcb);
        if (!NT_SUCCESS(status)) break;
        continue;  // on the disc before the state changes there
      }
      status = WriteAllocationState(context, vcb);
      if (!NT_SUCCESS(status)) break;
      SetState(context, vcb, 0, VCB_STATE_ALLOCATION_DIRTY);
      ++stateWrites;
      continue;  // its blocks are staged now
    }
    if (UdfDirtyPacketCount(vcb) != 0) {
      if (whole) continue;
      // A packet staged before this call that the flush left (another
      // writer staged into it in place while the flush ordered it: it waits
      // for the next flush's ordering) goes with another round.
      if (UdfStagedBeforeFlush(vcb, flushesBefore)) continue;
      // Other writers' packets: this flush took everything staged before
      // it, and the state written since, and ended with the drive told to
      // keep what it wrote (a flush that writes ends so). The integrity
      // descriptor stays open for them.
      return status;
    }
    // A flush of what was staged (an fsync) leaves the descriptor open while
    // other work is on its way, as the idle close does.
    if (vcb->IntegrityOpen && !UdfAllocationStateDirty(context, vcb) && TreeWritten(context, vcb) &&
        (whole || !WorkOnItsWay(context, vcb))) {
      status = CloseIntegrity(context, vcb);
      if (!NT_SUCCESS(status)) break;
      if (!vcb->IntegrityOpen) continue;  // staged: the next round writes it
    }
    break;
  }
  if (status == STATUS_PENDING) status = STATUS_IO_TIMEOUT;
  const bool readOnly = (vcb->VcbState & VCB_STATE_READ_ONLY) != 0;
  // Packets staged since are other writers', and what this flush wrote the
  // drive was told to keep. (A synchronisation of its own here would close
  // a write-once disc's recording where the space manager reserved no gap.)
  if (!whole) return status;
  // Nothing may be left that the drive has not been told to keep; a volume
  // that turned read-only keeps what it staged from the disc for good.
  if (NT_SUCCESS(status) && (UdfDirtyPacketCount(vcb) != 0 || (!readOnly && vcb->DriveCacheDirty)))
    status = readOnly ? STATUS_LOST_WRITEBEHIND_DATA : STATUS_IO_DEVICE_ERROR;
  return status;
}

}  // namespace

NTSTATUS UdfWriteBackNow(PIRP_CONTEXT context, PVCB vcb) { return WriteBackRounds(context, vcb, true); }

NTSTATUS UdfWriteBackStaged(PIRP_CONTEXT context, PVCB vcb) { return WriteBackRounds(context, vcb, false); }

void UdfNoteVolumeNotWritten(PIRP_CONTEXT context, PVCB vcb, NTSTATUS status) {
  IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, nullptr, nullptr);
  const ULONG staged = UdfDirtyPacketCount(vcb) * UdfCachePacketSize(vcb);
  ULONG kinds = staged ? UDF_LOST_STAGED_BLOCKS : 0;
  if (vcb->DeferredCloseCount != 0) kinds |= UDF_LOST_FILE_ENTRIES;
  if (UdfAllocationStateDirty(context, vcb)) kinds |= UDF_LOST_ALLOCATION;
  // A write-back that ran out of time or found the drive's cache not
  // synchronised: what it could not finish is not known block by block.
  if (!kinds) kinds = UDF_LOST_STAGED_BLOCKS;
  UdfNoteLostWrites(context, vcb, kinds, status, MAXULONG, 0, nullptr, FALSE);
}

void UdfFinalWriteBack(PIRP_CONTEXT context, PVCB vcb) {
  if (!vcb->PacketCache || vcb->VcbCondition != VcbMounted) return;
  if (vcb->VcbState & VCB_STATE_READ_ONLY) {
    UdfStopWriteBack(vcb);
    if (UdfAllocationStateDirty(context, vcb)) ReadOnlyWriteBack(context, vcb);
    SetState(context, vcb, 0, VCB_STATE_ALLOCATION_DIRTY);
    UdfEndWriteBack(context, vcb);
    return;
  }
  UdfDrainVolumeWriteBacks(context, vcb);
  NTSTATUS status = UdfWriteBackNow(context, vcb);
  if (!NT_SUCCESS(status)) UdfNoteVolumeNotWritten(context, vcb, status);
  UdfStopWriteBack(vcb);
  UdfEndWriteBack(context, vcb);
}

void UdfInstallWriteBackRoutines() {
  UdfSetVolumeTimerRoutines(UdfFlushTimerRoutine, UdfAllocationTimerRoutine);
  UdfSetAllocationTimerRoutine(UdfArmAllocationTimer);
  UdfSetStateFirstRoutine(WriteStateFirst);
  UdfSetOpenFirstRoutine(OpenFirst);
  UdfSetDeferredClosesRoutine(StartDeferredCloses);
}
