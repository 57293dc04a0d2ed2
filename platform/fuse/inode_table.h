// The bridge's own inode numbers. A file system's file id can change under
// an open name (a new file's id is provisional until it is written back), so
// the kernel sees numbers of ours, each bound to a file id and the path it
// was found by, and kept while the kernel holds lookups on it. A name a
// listing handed out is bound by its path alone until a lookup of it tells
// its file id: a listing and a later stat of a name give the same number.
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
  // The inode of `fileId` (or of `path`, when a listing handed that out
  // first), made on first sight; the kernel holds one more lookup on it.
  uint64_t Enter(int64_t fileId, const std::u16string& path);
  // The inode of a name a listing hands out, whose file id is not known:
  // the one its path already has, else a new one; one more lookup.
  uint64_t EnterListed(const std::u16string& path);
  // The path an inode was found by; none when the kernel forgot it.
  std::optional<std::u16string> Path(uint64_t inode) const;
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
    std::optional<int64_t> FileId;  // none for a listed name not yet looked up
    std::u16string Path;
    uint64_t Lookups;
  };
  uint64_t Add(std::optional<int64_t> fileId, const std::u16string& path);  // mu_ held
  mutable std::mutex mu_;
  uint64_t next_ = kRoot + 1;
  std::unordered_map<uint64_t, Node> nodes_;
  std::map<int64_t, uint64_t> byFileId_;
  std::map<std::u16string, uint64_t> byPath_;
};

}  // namespace ostrel::fuse
