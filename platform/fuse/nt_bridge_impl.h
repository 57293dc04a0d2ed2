// The bridge's inside, shared by its reading operations (nt_bridge.cpp) and
// its changes (nt_bridge_changes.cpp): the simulated processes, the handles,
// the opens through the system services and the watch on the volume.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "nt/harness_services.h"
#include "nt/ntstatus.h"
#include "nt/security.h"
#include "nt_bridge.h"
#include "status_errno.h"

namespace ostrel::fuse::bridge {

inline constexpr int kReparseRetries = 3;  // an open lands on a newly mounted volume at most this often
inline constexpr size_t kProcessesKept = 64;  // simulated processes kept before the gone ones are ended
// A listing's first query takes 64 KiB of entries (about 500), a folder
// that holds more is queried for up to 1 MiB at a time: every query resumes
// the driver's scan where the one before stopped, which in a folder of tens
// of thousands of names costs more than the entries it returns.
inline constexpr ULONG kDirectoryBuffer = 64 * 1024;
inline constexpr ULONG kLargeDirectoryBuffer = 1024 * 1024;
inline constexpr size_t kBothDirFixed = offsetof(FILE_BOTH_DIR_INFORMATION, FileName);  // 94
inline constexpr size_t kIdBothDirFixed = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);  // 104
inline constexpr ULONG kQueryBuffer = 1024;
// A name longer than this many UTF-16 characters is not taken by any volume.
inline constexpr size_t kNameMax = 255;
// Reads of the file data go around the file system's cache in whole pages,
// a multiple of every optical disc's sector (2048 bytes).
inline constexpr uint64_t kUncachedAlignment = 4096;
// What an open that made the file reports in its status block.
inline constexpr ULONG_PTR kFileCreated = 2;  // FILE_CREATED
inline constexpr USHORT kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Numbers for listed entries whose file id cannot be had: above every
// number a file id gives (CInodeTable::SerialOf stays below 2^48).
inline constexpr uint64_t kUnidentified = uint64_t{1} << 62;

// The process (thread group) of a Linux thread, from /proc; 0 when the
// thread is gone or not seen from here.
pid_t ThreadGroupOf(pid_t thread);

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
  // Bytes the bridge holds for the caller (a request's data), made its
  // memory as they are, for as long as the object lives.
  UserBuffer(PEPROCESS process, const char* bytes, SIZE_T size)
      : size_(size), buffer_(MmHarnessMapUserBuffer(process, const_cast<char*>(bytes), size)) {}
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

inline void FillFromNetworkOpen(const FILE_NETWORK_OPEN_INFORMATION& n, NodeAttributes* a) {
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
// the file system does not keep (0), which a lookup replaces. The listing
// carries the file id too: no open of the entry is needed for the number
// stat shows.
inline void FillFromListing(const FILE_ID_BOTH_DIR_INFORMATION& e, DirectoryEntry* d) {
  d->Identified = true;
  d->FileId = e.FileId.QuadPart;
  NodeAttributes& a = d->Attributes;
  a.Serial = CInodeTable::SerialOf(d->FileId);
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

inline std::u16string Child(const std::u16string& parent, const std::u16string& name) {
  return parent == u"\\" ? u"\\" + name : parent + u"\\" + name;
}

// The folder in the root where a file still open keeps a name of the
// bridge's own once a program removed (or replaced) its name: the driver
// deletes a file only when its last handle closes, as NT does, and keeps
// the name until then. The folder and its names are kept out of every
// listing and lookup; the folder carries the hidden and system attributes
// (what marks it as the bridge's), and what a crash left in it goes the
// next time the volume is served.
inline constexpr char16_t kParkingName[] = u".ostrel-unlinked";
inline constexpr char16_t kParkingFolder[] = u"\\.ostrel-unlinked";
inline constexpr ULONG kParkingAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

template <typename T>
void WriteRecord(const UserBuffer& b, const T& value, size_t at = 0) {
  std::memcpy(static_cast<char*>(MmAccessUserBuffer(b.Address(), b.Size())) + at, &value, sizeof value);
}

// The file's attributes with the read-only one set or cleared, as a set of
// basic information takes them (0 would leave them as they are).
inline ULONG WithReadOnly(ULONG attributes, bool readOnly) {
  attributes &= ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  if (readOnly) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Sets basic information: times of 0 and attributes of 0 stay as they are.
inline NTSTATUS SetBasic(PEPROCESS process, PFILE_OBJECT file, int64_t accessTime, int64_t writeTime,
                         ULONG attributes) {
  UserBuffer b(process, sizeof(FILE_BASIC_INFORMATION));
  FILE_BASIC_INFORMATION basic{};
  basic.LastAccessTime.QuadPart = accessTime;
  basic.LastWriteTime.QuadPart = writeTime;
  basic.FileAttributes = attributes;
  WriteRecord(b, basic);
  IO_STATUS_BLOCK iosb{};
  return IoHarnessSetInformation(file, b.Address(), b.Size(), FileBasicInformation, &iosb);
}

// The file's attributes now (FileBasicInformation).
inline NTSTATUS QueryAttributesOf(PEPROCESS process, PFILE_OBJECT file, ULONG* attributes) {
  UserBuffer b(process, sizeof(FILE_BASIC_INFORMATION));
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = IoHarnessQueryInformation(file, b.Address(), b.Size(), FileBasicInformation, &iosb);
  if (NT_SUCCESS(status)) *attributes = ReadRecord<FILE_BASIC_INFORMATION>(b).FileAttributes;
  return status;
}

inline NTSTATUS SetReadOnly(PEPROCESS process, PFILE_OBJECT file, bool readOnly) {
  ULONG attributes = 0;
  NTSTATUS status = QueryAttributesOf(process, file, &attributes);
  if (!NT_SUCCESS(status)) return status;
  if (((attributes & FILE_ATTRIBUTE_READONLY) != 0) == readOnly) return STATUS_SUCCESS;
  return SetBasic(process, file, 0, 0, WithReadOnly(attributes, readOnly));
}

inline NTSTATUS SetDeleted(PEPROCESS process, PFILE_OBJECT file) {
  UserBuffer b(process, sizeof(FILE_DISPOSITION_INFORMATION));
  WriteRecord(b, FILE_DISPOSITION_INFORMATION{TRUE});
  IO_STATUS_BLOCK iosb{};
  return IoHarnessSetInformation(file, b.Address(), b.Size(), FileDispositionInformation, &iosb);
}

// Marks an open for delete to be deleted at its close. POSIX removes a
// file whatever its mode: the read-only attribute that keeps NT programs
// from deleting it goes first.
inline NTSTATUS MarkDeleted(PEPROCESS process, PFILE_OBJECT file) {
  NTSTATUS status = SetDeleted(process, file);
  if (status == STATUS_CANNOT_DELETE && NT_SUCCESS(SetReadOnly(process, file, false)))
    status = SetDeleted(process, file);
  return status;
}


}  // namespace ostrel::fuse::bridge

namespace ostrel::fuse {

using namespace bridge;

struct CNtBridge::Impl {
  struct Process {
    pid_t Pid = 0;    // the Linux thread whose requests it makes
    pid_t Group = 0;  // that thread's process (its thread group), 0 when unknown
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
    // The open of the file system; null once let go (LetGo) until a request
    // on the handle opens it again (Reopen) with the same access and options.
    PFILE_OBJECT File = nullptr;
    bool Borrowed = false;  // File is a parked file's open (ParkedFile), not the handle's
    ACCESS_MASK Access = 0;
    ULONG Options = 0;
    PVPB Vpb = nullptr;  // the volume it was opened on
    Process* Owner = nullptr;
    uint64_t Inode = 0;
    bool Writes = false;  // opened for writing (through the file system's cache)
    bool Synchronous = false;  // O_SYNC or O_DSYNC: each write is on the disc at its return
    bool Lost = false;  // a write or sync of it failed with its data lost: its close says so (EIO)
    // One request at a time on the handle; guards the directory cursor
    // (Position, Scanned, Ended, Pending, Handed) and the buffer (ReadBuffer,
    // ReadBufferSize). The outer of the bridge's two locks: ReadDir holds it
    // across its callback, which for READDIRPLUS looks each name up (Lookup
    // takes Impl::Mu and opens through the driver). So the order is
    // Handle::Mu, then Impl::Mu; nothing takes a Handle::Mu under Impl::Mu.
    std::mutex Mu;
    // Directory cursor: the position the next query continues from.
    uint64_t Position = 0;
    bool Scanned = false;  // a query has run since the last restart
    bool Ended = false;
    std::vector<DirectoryEntry> Pending;  // listed; those from Handed on not yet handed out
    size_t Handed = 0;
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
  // Whether the volume takes changes: -1 until asked, again after a change
  // of the volume (Writable).
  std::atomic<int> Writable{-1};
  // The largest size a file of the volume can have (found with Writable):
  // a partition counts its blocks in 32 bits, and the driver gives a file
  // blocks for all of its size. Beyond, EFBIG, as a size past the most a
  // Linux file system's format can address; below, the driver's answer
  // (ENOSPC when the disc has no room).
  std::atomic<uint64_t> LargestFile{uint64_t(INT64_MAX)};
  static uint64_t LargestFileOf(PFILE_OBJECT onVolume) {
    UserBuffer b(PsGetCurrentProcess(), sizeof(FILE_FS_SIZE_INFORMATION));
    IO_STATUS_BLOCK iosb{};
    if (!NT_SUCCESS(IoHarnessQueryVolumeInformation(onVolume, b.Address(), b.Size(), FileFsSizeInformation, &iosb)))
      return uint64_t(INT64_MAX);
    auto size = ReadRecord<FILE_FS_SIZE_INFORMATION>(b);
    const uint64_t block = uint64_t{size.SectorsPerAllocationUnit} * size.BytesPerSector;
    return block ? block << 32 : uint64_t(INT64_MAX);
  }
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
  // Handles not yet released, per inode (under Mu): a descriptor of each
  // may still be used, whether or not its open of the file system stands.
  std::unordered_map<uint64_t, int> Held;
  // Held shared while a file is opened and its handle entered (Open,
  // Create, Reopen), exclusive while an unlink or a rename asks whether the
  // file whose name goes is open and parks it (kParkingFolder), so that no
  // open comes in between. After a Handle::Mu, before Mu; never held
  // across Probe (whose sweep takes it).
  std::shared_mutex OpensMu;
  // A file parked while programs hold it: the bridge's own open of it, kept
  // until the last handle of its inode is released, whose close has the
  // driver delete it. Its name gone, the file is reached through this open
  // alone: fstat, and the handles whose own open was let go (a duplicate
  // descriptor used after another's close) borrow it.
  struct ParkedFile {
    std::mutex Mu;  // guards File against a query by inode; never held with Mu
    PFILE_OBJECT File = nullptr;
    ACCESS_MASK Access = 0;
    Process* Owner = nullptr;
  };
  std::map<uint64_t, std::shared_ptr<ParkedFile>> Parked;  // by inode, under Mu

  explicit Impl(PDEVICE_OBJECT storage) : Storage(storage) {}

  Process* ProcessOf(pid_t pid) {
    std::lock_guard<std::mutex> g(Mu);
    std::unique_ptr<Process>& entry = Processes[pid];
    bool made = !entry;
    if (made) {
      entry = std::make_unique<Process>();
      entry->Pid = pid;
      entry->Group = ThreadGroupOf(pid);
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
  // `disposition` other than FILE_OPEN makes or replaces the file.
  // `information` takes what the open did (FILE_CREATED, FILE_OPENED...).
  NTSTATUS OpenPath(const std::u16string& path, ACCESS_MASK access, ULONG options, PFILE_OBJECT* file,
                    ULONG disposition = FILE_OPEN, ULONG_PTR* information = nullptr) {
    NTSTATUS status = STATUS_REPARSE;
    for (int i = 0; i < kReparseRetries && status == STATUS_REPARSE; ++i) {
      IO_STATUS_BLOCK iosb{};
      status = IoHarnessOpen(Storage, path.c_str(), access | SYNCHRONIZE, disposition,
                             options | FILE_SYNCHRONOUS_IO_NONALERT, kShareAll, FO_OPENED_CASE_SENSITIVE, file, &iosb);
      if (status == STATUS_REPARSE) Reparsed = true;
      if (information) *information = iosb.Information;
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
    // A time of 0 is one the file system does not keep (an entry that
    // records none, or one it cannot read). Linux has no "not recorded", so
    // such a time is shown as the volume's creation, not as the year 1601.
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

  // Gives "." or ".." of the directory at `folder` the number stat shows for
  // it (the listing tells every other entry's). One that cannot be opened
  // keeps a number of the listing's own, above every number of the disc's.
  void IdentifyDots(Handle* h, const std::optional<std::u16string>& folder, DirectoryEntry* d) {
    d->Identified = false;
    d->Attributes.Serial = kUnidentified + h->Position;
    if (!folder) return;
    const std::u16string& dir = *folder;
    std::u16string path = dir;
    if (d->Name == "..") {
      size_t slash = dir.rfind(u'\\');
      path = slash == 0 || slash == std::u16string::npos ? u"\\" : dir.substr(0, slash);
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
    bool reparsed = Reparsed.exchange(false);
    uint32_t now = Generation(), seen = Seen.load();
    bool newMedium = now != seen && Seen.compare_exchange_strong(seen, now);
    if (!reparsed && !newMedium) return;
    Writable = -1;  // another disc, or the same verified: asked again
    if (Changed) Changed(wait);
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
  // The path of `name` in the folder `parent`; an errno for a name no file
  // can have (EINVAL, ENAMETOOLONG), a forgotten parent (ESTALE) or the
  // parking folder's name in the root (`reserved`: it is no file of the
  // programs').
  int NameIn(uint64_t parent, const std::string& name, std::u16string* path, int reserved = EPERM);
  static bool IsParkingFolder(const std::u16string& parentPath, const std::u16string& name) {
    return parentPath == u"\\" && name == kParkingName;
  }

  // Unlinked files still open (nt_bridge_unlinked.cpp).
  // Whether a handle of the file at `path` is not yet released.
  bool HeldAt(const std::u16string& path);
  // Removes the name `path` (an open for delete and its close); a file that
  // is open is parked first. Under OpensMu, held exclusively.
  NTSTATUS Remove(Process* p, const std::u16string& path, bool directory);
  // Moves the file of `file` (opened for delete) into the parking folder,
  // keeps an open of it for its attributes and marks it deleted: the name
  // the programs knew is gone at once, the file at its last close. Under
  // OpensMu, held exclusively.
  NTSTATUS Park(Process* p, PFILE_OBJECT file, const std::u16string& path);
  // FileRenameInformation of `file` to the full path `to`, with its target
  // folder opened as NtSetInformationFile opens it (adding a file or a
  // folder, as the source is).
  NTSTATUS RenameOpen(Process* p, PFILE_OBJECT file, const std::u16string& to, bool replace, bool directory,
                      bool* existed = nullptr);
  // A handle of `inode` was released: with the last, a parked file's own
  // open closes (the driver deletes it), and the parking folder goes with
  // the last parked file.
  void Released(uint64_t inode);
  // Closes the parked open of `inode` once no handle of it is held.
  void CloseParked(uint64_t inode);
  // The parked file's open for a handle of it whose own was let go; null
  // when the inode is not parked or the open lacks the handle's access.
  PFILE_OBJECT Borrow(const Handle* h);
  // The attributes of a parked file (its name gone), through the bridge's
  // own open; ESTALE when the inode is not parked.
  int ParkedAttributes(uint64_t inode, NodeAttributes* out);
  // Removes what a crash left in the parking folder, and the folder once
  // empty; a file still open there stays (the current thread's process).
  void SweepParked();
  // Removes the parking folder when it is empty (OpensMu held exclusively).
  void RemoveEmptyParking();
  template <typename Use>
  int WithWriteOpen(Process* p, uint64_t handle, uint64_t inode, ACCESS_MASK access, Use use);
  // unlink and rmdir: delete on close of an open for delete.
  int Delete(pid_t caller, uint64_t parent, const std::string& name, bool directory);

  // A handle of a volume that is not the one served now (another disc is
  // in): ESTALE, as NFS answers a handle whose file system went.
  bool Stale(const Handle* h) const {
    PVPB now = Volume.load();
    return now && h->Vpb && h->Vpb != now;
  }
  // The program closed its descriptor: the handle's open of the file system
  // ends now (cleanup and close), as an NT program's CloseHandle ends it.
  // The kernel tells the handle's end (release) only later, without waiting
  // for it: an open kept until then would still hold the file while the
  // program goes on (its unlink, rmdir or rename of the folder would find it
  // in use). A descriptor the program still holds (a duplicate) opens it
  // again at its next request. Under h->Mu.
  void LetGo(Handle* h) {
    if (!h->File) return;
    if (!h->Borrowed) {
      CallerScope scope(h->Owner->Object);
      IoHarnessCloseHandle(h->File);
    }
    h->File = nullptr;
    h->Borrowed = false;
  }
  // Whether the close of a descriptor by `caller` is the close of the
  // handle's own program: a thread of the process that opened it. A child
  // that inherited the descriptor closes its copy at its exec or its exit
  // while the program still holds its own, which keeps the file open as the
  // program's handle on NT keeps it. Not known (no caller, a thread gone):
  // taken as the program's.
  bool ClosedByOwner(const Handle* h, pid_t caller) const {
    if (caller == h->Owner->Pid || h->Owner->Group == 0) return true;
    const pid_t group = ThreadGroupOf(caller);
    return group == 0 || group == h->Owner->Group;
  }
  // Opens the handle's file again, at its path now, when it was let go; 0 or
  // an errno. Under h->Mu.
  int Reopen(Handle* h) {
    if (h->File) return 0;
    std::shared_lock<std::shared_mutex> opens(OpensMu);
    auto path = Inodes->Path(h->Inode);
    if (!path) {  // its name was removed: a parked file is still there
      h->File = Borrow(h);
      h->Borrowed = h->File != nullptr;
      return h->File ? 0 : ESTALE;
    }
    CallerScope scope(h->Owner->Object);
    NTSTATUS status = OpenPath(*path, h->Access, h->Options, &h->File);
    if (!NT_SUCCESS(status)) {
      h->File = nullptr;
      return HandleErrno(status);
    }
    if (h->Vpb && h->File->Vpb != h->Vpb) {  // another disc is in: not the handle's file
      IoHarnessCloseHandle(h->File);
      h->File = nullptr;
      return ESTALE;
    }
    return 0;
  }
  // The access an open(2) with `flags` asks.
  // POSIX writes are not write-through: the bridge asks for it only when
  // the program asks for synchronous writes (O_SYNC, O_DSYNC); others may
  // wait in the caches for the write-back, fsync or the unmount. (The
  // driver still makes every handle that may write write-through into its
  // packet cache; write-through never reaches past that cache.)
  static ULONG WriteThroughFor(int flags) { return (flags & O_DSYNC) ? FILE_WRITE_THROUGH : 0; }
  static ACCESS_MASK AccessFor(int flags) {
    ACCESS_MASK access = FILE_READ_ATTRIBUTES;
    if ((flags & O_ACCMODE) != O_WRONLY) access |= FILE_READ_DATA;
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC)) access |= FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
    return access;
  }
  // The errno of a request that failed; a change the volume refuses as
  // access denied (a read-only volume's deny masks) is EROFS once the
  // volume is found read-only.
  int ChangeErrno(NTSTATUS status, bool change) {
    if (change && status == STATUS_ACCESS_DENIED && !Probe()) return EROFS;
    return HandleErrno(status);
  }
  // Asks whether the volume takes changes (CNtBridge::Writable), as the
  // current thread's process.
  bool Probe() {
    PFILE_OBJECT root = nullptr;
    NTSTATUS status = OpenPath(u"\\", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, FILE_DIRECTORY_FILE, &root);
    if (NT_SUCCESS(status)) {
      LargestFile = LargestFileOf(root);
      IoHarnessCloseHandle(root);
    }
    const bool writable = NT_SUCCESS(status);
    if (writable && Writable != 1) SweepParked();  // a volume served anew
    Writable = writable ? 1 : 0;
    return writable;
  }
  static int HandleErrno(NTSTATUS status) {
    return status == STATUS_WRONG_VOLUME ? ESTALE : NtStatusToErrno(status);
  }
  // A write or sync that failed because the disc went (taken out, its drive
  // gone) or the data it had taken could not be written: what the program
  // wrote is lost, which POSIX says with EIO, and the handle's close says it
  // again. Other failures keep their own errno.
  static bool LostData(NTSTATUS status) {
    return status == STATUS_NO_MEDIA_IN_DEVICE || status == STATUS_VERIFY_REQUIRED ||
           status == STATUS_DEVICE_NOT_READY || status == STATUS_WRONG_VOLUME || status == STATUS_FILE_INVALID ||
           status == STATUS_VOLUME_DISMOUNTED || status == STATUS_LOST_WRITEBEHIND_DATA ||
           status == STATUS_IO_DEVICE_ERROR || status == STATUS_UNEXPECTED_IO_ERROR;
  }
  int WriteErrno(Handle* h, NTSTATUS status) {
    if (!LostData(status)) return ChangeErrno(status, true);
    h->Lost = true;
    return EIO;
  }

  // `access` and `options` as the file was opened (Reopen opens it so again).
  uint64_t Insert(PFILE_OBJECT file, ACCESS_MASK access, ULONG options, Process* owner, uint64_t inode,
                  bool writes = false, int flags = 0) {
    auto h = std::make_unique<Handle>();
    h->File = file;
    h->Access = access;
    h->Options = options;
    h->Vpb = file->Vpb;
    h->Owner = owner;
    h->Inode = inode;
    h->Writes = writes;
    h->Synchronous = writes && WriteThroughFor(flags);
    std::lock_guard<std::mutex> g(Mu);
    owner->Handles++;
    Held[inode]++;
    uint64_t id = NextHandle++;
    Handles[id] = std::move(h);
    return id;
  }

  // One query of the directory into h->Pending; FALSE at the end or on error.
  int QueryMore(Handle* h, bool restart) {
    CallerScope scope(h->Owner->Object);
    const ULONG size = restart ? kDirectoryBuffer : kLargeDirectoryBuffer;
    PVOID buffer = h->Buffer(size);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessQueryDirectory(h->File, buffer, size, FileIdBothDirectoryInformation,
                                              nullptr, restart, FALSE, &iosb);
    if (status == STATUS_NO_MORE_FILES) {
      h->Ended = true;
      return 0;
    }
    if (!NT_SUCCESS(status)) return HandleErrno(status);
    const char* bytes = static_cast<const char*>(MmAccessUserBuffer(buffer, iosb.Information));
    size_t at = 0;
    for (;;) {
      if (at + kIdBothDirFixed > iosb.Information) return EIO;
      FILE_ID_BOTH_DIR_INFORMATION e;
      std::memcpy(&e, bytes + at, kIdBothDirFixed);
      if (at + kIdBothDirFixed + e.FileNameLength > iosb.Information) return EIO;
      std::u16string name(e.FileNameLength / 2, u'\0');
      std::memcpy(name.data(), bytes + at + kIdBothDirFixed, name.size() * 2);
      // "." and ".." come from the bridge, for every directory alike; the
      // parking folder is the bridge's own.
      if (name != u"." && name != u".." && !(h->Inode == CInodeTable::kRoot && name == kParkingName)) {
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

}  // namespace ostrel::fuse
