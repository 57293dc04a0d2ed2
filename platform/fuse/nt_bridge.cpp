#include "nt_bridge.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "nt/harness_services.h"
#include "nt/security.h"
#include "nt/ntstatus.h"
#include "status_errno.h"

namespace ostrel::fuse {

namespace {

constexpr int kReparseRetries = 3;
constexpr size_t kProcessesKept = 64;  // simulated processes kept before the gone ones are ended  // an open lands on a newly mounted volume at most this often
constexpr ULONG kDirectoryBuffer = 64 * 1024;
constexpr size_t kBothDirFixed = offsetof(FILE_BOTH_DIR_INFORMATION, FileName);  // 94
constexpr ULONG kQueryBuffer = 1024;
// Reads of the file data go around the file system's cache in whole pages,
// a multiple of every optical disc's sector (2048 bytes).
constexpr uint64_t kUncachedAlignment = 4096;
constexpr USHORT kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Numbers for listed entries whose file id cannot be had: above every
// number a file id gives (CInodeTable::SerialOf stays below 2^48).
constexpr uint64_t kUnidentified = uint64_t{1} << 62;

// The Linux caller's thread runs as a thread of its simulated process for
// the length of one operation.
class CallerScope {
 public:
  explicit CallerScope(PEPROCESS process) { PsSetCurrentThreadProcess(process); }
  ~CallerScope() { PsSetCurrentThreadProcess(PsInitialSystemProcess); }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;
};

// Memory of the simulated process: the file system reaches it only as it
// would a user buffer on NT; the bridge reads it back from the same process.
class UserBuffer {
 public:
  UserBuffer(PEPROCESS process, SIZE_T size) : size_(size), buffer_(MmAllocateUserBuffer(process, size)) {}
  ~UserBuffer() { MmFreeUserBuffer(buffer_); }
  UserBuffer(const UserBuffer&) = delete;
  UserBuffer& operator=(const UserBuffer&) = delete;
  PVOID Address() const { return buffer_; }
  ULONG Size() const { return static_cast<ULONG>(size_); }
  const char* Bytes() const { return static_cast<const char*>(MmAccessUserBuffer(buffer_, size_)); }

 private:
  SIZE_T size_;
  PVOID buffer_;
};

template <typename T>
T ReadRecord(const UserBuffer& b, size_t at = 0) {
  T value;
  std::memcpy(&value, b.Bytes() + at, sizeof value);
  return value;
}

void FillFromNetworkOpen(const FILE_NETWORK_OPEN_INFORMATION& n, NodeAttributes* a) {
  a->Directory = (n.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  a->Size = static_cast<uint64_t>(n.EndOfFile.QuadPart);
  a->Allocation = static_cast<uint64_t>(n.AllocationSize.QuadPart);
  a->AccessTime = n.LastAccessTime.QuadPart;
  a->WriteTime = n.LastWriteTime.QuadPart;
  a->ChangeTime = n.ChangeTime.QuadPart;
  a->CreationTime = n.CreationTime.QuadPart;
  a->DosAttributes = n.FileAttributes;
}

// What a listing tells of an entry is what a lookup answers, but for a time
// the file system does not keep (0), which a lookup replaces.
void FillFromListing(const FILE_BOTH_DIR_INFORMATION& e, DirectoryEntry* d) {
  NodeAttributes& a = d->Attributes;
  a.Directory = d->Directory;
  a.Size = static_cast<uint64_t>(e.EndOfFile.QuadPart);
  a.Allocation = static_cast<uint64_t>(e.AllocationSize.QuadPart);
  a.AccessTime = e.LastAccessTime.QuadPart;
  a.WriteTime = e.LastWriteTime.QuadPart;
  a.ChangeTime = e.ChangeTime.QuadPart;
  a.CreationTime = e.CreationTime.QuadPart;
  a.DosAttributes = e.FileAttributes;
  d->Listed = a.AccessTime && a.WriteTime && a.ChangeTime && a.CreationTime;
}

std::u16string Child(const std::u16string& parent, const std::u16string& name) {
  return parent == u"\\" ? u"\\" + name : parent + u"\\" + name;
}

}  // namespace

struct CNtBridge::Impl {
  struct Process {
    pid_t Pid = 0;
    std::string Name;
    PEPROCESS Object = nullptr;
    int Handles = 0;  // open handles it owns
    int Busy = 0;     // operations running for it
  };
  // A process held for the length of one operation.
  class Lease {
   public:
    Lease(Impl* impl, Process* p) : impl_(impl), p_(p) {}
    ~Lease() {
      std::lock_guard<std::mutex> g(impl_->Mu);
      p_->Busy--;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Process* operator->() const { return p_; }
    Process* get() const { return p_; }

   private:
    Impl* impl_;
    Process* p_;
  };
  struct Handle {
    PFILE_OBJECT File = nullptr;
    Process* Owner = nullptr;
    uint64_t Inode = 0;
    // One request at a time on the handle; guards the directory cursor
    // (Position, Scanned, Ended, Pending) and the buffer (ReadBuffer,
    // ReadBufferSize). The outer of the bridge's two locks: ReadDir holds it
    // across its callback, which for READDIRPLUS looks each name up (Lookup
    // takes Impl::Mu and opens through the driver). So the order is
    // Handle::Mu, then Impl::Mu; nothing takes a Handle::Mu under Impl::Mu.
    std::mutex Mu;
    // Directory cursor: the position the next query continues from.
    uint64_t Position = 0;
    bool Scanned = false;  // a query has run since the last restart
    bool Ended = false;
    std::vector<DirectoryEntry> Pending;  // listed, not yet handed out
    // The buffer in the owner's memory for reads or listings, kept from one
    // request to the next as a program reading in a loop keeps its buffer.
    PVOID ReadBuffer = nullptr;
    SIZE_T ReadBufferSize = 0;
    PVOID Buffer(SIZE_T size) {
      if (ReadBufferSize < size) {
        MmFreeUserBuffer(ReadBuffer);
        ReadBuffer = MmAllocateUserBuffer(Owner->Object, size);
        ReadBufferSize = size;
      }
      return ReadBuffer;
    }
  };

  PDEVICE_OBJECT Storage;
  // The watch on the volume's contents (WatchChanges); `Seen` the medium
  // generation last seen, `Reparsed` set when an open landed on another
  // volume since the last check.
  std::function<uint32_t()> Generation;
  std::function<void(bool)> Changed;
  std::atomic<uint32_t> Seen{0};
  std::atomic<bool> Reparsed{false};
  // The volume opens land on (its parameter block); `Replaced` set when an
  // open landed on another one since the last check.
  CInodeTable* Inodes = nullptr;
  std::atomic<PVPB> Volume{nullptr};
  std::atomic<bool> Replaced{false};
  // Guards Dropped only, the inodes for the kernel to forget; a leaf, taken
  // for the copy alone and never with another bridge lock held.
  std::mutex DroppedMu;
  std::vector<CInodeTable::Dropped> Dropped;
  // Guards Processes (and each Process's Handles and Busy counts), Handles
  // (the map, not a handle's contents) and NextHandle. Held only for those
  // short updates, never while a request goes to the driver; it is the inner
  // of the bridge's two locks (Handle::Mu, then Mu).
  mutable std::mutex Mu;
  std::map<pid_t, std::unique_ptr<Process>> Processes;
  std::map<uint64_t, std::unique_ptr<Handle>> Handles;
  uint64_t NextHandle = 1;

  explicit Impl(PDEVICE_OBJECT storage) : Storage(storage) {}

  Process* ProcessOf(pid_t pid) {
    std::lock_guard<std::mutex> g(Mu);
    std::unique_ptr<Process>& entry = Processes[pid];
    bool made = !entry;
    if (made) {
      entry = std::make_unique<Process>();
      entry->Pid = pid;
      entry->Name = "pid " + std::to_string(pid);
      entry->Object = PsCreateTestProcess(entry->Name.c_str());
    }
    Process* p = entry.get();
    p->Busy++;  // before the reaping, which keeps busy ones
    if (made && Processes.size() > kProcessesKept) Reap();
    return p;
  }

  // Ends the simulated processes of Linux processes that are gone and hold
  // nothing (Mu held).
  void Reap() {
    for (auto it = Processes.begin(); it != Processes.end();) {
      Process& p = *it->second;
      if (p.Handles == 0 && p.Busy == 0 && kill(p.Pid, 0) != 0 && errno == ESRCH) {
        PsDeleteTestProcess(p.Object);
        it = Processes.erase(it);
      } else {
        ++it;
      }
    }
  }

  Handle* Find(uint64_t handle) {
    std::lock_guard<std::mutex> g(Mu);
    auto it = Handles.find(handle);
    return it == Handles.end() ? nullptr : it->second.get();
  }

  // NtCreateFile as a program calls it, case-sensitively as Linux programs
  // name files (without OBJ_CASE_INSENSITIVE); an open the file system answers
  // with a reparse (another disc was mounted after a verify) is made again.
  NTSTATUS OpenPath(const std::u16string& path, ACCESS_MASK access, ULONG options, PFILE_OBJECT* file) {
    NTSTATUS status = STATUS_REPARSE;
    for (int i = 0; i < kReparseRetries && status == STATUS_REPARSE; ++i) {
      IO_STATUS_BLOCK iosb{};
      status = IoHarnessOpen(Storage, path.c_str(), access | SYNCHRONIZE, FILE_OPEN,
                             options | FILE_SYNCHRONOUS_IO_NONALERT, kShareAll, FO_OPENED_CASE_SENSITIVE, file, &iosb);
      if (status == STATUS_REPARSE) Reparsed = true;
    }
    if (NT_SUCCESS(status) && *file && (*file)->Vpb) {
      PVPB before = Volume.exchange((*file)->Vpb);
      if (before && before != (*file)->Vpb) ForgetVolume();
    }
    return status == STATUS_REPARSE ? STATUS_WRONG_VOLUME : status;
  }

  // Opens `path` for attributes, runs `use` on it and closes it.
  template <typename Use>
  int WithOpen(Process* p, const std::u16string& path, ACCESS_MASK access, Use use) {
    CallerScope scope(p->Object);
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = OpenPath(path, access, 0, &file);
    if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
    int error = use(file);
    IoHarnessCloseHandle(file);
    return error;
  }

  int QueryAttributes(Process* p, PFILE_OBJECT file, NodeAttributes* a, int64_t* fileId) {
    UserBuffer b(p->Object, kQueryBuffer);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status =
        IoHarnessQueryInformation(file, b.Address(), sizeof(FILE_NETWORK_OPEN_INFORMATION), FileNetworkOpenInformation, &iosb);
    if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
    FillFromNetworkOpen(ReadRecord<FILE_NETWORK_OPEN_INFORMATION>(b), a);
    // A time of 0 is one the file system does not keep (the root's: its
    // entry's times are the volume's creation). Linux has no "not recorded",
    // so such a time is shown as the volume's creation, not as the year 1601.
    if (a->AccessTime == 0 || a->WriteTime == 0 || a->ChangeTime == 0 || a->CreationTime == 0) {
      status = IoHarnessQueryVolumeInformation(file, b.Address(), b.Size(), FileFsVolumeInformation, &iosb);
      if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        const int64_t created = ReadRecord<FILE_FS_VOLUME_INFORMATION>(b).VolumeCreationTime.QuadPart;
        for (int64_t* time : {&a->AccessTime, &a->WriteTime, &a->ChangeTime, &a->CreationTime})
          if (*time == 0) *time = created;
      }
    }
    int error = QueryFileId(p, file, fileId);
    if (!error) a->Serial = CInodeTable::SerialOf(*fileId);
    return error;
  }

  // The file's id on the disc (FileInternalInformation).
  static int QueryFileId(Process* p, PFILE_OBJECT file, int64_t* fileId) {
    UserBuffer b(p->Object, sizeof(FILE_INTERNAL_INFORMATION));
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessQueryInformation(file, b.Address(), b.Size(), FileInternalInformation, &iosb);
    if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
    *fileId = ReadRecord<FILE_INTERNAL_INFORMATION>(b).IndexNumber.QuadPart;
    return 0;
  }

  // The file id of the file at `path`: the one the inode table knows, else
  // asked of the file system (an open, a query and a close).
  int FileIdOfPath(Process* p, const std::u16string& path, int64_t* fileId) {
    if (auto known = Inodes->FileIdOf(path)) {
      *fileId = *known;
      return 0;
    }
    return WithOpen(p, path, FILE_READ_ATTRIBUTES, [&](PFILE_OBJECT file) { return QueryFileId(p, file, fileId); });
  }

  // Gives a listed entry (or "." or "..") of the directory at `dir` the
  // number stat shows for it. An entry that cannot be opened keeps a number
  // of the listing's own, above every number of the disc's.
  void Identify(Handle* h, const std::u16string& dir, DirectoryEntry* d) {
    std::u16string path = dir;
    if (d->Name == "..") {
      size_t slash = dir.rfind(u'\\');
      path = slash == 0 || slash == std::u16string::npos ? u"\\" : dir.substr(0, slash);
    } else if (d->Name != ".") {
      std::u16string wide;
      Utf8ToUtf16(d->Name, &wide);
      path = Child(dir, wide);
    }
    d->Identified = FileIdOfPath(h->Owner, path, &d->FileId) == 0;
    d->Attributes.Serial = d->Identified ? CInodeTable::SerialOf(d->FileId) : kUnidentified + h->Position;
  }

  // Another volume is served: nothing known of the old one holds (before
  // the operation that found it enters what it found); the kernel is told
  // when the operation ends.
  void ForgetVolume() {
    std::vector<CInodeTable::Dropped> dropped = Inodes->ForgetVolume();
    {
      std::lock_guard<std::mutex> g(DroppedMu);
      Dropped.insert(Dropped.end(), dropped.begin(), dropped.end());
    }
    Reparsed = true;
  }

  // Tells the kernel when the volume changed under the operation that just
  // ran; only the first operation to see a change tells it.
  void NoteChanges(bool wait) {
    if (!Changed) return;
    bool reparsed = Reparsed.exchange(false);
    uint32_t now = Generation(), seen = Seen.load();
    bool newMedium = now != seen && Seen.compare_exchange_strong(seen, now);
    if (reparsed || newMedium) Changed(wait);
  }

  // Checks for a change when an operation ends, after it let go of its locks.
  class ChangeNotice {
   public:
    ChangeNotice(Impl* impl, bool wait) : impl_(impl), wait_(wait) {}
    ~ChangeNotice() { impl_->NoteChanges(wait_); }
    ChangeNotice(const ChangeNotice&) = delete;
    ChangeNotice& operator=(const ChangeNotice&) = delete;

   private:
    Impl* impl_;
    bool wait_;
  };

  int ShortName(Process* p, const std::u16string& path, std::string* value);

  // A handle of a volume that is not the one served now (another disc is
  // in): ESTALE, as NFS answers a handle whose file system went.
  bool Stale(const Handle* h) const {
    PVPB now = Volume.load();
    return now && h->File->Vpb && h->File->Vpb != now;
  }
  static int HandleErrno(NTSTATUS status) {
    return status == STATUS_WRONG_VOLUME ? ESTALE : NtStatusToErrno(status);
  }

  uint64_t Insert(PFILE_OBJECT file, Process* owner, uint64_t inode) {
    auto h = std::make_unique<Handle>();
    h->File = file;
    h->Owner = owner;
    h->Inode = inode;
    std::lock_guard<std::mutex> g(Mu);
    owner->Handles++;
    uint64_t id = NextHandle++;
    Handles[id] = std::move(h);
    return id;
  }

  // One query of the directory into h->Pending; FALSE at the end or on error.
  int QueryMore(Handle* h, bool restart) {
    CallerScope scope(h->Owner->Object);
    PVOID buffer = h->Buffer(kDirectoryBuffer);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessQueryDirectory(h->File, buffer, kDirectoryBuffer, FileBothDirectoryInformation, nullptr,
                                              restart, FALSE, &iosb);
    if (status == STATUS_NO_MORE_FILES) {
      h->Ended = true;
      return 0;
    }
    if (!NT_SUCCESS(status)) return HandleErrno(status);
    const char* bytes = static_cast<const char*>(MmAccessUserBuffer(buffer, iosb.Information));
    size_t at = 0;
    for (;;) {
      if (at + kBothDirFixed > iosb.Information) return EIO;
      FILE_BOTH_DIR_INFORMATION e;
      std::memcpy(&e, bytes + at, kBothDirFixed);
      if (at + kBothDirFixed + e.FileNameLength > iosb.Information) return EIO;
      std::u16string name(e.FileNameLength / 2, u'\0');
      std::memcpy(name.data(), bytes + at + kBothDirFixed, name.size() * 2);
      // "." and ".." come from the bridge, for every directory alike.
      if (name != u"." && name != u"..") {
        DirectoryEntry d;
        d.Name = Utf16ToUtf8(name.data(), name.size());
        d.Directory = (e.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        FillFromListing(e, &d);
        h->Pending.push_back(std::move(d));
      }
      if (!e.NextEntryOffset) return 0;
      at += e.NextEntryOffset;
    }
  }
};

CNtBridge::CNtBridge(PDEVICE_OBJECT storage, std::function<uint32_t()> mediumGeneration)
    : impl_(std::make_unique<Impl>(storage)) {
  impl_->Inodes = &inodes_;
  if (!mediumGeneration) mediumGeneration = [] { return 0u; };
  impl_->Seen = mediumGeneration();
  impl_->Generation = std::move(mediumGeneration);
}

CNtBridge::~CNtBridge() {
  CloseAll();
  for (auto& [pid, p] : impl_->Processes) PsDeleteTestProcess(p->Object);
}

size_t CNtBridge::Processes() const {
  std::lock_guard<std::mutex> g(impl_->Mu);
  return impl_->Processes.size();
}

size_t CNtBridge::OpenHandles() const {
  std::lock_guard<std::mutex> g(impl_->Mu);
  return impl_->Handles.size();
}

int CNtBridge::Lookup(pid_t caller, uint64_t parent, const std::string& name, NodeAttributes* out) {
  Impl::ChangeNotice notice(impl_.get(), true);
  auto parentPath = inodes_.Path(parent);
  if (!parentPath) return ESTALE;
  std::u16string wide;
  if (!Utf8ToUtf16(name, &wide)) return EINVAL;
  if (wide.find(u'\\') != std::u16string::npos) return ENOENT;  // a separator of the file system, not a name
  std::u16string path = Child(*parentPath, wide);
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  int64_t fileId = 0;
  int error = impl_->WithOpen(p.get(), path, FILE_READ_ATTRIBUTES, [&](PFILE_OBJECT file) {
    return impl_->QueryAttributes(p.get(), file, out, &fileId);
  });
  if (error) return error;
  out->Inode = inodes_.Enter(fileId, path);
  return 0;
}

void CNtBridge::Forget(uint64_t inode, uint64_t count) { inodes_.Forget(inode, count); }

int CNtBridge::GetAttr(pid_t caller, uint64_t inode, NodeAttributes* out) {
  Impl::ChangeNotice notice(impl_.get(), true);
  auto path = inodes_.Path(inode);
  if (!path) return ESTALE;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  int64_t fileId = 0;
  int error = impl_->WithOpen(p.get(), *path, FILE_READ_ATTRIBUTES, [&](PFILE_OBJECT file) {
    return impl_->QueryAttributes(p.get(), file, out, &fileId);
  });
  if (!error) inodes_.Refresh(inode, fileId);
  out->Inode = inode;
  return error;
}

int CNtBridge::Open(pid_t caller, uint64_t inode, int flags, uint64_t* handle) {
  Impl::ChangeNotice notice(impl_.get(), true);
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC)) return EROFS;
  auto path = inodes_.Path(inode);
  if (!path) return ESTALE;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  PFILE_OBJECT file = nullptr;
  // Without the file system's cache: the kernel's page cache in front of the
  // mount is the one cache of file data (no second copy in this process,
  // and one copy less on each read).
  NTSTATUS status = impl_->OpenPath(*path, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                                    FILE_NON_DIRECTORY_FILE | FILE_NO_INTERMEDIATE_BUFFERING, &file);
  if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
  *handle = impl_->Insert(file, p.get(), inode);
  return 0;
}

int CNtBridge::Read(uint64_t handle, uint64_t offset, size_t size,
                    const std::function<void(const char*, size_t)>& deliver) {
  Impl::ChangeNotice notice(impl_.get(), false);
  Impl::Handle* h = impl_->Find(handle);
  if (!h) return EBADF;
  std::lock_guard<std::mutex> g(h->Mu);
  if (impl_->Stale(h)) return ESTALE;
  CallerScope scope(h->Owner->Object);
  // A read without the cache takes whole sectors: the request's are read
  // and the bytes asked for handed on.
  const uint64_t from = offset & ~(kUncachedAlignment - 1);
  const uint64_t to = (offset + size + kUncachedAlignment - 1) & ~(kUncachedAlignment - 1);
  const size_t span = static_cast<size_t>(to - from);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = IoHarnessRead(h->File, static_cast<LONGLONG>(from), static_cast<ULONG>(span), h->Buffer(span), &iosb);
  const size_t skip = static_cast<size_t>(offset - from);
  if (status == STATUS_END_OF_FILE || (NT_SUCCESS(status) && iosb.Information <= skip)) {
    deliver(nullptr, 0);
    return 0;
  }
  if (!NT_SUCCESS(status)) return Impl::HandleErrno(status);
  size_t n = std::min<size_t>(iosb.Information - skip, size);
  deliver(static_cast<const char*>(MmAccessUserBuffer(h->ReadBuffer, skip + n)) + skip, n);
  return 0;
}

int CNtBridge::Release(uint64_t handle) {
  std::unique_ptr<Impl::Handle> h;
  {
    std::lock_guard<std::mutex> g(impl_->Mu);
    auto it = impl_->Handles.find(handle);
    if (it == impl_->Handles.end()) return EBADF;
    h = std::move(it->second);
    impl_->Handles.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(h->Mu);
    CallerScope scope(h->Owner->Object);
    IoHarnessCloseHandle(h->File);  // cleanup, then close with the last reference
    MmFreeUserBuffer(h->ReadBuffer);
  }
  std::lock_guard<std::mutex> g(impl_->Mu);
  h->Owner->Handles--;
  return 0;
}

int CNtBridge::OpenDir(pid_t caller, uint64_t inode, uint64_t* handle) {
  Impl::ChangeNotice notice(impl_.get(), true);
  auto path = inodes_.Path(inode);
  if (!path) return ESTALE;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = impl_->OpenPath(*path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, &file);
  if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
  *handle = impl_->Insert(file, p.get(), inode);
  return 0;
}

int CNtBridge::ReadDir(uint64_t handle, uint64_t offset,
                       const std::function<bool(const DirectoryEntry&, uint64_t)>& add) {
  Impl::ChangeNotice notice(impl_.get(), true);
  Impl::Handle* h = impl_->Find(handle);
  if (!h) return EBADF;
  std::lock_guard<std::mutex> g(h->Mu);
  if (impl_->Stale(h)) return ESTALE;
  // Positions: 1 after ".", 2 after "..", then one per listed entry.
  if (offset < h->Position || !h->Scanned) {  // back to the start (rewinddir, or the first call)
    h->Position = 0;
    h->Pending.clear();
    h->Ended = false;
    h->Scanned = false;
  }
  const std::u16string dir = inodes_.Path(h->Inode).value_or(u"");
  for (uint64_t position = h->Position; position < 2; ++position) {
    if (position >= offset) {
      DirectoryEntry dot;
      dot.Name = position == 0 ? "." : "..";
      dot.Directory = true;
      impl_->Identify(h, dir, &dot);
      if (!add(dot, position + 1)) return 0;
    }
    h->Position = position + 1;
  }
  for (;;) {
    if (h->Pending.empty()) {
      if (h->Ended) return 0;
      int error = impl_->QueryMore(h, !h->Scanned);
      h->Scanned = true;
      if (error) return error;
      continue;
    }
    if (h->Position >= offset) {
      impl_->Identify(h, dir, &h->Pending.front());
      if (!add(h->Pending.front(), h->Position + 1)) return 0;
    }
    h->Pending.erase(h->Pending.begin());
    h->Position++;
  }
}

int CNtBridge::StatFs(pid_t caller, VolumeSize* out) {
  Impl::ChangeNotice notice(impl_.get(), true);
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  return impl_->WithOpen(p.get(), u"\\", FILE_READ_ATTRIBUTES, [&](PFILE_OBJECT file) {
    UserBuffer b(p->Object, kQueryBuffer);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessQueryVolumeInformation(file, b.Address(), sizeof(FILE_FS_FULL_SIZE_INFORMATION),
                                                      FileFsFullSizeInformation, &iosb);
    if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
    auto size = ReadRecord<FILE_FS_FULL_SIZE_INFORMATION>(b);
    out->BlockSize = uint64_t{size.SectorsPerAllocationUnit} * size.BytesPerSector;
    out->Blocks = static_cast<uint64_t>(size.TotalAllocationUnits.QuadPart);
    out->FreeBlocks = static_cast<uint64_t>(size.ActualAvailableAllocationUnits.QuadPart);
    out->AvailableBlocks = static_cast<uint64_t>(size.CallerAvailableAllocationUnits.QuadPart);
    status = IoHarnessQueryVolumeInformation(file, b.Address(), b.Size(), FileFsAttributeInformation, &iosb);
    if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
    out->NameMax = static_cast<uint32_t>(ReadRecord<FILE_FS_ATTRIBUTE_INFORMATION>(b).MaximumComponentNameLength);
    return 0;
  });
}

int CNtBridge::GetXattr(pid_t caller, uint64_t inode, const std::string& name, std::string* value) {
  Impl::ChangeNotice notice(impl_.get(), true);
  bool attributes = name == kDosAttributesXattr;
  if (!attributes && name != kShortNameXattr) return ENODATA;
  auto path = inodes_.Path(inode);
  if (!path) return ESTALE;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  if (!attributes) return impl_->ShortName(p.get(), *path, value);
  return impl_->WithOpen(p.get(), *path, FILE_READ_ATTRIBUTES, [&](PFILE_OBJECT file) {
    UserBuffer b(p->Object, kQueryBuffer);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status =
        IoHarnessQueryInformation(file, b.Address(), sizeof(FILE_BASIC_INFORMATION), FileBasicInformation, &iosb);
    if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", ReadRecord<FILE_BASIC_INFORMATION>(b).FileAttributes);
    *value = text;
    return 0;
  });
}

// The short name of the file at `path` as Windows programs find it: the
// listing of its folder for its name alone (which has the file system
// generate it whether or not the name was opened before). ENODATA for a name
// that is a short name already, and for the root.
int CNtBridge::Impl::ShortName(Process* p, const std::u16string& path, std::string* value) {
  size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos || slash + 1 >= path.size()) return ENODATA;
  std::u16string leaf = path.substr(slash + 1);
  return WithOpen(p, slash ? path.substr(0, slash) : u"\\", FILE_LIST_DIRECTORY, [&](PFILE_OBJECT dir) {
    UserBuffer b(p->Object, kQueryBuffer);
    UserBuffer name(p->Object, static_cast<ULONG>(leaf.size() * 2));
    std::memcpy(MmAccessUserBuffer(name.Address(), name.Size()), leaf.data(), leaf.size() * 2);
    UNICODE_STRING pattern{static_cast<USHORT>(leaf.size() * 2), static_cast<USHORT>(leaf.size() * 2),
                           static_cast<PWCH>(name.Address())};
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessQueryDirectory(dir, b.Address(), b.Size(), FileBothDirectoryInformation, &pattern,
                                              TRUE, TRUE, &iosb);
    if (!NT_SUCCESS(status) || iosb.Information < kBothDirFixed) return ENODATA;
    FILE_BOTH_DIR_INFORMATION e;
    std::memcpy(&e, b.Bytes(), kBothDirFixed);
    std::u16string found(e.FileNameLength / 2, u'\0');
    if (kBothDirFixed + e.FileNameLength > iosb.Information) return ENODATA;
    std::memcpy(found.data(), b.Bytes() + kBothDirFixed, e.FileNameLength);
    // The listing matches names in any case: only the file's own name counts.
    if (found != leaf || e.ShortNameLength <= 0 || size_t(e.ShortNameLength) > sizeof e.ShortName) return ENODATA;
    *value = Utf16ToUtf8(reinterpret_cast<const char16_t*>(e.ShortName), size_t(e.ShortNameLength) / 2);
    return 0;
  });
}

int CNtBridge::ListXattr(pid_t caller, uint64_t inode, std::vector<std::string>* names) {
  names->clear();
  std::string value;
  int error = GetXattr(caller, inode, kDosAttributesXattr, &value);
  if (error) return error;
  names->push_back(kDosAttributesXattr);
  if (GetXattr(caller, inode, kShortNameXattr, &value) == 0) names->push_back(kShortNameXattr);
  return 0;
}

int CNtBridge::EnterListed(uint64_t parent, const DirectoryEntry& entry, NodeAttributes* out) {
  if (!entry.Listed || !entry.Identified) return ENOENT;
  auto parentPath = inodes_.Path(parent);
  if (!parentPath) return ESTALE;
  std::u16string wide;
  if (!Utf8ToUtf16(entry.Name, &wide)) return EINVAL;
  *out = entry.Attributes;
  out->Inode = inodes_.Enter(entry.FileId, Child(*parentPath, wide));
  return 0;
}

std::vector<CInodeTable::Dropped> CNtBridge::TakeDropped() {
  std::lock_guard<std::mutex> g(impl_->DroppedMu);
  return std::exchange(impl_->Dropped, {});
}

void CNtBridge::WatchChanges(std::function<void(bool)> changed) { impl_->Changed = std::move(changed); }

void CNtBridge::VolumeChanged() {
  if (impl_->Changed) impl_->Changed(true);
}

void CNtBridge::CloseAll() {
  std::vector<uint64_t> open;
  {
    std::lock_guard<std::mutex> g(impl_->Mu);
    for (auto& [id, h] : impl_->Handles) open.push_back(id);
  }
  for (uint64_t id : open) Release(id);
}

bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else return false;
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;  // overlong, surrogate
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
}

std::string Utf16ToUtf8(const char16_t* in, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < length && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a lone surrogate
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace ostrel::fuse
