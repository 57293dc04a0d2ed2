/*
 * Keeps three maps under one mutex: nodes_ holds each inode's file id, path, lookup count and
 * removal flag, while byFileId_ and byPath_ point into it so a lookup finds an existing inode by
 * either key. Enter creates or reuses an inode and counts a lookup. Removed and Renamed change
 * only paths, and Forget erases a node with its index entries once its count reaches zero. Enter
 * and Refresh keep the root out of both indexes.
 */
#include "inode_table.h"

#include <vector>

namespace ostrel::fuse {

// The root starts with no file id and one lookup; its id is filled in when "\" is entered.
CInodeTable::CInodeTable() { nodes_[kRoot] = Node{std::nullopt, u"\\", 1}; }

uint64_t CInodeTable::Add(int64_t fileId, const std::u16string& path, PathMap::iterator at) {
  // next_ only grows, so a number is not handed out twice, even after ForgetVolume.
  uint64_t inode = next_++;
  nodes_.emplace(inode, Node{fileId, path, 1});
  byFileId_[fileId] = inode;
  // `at` is path's lower bound. When it already names path, that path is rebound to the new inode,
  // and the old node is no longer found by path.
  if (at != byPath_.end() && at->first == path)
    at->second = inode;
  else
    byPath_.emplace_hint(at, path, inode);
  return inode;
}

uint64_t CInodeTable::SerialOf(int64_t fileId) {
  const auto id = static_cast<uint64_t>(fileId);
  const uint64_t block = id & 0xFFFFFFFFu;
  const uint64_t partition = (id >> 32) & 0xFFFF;  // a directory's id carries a flag above it
  // Example: id 0x0000000200000010 gives block 0x10 and partition 2, so the serial is 0x300000010;
  // the +1 keeps the result at or above 2^32.
  return (partition + 1) << 32 | block;
}

// Example: a low half of 0x80000005 is provisional, and 0x00000005 is not.
bool CInodeTable::Provisional(int64_t fileId) { return (static_cast<uint64_t>(fileId) & 0x80000000u) != 0; }

uint64_t CInodeTable::Enter(int64_t fileId, const std::u16string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (path == u"\\") {
    nodes_[kRoot].FileId = fileId;
    return kRoot;
  }
  // A node whose name was removed is not found by its id: a file made since
  // may have been given the removed one's entry.
  auto it = byFileId_.find(fileId);
  // A Gone node is skipped here, so the id gets a fresh inode below.
  if (it != byFileId_.end() && !nodes_[it->second].Gone) {
    nodes_[it->second].Lookups++;
    return it->second;
  }
  // One search of the paths: the node found, or where a new one goes.
  auto known = byPath_.lower_bound(path);
  if (known != byPath_.end() && known->first == path) {
    Node& n = nodes_[known->second];
    // The old provisional id's index entry is dropped so that it no longer leads here.
    if (!n.FileId || Provisional(*n.FileId)) {  // the same file, written back since
      if (n.FileId) byFileId_.erase(*n.FileId);
      n.FileId = fileId;
      byFileId_[fileId] = known->second;
      n.Lookups++;
      return known->second;
    }
  }
  return Add(fileId, path, known);
}

void CInodeTable::Refresh(uint64_t inode, int64_t fileId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(inode);
  if (it == nodes_.end()) return;
  Node& n = it->second;
  // Only a node with no id or a provisional one is rebound; the same id or a written one returns
  // unchanged.
  if (n.FileId && (*n.FileId == fileId || !Provisional(*n.FileId))) return;
  if (n.FileId) {
    auto byId = byFileId_.find(*n.FileId);
    // The index is erased only if it still points here, because Add may have moved the id to a
    // newer inode.
    if (byId != byFileId_.end() && byId->second == inode) byFileId_.erase(byId);
  }
  n.FileId = fileId;
  if (inode != kRoot) byFileId_[fileId] = inode;
}

std::optional<int64_t> CInodeTable::FileIdOf(const std::u16string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  if (path == u"\\") return nodes_.at(kRoot).FileId;
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  return nodes_.at(it->second).FileId;
}

std::optional<int64_t> CInodeTable::FileIdOf(uint64_t inode) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(inode);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.FileId;
}

std::optional<uint64_t> CInodeTable::InodeOf(const std::u16string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  if (path == u"\\") return kRoot;
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::u16string> CInodeTable::Path(uint64_t inode) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(inode);
  if (it == nodes_.end() || it->second.Gone) return std::nullopt;
  return it->second.Path;
}

void CInodeTable::Removed(const std::u16string& path) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end() || it->second == kRoot) return;
  Node& n = nodes_[it->second];
  // The node stays in nodes_ until Forget, but Path now answers none for it.
  n.Path.clear();
  n.Gone = true;
  byPath_.erase(it);
}

void CInodeTable::Renamed(const std::u16string& from, const std::u16string& to) {
  // Called before locking because Removed takes mu_ itself, and std::mutex is not recursive.
  Removed(to);
  std::lock_guard<std::mutex> g(mu_);
  // The trailing separator means renaming "\a" moves "\a\b" but not "\ab".
  const std::u16string under = from + u"\\";
  std::vector<std::pair<std::u16string, uint64_t>> moved;
  auto self = byPath_.find(from);
  if (self != byPath_.end()) {
    moved.emplace_back(to, self->second);
    byPath_.erase(self);
  }
  // Because byPath_ is ordered, every path under `under` lies in one run starting at its lower
  // bound.
  for (auto it = byPath_.lower_bound(under); it != byPath_.end() && it->first.compare(0, under.size(), under) == 0;) {
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = byPath_.erase(it);
  }
  // Reinserting only after the scan keeps new names out of the range being erased, for example
  // when "\a" is renamed to "\a\b".
  for (auto& [path, inode] : moved) {
    nodes_[inode].Path = path;
    byPath_[path] = inode;
  }
}

void CInodeTable::Forget(uint64_t inode, uint64_t count) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(inode);
  if (inode == kRoot || it == nodes_.end()) return;
  Node& n = it->second;
  // The count saturates, so forgetting 5 of 3 lookups leaves 0 rather than wrapping.
  n.Lookups = count >= n.Lookups ? 0 : n.Lookups - count;
  if (n.Lookups) return;
  if (n.FileId) {
    auto byId = byFileId_.find(*n.FileId);
    if (byId != byFileId_.end() && byId->second == inode) byFileId_.erase(byId);
  }
  auto byPath = byPath_.find(n.Path);
  // A Gone node's empty path, or a path rebound to another inode, leaves byPath_ untouched.
  if (byPath != byPath_.end() && byPath->second == inode) byPath_.erase(byPath);
  nodes_.erase(it);
}

size_t CInodeTable::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return nodes_.size();
}

void CInodeTable::ForEach(const std::function<void(uint64_t)>& visit) const {
  std::vector<uint64_t> inodes;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Visit runs after the lock is released, so it may call back into the table.
    for (const auto& [inode, node] : nodes_) inodes.push_back(inode);
  }
  for (uint64_t inode : inodes) visit(inode);
}

std::vector<CInodeTable::Dropped> CInodeTable::ForgetVolume() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Dropped> dropped;
  for (const auto& [inode, node] : nodes_) {
    if (inode == kRoot) continue;
    Dropped d;
    d.Inode = inode;
    size_t slash = node.Path.rfind(u'\\');
    // A name directly under the root has slash 0 and so gets kRoot. A Gone node keeps Parent 0 and
    // an empty Name.
    if (!node.Gone && slash != std::u16string::npos) {
      auto parent = byPath_.find(node.Path.substr(0, slash));
      if (slash == 0) d.Parent = kRoot;
      else if (parent != byPath_.end()) d.Parent = parent->second;
      d.Name = node.Path.substr(slash + 1);
    }
    dropped.push_back(std::move(d));
  }
  // The root keeps its lookups, but loses its id so that the next volume's "\" sets it.
  Node root = nodes_[kRoot];
  root.FileId.reset();
  nodes_.clear();
  nodes_[kRoot] = root;
  byFileId_.clear();
  byPath_.clear();
  return dropped;
}

}  // namespace ostrel::fuse
