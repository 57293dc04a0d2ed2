// The FUSE operations as the requests an NT program's calls become: each
// operation opens, queries, reads or lists through the system services of the
// kernel substitute (fast I/O first where the file system offers it, then an
// IRP), from a simulated user process per calling Linux process, with
// buffers in that process's memory. Nothing here knows libfuse: the glue in
// fuse_session.cpp passes requests in and replies out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inode_table.h"
#include "nt/io.h"

namespace ostrel::fuse {

struct NodeAttributes {
  uint64_t Inode = 0;   // the node id the kernel names the file by (the bridge's own)
  uint64_t Serial = 0;  // the number stat shows: the file's own on the disc (CInodeTable::SerialOf)
  bool Directory = false;
  uint64_t Size = 0;
  uint64_t Allocation = 0;
  int64_t AccessTime = 0;  // NT times: 100 ns since 1601
  int64_t WriteTime = 0;
  int64_t ChangeTime = 0;
  int64_t CreationTime = 0;
  uint32_t DosAttributes = 0;
  uint32_t Links = 1;  // 0 for a file still open whose name was removed
};

struct DirectoryEntry {
  std::string Name;  // UTF-8
  bool Directory = false;
  // The file id of the entry (its lookup's), when it could be had; the
  // number stat shows is in Attributes.Serial either way.
  bool Identified = false;
  int64_t FileId = 0;
  // What the listing told of the entry (times, sizes, attributes; no inode),
  // as a lookup of it answers; FALSE for "." and "..", and for an entry with
  // a time the file system does not keep (a lookup shows that one).
  bool Listed = false;
  NodeAttributes Attributes;
};

struct VolumeSize {
  uint64_t BlockSize = 0;
  uint64_t Blocks = 0;
  uint64_t FreeBlocks = 0;
  uint64_t AvailableBlocks = 0;
  uint32_t NameMax = 0;
};

// What a setattr asks to change; what it leaves out stays.
struct AttributeChange {
  std::optional<uint64_t> Size;        // end of file
  std::optional<int64_t> AccessTime;   // NT times
  std::optional<int64_t> WriteTime;
  std::optional<mode_t> Mode;          // only the write bits can change (the read-only attribute)
  std::optional<uid_t> Owner;          // only to the owner it has
  std::optional<gid_t> Group;
};

// The mode a file shows: its owner can write it unless the volume refuses
// changes or it carries the read-only attribute (folders stay writable on a
// writable volume: their read-only attribute does not keep anything out).
mode_t ModeOf(const NodeAttributes& a, bool writableVolume);

// Extended attributes that carry what POSIX has no field for.
inline constexpr char kDosAttributesXattr[] = "user.dos.attributes";  // "0x%08x" of the file attributes
inline constexpr char kShortNameXattr[] = "user.dos.shortname";       // the generated 8.3 name

class CNtBridge {
 public:
  // Serves the volume mounted on `storage` (the CD-ROM class device);
  // `mediumGeneration` counts the medium changes the device saw (none when
  // the caches in front of the bridge need not be told of them).
  explicit CNtBridge(PDEVICE_OBJECT storage, std::function<uint32_t()> mediumGeneration = nullptr);
  ~CNtBridge();  // closes every open and ends the simulated processes

  // Operations return 0 or an errno. `caller` is the Linux process asking.
  int Lookup(pid_t caller, uint64_t parent, const std::string& name, NodeAttributes* out);
  void Forget(uint64_t inode, uint64_t count);
  // `handle` (0 for none): an open handle of the inode, which serves when its
  // name is gone (fstat of an unlinked file).
  int GetAttr(pid_t caller, uint64_t inode, NodeAttributes* out, uint64_t handle = 0);
  // For writing (O_WRONLY, O_RDWR, O_TRUNC as FILE_OVERWRITE) through the
  // file system's cache; for reading alone around it.
  int Open(pid_t caller, uint64_t inode, int flags, uint64_t* handle);
  // Reads into the handle's buffer in its process and hands the bytes read
  // (none at the end of the file) to `deliver`, valid only during the call.
  int Read(uint64_t handle, uint64_t offset, size_t size,
           const std::function<void(const char* data, size_t length)>& deliver);
  int Release(uint64_t handle);
  // A descriptor of the handle closed (close(2), each time) by `caller`:
  // when a thread of the process that opened it closed it, the handle's
  // open of the file system ends now, and a later request on the handle (a
  // duplicate descriptor the program kept) opens the file again; a child's
  // close of a copy it inherited leaves the open be. EIO when a write or
  // sync of the handle lost its data (the disc went).
  int Flush(pid_t caller, uint64_t handle);
  int OpenDir(pid_t caller, uint64_t inode, uint64_t* handle);
  // Entries from position `offset` on (0 the start); `add` takes an entry and
  // the position after it and answers FALSE when the reply is full.
  int ReadDir(uint64_t handle, uint64_t offset, const std::function<bool(const DirectoryEntry&, uint64_t)>& add);
  int ReleaseDir(uint64_t handle) { return Release(handle); }
  // An entry of a listing of `parent` as its lookup: its inode (the kernel
  // holds one more lookup on it) with the attributes the listing gave,
  // without opening it. ENOENT when the listing did not tell them (look the
  // name up instead); ESTALE when `parent` is forgotten.
  int EnterListed(uint64_t parent, const DirectoryEntry& entry, NodeAttributes* out);
  int StatFs(pid_t caller, VolumeSize* out);
  int GetXattr(pid_t caller, uint64_t inode, const std::string& name, std::string* value);
  int ListXattr(pid_t caller, uint64_t inode, std::vector<std::string>* names);
  // Closes every open handle (the unmount).
  void CloseAll();

  // Changes, each as the requests of an NT program that makes it; EROFS
  // while the volume takes none (Writable). Names are of `parent`'s folder.
  // Whether the volume takes changes: the root opens for adding files (a
  // read-only volume refuses that access). Asked once, and again after a
  // change of the volume.
  bool Writable(pid_t caller);
  // open(2) with O_CREAT: FILE_CREATE for O_EXCL, FILE_OVERWRITE_IF for
  // O_TRUNC, else FILE_OPEN_IF; a mode without write bits sets the read-only
  // attribute. The new inode (one lookup) and an open handle.
  int Create(pid_t caller, uint64_t parent, const std::string& name, int flags, mode_t mode, NodeAttributes* out,
             uint64_t* handle);
  int MakeDirectory(pid_t caller, uint64_t parent, const std::string& name, mode_t mode, NodeAttributes* out);
  // Writes through the file system's cache; the bytes taken in *written.
  int Write(uint64_t handle, uint64_t offset, const char* data, size_t size, size_t* written);
  // `handle` (0 for none) is used where it has the access the change needs.
  int SetAttributes(pid_t caller, uint64_t inode, uint64_t handle, const AttributeChange& change, NodeAttributes* out);
  // rename(2) with its flags: RENAME_NOREPLACE keeps an existing target
  // (EEXIST); RENAME_EXCHANGE is not done (EINVAL).
  int Rename(pid_t caller, uint64_t parent, const std::string& name, uint64_t newParent, const std::string& newName,
             unsigned flags);
  int Unlink(pid_t caller, uint64_t parent, const std::string& name);
  int RemoveDirectory(pid_t caller, uint64_t parent, const std::string& name);
  // fsync: FlushBuffers of the file, which returns once its data and entry
  // are on the disc (a handle without write access flushes the volume).
  int Sync(pid_t caller, uint64_t handle);
  // fsyncdir and syncfs: FlushBuffers of the volume.
  int SyncVolume(pid_t caller);

  // The kernel's caches in front of the bridge (file pages, attributes) must
  // never show what the file system no longer holds. `changed` is called
  // when the volume may hold other contents: another medium seen, an open
  // landing on another volume, a dismount (VolumeChanged). `wait` is FALSE
  // when it is called from a read, whose own pages the kernel holds locked
  // (the kernel must be told after the reply).
  void WatchChanges(std::function<void(bool wait)> changed);
  // Another program dismounted the volume (or a write changed it): the
  // kernel's caches go at once.
  void VolumeChanged();
  // When an open lands on another volume than before (another disc is in),
  // every inode, name and handle of the old one is forgotten: its handles
  // answer ESTALE and its inodes are not found. The names and inodes the
  // kernel must drop of it, taken once.
  std::vector<CInodeTable::Dropped> TakeDropped();

  const CInodeTable& Inodes() const { return inodes_; }
  size_t OpenHandles() const;
  // Simulated processes alive: those of Linux processes that are gone and
  // hold no handle are ended once more than a few are kept.
  size_t Processes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  CInodeTable inodes_;
};

// UTF-8 and the file system's UTF-16 names; FALSE for malformed input.
bool Utf8ToUtf16(const std::string& in, std::u16string* out);
std::string Utf16ToUtf8(const char16_t* in, size_t length);

}  // namespace ostrel::fuse
