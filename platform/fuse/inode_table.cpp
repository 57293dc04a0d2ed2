#include "inode_table.h"

namespace ostrel::fuse {

CInodeTable::CInodeTable() { nodes_[kRoot] = Node{-1, u"\\", 1}; }

uint64_t CInodeTable::Enter(int64_t fileId, const std::u16string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (path == u"\\") {
    Node& root = nodes_[kRoot];
    root.FileId = fileId;
    return kRoot;
  }
  auto it = byFileId_.find(fileId);
  if (it != byFileId_.end()) {
    nodes_[it->second].Lookups++;
    return it->second;
  }
  uint64_t inode = next_++;
  nodes_[inode] = Node{fileId, path, 1};
  byFileId_[fileId] = inode;
  return inode;
}

std::optional<std::u16string> CInodeTable::Path(uint64_t inode) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(inode);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.Path;
}

void CInodeTable::Forget(uint64_t inode, uint64_t count) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(inode);
  if (inode == kRoot || it == nodes_.end()) return;
  Node& n = it->second;
  n.Lookups = count >= n.Lookups ? 0 : n.Lookups - count;
  if (n.Lookups) return;
  byFileId_.erase(n.FileId);
  nodes_.erase(it);
}

size_t CInodeTable::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return nodes_.size();
}

}  // namespace ostrel::fuse
