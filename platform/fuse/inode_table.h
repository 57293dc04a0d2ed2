// The bridge's own inode numbers (the node ids the kernel names files by),
// each bound to a file id and the path it was found by, and kept while the
// kernel holds lookups on it. A file system's file id can change under an
// open name (a new file's id is provisional until it is written back), so
// the node ids are ours; the number stat shows is the file's own on the disc
// (`SerialOf`), the same through every lookup, listing and mount of the disc.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::fuse {

class CInodeTable {
 public:
  static constexpr uint64_t kRoot = 1;  // FUSE_ROOT_ID, path "\"

  CInodeTable();
  // The number stat shows for the file with `fileId`: the place of its File
  // Entry on the disc (block and partition), which no other file shares.
  // Never 0 or 1. A new file's provisional id gives a number no written
  // file has, until its entry is written back.
  static uint64_t SerialOf(int64_t fileId);
  // Whether `fileId` is a new file's provisional one (its entry not yet
  // written back: bit 31 of the block).
  static bool Provisional(int64_t fileId);

  // The inode of `fileId`, made on first sight; the kernel holds one more
  // lookup on it. A path bound to a provisional id takes the id its file
  // has once written back.
  uint64_t Enter(int64_t fileId, const std::u16string& path);
  // What an inode's file is now found as (a new file written back since):
  // an inode bound to no id or a provisional one takes `fileId`.
  void Refresh(uint64_t inode, int64_t fileId);
  // The file id a path or an inode is bound to, when known.
  std::optional<int64_t> FileIdOf(const std::u16string& path) const;
  std::optional<int64_t> FileIdOf(uint64_t inode) const;
  // The inode a path is bound to, when known.
  std::optional<uint64_t> InodeOf(const std::u16string& path) const;
  // The path an inode was found by; none when the kernel forgot it.
  std::optional<std::u16string> Path(uint64_t inode) const;
  // A name moved from `from` to `to` (a folder with everything under it);
  // a file that `to` named before is gone (Removed).
  void Renamed(const std::u16string& from, const std::u16string& to);
  // The name `path` is gone: its inode stays while the kernel holds lookups
  // but has no path any more (a handle of it still serves).
  void Removed(const std::u16string& path);
  // Drops `count` lookups; the inode goes when none are left (never the root).
  void Forget(uint64_t inode, uint64_t count);
  size_t Size() const;
  // Every inode the kernel holds (the root among them).
  void ForEach(const std::function<void(uint64_t inode)>& visit) const;
  // A name the kernel may keep of a forgotten inode: `Parent` (0 when not
  // known) and the name in it.
  struct Dropped {
    uint64_t Inode = 0, Parent = 0;
    std::u16string Name;
  };
  // Another volume is served: every inode but the root is forgotten (its
  // number is never given again, so the kernel's later forgets of it do
  // nothing); returns what the kernel must be told to drop.
  std::vector<Dropped> ForgetVolume();

 private:
  struct Node {
    std::optional<int64_t> FileId;  // none for the root until it is looked at
    std::u16string Path;
    uint64_t Lookups;
    bool Gone = false;  // its name was removed (Removed)
  };
  // Paths in order: a folder's renaming moves the range of names under it.
  using PathMap = std::map<std::u16string, uint64_t>;
  // A new node for `path`, whose place in byPath_ is `at` (its lower bound). mu_ held.
  uint64_t Add(int64_t fileId, const std::u16string& path, PathMap::iterator at);
  mutable std::mutex mu_;
  uint64_t next_ = kRoot + 1;
  std::unordered_map<uint64_t, Node> nodes_;
  std::unordered_map<int64_t, uint64_t> byFileId_;
  PathMap byPath_;
};

}  // namespace ostrel::fuse
