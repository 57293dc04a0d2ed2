// The bridge's changes: each FUSE operation that changes the volume as the
// requests an NT program's calls become (digest of the calls: create with
// its disposition, write, set information, rename, delete on close, flush).
#include <linux/fs.h>
#include <unistd.h>

#include "nt_bridge_impl.h"

namespace ostrel::fuse {

namespace {

// FileEndOfFileInformation as the system services take it (the caller's record).
struct EndOfFileRecord {
  LARGE_INTEGER EndOfFile;
};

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

int CNtBridge::Impl::NameIn(uint64_t parent, const std::string& name, std::u16string* path, int reserved) {
  auto parentPath = Inodes->Path(parent);
  if (!parentPath) return ESTALE;
  std::u16string wide;
  if (!Utf8ToUtf16(name, &wide) || wide.empty()) return EINVAL;
  if (wide.find(u'\\') != std::u16string::npos) return EINVAL;  // a separator of the file system, not a name
  if (wide.size() > kNameMax) return ENAMETOOLONG;
  if (IsParkingFolder(*parentPath, wide)) return reserved;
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
  // Entered as a handle before an unlink can ask whether it is open.
  std::shared_lock<std::shared_mutex> opens(impl_->OpensMu);
  NTSTATUS status = impl_->OpenPath(path, access, options, &file, disposition, &done);
  if (!NT_SUCCESS(status)) {
    opens.unlock();
    return impl_->ChangeErrno(status, true);
  }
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
  if (offset > impl_->LargestFile - std::min<uint64_t>(size, impl_->LargestFile)) return EFBIG;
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
    return use(h->Owner, h->File);
  }
  auto path = Inodes->Path(inode);
  if (!path) return ESTALE;
  CallerScope scope(p->Object);
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = OpenPath(*path, access, 0, &file);
  if (!NT_SUCCESS(status)) return ChangeErrno(status, true);
  int error = use(p, file);
  IoHarnessCloseHandle(file);
  return error;
}

int CNtBridge::SetAttributes(pid_t caller, uint64_t inode, uint64_t handle, const AttributeChange& change,
                             NodeAttributes* out) {
  // Times alone (what tar and cp -p set on every file) ask nothing of what
  // the file has now: the attributes answered are read once, through the
  // open that sets them, instead of an open before and another after it.
  const bool timesAlone = !change.Size && !change.Mode;
  if (!timesAlone)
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
  if (!change.Size && !change.AccessTime && !change.WriteTime && !setReadOnly)
    return timesAlone ? GetAttr(caller, inode, out, handle) : 0;
  if (!writable) return EROFS;
  Impl::ChangeNotice notice(impl_.get(), true);
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  if (change.Size) {
    if (out->Directory) return EISDIR;
    if (*change.Size > impl_->LargestFile) return EFBIG;
    int error = impl_->WithWriteOpen(p.get(), handle, inode, FILE_WRITE_DATA, [&](Impl::Process* owner, PFILE_OBJECT f) {
      UserBuffer b(owner->Object, sizeof(EndOfFileRecord));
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
    int64_t fileId = 0;
    int error =
        impl_->WithWriteOpen(p.get(), handle, inode, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                             [&](Impl::Process* owner, PFILE_OBJECT f) {
                               ULONG attributes = 0;
                               NTSTATUS status = STATUS_SUCCESS;
                               if (setReadOnly) {
                                 status = QueryAttributesOf(owner->Object, f, &attributes);
                                 attributes = WithReadOnly(attributes, readOnly);
                               }
                               if (NT_SUCCESS(status))
                                 status = SetBasic(owner->Object, f, change.AccessTime.value_or(0),
                                                   change.WriteTime.value_or(0), attributes);
                               if (!NT_SUCCESS(status)) return impl_->ChangeErrno(status, true);
                               return impl_->QueryAttributes(owner, f, out, &fileId);
                             });
    if (error) return error;
    // As GetAttr answers: the inode's number, no link once its name went.
    out->Inode = inode;
    if (inodes_.Path(inode))
      inodes_.Refresh(inode, fileId);
    else
      out->Links = 0;
    return 0;
  }
  return GetAttr(caller, inode, out, handle);
}

int CNtBridge::Rename(pid_t caller, uint64_t parent, const std::string& name, uint64_t newParent,
                      const std::string& newName, unsigned flags) {
  // Two names swapped in one step is nothing NT has.
  if (flags & ~unsigned{RENAME_NOREPLACE}) return EINVAL;
  Impl::ChangeNotice notice(impl_.get(), true);
  std::u16string from, to;
  if (int error = impl_->NameIn(parent, name, &from, ENOENT)) return error;
  if (int error = impl_->NameIn(newParent, newName, &to)) return error;
  if (!Writable(caller)) return EROFS;
  if (from == to) return 0;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  const bool replace = !(flags & RENAME_NOREPLACE);
  int error = 0;
  NTSTATUS status;
  {
    // Whether a replaced file is open is asked with no open coming in between.
    std::unique_lock<std::shared_mutex> opens(impl_->OpensMu);
    PFILE_OBJECT file = nullptr;
    status = impl_->OpenPath(from, DELETE | FILE_READ_ATTRIBUTES, 0, &file);
    if (!NT_SUCCESS(status)) {
      opens.unlock();
      return impl_->ChangeErrno(status, true);
    }
    ULONG attributes = 0;
    status = QueryAttributesOf(p->Object, file, &attributes);
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // What the new name holds now, as POSIX has rename treat it: a file
    // replaces a file, a folder an empty folder; a file still open that is
    // replaced keeps serving its handles (parked, as an unlink parks it).
    // NT replaces neither a folder nor an open file: that one goes first,
    // so such a replacement is two steps (a crash between them leaves the
    // new name free and the old one in place).
    PFILE_OBJECT existing = nullptr;
    ULONG replaced = 0;
    const bool exists =
        NT_SUCCESS(status) && NT_SUCCESS(impl_->OpenPath(to, FILE_READ_ATTRIBUTES, 0, &existing)) &&
        NT_SUCCESS(QueryAttributesOf(p->Object, existing, &replaced));
    if (existing) IoHarnessCloseHandle(existing);
    const bool replacedDirectory = (replaced & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!exists) {
    } else if (!replace) {
      status = STATUS_OBJECT_NAME_COLLISION;
    } else if (directory && !replacedDirectory) {
      error = ENOTDIR;
    } else if (!directory && replacedDirectory) {
      error = EISDIR;
    } else if (directory || impl_->HeldAt(to)) {
      status = impl_->Remove(p.get(), to, directory);  // a folder that is not empty stays: ENOTEMPTY
      if (NT_SUCCESS(status)) inodes_.Removed(to);
    }
    if (NT_SUCCESS(status) && !error) status = impl_->RenameOpen(p.get(), file, to, replace, directory);
    IoHarnessCloseHandle(file);
  }
  if (error) return error;
  if (!NT_SUCCESS(status)) return impl_->ChangeErrno(status, true);
  inodes_.Renamed(from, to);
  return 0;
}

int CNtBridge::Impl::Delete(pid_t caller, uint64_t parent, const std::string& name, bool directory) {
  ChangeNotice notice(this, true);
  std::u16string path;
  if (int error = NameIn(parent, name, &path, ENOENT)) return error;
  Lease p(this, ProcessOf(caller));
  CallerScope scope(p->Object);
  if (Writable == 0 || (Writable < 0 && !Probe())) return EROFS;
  NTSTATUS status;
  {
    // Whether the file is open is asked with no open coming in between.
    std::unique_lock<std::shared_mutex> opens(OpensMu);
    status = Remove(p.get(), path, directory);
  }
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
  if (int error = impl_->Reopen(h)) {
    // Let go, and refused as a writer now: the volume turned read-only
    // since (it lost writes, or takes no more). What the handle wrote
    // cannot be confirmed: lost, as its close says too.
    if (error != EROFS && error != EACCES) return error;
    h->Lost = true;
    return EIO;
  }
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
