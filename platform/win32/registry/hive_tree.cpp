/*
 * Implements the in-memory hive. Children live in a map keyed by folded name, and values in a
 * vector in the order they were first set. byId indexes every key so handles can find theirs by
 * id. AddChild, RemoveLeaf and DropVolatile each update byId together with the owning maps, which
 * keeps Find from returning freed keys.
 */
#include "hive_tree.h"

namespace ostrel::reg {

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    // Only ASCII letters fold, and other bytes stay as they are, so "Ostrel Disc" and "OSTREL
    // disc" both give "OSTREL DISC".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

RegValue* RegKeyNode::FindValue(std::string_view valueName) {
  std::string folded = FoldName(valueName);
  for (RegValue& v : values) {
    // A linear scan that folds each stored name.
    if (FoldName(v.name) == folded) return &v;
  }
  return nullptr;
}

RegKeyNode* RegKeyNode::FindChild(std::string_view childName) {
  auto it = children.find(FoldName(childName));
  return it == children.end() ? nullptr : it->second.get();
}

void HiveTree::Reset(const std::string& hiveName, const std::string& boot) {
  name = hiveName;
  bootId = boot;
  generation = 0;
  nonce = 0;
  // Id 1 is the root, so new keys start at 2, and no key ever gets id 0.
  nextId = 2;
  root = std::make_unique<RegKeyNode>();
  root->id = 1;
  byId.clear();
  byId[1] = root.get();
}

RegKeyNode* HiveTree::Find(uint64_t id) const {
  auto it = byId.find(id);
  return it == byId.end() ? nullptr : it->second;
}

RegKeyNode* HiveTree::AddChild(RegKeyNode* parent, const std::string& childName, bool isVolatile) {
  auto node = std::make_unique<RegKeyNode>();
  node->id = nextId++;
  node->name = childName;
  node->isVolatile = isVolatile;
  // A new key copies its parent's limit when it is created; later changes to the parent do not
  // reach it.
  node->allowed = parent->allowed;
  node->parent = parent;
  RegKeyNode* raw = node.get();
  // Map assignment replaces any child with the same folded name, so callers look the name up
  // first.
  parent->children[FoldName(childName)] = std::move(node);
  byId[raw->id] = raw;
  return raw;
}

void HiveTree::RemoveLeaf(RegKeyNode* key) {
  byId.erase(key->id);
  // Erasing the map entry destroys the node, so key must not be used afterwards.
  key->parent->children.erase(FoldName(key->name));
}

namespace {
void DropVolatileBelow(HiveTree& tree, RegKeyNode* key) {
  for (auto it = key->children.begin(); it != key->children.end();) {
    RegKeyNode* child = it->second.get();
    if (child->isVolatile) {
      // Every key below a volatile key is volatile too.
      std::vector<RegKeyNode*> stack{child};
      while (!stack.empty()) {
        RegKeyNode* k = stack.back();
        stack.pop_back();
        tree.byId.erase(k->id);
        for (auto& c : k->children) stack.push_back(c.second.get());
      }
      // erase returns the next iterator, which keeps the loop valid.
      it = key->children.erase(it);
    } else {
      DropVolatileBelow(tree, child);
      ++it;
    }
  }
}
}  // namespace

void HiveTree::DropVolatile() { DropVolatileBelow(*this, root.get()); }

}  // namespace ostrel::reg
