#include "nt_bridge_impl.h"

namespace ostrel::fuse {

pid_t bridge::ThreadGroupOf(pid_t thread) {
  if (thread <= 0) return 0;
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/status", int(thread));
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char line[128];
  int group = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Tgid: %d", &group) == 1) break;
  fclose(f);
  return pid_t(group);
}

CNtBridge::CNtBridge(PDEVICE_OBJECT storage, std::function<uint32_t()> mediumGeneration)
    : impl_(std::make_unique<Impl>(storage)) {
  impl_->Inodes = &inodes_;
  if (!mediumGeneration) mediumGeneration = [] { return 0u; };
  impl_->Seen = mediumGeneration();
  impl_->Generation = std::move(mediumGeneration);
}

CNtBridge::~CNtBridge() {
  CloseAll();
  for (auto& [inode, parked] : impl_->Parked) {  // none once every handle closed
    CallerScope scope(parked->Owner->Object);
    if (parked->File) IoHarnessCloseHandle(parked->File);
  }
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
  if (wide.size() > bridge::kNameMax) return ENAMETOOLONG;  // what the driver finds invalid, as Linux names it
  if (Impl::IsParkingFolder(*parentPath, wide)) return ENOENT;  // the bridge's own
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

int CNtBridge::GetAttr(pid_t caller, uint64_t inode, NodeAttributes* out, uint64_t handle) {
  Impl::ChangeNotice notice(impl_.get(), true);
  int64_t fileId = 0;
  if (Impl::Handle* h = handle ? impl_->Find(handle) : nullptr) {
    std::lock_guard<std::mutex> g(h->Mu);
    if (impl_->Stale(h)) return ESTALE;
    // A handle let go asks through the path, as one without a handle.
    if (h->File) {
      CallerScope scope(h->Owner->Object);
      int error = impl_->QueryAttributes(h->Owner, h->File, out, &fileId);
      out->Inode = inode;
      if (!inodes_.Path(inode)) out->Links = 0;  // its name was removed
      return error;
    }
  }
  auto path = inodes_.Path(inode);
  // A file whose name was removed while it is open (fstat asks by inode).
  if (!path) return impl_->ParkedAttributes(inode, out);
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  int error = impl_->WithOpen(p.get(), *path, FILE_READ_ATTRIBUTES, [&](PFILE_OBJECT file) {
    return impl_->QueryAttributes(p.get(), file, out, &fileId);
  });
  if (!error) inodes_.Refresh(inode, fileId);
  out->Inode = inode;
  return error;
}

int CNtBridge::Open(pid_t caller, uint64_t inode, int flags, uint64_t* handle) {
  Impl::ChangeNotice notice(impl_.get(), true);
  const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
  if (writes && !Writable(caller)) return EROFS;
  auto path = inodes_.Path(inode);
  if (!path) return ESTALE;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  PFILE_OBJECT file = nullptr;
  ACCESS_MASK access;
  ULONG options;
  NTSTATUS status;
  const bool writable = writes || Writable(caller);
  // Entered as a handle before an unlink can ask whether it is open.
  std::shared_lock<std::shared_mutex> opens(impl_->OpensMu);
  if (writable) {
    // Writes go through the file system's cache, which takes them at any
    // offset and length as a program's WriteFile does; on a volume that
    // takes changes reads go through it too, where what was written and
    // not yet on the disc is.
    access = Impl::AccessFor(flags);
    options = FILE_NON_DIRECTORY_FILE | Impl::WriteThroughFor(flags);
    status = impl_->OpenPath(*path, access, options, &file, (flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN);
  } else {
    // Without the file system's cache: the kernel's page cache in front of
    // the mount is the one cache of file data (no second copy in this
    // process, and one copy less on each read).
    access = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
    options = FILE_NON_DIRECTORY_FILE | FILE_NO_INTERMEDIATE_BUFFERING;
    status = impl_->OpenPath(*path, access, options, &file);
  }
  if (!NT_SUCCESS(status)) {
    opens.unlock();
    return impl_->ChangeErrno(status, writes);
  }
  *handle = impl_->Insert(file, access, options, p.get(), inode, writes, flags);
  return 0;
}

int CNtBridge::Read(uint64_t handle, uint64_t offset, size_t size,
                    const std::function<void(const char*, size_t)>& deliver) {
  Impl::ChangeNotice notice(impl_.get(), false);
  Impl::Handle* h = impl_->Find(handle);
  if (!h) return EBADF;
  std::lock_guard<std::mutex> g(h->Mu);
  if (impl_->Stale(h)) return ESTALE;
  if (int error = impl_->Reopen(h)) return error;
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
    impl_->LetGo(h.get());
    MmFreeUserBuffer(h->ReadBuffer);
  }
  impl_->Released(h->Inode);
  std::lock_guard<std::mutex> g(impl_->Mu);
  h->Owner->Handles--;
  return 0;
}

int CNtBridge::Flush(pid_t caller, uint64_t handle) {
  Impl::Handle* h = impl_->Find(handle);
  if (!h) return EBADF;
  std::lock_guard<std::mutex> g(h->Mu);
  if (impl_->ClosedByOwner(h, caller)) impl_->LetGo(h);
  return h->Lost ? EIO : 0;
}

int CNtBridge::OpenDir(pid_t caller, uint64_t inode, uint64_t* handle) {
  Impl::ChangeNotice notice(impl_.get(), true);
  auto path = inodes_.Path(inode);
  if (!path) return ESTALE;
  Impl::Lease p(impl_.get(), impl_->ProcessOf(caller));
  CallerScope scope(p->Object);
  PFILE_OBJECT file = nullptr;
  constexpr ACCESS_MASK kAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
  NTSTATUS status = impl_->OpenPath(*path, kAccess, FILE_DIRECTORY_FILE, &file);
  if (!NT_SUCCESS(status)) return NtStatusToErrno(status);
  *handle = impl_->Insert(file, kAccess, FILE_DIRECTORY_FILE, p.get(), inode);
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
    h->Handed = 0;
    h->Ended = false;
    h->Scanned = false;
  }
  // Listed to the end, the rest comes from Pending.
  if (!h->Ended)
    if (int error = impl_->Reopen(h)) return error;
  for (uint64_t position = h->Position; position < 2; ++position) {
    if (position >= offset) {
      DirectoryEntry dot;
      dot.Name = position == 0 ? "." : "..";
      dot.Directory = true;
      // By the folder's path (none once its name is gone: then numbers of
      // the listing's own).
      impl_->IdentifyDots(h, inodes_.Path(h->Inode), &dot);
      if (!add(dot, position + 1)) return 0;
    }
    h->Position = position + 1;
  }
  for (;;) {
    if (h->Handed == h->Pending.size()) {
      h->Pending.clear();
      h->Handed = 0;
      if (h->Ended) return 0;
      int error = impl_->QueryMore(h, !h->Scanned);
      h->Scanned = true;
      if (error) return error;
      // Listed to the end: the folder is not held open meanwhile (the
      // kernel tells the handle's end only later, and rm -r removes the
      // folder as soon as it has read it). A rewind opens it again.
      if (h->Ended) impl_->LetGo(h);
      continue;
    }
    if (h->Position >= offset && !add(h->Pending[h->Handed], h->Position + 1)) return 0;
    h->Handed++;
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
  // The volume keeps no attributes of the system, security or trusted
  // namespaces (no ACLs, no security labels): not supported, as a file
  // system without them answers, which programs that ask for every file
  // (ls -l asks for an ACL and a security label) take as the end of asking
  // on this mount; a name of the user namespace that it does not hold is
  // merely absent.
  if (name.compare(0, 5, "user.") != 0) return EOPNOTSUPP;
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
