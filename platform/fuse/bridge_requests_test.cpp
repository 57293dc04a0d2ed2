// The bridge's changes as the requests a file system sees: a small file
// system over the NT substitute records every request (dispositions,
// options, access, information classes and records, writes, flushes) and
// fails those a test names with the status it names, so that each POSIX
// call is checked against the NT calls it must become and each failure
// against the errno a Linux program gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nt/harness_services.h"
#include "nt/security.h"
#include "nt/idle.h"
#include "nt/ntstatus.h"
#include "nt_bridge.h"

using namespace ostrel::fuse;

namespace {

struct Request {
  UCHAR Major = 0;
  std::u16string Name;
  ULONG Disposition = 0, Options = 0;
  UCHAR StackFlags = 0;
  ACCESS_MASK Access = 0;
  bool Target = false;  // a set-information with a target-directory open
  ULONG Class = 0;
  std::string Input;  // a set-information record
  BOOLEAN Replace = FALSE;
  LONGLONG Offset = 0;
  std::string Data;  // what a write carried
};

// The recording file system's state (one per test).
struct Recorder {
  std::mutex Mu;
  std::vector<Request> Log;
  std::set<std::u16string> Files = {u"\\", u"\\dir", u"\\file", u"\\readonly"};
  std::set<std::u16string> Directories = {u"\\", u"\\dir"};
  std::map<std::u16string, ULONG> Attributes = {{u"\\readonly", FILE_ATTRIBUTE_READONLY}};
  // (major function, name) -> the status its next requests fail with, and how often.
  std::map<std::pair<UCHAR, std::u16string>, std::pair<NTSTATUS, int>> Failures;
  bool ReadOnly = false;  // refuses opens that add files to the root
  PDEVICE_OBJECT Storage = nullptr, Control = nullptr, Volume = nullptr;
  PDRIVER_OBJECT StorageDriver = nullptr, FsDriver = nullptr;
};
Recorder* g_fs = nullptr;

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

std::u16string NameOf(PFILE_OBJECT fo) {
  std::u16string name(fo->FileName.Buffer, fo->FileName.Length / 2);
  return name.empty() ? u"" : name;
}

// The status a request fails with, when the test asked for one.
bool Failing(UCHAR major, const std::u16string& name, NTSTATUS* status) {
  auto it = g_fs->Failures.find({major, name});
  if (it == g_fs->Failures.end() || it->second.second == 0) return false;
  *status = it->second.first;
  it->second.second--;
  return true;
}

// The full new name of a FileRenameInformation request.
std::u16string RenamedTo(const Request& r) {
  const size_t at = offsetof(FILE_RENAME_INFORMATION, FileName);
  return std::u16string(reinterpret_cast<const char16_t*>(r.Input.data() + at), (r.Input.size() - at) / 2);
}

NTSTATUS StorageDispatch(PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS); }

NTSTATUS StorageEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = StorageDispatch;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\RecorderCdRom");
  return IoCreateDevice(driver, 0, &name, FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA, FALSE, &g_fs->Storage);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && sl->MinorFunction == IRP_MN_MOUNT_VOLUME) {
    sl->Parameters.MountVolume.Vpb->DeviceObject = g_fs->Volume;
    return Finish(irp, STATUS_SUCCESS);
  }
  if (device == g_fs->Control) return Finish(irp, STATUS_SUCCESS);
  std::lock_guard<std::mutex> g(g_fs->Mu);
  Request r;
  r.Major = sl->MajorFunction;
  r.Name = NameOf(sl->FileObject);
  NTSTATUS failure = STATUS_SUCCESS;
  const bool fails = Failing(r.Major, r.Name, &failure);
  switch (r.Major) {
    case IRP_MJ_CREATE: {
      r.Disposition = sl->Parameters.Create.Options >> 24;
      r.Options = sl->Parameters.Create.Options & 0xFFFFFF;
      r.Access = sl->Parameters.Create.SecurityContext->DesiredAccess;
      r.StackFlags = sl->Flags;
      g_fs->Log.push_back(r);
      const std::u16string name = r.Name.empty() ? u"\\" : r.Name;
      if (fails) return Finish(irp, failure);
      if (sl->Flags & SL_OPEN_TARGET_DIRECTORY)
        return Finish(irp, STATUS_SUCCESS, g_fs->Files.count(name) ? 4 /* FILE_EXISTS */ : 5 /* FILE_DOES_NOT_EXIST */);
      if (g_fs->ReadOnly && name == u"\\" && (r.Access & FILE_ADD_FILE)) return Finish(irp, STATUS_ACCESS_DENIED);
      const bool exists = g_fs->Files.count(name) != 0;
      if (!exists && (r.Disposition == FILE_OPEN || r.Disposition == FILE_OVERWRITE))
        return Finish(irp, STATUS_OBJECT_NAME_NOT_FOUND);
      if (exists && r.Disposition == FILE_CREATE) return Finish(irp, STATUS_OBJECT_NAME_COLLISION);
      g_fs->Files.insert(name);
      if (r.Options & FILE_DIRECTORY_FILE) g_fs->Directories.insert(name);
      return Finish(irp, STATUS_SUCCESS, exists ? 1 /* FILE_OPENED */ : 2 /* FILE_CREATED */);
    }
    case IRP_MJ_QUERY_INFORMATION: {
      PVOID out = irp->AssociatedIrp.SystemBuffer;
      const std::u16string name = r.Name.empty() ? u"\\" : r.Name;
      const ULONG attributes =
          g_fs->Attributes[name] | (g_fs->Directories.count(name) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
      switch (sl->Parameters.QueryFile.FileInformationClass) {
        case FileNetworkOpenInformation: {
          FILE_NETWORK_OPEN_INFORMATION n{};
          n.CreationTime.QuadPart = n.LastAccessTime.QuadPart = n.LastWriteTime.QuadPart = n.ChangeTime.QuadPart =
              132223104000000000LL;
          n.FileAttributes = attributes;
          std::memcpy(out, &n, sizeof n);
          return Finish(irp, STATUS_SUCCESS, sizeof n);
        }
        case FileBasicInformation: {
          FILE_BASIC_INFORMATION b{};
          b.FileAttributes = attributes;
          std::memcpy(out, &b, sizeof b);
          return Finish(irp, STATUS_SUCCESS, sizeof b);
        }
        case FileInternalInformation: {
          FILE_INTERNAL_INFORMATION i{};
          i.IndexNumber.QuadPart = static_cast<LONGLONG>(std::hash<std::u16string>()(name) & 0x7FFFFFFF);
          std::memcpy(out, &i, sizeof i);
          return Finish(irp, STATUS_SUCCESS, sizeof i);
        }
        default:
          return Finish(irp, STATUS_INVALID_INFO_CLASS);
      }
    }
    case IRP_MJ_SET_INFORMATION: {
      r.Class = sl->Parameters.SetFile.FileInformationClass;
      r.Input.assign(static_cast<const char*>(irp->AssociatedIrp.SystemBuffer), sl->Parameters.SetFile.Length);
      r.Replace = sl->Parameters.SetFile.ReplaceIfExists;
      r.Target = sl->Parameters.SetFile.FileObject != nullptr;
      g_fs->Log.push_back(r);
      if (fails) return Finish(irp, failure);
      if (r.Class == FileBasicInformation) {
        FILE_BASIC_INFORMATION b;
        std::memcpy(&b, r.Input.data(), sizeof b);
        if (b.FileAttributes) g_fs->Attributes[r.Name] = b.FileAttributes & FILE_ATTRIBUTE_READONLY;
      }
      // The new name of a rename is there from now on (the old one is kept).
      if (r.Class == FileRenameInformation) g_fs->Files.insert(RenamedTo(r));
      return Finish(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_WRITE: {
      r.Offset = sl->Parameters.Write.ByteOffset.QuadPart;
      const ULONG length = sl->Parameters.Write.Length;
      r.Data.assign(static_cast<const char*>(MmAccessUserBuffer(irp->UserBuffer, length)), length);
      g_fs->Log.push_back(r);
      if (fails) return Finish(irp, failure);
      return Finish(irp, STATUS_SUCCESS, length);
    }
    default:
      g_fs->Log.push_back(r);
      return Finish(irp, fails ? failure : STATUS_SUCCESS);
  }
}

NTSTATUS FsEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = Dispatch;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\RecorderControl");
  NTSTATUS s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &g_fs->Control);
  if (!NT_SUCCESS(s)) return s;
  s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &g_fs->Volume);
  if (!NT_SUCCESS(s)) return s;
  g_fs->Volume->StackSize = static_cast<CHAR>(g_fs->Storage->StackSize + 1);
  g_fs->Volume->SectorSize = 2048;
  IoRegisterFileSystem(g_fs->Control);
  return STATUS_SUCCESS;
}

class BridgeRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fs = new Recorder();
    ASSERT_EQ(STATUS_SUCCESS, IoLoadDriver(StorageEntry, u"RecorderCdRom", &g_fs->StorageDriver));
    ASSERT_EQ(STATUS_SUCCESS, IoLoadDriver(FsEntry, u"Recorder", &g_fs->FsDriver));
    bridge_ = std::make_unique<CNtBridge>(g_fs->Storage);
    ASSERT_EQ(0, bridge_->Lookup(me_, CInodeTable::kRoot, "dir", &dir_));
    ASSERT_TRUE(bridge_->Writable(me_));
    Taken();
  }
  void TearDown() override {
    bridge_.reset();
    IoUnregisterFileSystem(g_fs->Control);
    IoDeleteDevice(g_fs->Volume);
    IoDeleteDevice(g_fs->Control);
    IoDeleteDevice(g_fs->Storage);
    IoFreeDriverObject(g_fs->FsDriver);
    IoFreeDriverObject(g_fs->StorageDriver);
    EXPECT_TRUE(NtWaitForIdle());
    delete g_fs;
    g_fs = nullptr;
  }
  // The requests since the last call, of the kinds given (all when none).
  std::vector<Request> Taken(std::set<UCHAR> kinds = {}) {
    std::lock_guard<std::mutex> g(g_fs->Mu);
    std::vector<Request> out;
    for (Request& r : g_fs->Log)
      if (kinds.empty() || kinds.count(r.Major)) out.push_back(r);
    g_fs->Log.clear();
    return out;
  }
  void Fail(UCHAR major, const std::u16string& name, NTSTATUS status, int times = 1) {
    std::lock_guard<std::mutex> g(g_fs->Mu);
    g_fs->Failures[{major, name}] = {status, times};
  }
  std::unique_ptr<CNtBridge> bridge_;
  const pid_t me_ = getpid();
  NodeAttributes dir_;
};

template <typename T>
T RecordOf(const Request& r) {
  T value{};
  std::memcpy(&value, r.Input.data(), std::min(sizeof value, r.Input.size()));
  return value;
}

}  // namespace

// open(2) with O_CREAT becomes the create disposition an NT program asks
// for, a new file without write bits is made read-only, and an open for
// writing or truncating asks the access it needs.
TEST_F(BridgeRequestsTest, CreatesAndOpensAskTheDispositionAndAccessOfTheirFlags) {
  struct Case {
    int Flags;
    mode_t Mode;
    const char* Name;
    ULONG Disposition;
    ACCESS_MASK Access;
    bool ReadOnly;
  } cases[] = {
      {O_CREAT | O_EXCL | O_WRONLY, 0644, "a", FILE_CREATE, FILE_WRITE_DATA, false},
      {O_CREAT | O_TRUNC | O_RDWR, 0644, "b", FILE_OVERWRITE_IF, FILE_READ_DATA | FILE_WRITE_DATA, false},
      {O_CREAT | O_RDONLY, 0444, "c", FILE_OPEN_IF, FILE_READ_DATA, true},
      {O_CREAT | O_WRONLY, 0644, "c", FILE_OPEN_IF, FILE_WRITE_DATA, true},  // exists: it stays read-only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    NodeAttributes a;
    uint64_t handle = 0;
    ASSERT_EQ(0, bridge_->Create(me_, dir_.Inode, c.Name, c.Flags, c.Mode, &a, &handle));
    EXPECT_EQ(0, bridge_->Release(handle));
    std::vector<Request> creates = Taken({IRP_MJ_CREATE});
    auto made = std::find_if(creates.begin(), creates.end(), [&](const Request& r) {
      return r.Name == u"\\dir\\" + std::u16string(c.Name, c.Name + 1);
    });
    ASSERT_NE(creates.end(), made);
    EXPECT_EQ(c.Disposition, made->Disposition);
    EXPECT_EQ(c.Access, made->Access & (FILE_READ_DATA | FILE_WRITE_DATA));
    EXPECT_TRUE(made->Options & FILE_NON_DIRECTORY_FILE);
    EXPECT_FALSE(made->Options & FILE_NO_INTERMEDIATE_BUFFERING) << "writes go through the file system's cache";
    EXPECT_EQ(c.ReadOnly, (g_fs->Attributes[made->Name] & FILE_ATTRIBUTE_READONLY) != 0);
  }
  NodeAttributes a;
  uint64_t handle = 0;
  EXPECT_EQ(EEXIST, bridge_->Create(me_, dir_.Inode, "a", O_CREAT | O_EXCL, 0644, &a, &handle));
  NodeAttributes file;
  ASSERT_EQ(0, bridge_->Lookup(me_, CInodeTable::kRoot, "file", &file));
  Taken();
  ASSERT_EQ(0, bridge_->Open(me_, file.Inode, O_WRONLY | O_TRUNC, &handle));
  std::vector<Request> opens = Taken({IRP_MJ_CREATE});
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(ULONG{FILE_OVERWRITE}, opens.back().Disposition);
  EXPECT_EQ(0, bridge_->Release(handle));
  NodeAttributes made;
  ASSERT_EQ(0, bridge_->MakeDirectory(me_, CInodeTable::kRoot, "new", 0755, &made));
  opens = Taken({IRP_MJ_CREATE});
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(ULONG{FILE_CREATE}, opens.back().Disposition);
  EXPECT_TRUE(opens.back().Options & FILE_DIRECTORY_FILE);
  EXPECT_TRUE(made.Directory);
  EXPECT_EQ(0u, bridge_->OpenHandles());
}

// Writes reach the file system at the caller's offset with its bytes; fsync
// is a flush of the handle; setattr is end of file or basic information,
// with what it leaves out unchanged (0).
TEST_F(BridgeRequestsTest, WritesFlushesAndSetAttributesBecomeTheirRequests) {
  NodeAttributes a;
  uint64_t handle = 0;
  ASSERT_EQ(0, bridge_->Create(me_, CInodeTable::kRoot, "w", O_CREAT | O_WRONLY, 0644, &a, &handle));
  Taken();
  size_t written = 0;
  ASSERT_EQ(0, bridge_->Write(handle, 12345, "hello", 5, &written));
  EXPECT_EQ(5u, written);
  EXPECT_EQ(0, bridge_->Sync(me_, handle));
  std::vector<Request> done = Taken({IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS});
  ASSERT_EQ(2u, done.size());
  EXPECT_EQ(12345, done[0].Offset);
  EXPECT_EQ("hello", done[0].Data);
  EXPECT_EQ(IRP_MJ_FLUSH_BUFFERS, done[1].Major);
  EXPECT_EQ(u"\\w", done[1].Name) << "the file's own flush";

  AttributeChange change;
  change.Size = 4096;
  change.WriteTime = 132223104000000001LL;
  ASSERT_EQ(0, bridge_->SetAttributes(me_, a.Inode, handle, change, &a));
  std::vector<Request> sets = Taken({IRP_MJ_SET_INFORMATION});
  ASSERT_EQ(2u, sets.size());
  EXPECT_EQ(ULONG{FileEndOfFileInformation}, sets[0].Class);
  EXPECT_EQ(4096, RecordOf<LONGLONG>(sets[0]));
  EXPECT_EQ(ULONG{FileBasicInformation}, sets[1].Class);
  auto basic = RecordOf<FILE_BASIC_INFORMATION>(sets[1]);
  EXPECT_EQ(132223104000000001LL, basic.LastWriteTime.QuadPart);
  EXPECT_EQ(0, basic.LastAccessTime.QuadPart) << "left as it is";
  EXPECT_EQ(0u, basic.FileAttributes) << "left as they are";
  // chmod a-w: the read-only attribute; chmod u+w clears it.
  for (auto [mode, attributes] : {std::pair<mode_t, ULONG>{0444, FILE_ATTRIBUTE_READONLY}, {0644, FILE_ATTRIBUTE_NORMAL}}) {
    change = {};
    change.Mode = mode;
    ASSERT_EQ(0, bridge_->SetAttributes(me_, a.Inode, 0, change, &a));
    sets = Taken({IRP_MJ_SET_INFORMATION});
    ASSERT_EQ(1u, sets.size());
    EXPECT_EQ(attributes, RecordOf<FILE_BASIC_INFORMATION>(sets[0]).FileAttributes);
    EXPECT_EQ(S_IFREG | mode, ModeOf(a, true));
  }
  // The group's and others' bits change nothing (rsync -a sets 0600 on its
  // temporary file first); the owner's execute bit is not kept.
  for (auto [mode, error] : {std::pair<mode_t, int>{0600, 0}, {0640, 0}, {0755, EPERM}}) {
    change = {};
    change.Mode = mode;
    EXPECT_EQ(error, bridge_->SetAttributes(me_, a.Inode, 0, change, &a)) << std::oct << mode;
    EXPECT_TRUE(Taken({IRP_MJ_SET_INFORMATION}).empty()) << std::oct << mode;
    EXPECT_EQ(mode_t{S_IFREG | 0644}, ModeOf(a, true)) << std::oct << mode;
  }
  EXPECT_EQ(0, bridge_->SyncVolume(me_));
  done = Taken({IRP_MJ_FLUSH_BUFFERS});
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(u"", done[0].Name) << "the volume's flush";
  EXPECT_EQ(0, bridge_->Release(handle));
}

// POSIX writes are not write-through: only O_SYNC and O_DSYNC opens (made
// or existing files) ask for write-through, and each of their writes is
// followed by the handle's flush, which returns once the data and the
// file's entry are on the disc.
TEST_F(BridgeRequestsTest, OnlySynchronousOpensWriteThroughAndFlushEachWrite) {
  struct Case {
    const char* Name;
    bool Create;
    int Flags;
    bool Synchronous;
  } cases[] = {
      {"plain", true, O_WRONLY, false},        {"dsync", true, O_WRONLY | O_DSYNC, true},
      {"sync", true, O_RDWR | O_SYNC, true},   {"file", false, O_WRONLY, false},
      {"file", false, O_WRONLY | O_SYNC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + (c.Synchronous ? " synchronous" : ""));
    uint64_t handle = 0;
    NodeAttributes a;
    if (c.Create) {
      ASSERT_EQ(0, bridge_->Create(me_, CInodeTable::kRoot, c.Name, O_CREAT | c.Flags, 0644, &a, &handle));
    } else {
      ASSERT_EQ(0, bridge_->Lookup(me_, CInodeTable::kRoot, c.Name, &a));
      Taken();
      ASSERT_EQ(0, bridge_->Open(me_, a.Inode, c.Flags, &handle));
    }
    std::vector<Request> opens = Taken({IRP_MJ_CREATE});
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(c.Synchronous, (opens.back().Options & FILE_WRITE_THROUGH) != 0);
    size_t written = 0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, bridge_->Write(handle, 10 * i, "data", 4, &written));
    std::vector<UCHAR> expected = {IRP_MJ_WRITE, IRP_MJ_WRITE};
    if (c.Synchronous) expected = {IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS};
    std::vector<UCHAR> sent;
    for (const Request& r : Taken({IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS})) sent.push_back(r.Major);
    EXPECT_EQ(expected, sent);
    EXPECT_EQ(0, bridge_->Release(handle));
  }
  // A flush that fails fails the synchronous write.
  uint64_t handle = 0;
  NodeAttributes a;
  ASSERT_EQ(0, bridge_->Create(me_, CInodeTable::kRoot, "failing", O_CREAT | O_WRONLY | O_SYNC, 0644, &a, &handle));
  Fail(IRP_MJ_FLUSH_BUFFERS, u"\\failing", STATUS_DEVICE_NOT_READY);
  size_t written = 0;
  EXPECT_NE(0, bridge_->Write(handle, 0, "data", 4, &written));
  EXPECT_EQ(0, bridge_->Release(handle));
}

// rename(2) opens the source for delete and sets its new full name,
// replacing unless RENAME_NOREPLACE; unlink and rmdir set delete on an open
// for delete and close it, and a read-only file loses the attribute first.
TEST_F(BridgeRequestsTest, RenamesAndDeletesBecomeSetInformationOnAnOpenForDelete) {
  for (unsigned flags : {0u, unsigned{RENAME_NOREPLACE}}) {
    const std::u16string moved = flags ? u"\\dir\\kept" : u"\\dir\\moved";
    ASSERT_EQ(0, bridge_->Rename(me_, CInodeTable::kRoot, "file", dir_.Inode, flags ? "kept" : "moved", flags));
    std::vector<Request> r = Taken({IRP_MJ_CREATE, IRP_MJ_SET_INFORMATION});
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(u"\\file", r[0].Name);
    EXPECT_TRUE(r[0].Access & DELETE);
    EXPECT_EQ(moved, r[1].Name) << "what the new name holds, asked first";
    EXPECT_EQ(moved, r[2].Name) << "the target opened as NtSetInformationFile opens it";
    EXPECT_TRUE(r[2].StackFlags & SL_OPEN_TARGET_DIRECTORY);
    EXPECT_TRUE(r[2].Access & FILE_ADD_FILE);
    EXPECT_EQ(ULONG{FileRenameInformation}, r[3].Class);
    EXPECT_TRUE(r[3].Target);
    EXPECT_EQ(flags ? FALSE : TRUE, r[3].Replace);
    EXPECT_EQ(moved, RenamedTo(r[3]));
  }
  // A name that exists is kept without asking the file system when it may
  // not be replaced; a folder is moved into a folder that adds folders.
  EXPECT_EQ(EEXIST, bridge_->Rename(me_, CInodeTable::kRoot, "file", CInodeTable::kRoot, "readonly", RENAME_NOREPLACE));
  EXPECT_TRUE(Taken({IRP_MJ_SET_INFORMATION}).empty());
  ASSERT_EQ(0, bridge_->Rename(me_, CInodeTable::kRoot, "dir", CInodeTable::kRoot, "folder", 0));
  std::vector<Request> moved = Taken({IRP_MJ_CREATE});
  ASSERT_EQ(3u, moved.size());
  EXPECT_TRUE(moved[2].Access & FILE_ADD_SUBDIRECTORY);
  Fail(IRP_MJ_SET_INFORMATION, u"\\file", STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(EEXIST, bridge_->Rename(me_, CInodeTable::kRoot, "file", dir_.Inode, "x", 0));
  Taken();

  ASSERT_EQ(0, bridge_->Unlink(me_, CInodeTable::kRoot, "file"));
  std::vector<Request> r = Taken({IRP_MJ_CREATE, IRP_MJ_SET_INFORMATION, IRP_MJ_CLEANUP});
  ASSERT_EQ(3u, r.size());
  EXPECT_TRUE(r[0].Access & DELETE);
  EXPECT_TRUE(r[0].Options & FILE_NON_DIRECTORY_FILE);
  EXPECT_EQ(ULONG{FileDispositionInformation}, r[1].Class);
  EXPECT_EQ(TRUE, RecordOf<BOOLEAN>(r[1]));
  EXPECT_EQ(IRP_MJ_CLEANUP, r[2].Major) << "the name goes with the handle";

  Fail(IRP_MJ_SET_INFORMATION, u"\\readonly", STATUS_CANNOT_DELETE);
  ASSERT_EQ(0, bridge_->Unlink(me_, CInodeTable::kRoot, "readonly"));
  r = Taken({IRP_MJ_SET_INFORMATION});
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(ULONG{FileBasicInformation}, r[1].Class);
  EXPECT_EQ(0u, RecordOf<FILE_BASIC_INFORMATION>(r[1]).FileAttributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(ULONG{FileDispositionInformation}, r[2].Class);

  ASSERT_EQ(0, bridge_->RemoveDirectory(me_, CInodeTable::kRoot, "dir"));
  r = Taken({IRP_MJ_CREATE});
  ASSERT_EQ(1u, r.size());
  EXPECT_TRUE(r[0].Options & FILE_DIRECTORY_FILE);
  EXPECT_EQ(0u, bridge_->OpenHandles());
}

// A file whose name is removed or replaced while it is open is moved to a
// name of the bridge's own in its hidden folder before it is marked
// deleted: NT keeps the name until the last handle closes, POSIX takes it
// at once. Its inode keeps serving (fstat shows no link, a duplicate
// descriptor reads and writes) through an open of the bridge's, whose
// close at the release of the file's last handle deletes it; the folder
// goes with the last such file. The folder is nobody's name.
TEST_F(BridgeRequestsTest, AFileRemovedOrReplacedWhileOpenIsParkedUntilItsLastClose) {
  const std::u16string parking = u"\\.ostrel-unlinked";
  for (const char* change : {"unlink", "rename over"}) {
    SCOPED_TRACE(change);
    const bool unlink = change == std::string("unlink");
    NodeAttributes a, target;
    uint64_t handle = 0;
    ASSERT_EQ(0, bridge_->Create(me_, CInodeTable::kRoot, "open", O_CREAT | O_RDWR, 0644, &target, &handle));
    Taken();
    ASSERT_EQ(0, unlink ? bridge_->Unlink(me_, CInodeTable::kRoot, "open")
                        : bridge_->Rename(me_, CInodeTable::kRoot, "file", CInodeTable::kRoot, "open", 0));
    std::vector<Request> r = Taken({IRP_MJ_CREATE, IRP_MJ_SET_INFORMATION});
    auto named = [&](const std::u16string& name, ULONG cls) {
      for (size_t i = 0; i < r.size(); ++i)
        if (r[i].Name == name && r[i].Class == cls) return i;
      return r.size();
    };
    const size_t folder = named(parking, 0), hidden = named(parking, FileBasicInformation);
    const size_t parked = named(u"\\open", FileRenameInformation), deleted = named(u"\\open", FileDispositionInformation);
    ASSERT_LT(parked, r.size());
    ASSERT_LT(deleted, r.size());
    EXPECT_LT(folder, parked);
    if (unlink) {
      EXPECT_EQ(ULONG{FILE_OPEN_IF}, r[folder].Disposition);
      ASSERT_LT(hidden, r.size()) << "a new folder is marked the bridge's";
      EXPECT_EQ(ULONG(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
                RecordOf<FILE_BASIC_INFORMATION>(r[hidden]).FileAttributes);
    }
    const std::u16string to = RenamedTo(r[parked]);
    EXPECT_EQ(parking + u"\\", to.substr(0, parking.size() + 1));
    EXPECT_FALSE(r[parked].Replace);
    EXPECT_LT(parked, deleted) << "renamed, then marked deleted";
    if (!unlink) {
      const size_t replaced = named(u"\\file", FileRenameInformation);
      ASSERT_LT(replaced, r.size());
      EXPECT_LT(deleted, replaced) << "the open file leaves the name before it is replaced";
      EXPECT_EQ(u"\\open", RenamedTo(r[replaced]));
    }
    // The inode still serves, without its name.
    ASSERT_EQ(0, bridge_->GetAttr(me_, target.Inode, &a));
    EXPECT_EQ(0u, a.Links);
    ASSERT_EQ(0, bridge_->GetAttr(me_, target.Inode, &a, handle));
    EXPECT_EQ(0u, a.Links);
    // A descriptor closed while a duplicate stays: the handle's own open
    // goes, the duplicate reads and writes through the bridge's.
    ASSERT_EQ(0, bridge_->Flush(me_, handle));
    Taken();
    size_t written = 0;
    EXPECT_EQ(0, bridge_->Write(handle, 0, "data", 4, &written));
    r = Taken({IRP_MJ_CREATE, IRP_MJ_WRITE});
    ASSERT_EQ(1u, r.size()) << "nothing opened again";
    EXPECT_EQ(to, r[0].Name);
    // The release: the bridge's own open goes, then the folder.
    ASSERT_EQ(0, bridge_->Flush(me_, handle));
    EXPECT_TRUE(Taken({IRP_MJ_CLEANUP}).empty()) << "the parked file stays until the release";
    ASSERT_EQ(0, bridge_->Release(handle));
    r = Taken({IRP_MJ_CLEANUP, IRP_MJ_CREATE, IRP_MJ_SET_INFORMATION});
    const auto own = std::find_if(r.begin(), r.end(), [&](const Request& q) { return q.Name == to; });
    ASSERT_NE(r.end(), own) << "the bridge's own open of the parked file closed";
    EXPECT_EQ(IRP_MJ_CLEANUP, own->Major);
    EXPECT_TRUE(std::any_of(own, r.end(), [&](const Request& q) {
      return q.Name == parking && q.Class == FileDispositionInformation;
    })) << "the folder removed after it";
    EXPECT_EQ(ESTALE, bridge_->GetAttr(me_, target.Inode, &a));
  }
  // A file nobody holds open is deleted as it is, the folder untouched.
  ASSERT_EQ(0, bridge_->Unlink(me_, CInodeTable::kRoot, "readonly"));
  for (const Request& q : Taken()) EXPECT_NE(parking, q.Name.substr(0, parking.size()));
  // The folder is no name of the programs'.
  NodeAttributes a;
  EXPECT_EQ(ENOENT, bridge_->Lookup(me_, CInodeTable::kRoot, ".ostrel-unlinked", &a));
  EXPECT_EQ(EPERM, bridge_->MakeDirectory(me_, CInodeTable::kRoot, ".ostrel-unlinked", 0755, &a));
  EXPECT_EQ(ENOENT, bridge_->RemoveDirectory(me_, CInodeTable::kRoot, ".ostrel-unlinked"));
  EXPECT_EQ(0, bridge_->MakeDirectory(me_, dir_.Inode, ".ostrel-unlinked", 0755, &a)) << "only the root's";
  EXPECT_EQ(0u, bridge_->OpenHandles());
}

// rename(2) answers what POSIX asks where NT's answer differs: a folder
// does not replace a file (ENOTDIR) nor a file a folder (EISDIR), a folder
// that is not empty is not replaced (ENOTEMPTY), and an empty one is
// removed before the folder takes its name.
TEST_F(BridgeRequestsTest, RenameOntoAnotherKindOrAFolderAnswersAsPosix) {
  NodeAttributes a;
  ASSERT_EQ(0, bridge_->MakeDirectory(me_, CInodeTable::kRoot, "full", 0755, &a));
  ASSERT_EQ(0, bridge_->MakeDirectory(me_, CInodeTable::kRoot, "empty", 0755, &a));
  Taken();
  EXPECT_EQ(EISDIR, bridge_->Rename(me_, CInodeTable::kRoot, "file", CInodeTable::kRoot, "dir", 0));
  EXPECT_EQ(ENOTDIR, bridge_->Rename(me_, CInodeTable::kRoot, "dir", CInodeTable::kRoot, "file", 0));
  EXPECT_TRUE(Taken({IRP_MJ_SET_INFORMATION}).empty()) << "nothing asked of the file system";
  Fail(IRP_MJ_SET_INFORMATION, u"\\full", STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(ENOTEMPTY, bridge_->Rename(me_, CInodeTable::kRoot, "dir", CInodeTable::kRoot, "full", 0));
  std::vector<Request> r = Taken({IRP_MJ_SET_INFORMATION});
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(ULONG{FileDispositionInformation}, r[0].Class);
  ASSERT_EQ(0, bridge_->Rename(me_, CInodeTable::kRoot, "dir", CInodeTable::kRoot, "empty", 0));
  r = Taken({IRP_MJ_SET_INFORMATION});
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(u"\\empty", r[0].Name);
  EXPECT_EQ(ULONG{FileDispositionInformation}, r[0].Class);
  EXPECT_EQ(ULONG{FileRenameInformation}, r[1].Class);
  EXPECT_EQ(u"\\empty", RenamedTo(r[1]));
}

// What the file system answers reaches the caller as the errno a Linux
// program acts on.
TEST_F(BridgeRequestsTest, FailuresOfChangesReachTheCallerAsTheirErrno) {
  NodeAttributes a;
  uint64_t handle = 0;
  ASSERT_EQ(0, bridge_->Create(me_, CInodeTable::kRoot, "f", O_CREAT | O_WRONLY, 0644, &a, &handle));
  // A name no volume holds is too long whatever the driver says of it (it
  // finds such a name invalid): `touch` of it looks it up first.
  const std::u16string longPath = u"\\" + std::u16string(256, u'n');
  struct Case {
    const char* What;
    UCHAR Major;
    const char16_t* Name;
    NTSTATUS Status;
    std::function<int()> Call;
    int Errno;
  } cases[] = {
      {"disk full on a write", IRP_MJ_WRITE, u"\\f", STATUS_DISK_FULL,
       [&] { size_t n; return bridge_->Write(handle, 0, "x", 1, &n); }, ENOSPC},
      {"write protected on a write", IRP_MJ_WRITE, u"\\f", STATUS_MEDIA_WRITE_PROTECTED,
       [&] { size_t n; return bridge_->Write(handle, 0, "x", 1, &n); }, EROFS},
      {"disk full on a create", IRP_MJ_CREATE, u"\\g", STATUS_DISK_FULL,
       [&] { uint64_t h; return bridge_->Create(me_, CInodeTable::kRoot, "g", O_CREAT, 0644, &a, &h); }, ENOSPC},
      {"name too long", IRP_MJ_CREATE, u"\\g", STATUS_NAME_TOO_LONG,
       [&] { return bridge_->MakeDirectory(me_, CInodeTable::kRoot, "g", 0755, &a); }, ENAMETOOLONG},
      {"a name too long looked up", IRP_MJ_CREATE, longPath.c_str(), STATUS_OBJECT_NAME_INVALID,
       [&] { return bridge_->Lookup(me_, CInodeTable::kRoot, std::string(256, 'n'), &a); }, ENAMETOOLONG},
      {"sharing violation", IRP_MJ_CREATE, u"\\file", STATUS_SHARING_VIOLATION,
       [&] { return bridge_->Unlink(me_, CInodeTable::kRoot, "file"); }, EBUSY},
      {"not empty", IRP_MJ_SET_INFORMATION, u"\\dir", STATUS_DIRECTORY_NOT_EMPTY,
       [&] { return bridge_->RemoveDirectory(me_, CInodeTable::kRoot, "dir"); }, ENOTEMPTY},
      {"a folder unlinked", IRP_MJ_CREATE, u"\\dir", STATUS_FILE_IS_A_DIRECTORY,
       [&] { return bridge_->Unlink(me_, CInodeTable::kRoot, "dir"); }, EISDIR},
      {"a file removed as a folder", IRP_MJ_CREATE, u"\\file", STATUS_NOT_A_DIRECTORY,
       [&] { return bridge_->RemoveDirectory(me_, CInodeTable::kRoot, "file"); }, ENOTDIR},
      {"a failed flush", IRP_MJ_FLUSH_BUFFERS, u"\\f", STATUS_IO_DEVICE_ERROR,
       [&] { return bridge_->Sync(me_, handle); }, EIO},
  };
  for (const Case& c : cases) {
    Fail(c.Major, c.Name, c.Status);
    EXPECT_EQ(c.Errno, c.Call()) << c.What;
  }
  EXPECT_EQ(0, bridge_->Release(handle));
  EXPECT_EQ(0u, bridge_->OpenHandles());
}

// A volume that refuses to add files to its root takes no changes: each is
// EROFS before any request for it, and a refusal of access found later is
// EROFS too.
TEST_F(BridgeRequestsTest, AVolumeThatRefusesToAddFilesTakesNoChanges) {
  EXPECT_TRUE(bridge_->Writable(me_));
  g_fs->ReadOnly = true;
  CNtBridge bridge(g_fs->Storage);
  EXPECT_FALSE(bridge.Writable(me_));
  NodeAttributes a;
  uint64_t handle = 0;
  Taken();
  EXPECT_EQ(EROFS, bridge.Create(me_, CInodeTable::kRoot, "n", O_CREAT, 0644, &a, &handle));
  EXPECT_EQ(EROFS, bridge.MakeDirectory(me_, CInodeTable::kRoot, "n", 0755, &a));
  EXPECT_EQ(EROFS, bridge.Unlink(me_, CInodeTable::kRoot, "file"));
  EXPECT_TRUE(Taken({IRP_MJ_SET_INFORMATION, IRP_MJ_WRITE}).empty());
  EXPECT_TRUE(bridge_->Writable(me_)) << "asked once: the first bridge found the volume writable";
  Fail(IRP_MJ_CREATE, u"\\n", STATUS_ACCESS_DENIED);
  EXPECT_EQ(EROFS, bridge_->Create(me_, CInodeTable::kRoot, "n", O_CREAT, 0644, &a, &handle))
      << "access denied by a volume found read-only";
  EXPECT_FALSE(bridge_->Writable(me_));
}
