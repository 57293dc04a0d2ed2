// The bridge's changes: each FUSE operation that changes the volume as the
// requests an NT program's calls become (digest of the calls: create with
// its disposition, write, set information, rename, delete on close, flush).
#include <linux/fs.h>
#include <unistd.h>

#include "nt_bridge_impl.h"

namespace ostrel::fuse {

namespace {

// What an open that made the file reports in its status block.
constexpr ULONG_PTR kFileCreated = 2;  // FILE_CREATED

// What a target-directory open reports when the name exists in it.
constexpr ULONG_PTR kFileExists = 4;  // FILE_EXISTS
// FileEndOfFileInformation as the system services take it (the caller's record).
struct EndOfFileRecord {
  LARGE_INTEGER EndOfFile;
};

template <typename T>
void WriteRecord(const UserBuffer& b, const T& value, size_t at = 0) {
  std::memcpy(static_cast<char*>(MmAccessUserBuffer(b.Address(), b.Size())) + at, &value, sizeof value);
}

// The file's attributes with the read-only one set or cleared, as a set of
// basic information takes them (0 would leave them as they are).
ULONG WithReadOnly(ULONG attributes, bool readOnly) {
  attributes &= ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  if (readOnly) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Sets basic information: times of 0 and attributes of 0 stay as they are.
NTSTATUS SetBasic(PEPROCESS process, PFILE_OBJECT file, int64_t accessTime, int64_t writeTime, ULONG attributes) {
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
NTSTATUS QueryAttributesOf(PEPROCESS process, PFILE_OBJECT file, ULONG* attributes) {
  UserBuffer b(process, sizeof(FILE_BASIC_INFORMATION));
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = IoHarnessQueryInformation(file, b.Address(), b.Size(), FileBasicInformation, &iosb);
  if (NT_SUCCESS(status)) *attributes = ReadRecord<FILE_BASIC_INFORMATION>(b).FileAttributes;
  return status;
}

NTSTATUS SetReadOnly(PEPROCESS process, PFILE_OBJECT file, bool readOnly) {
  ULONG attributes = 0;
  NTSTATUS status = QueryAttributesOf(process, file, &attributes);
  if (!NT_SUCCESS(status)) return status;
  if (((attributes & FILE_ATTRIBUTE_READONLY) != 0) == readOnly) return STATUS_SUCCESS;
  return SetBasic(process, file, 0, 0, WithReadOnly(attributes, readOnly));
}

NTSTATUS SetDeleted(PEPROCESS process, PFILE_OBJECT file) {
  UserBuffer b(process, sizeof(FILE_DISPOSITION_INFORMATION));
  WriteRecord(b, FILE_DISPOSITION_INFORMATION{TRUE});
  IO_STATUS_BLOCK iosb{};
  return IoHarnessSetInformation(file, b.Address(), b.Size(), FileDispositionInformation, &iosb);
}

}  // namespace

mode_t ModeOf(const NodeAttributes& a, bool writableVolume) {
  if (a.Directory) return S_IFDIR | (writableVolume ? 0755 : 0555);
  const bool readOnly = !writableVolume || (a.DosAttributes & FILE_ATTRIBUTE_READONLY);
  return S_IFREG | (readOnly ? 0444 : 0644);
}

bool CNtBridge::Writable(pid_t caller) {
  int known = impl_->Writable.load();
  if (known >= 0) return known != 0;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  return impl_->Probe();
}

int CNtBridge::Impl::NameIn(uint64_t parent, const std::string& name, std::u16string* path) {
  auto parentPath = Inodes->Path(parent);
  if (!parentPath) return ESTALE;
  std::u16string wide;
  if (!Utf8ToUtf16(name, &wide) || wide.empty()) return EINVAL;
  if (wide.find(u'\\') != std::u16string::npos) return EINVAL;  // a separator of the file system, not a name
  if (wide.size() > kNameMax) return ENAMETOOLONG;
  *path = Child(*parentPath, wide);
  return 0;
}

int CNtBridge::Create(pid_t caller, uint64_t parent, const std::string& name, int flags, mode_t mode,
                      NodeAttributes* out, uint64_t* handle) {
  Impl::ChangeNotice notice(impl_.get(), true);
  std::u16string path;
  if (int error = impl_->NameIn(parent, name, &path)) return error;
  if (!Writable(caller)) return EROFS;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  const ULONG disposition = (flags & O_EXCL) ? FILE_CREATE : (flags & O_TRUNC) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
  PFILE_OBJECT file = nullptr;
  ULONG_PTR done = 0;
  const ACCESS_MASK access = Impl::AccessFor(flags) | FILE_WRITE_ATTRIBUTES;
  const ULONG options = FILE_NON_DIRECTORY_FILE | Impl::WriteThroughFor(flags);
  NTSTATUS status = impl_->OpenPath(path, access, options, &file, disposition, &done);
  if (!NT_SUCCESS(status)) return impl_->ChangeErrno(status, true);
  // A new file without write bits in its mode is read-only (an existing
  // one keeps what it has, as open(2) leaves its mode).
  if (done == kFileCreated && !(mode & 0222)) status = SetReadOnly(p->Object, file, true);
  int64_t fileId = 0;
  int error = NT_SUCCESS(status) ? impl_->QueryAttributes(p.get(), file, out, &fileId) : impl_->HandleErrno(status);
  if (error) {
    IoHarnessCloseHandle(file);
    return error;
  }
  out->Inode = inodes_.Enter(fileId, path);
  *handle = impl_->Insert(file, access, options, p.get(), out->Inode, true, flags);
  return 0;
}

int CNtBridge::MakeDirectory(pid_t caller, uint64_t parent, const std::string& name, mode_t, NodeAttributes* out) {
  Impl::ChangeNotice notice(impl_.get(), true);
  std::u16string path;
  if (int error = impl_->NameIn(parent, name, &path)) return error;
  if (!Writable(caller)) return EROFS;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  PFILE_OBJECT dir = nullptr;
  NTSTATUS status =
      impl_->OpenPath(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, &dir, FILE_CREATE);
  if (!NT_SUCCESS(status)) return impl_->ChangeErrno(status, true);
  int64_t fileId = 0;
  int error = impl_->QueryAttributes(p.get(), dir, out, &fileId);
  IoHarnessCloseHandle(dir);
  if (error) return error;
  out->Inode = inodes_.Enter(fileId, path);
  return 0;
}

int CNtBridge::Write(uint64_t handle, uint64_t offset, const char* data, size_t size, size_t* written) {
  // The kernel holds the pages of the write locked until it is answered.
  Impl::ChangeNotice notice(impl_.get(), false);
  *written = 0;
  Impl::Handle* h = impl_->Find(handle);
  if (!h) return EBADF;
  std::lock_guard<std::mutex> g(h->Mu);
  if (impl_->Stale(h)) return ESTALE;
  if (!h->Writes) return EBADF;
  if (int error = impl_->Reopen(h)) return error;
  if (offset > uint64_t(INT64_MAX) - size) return EFBIG;
  CallerScope scope(h->Owner->Object);
  // The data as the kernel sent it is the caller's memory for the length of
  // the write: the file system copies it into its cache from there.
  UserBuffer buffer(h->Owner->Object, data, size);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status =
      IoHarnessWrite(h->File, static_cast<LONGLONG>(offset), static_cast<ULONG>(size), buffer.Address(), &iosb);
  if (!NT_SUCCESS(status)) return impl_->WriteErrno(h, status);
  // A synchronous write returns once its data and the file's entry are on
  // the disc: the handle's flush takes them through the packet cache to the
  // drive (write-through alone ends in the packet cache).
  if (h->Synchronous) {
    IO_STATUS_BLOCK flushed{};
    status = IoHarnessFlush(h->File, &flushed);
    if (!NT_SUCCESS(status)) return impl_->WriteErrno(h, status);
  }
  *written = std::min<size_t>(iosb.Information, size);
  return 0;
}

// Runs `use` on the handle when it was opened for writing, else on an open
// of the inode's path with `access`.
template <typename Use>
int CNtBridge::Impl::WithWriteOpen(Process* p, uint64_t handle, uint64_t inode, ACCESS_MASK access, Use use) {
  if (Handle* h = handle ? Find(handle) : nullptr; h && h->Writes) {
    std::lock_guard<std::mutex> g(h->Mu);
    if (Stale(h)) return ESTALE;
    if (int error = Reopen(h)) return error;
    CallerScope scope(h->Owner->Object);
    return use(h->Owner->Object, h->File);
  }
  auto path = Inodes->Path(inode);
  if (!path) return ESTALE;
  CallerScope scope(p->Object);
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = OpenPath(*path, access, 0, &file);
  if (!NT_SUCCESS(status)) return ChangeErrno(status, true);
  int error = use(p->Object, file);
  IoHarnessCloseHandle(file);
  return error;
}

int CNtBridge::SetAttributes(pid_t caller, uint64_t inode, uint64_t handle, const AttributeChange& change,
                             NodeAttributes* out) {
  if (int error = GetAttr(caller, inode, out, handle)) return error;
  // Owners and mode bits other than the write bits are not kept: only what
  // the file has already is taken. The group's and others' bits are taken
  // whatever they ask and change nothing: nobody but the mount's user
  // reaches the mount, and programs that copy with modes (rsync -a, install)
  // set them on every file.
  if ((change.Owner && *change.Owner != getuid()) || (change.Group && *change.Group != getgid())) return EPERM;
  const bool writable = Writable(caller);
  // The read-only attribute to set: unchanged unless the write bits change
  // (a folder's read-only attribute keeps nothing out: its bits are left).
  bool setReadOnly = false, readOnly = false;
  if (change.Mode) {
    const mode_t shown = ModeOf(*out, writable) & 07777, asked = *change.Mode & 07777;
    constexpr mode_t kKept = 07777 & ~(S_IRWXG | S_IRWXO | S_IWUSR);
    if ((asked & kKept) != (shown & kKept)) return EPERM;
    readOnly = (asked & S_IWUSR) == 0;
    setReadOnly = !out->Directory && readOnly != ((shown & 0222) == 0);
  }
  if (!change.Size && !change.AccessTime && !change.WriteTime && !setReadOnly) return 0;
  if (!writable) return EROFS;
  Impl::ChangeNotice notice(impl_.get(), true);
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  if (change.Size) {
    if (out->Directory) return EISDIR;
    if (*change.Size > uint64_t(INT64_MAX)) return EFBIG;
    int error = impl_->WithWriteOpen(p.get(), handle, inode, FILE_WRITE_DATA, [&](PEPROCESS process, PFILE_OBJECT f) {
      UserBuffer b(process, sizeof(EndOfFileRecord));
      EndOfFileRecord size{};
      size.EndOfFile.QuadPart = static_cast<LONGLONG>(*change.Size);
      WriteRecord(b, size);
      IO_STATUS_BLOCK iosb{};
      return impl_->ChangeErrno(IoHarnessSetInformation(f, b.Address(), b.Size(), FileEndOfFileInformation, &iosb),
                                true);
    });
    if (error) return error;
  }
  if (change.AccessTime || change.WriteTime || setReadOnly) {
    int error =
        impl_->WithWriteOpen(p.get(), handle, inode, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                             [&](PEPROCESS process, PFILE_OBJECT f) {
                               ULONG attributes = 0;
                               NTSTATUS status = STATUS_SUCCESS;
                               if (setReadOnly) {
                                 status = QueryAttributesOf(process, f, &attributes);
                                 attributes = WithReadOnly(attributes, readOnly);
                               }
                               if (NT_SUCCESS(status))
                                 status = SetBasic(process, f, change.AccessTime.value_or(0),
                                                   change.WriteTime.value_or(0), attributes);
                               return impl_->ChangeErrno(status, true);
                             });
    if (error) return error;
  }
  return GetAttr(caller, inode, out, handle);
}

int CNtBridge::Rename(pid_t caller, uint64_t parent, const std::string& name, uint64_t newParent,
                      const std::string& newName, unsigned flags) {
  // Two names swapped in one step is nothing NT has.
  if (flags & ~unsigned{RENAME_NOREPLACE}) return EINVAL;
  Impl::ChangeNotice notice(impl_.get(), true);
  std::u16string from, to;
  if (int error = impl_->NameIn(parent, name, &from)) return error;
  if (int error = impl_->NameIn(newParent, newName, &to)) return error;
  if (!Writable(caller)) return EROFS;
  if (from == to) return 0;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = impl_->OpenPath(from, DELETE | FILE_READ_ATTRIBUTES, 0, &file);
  if (!NT_SUCCESS(status)) return impl_->ChangeErrno(status, true);
  const bool replace = !(flags & RENAME_NOREPLACE);
  // As NtSetInformationFile does for a new name with a path: the folder
  // that is to hold it opened as the target (adding a file or a folder, as
  // the source is), and a name that exists kept unless it may be replaced.
  ULONG attributes = 0;
  status = QueryAttributesOf(p->Object, file, &attributes);
  PFILE_OBJECT target = nullptr;
  IO_STATUS_BLOCK opened{};
  if (NT_SUCCESS(status)) {
    const ACCESS_MASK add = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE;
    status = IoHarnessOpenTargetDirectory(impl_->Storage, to.c_str(), add | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, FO_OPENED_CASE_SENSITIVE, &target,
                                          &opened);
  }
  if (NT_SUCCESS(status) && opened.Information == kFileExists && !replace) status = STATUS_OBJECT_NAME_COLLISION;
  if (NT_SUCCESS(status)) {
    const ULONG nameBytes = static_cast<ULONG>(to.size() * sizeof(WCHAR));
    UserBuffer b(p->Object, offsetof(FILE_RENAME_INFORMATION, FileName) + nameBytes);
    FILE_RENAME_INFORMATION record{};
    record.ReplaceIfExists = replace ? TRUE : FALSE;
    record.FileNameLength = nameBytes;
    char* bytes = static_cast<char*>(MmAccessUserBuffer(b.Address(), b.Size()));
    std::memcpy(bytes, &record, offsetof(FILE_RENAME_INFORMATION, FileName));
    std::memcpy(bytes + offsetof(FILE_RENAME_INFORMATION, FileName), to.data(), nameBytes);
    IO_STATUS_BLOCK iosb{};
    status = IoHarnessSetRenameInformation(file, b.Address(), b.Size(), target, &iosb);
  }
  if (target) IoHarnessCloseHandle(target);
  IoHarnessCloseHandle(file);
  if (!NT_SUCCESS(status)) return impl_->ChangeErrno(status, true);
  inodes_.Renamed(from, to);
  return 0;
}

int CNtBridge::Impl::Delete(pid_t caller, uint64_t parent, const std::string& name, bool directory) {
  ChangeNotice notice(this, true);
  std::u16string path;
  if (int error = NameIn(parent, name, &path)) return error;
  Lease p(this, ProcessOf(caller));
  CallerScope scope(p->Object);
  if (Writable == 0 || (Writable < 0 && !Probe())) return EROFS;
  const ULONG options = directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = OpenPath(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, options, &file);
  if (!NT_SUCCESS(status)) return ChangeErrno(status, true);
  status = SetDeleted(p->Object, file);
  // POSIX removes a file whatever its mode: the read-only attribute that
  // keeps NT programs from deleting it goes first.
  if (status == STATUS_CANNOT_DELETE && NT_SUCCESS(SetReadOnly(p->Object, file, false))) {
    status = SetDeleted(p->Object, file);
  }
  IoHarnessCloseHandle(file);  // the cleanup of the last handle removes the name
  if (!NT_SUCCESS(status)) return ChangeErrno(status, true);
  Inodes->Removed(path);
  return 0;
}

int CNtBridge::Unlink(pid_t caller, uint64_t parent, const std::string& name) {
  return impl_->Delete(caller, parent, name, false);
}

int CNtBridge::RemoveDirectory(pid_t caller, uint64_t parent, const std::string& name) {
  return impl_->Delete(caller, parent, name, true);
}

int CNtBridge::Sync(pid_t caller, uint64_t handle) {
  Impl::Handle* h = impl_->Find(handle);
  if (!h) return EBADF;
  if (!h->Writes) return SyncVolume(caller);
  std::lock_guard<std::mutex> g(h->Mu);
  if (impl_->Stale(h)) return ESTALE;
  if (int error = impl_->Reopen(h)) return error;
  CallerScope scope(h->Owner->Object);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = IoHarnessFlush(h->File, &iosb);
  return NT_SUCCESS(status) ? 0 : impl_->WriteErrno(h, status);
}

int CNtBridge::SyncVolume(pid_t caller) {
  // A volume that takes no changes has nothing to write.
  if (!Writable(caller)) return 0;
  Impl::ChangeNotice notice(impl_.get(), true);
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  PFILE_OBJECT volume = nullptr;
  NTSTATUS status = impl_->OpenPath(u"", FILE_WRITE_DATA, 0, &volume);
  if (!NT_SUCCESS(status)) return Impl::LostData(status) ? EIO : impl_->ChangeErrno(status, true);
  IO_STATUS_BLOCK iosb{};
  status = IoHarnessFlush(volume, &iosb);
  IoHarnessCloseHandle(volume);
  return NT_SUCCESS(status) ? 0 : Impl::LostData(status) ? EIO : impl_->HandleErrno(status);
}

}  // namespace ostrel::fuse
