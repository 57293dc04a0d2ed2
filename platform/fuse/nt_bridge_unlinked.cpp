// Files whose name a program removed while they are open. POSIX takes the
// name away at once (a new file of that name can be made) and keeps the
// file for its open descriptors until the last closes; NT keeps the name
// until the last handle closes. The bridge keeps the driver's semantics and
// moves such a file to a name of its own in the parking folder
// (kParkingFolder) before it marks it deleted.
#include "nt_bridge_impl.h"

namespace ostrel::fuse {

namespace {

constexpr int kParkedNameTries = 16;  // names tried in the parking folder before giving up

std::u16string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return std::u16string(text, text + std::strlen(text));
}

}  // namespace

bool CNtBridge::Impl::HeldAt(const std::u16string& path) {
  auto inode = Inodes->InodeOf(path);
  if (!inode) return false;
  std::lock_guard<std::mutex> g(Mu);
  return Held.count(*inode) != 0;
}

NTSTATUS CNtBridge::Impl::RenameOpen(Process* p, PFILE_OBJECT file, const std::u16string& to, bool replace,
                                     bool directory, bool* existed) {
  PFILE_OBJECT target = nullptr;
  IO_STATUS_BLOCK opened{};
  const ACCESS_MASK add = directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE;
  NTSTATUS status = IoHarnessOpenTargetDirectory(Storage, to.c_str(), add | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                 FO_OPENED_CASE_SENSITIVE, &target, &opened);
  constexpr ULONG_PTR kFileExists = 4;  // FILE_EXISTS: the name is taken in the folder
  if (existed) *existed = NT_SUCCESS(status) && opened.Information == kFileExists;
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
  return status;
}

NTSTATUS CNtBridge::Impl::Remove(Process* p, const std::u16string& path, bool directory) {
  const ULONG options = directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = OpenPath(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, options, &file);
  if (!NT_SUCCESS(status)) return status;
  // A folder's handles are the bridge's listings, let go once listed: only
  // a file is parked.
  const bool park = !directory && HeldAt(path);
  status = park ? Park(p, file, path) : MarkDeleted(p->Object, file);
  IoHarnessCloseHandle(file);  // the cleanup of the last handle removes the name
  if (park && NT_SUCCESS(status)) {
    // Its last release may have come meanwhile (Park closed the open then):
    // the folder goes with its last file.
    std::lock_guard<std::mutex> g(Mu);
    if (!Parked.empty()) return status;
  }
  if (park && NT_SUCCESS(status)) RemoveEmptyParking();
  return status;
}

void CNtBridge::Impl::CloseParked(uint64_t inode) {
  std::shared_ptr<ParkedFile> parked;
  {
    std::lock_guard<std::mutex> g(Mu);
    auto it = Parked.find(inode);
    if (it == Parked.end() || Held.count(inode)) return;
    parked = std::move(it->second);
    Parked.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(parked->Mu);
    CallerScope scope(parked->Owner->Object);
    IoHarnessCloseHandle(parked->File);
    parked->File = nullptr;
  }
  std::lock_guard<std::mutex> g(Mu);
  parked->Owner->Handles--;
}

NTSTATUS CNtBridge::Impl::Park(Process* p, PFILE_OBJECT file, const std::u16string& path) {
  auto inode = Inodes->InodeOf(path);
  if (!inode) return STATUS_OBJECT_NAME_NOT_FOUND;
  PFILE_OBJECT folder = nullptr;
  ULONG_PTR done = 0;
  NTSTATUS status = OpenPath(kParkingFolder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_DIRECTORY_FILE, &folder, FILE_OPEN_IF, &done);
  if (!NT_SUCCESS(status)) return status;
  if (done == kFileCreated) status = SetBasic(p->Object, folder, 0, 0, kParkingAttributes);
  IoHarnessCloseHandle(folder);
  if (!NT_SUCCESS(status)) return status;
  // A name of the file's own number; another when one is taken (a file a
  // crash left that is still open, or a new file's provisional number).
  UserBuffer id(p->Object, sizeof(FILE_INTERNAL_INFORMATION));
  IO_STATUS_BLOCK iosb{};
  status = IoHarnessQueryInformation(file, id.Address(), id.Size(), FileInternalInformation, &iosb);
  if (!NT_SUCCESS(status)) return status;
  const int64_t fileId = ReadRecord<FILE_INTERNAL_INFORMATION>(id).IndexNumber.QuadPart;
  std::u16string parked;
  status = STATUS_OBJECT_NAME_COLLISION;
  for (int i = 0; i < kParkedNameTries && status == STATUS_OBJECT_NAME_COLLISION; ++i) {
    parked = Child(kParkingFolder, Hex(CInodeTable::SerialOf(fileId)) + (i ? u"-" + Hex(i) : u""));
    status = RenameOpen(p, file, parked, false, false);
  }
  if (!NT_SUCCESS(status)) return status;
  // For every handle that may borrow it: reading and writing, or reading
  // where the file refuses writes (its read-only attribute).
  auto own = std::make_shared<ParkedFile>();
  own->Owner = p;
  for (ACCESS_MASK access : {FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_READ_DATA | FILE_READ_ATTRIBUTES}) {
    own->Access = access;
    status = OpenPath(parked, access, FILE_NON_DIRECTORY_FILE, &own->File);
    if (status != STATUS_ACCESS_DENIED) break;
  }
  if (NT_SUCCESS(status)) status = MarkDeleted(p->Object, file);
  if (!NT_SUCCESS(status)) {
    // The name comes back: the unlink failed and the file keeps it.
    if (own->File) IoHarnessCloseHandle(own->File);
    RenameOpen(p, file, path, false, false);
    return status;
  }
  std::shared_ptr<ParkedFile> before;
  bool released = false;
  {
    std::lock_guard<std::mutex> g(Mu);
    p->Handles++;  // the process is not ended while the open is kept
    before = std::exchange(Parked[*inode], own);
    // The kernel's last release may have come since the file was found
    // held: nothing would close the parked open then.
    released = !Held.count(*inode);
  }
  if (before) {  // cannot be: one name per file, taken once
    CallerScope scope(before->Owner->Object);
    IoHarnessCloseHandle(before->File);
    std::lock_guard<std::mutex> g(Mu);
    before->Owner->Handles--;
  }
  if (released) CloseParked(*inode);
  return STATUS_SUCCESS;
}

PFILE_OBJECT CNtBridge::Impl::Borrow(const Handle* h) {
  std::lock_guard<std::mutex> g(Mu);
  auto it = Parked.find(h->Inode);
  if (it == Parked.end() || (h->Access & ~it->second->Access & ~SYNCHRONIZE)) return nullptr;
  // Kept open while a handle of its inode is held, as this one is.
  return it->second->File;
}

void CNtBridge::Impl::Released(uint64_t inode) {
  std::shared_ptr<ParkedFile> parked;
  bool last = false;
  {
    std::lock_guard<std::mutex> g(Mu);
    if (auto held = Held.find(inode); held != Held.end() && --held->second == 0) Held.erase(held);
    auto it = Parked.find(inode);
    if (it == Parked.end() || Held.count(inode)) return;
    parked = it->second;
  }
  CloseParked(inode);  // the file's last handle: the driver deletes it
  {
    std::lock_guard<std::mutex> g(Mu);
    last = Parked.empty();
  }
  if (!last) return;
  std::unique_lock<std::shared_mutex> opens(OpensMu);
  {
    std::lock_guard<std::mutex> g(Mu);
    if (!Parked.empty()) return;  // another file was parked meanwhile
  }
  CallerScope scope(parked->Owner->Object);
  RemoveEmptyParking();
}

int CNtBridge::Impl::ParkedAttributes(uint64_t inode, NodeAttributes* out) {
  std::shared_ptr<ParkedFile> parked;
  {
    std::lock_guard<std::mutex> g(Mu);
    auto it = Parked.find(inode);
    if (it == Parked.end()) return ESTALE;
    parked = it->second;
  }
  std::lock_guard<std::mutex> g(parked->Mu);
  if (!parked->File) return ESTALE;
  CallerScope scope(parked->Owner->Object);
  int64_t fileId = 0;
  int error = QueryAttributes(parked->Owner, parked->File, out, &fileId);
  out->Inode = inode;
  out->Links = 0;
  return error;
}

void CNtBridge::Impl::RemoveEmptyParking() {
  PFILE_OBJECT folder = nullptr;
  if (!NT_SUCCESS(OpenPath(kParkingFolder, DELETE | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, &folder))) return;
  SetDeleted(PsGetCurrentProcess(), folder);  // refused while the folder holds a name
  IoHarnessCloseHandle(folder);
}

void CNtBridge::Impl::SweepParked() {
  // Served anew while another operation parks a file: what is left stays
  // for the next time the volume is served.
  std::unique_lock<std::shared_mutex> opens(OpensMu, std::try_to_lock);
  if (!opens.owns_lock()) return;
  PEPROCESS process = PsGetCurrentProcess();
  PFILE_OBJECT folder = nullptr;
  if (!NT_SUCCESS(OpenPath(kParkingFolder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, &folder)))
    return;
  // A folder of that name without both attributes is a user's, not ours.
  ULONG attributes = 0;
  std::vector<std::u16string> names;
  if (NT_SUCCESS(QueryAttributesOf(process, folder, &attributes)) &&
      (attributes & kParkingAttributes) == kParkingAttributes) {
    UserBuffer b(process, kDirectoryBuffer);
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
      IO_STATUS_BLOCK iosb{};
      NTSTATUS status = IoHarnessQueryDirectory(folder, b.Address(), b.Size(), FileIdBothDirectoryInformation,
                                                nullptr, restart, FALSE, &iosb);
      if (!NT_SUCCESS(status) || iosb.Information == 0) break;
      for (size_t at = 0; at + kIdBothDirFixed <= iosb.Information;) {
        FILE_ID_BOTH_DIR_INFORMATION e;
        std::memcpy(&e, b.Bytes() + at, kIdBothDirFixed);
        if (at + kIdBothDirFixed + e.FileNameLength > iosb.Information) break;
        std::u16string name(e.FileNameLength / 2, u'\0');
        std::memcpy(name.data(), b.Bytes() + at + kIdBothDirFixed, name.size() * 2);
        if (name != u"." && name != u".." && !(e.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(name);
        if (!e.NextEntryOffset) break;
        at += e.NextEntryOffset;
      }
    }
  } else {
    attributes = 0;
  }
  IoHarnessCloseHandle(folder);
  if ((attributes & kParkingAttributes) != kParkingAttributes) return;
  for (const std::u16string& name : names) {
    PFILE_OBJECT file = nullptr;
    // A file still open here is delete-pending and does not open.
    if (!NT_SUCCESS(OpenPath(Child(kParkingFolder, name), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_NON_DIRECTORY_FILE, &file)))
      continue;
    MarkDeleted(process, file);
    IoHarnessCloseHandle(file);
  }
  bool parked;
  {
    std::lock_guard<std::mutex> g(Mu);
    parked = !Parked.empty();
  }
  if (!parked) RemoveEmptyParking();
}

}  // namespace ostrel::fuse
