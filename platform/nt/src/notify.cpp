// Directory change notification: watches per handle on the file system's
// notify list, waiting requests, buffered changes, and volume events.
#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "nt/fsrtl.h"

namespace {

constexpr ULONG kSyncTag = TAG("FSNs");
constexpr ULONG kWatchTag = TAG("FSnw");
constexpr ULONG kBufferTag = TAG("FSnb");

// One watch exists per FsContext on the file system's notify list. The first change-directory
// request for that context creates it, and later requests on the same context share it.
struct Watch {
  LIST_ENTRY Links;  // on the file system's notify list
  // This is the file system's notify sync. It is kept here because the cancel routine gets only
  // the request and must still be able to lock.
  PFAST_MUTEX Sync;
  PVOID FsContext;
  std::u16string Directory;
  bool WatchTree;
  // When set, changes are never gathered between requests: a change with no waiting request only
  // sets Overflow.
  bool IgnoreBuffer;
  ULONG Filter;
  bool DeletePending = false;
  bool Removed = false;  // cleaned up: off the list, freed with its last request
  // Requests waiting for a change, each with NotifyIrpCancelled set and the watch stored in
  // DriverContext[3].
  std::vector<PIRP> Irps;
  std::string Pending;    // records gathered while no request waits
  ULONG PendingLimit = 0;  // the buffer length of the handle's last request
  // Set when gathered changes would not fit. The handle's next request then ends with
  // STATUS_NOTIFY_ENUM_DIR and no data.
  bool Overflow = false;
};

// A request that Complete finishes once the sync has been released.
struct Completion {
  PIRP Irp;
  NTSTATUS Status;
  std::string Data;
};

std::u16string Name(PSTRING s) {
  if (!s || !s->Buffer) return {};
  // STRING Length counts bytes, so it is halved to get characters. A null string or buffer gives
  // an empty name.
  return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

void Lock(PNOTIFY_SYNC sync) { ExAcquireFastMutex(static_cast<PFAST_MUTEX>(sync)); }
void Unlock(PNOTIFY_SYNC sync) { ExReleaseFastMutex(static_cast<PFAST_MUTEX>(sync)); }

Watch* Find(PLIST_ENTRY list, PVOID fsContext) {
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
    Watch* w = CONTAINING_RECORD(e, Watch, Links);
    if (w->FsContext == fsContext) return w;
  }
  return nullptr;
}

void FreeWatch(Watch* w) {
  // Watches are built with placement new in pool memory, which is why the destructor is called
  // explicitly before the pool free.
  w->~Watch();
  ExFreePoolWithTag(w, kWatchTag);
}

ULONG BufferLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.NotifyDirectory.Length; }

// Hands the data to the request: into its system buffer or locked pages when
// it has them, else into a system buffer the I/O manager copies back to the
// caller's buffer in the caller's context.
void Complete(Completion& c) {
  PIRP irp = c.Irp;
  auto length = static_cast<ULONG>(c.Data.size());
  NTSTATUS status = c.Status;
  // Only a successful completion with data copies anything. If the pool allocation fails, the
  // result becomes STATUS_NOTIFY_ENUM_DIR with no data.
  if (status == STATUS_SUCCESS && length) {
    if (irp->Flags & IRP_BUFFERED_IO) {
      std::memcpy(irp->AssociatedIrp.SystemBuffer, c.Data.data(), length);
    } else if (irp->MdlAddress) {
      std::memcpy(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), c.Data.data(), length);
    } else if (PVOID system = ExAllocatePoolWithTag(NonPagedPool, length, kBufferTag)) {
      std::memcpy(system, c.Data.data(), length);
      irp->AssociatedIrp.SystemBuffer = system;
      // IRP_DEALLOCATE_BUFFER has the I/O manager free this buffer after completion, and
      // IRP_INPUT_OPERATION marks its contents as output to copy back.
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
    } else {
      status = STATUS_NOTIFY_ENUM_DIR;
      length = 0;
    }
  }
  irp->IoStatus.Status = status;
  // Information is zero for every status except success.
  irp->IoStatus.Information = status == STATUS_SUCCESS ? length : 0;
  IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

// Takes every request of the watch that is not being cancelled (sync held).
void TakeAll(Watch* w, NTSTATUS status, std::vector<Completion>& out) {
  for (auto it = w->Irps.begin(); it != w->Irps.end();) {
    // IoSetCancelRoutine returns the previous routine. A null result means cancellation already
    // owns the request.
    if (IoSetCancelRoutine(*it, nullptr)) {
      out.push_back({*it, status, {}});
      it = w->Irps.erase(it);
    } else {
      ++it;  // its cancel routine takes it off
    }
  }
}

void NotifyIrpCancelled(PDEVICE_OBJECT, PIRP irp) {
  // The cancel spin lock is released first, so the watch's fast mutex is never taken under it.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* w = static_cast<Watch*>(irp->Tail.Overlay.DriverContext[3]);
  PFAST_MUTEX sync = w->Sync;
  Lock(sync);
  std::erase(w->Irps, irp);
  // A cleaned-up watch stays allocated while requests still wait on it. The last request cancelled
  // frees it, after the sync is released.
  bool free = w->Removed && w->Irps.empty();
  Unlock(sync);
  if (free) FreeWatch(w);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// One FILE_NOTIFY_INFORMATION record, padded to a multiple of 4 bytes.
std::string Record(ULONG action, const std::u16string& name) {
  // The header is 12 bytes before FileName. For example, the name "x" gives 12 + 2 = 14 bytes,
  // which the resize pads to 16.
  std::string r(offsetof(FILE_NOTIFY_INFORMATION, FileName) + name.size() * sizeof(WCHAR), '\0');
  auto* info = reinterpret_cast<PFILE_NOTIFY_INFORMATION>(r.data());
  info->Action = action;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  // Zero padding to a multiple of 4 keeps every NextEntryOffset 4-aligned.
  r.resize((r.size() + 3) & ~size_t(3), '\0');
  return r;
}

// Appends a record to gathered ones, linking the previous last record to it.
void Append(std::string& gathered, const std::string& record) {
  if (!gathered.empty()) {
    // The loop walks NextEntryOffset from the first record to the last one, whose offset is zero.
    size_t last = 0;
    for (;;) {
      auto* info = reinterpret_cast<PFILE_NOTIFY_INFORMATION>(gathered.data() + last);
      if (!info->NextEntryOffset) break;
      last += info->NextEntryOffset;
    }
    // The last record's offset becomes the distance from it to the end of the string, which is
    // where the new record begins. After a single 16-byte record, that offset becomes 16.
    reinterpret_cast<PFILE_NOTIFY_INFORMATION>(gathered.data() + last)->NextEntryOffset =
        static_cast<ULONG>(gathered.size() - last);
  }
  gathered += record;
}

// The name the watch sees for a target, or FALSE when the target is not its
// business: a child of its directory, or any descendant when it watches the tree.
bool RelativeName(const Watch& w, const std::u16string& target, USHORT nameOffset, std::u16string* name) {
  // nameOffset is the byte offset of the final component, capped at the target length. For
  // example, "\dir\new.txt" with offset 10 gives finalAt 5 and parent "\dir\", which is trimmed to
  // "\dir", so the name is "new.txt".
  size_t finalAt = std::min<size_t>(nameOffset / sizeof(WCHAR), target.size());
  std::u16string parent = target.substr(0, finalAt);
  // The size check keeps the root "\" intact. "\x" with offset 2 gives parent "\", which matches a
  // root watch and yields "x".
  if (parent.size() > 1 && parent.back() == u'\\') parent.pop_back();
  if (parent == w.Directory) {
    *name = target.substr(finalAt);
    // An offset at the very end of the target leaves an empty name, and the change is not
    // reported.
    return !name->empty();
  }
  if (!w.WatchTree) return false;
  // For a root watch the prefix is "\" itself; otherwise it is the directory plus a separator. For
  // example, "\d\y" under a root tree watch yields "d\y".
  std::u16string prefix = w.Directory == u"\\" ? w.Directory : w.Directory + u"\\";
  // A target no longer than the prefix is the directory itself or lies outside it.
  if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  *name = target.substr(prefix.size());
  return true;
}

}  // namespace

void FsRtlNotifyInitializeSync(PNOTIFY_SYNC* sync) {
  // With POOL_RAISE_IF_ALLOCATION_FAILURE the allocation raises instead of returning null, so no
  // null check follows.
  auto* m = static_cast<PFAST_MUTEX>(ExAllocatePoolWithTag(
      static_cast<POOL_TYPE>(NonPagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE), sizeof(FAST_MUTEX), kSyncTag));
  ExInitializeFastMutex(m);
  *sync = m;
}

void FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* sync) {
  // A null sync frees nothing. Clearing the pointer makes a second call do nothing.
  if (*sync) ExFreePoolWithTag(*sync, kSyncTag);
  *sync = nullptr;
}

void FsRtlNotifyFullChangeDirectory(PNOTIFY_SYNC notifySync, PLIST_ENTRY notifyList, PVOID fsContext,
                                    PSTRING fullDirectoryName, BOOLEAN watchTree, BOOLEAN ignoreBuffer,
                                    ULONG completionFilter, PIRP notifyIrp, PCHECK_FOR_TRAVERSE_ACCESS,
                                    PVOID) {
  std::vector<Completion> done;
  if (notifyIrp) IoMarkIrpPending(notifyIrp);  // the file system returns STATUS_PENDING whatever happens here
  Lock(notifySync);
  Watch* w = Find(notifyList, fsContext);
  // A null request marks the watch delete-pending and ends its waiting requests. Without a watch
  // it does nothing.
  if (!notifyIrp) {  // the directory is being deleted
    if (w) {
      w->DeletePending = true;
      TakeAll(w, STATUS_DELETE_PENDING, done);
    }
  } else if (w && (w->DeletePending || w->Removed)) {
    done.push_back({notifyIrp, w->DeletePending ? STATUS_DELETE_PENDING : STATUS_NOTIFY_CLEANUP, {}});
  } else {
    if (!w) {
      void* block = ExAllocatePoolWithTag(PagedPool, sizeof(Watch), kWatchTag);
      // When allocation fails, the request is completed directly, after dropping the sync.
      if (!block) {
        Unlock(notifySync);
        notifyIrp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        notifyIrp->IoStatus.Information = 0;
        IoCompleteRequest(notifyIrp, IO_NO_INCREMENT);
        return;
      }
      // The directory, tree flag, ignore flag and filter are taken only here. Later requests on
      // the same context keep the first request's settings.
      w = new (block) Watch();
      w->Sync = static_cast<PFAST_MUTEX>(notifySync);
      w->FsContext = fsContext;
      w->Directory = Name(fullDirectoryName);
      w->WatchTree = watchTree;
      w->IgnoreBuffer = ignoreBuffer;
      w->Filter = completionFilter;
      InsertTailList(notifyList, &w->Links);
    }
    ULONG length = BufferLength(notifyIrp);
    // PendingLimit follows the latest request's buffer length. FsRtlNotifyFullReportChange uses it
    // to decide whether gathered changes still fit.
    w->PendingLimit = length;
    // An earlier overflow, or gathered data larger than this request's buffer, ends the request
    // with STATUS_NOTIFY_ENUM_DIR and resets both.
    if (w->Overflow || (!w->Pending.empty() && w->Pending.size() > length)) {
      done.push_back({notifyIrp, STATUS_NOTIFY_ENUM_DIR, {}});
      w->Overflow = false;
      w->Pending.clear();
    } else if (!w->Pending.empty()) {
      done.push_back({notifyIrp, STATUS_SUCCESS, std::move(w->Pending)});
      // After the move the string's state is unspecified, so it is cleared to a known empty state.
      w->Pending.clear();
    } else {
      notifyIrp->Tail.Overlay.DriverContext[3] = w;
      IoMarkIrpPending(notifyIrp);
      IoSetCancelRoutine(notifyIrp, NotifyIrpCancelled);
      // If cancellation came before the routine was set and the request can be claimed back, it
      // ends as cancelled. If claiming fails, the cancel routine is already running; it waits for
      // the sync and then erases the request that is pushed below.
      if (notifyIrp->Cancel && IoSetCancelRoutine(notifyIrp, nullptr)) {
        done.push_back({notifyIrp, STATUS_CANCELLED, {}});
      } else {
        w->Irps.push_back(notifyIrp);
      }
    }
  }
  Unlock(notifySync);
  // Requests are completed only after the sync is released.
  for (auto& c : done) Complete(c);
}

void FsRtlNotifyFullReportChange(PNOTIFY_SYNC notifySync, PLIST_ENTRY notifyList, PSTRING fullTargetName,
                                 USHORT targetNameOffset, PSTRING, PSTRING, ULONG filterMatch, ULONG action,
                                 PVOID) {
  std::u16string target = Name(fullTargetName);
  std::vector<Completion> done;
  Lock(notifySync);
  for (PLIST_ENTRY e = notifyList->Flink; e != notifyList; e = e->Flink) {
    Watch* w = CONTAINING_RECORD(e, Watch, Links);
    std::u16string name;
    // Three cases are skipped: delete-pending watches, filters sharing no bit with filterMatch,
    // and targets that RelativeName rejects.
    if (w->DeletePending || !(w->Filter & filterMatch) || !RelativeName(*w, target, targetNameOffset, &name))
      continue;
    std::string record = Record(action, name);
    PIRP waiting = nullptr;
    // Only the first waiting request that can be claimed takes the change. Any others keep
    // waiting.
    for (auto it = w->Irps.begin(); it != w->Irps.end(); ++it) {
      if (IoSetCancelRoutine(*it, nullptr)) {
        waiting = *it;
        w->Irps.erase(it);
        break;
      }
    }
    if (waiting) {
      // A record larger than the request's buffer ends it with STATUS_NOTIFY_ENUM_DIR and no data.
      // For example, a 16-byte record against an 8-byte buffer does this.
      if (record.size() > BufferLength(waiting)) {
        done.push_back({waiting, STATUS_NOTIFY_ENUM_DIR, {}});
      } else {
        done.push_back({waiting, STATUS_SUCCESS, std::move(record)});
      }
    } else if (w->IgnoreBuffer || w->Overflow || w->Pending.size() + record.size() > w->PendingLimit) {
      w->Overflow = true;  // the handle's next request learns only that much changed
      w->Pending.clear();
    } else {
      // Records are gathered only while their total stays within PendingLimit.
      Append(w->Pending, record);
    }
  }
  Unlock(notifySync);
  for (auto& c : done) Complete(c);
}

void FsRtlNotifyCleanup(PNOTIFY_SYNC notifySync, PLIST_ENTRY notifyList, PVOID fsContext) {
  std::vector<Completion> done;
  Watch* freeNow = nullptr;
  Lock(notifySync);
  if (Watch* w = Find(notifyList, fsContext)) {
    // Requests whose cancel routine is already running stay in Irps. That routine sees Removed and
    // frees the watch when the last one goes.
    TakeAll(w, STATUS_NOTIFY_CLEANUP, done);
    RemoveEntryList(&w->Links);
    w->Removed = true;
    if (w->Irps.empty()) freeNow = w;
  }
  Unlock(notifySync);
  // The watch is freed after the sync is released. The completions hold no pointer to it.
  if (freeNow) FreeWatch(freeNow);
  for (auto& c : done) Complete(c);
}

// ---- Volume events -----------------------------------------------------------------

namespace {
// Volume events are kept in a process-wide log that callers read with FsRtlVolumeEventLog.
struct VolumeEvents {
  std::mutex Mu;
  std::vector<FSRTL_VOLUME_EVENT_RECORD> Log;
};
VolumeEvents& Events() {
  // Allocated and never deleted, so the log survives static destruction.
  static auto* e = new VolumeEvents();
  return *e;
}
}  // namespace

NTSTATUS FsRtlNotifyVolumeEvent(PFILE_OBJECT fo, ULONG eventCode) {
  // Codes outside the range from FSRTL_VOLUME_DISMOUNT to FSRTL_VOLUME_MOUNT are refused, and
  // nothing is logged for them.
  if (!fo || eventCode < FSRTL_VOLUME_DISMOUNT || eventCode > FSRTL_VOLUME_MOUNT) return STATUS_INVALID_PARAMETER;
  // The log records the volume's real device when the file object has a VPB, and the file object's
  // own device otherwise.
  PDEVICE_OBJECT real = fo->Vpb ? fo->Vpb->RealDevice : fo->DeviceObject;
  std::lock_guard<std::mutex> g(Events().Mu);
  Events().Log.push_back({real, eventCode});
  return STATUS_SUCCESS;
}

std::vector<FSRTL_VOLUME_EVENT_RECORD> FsRtlVolumeEventLog() {
  std::lock_guard<std::mutex> g(Events().Mu);
  // Returns a copy taken under the mutex, so callers never see later appends.
  return Events().Log;
}

void FsRtlClearVolumeEventLog() {
  std::lock_guard<std::mutex> g(Events().Mu);
  Events().Log.clear();
}
