// The in-memory form of one hive: a tree of keys with their values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/registry.h"

namespace ostrel::reg {

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr size_t kMaxKeyDepth = 512;

struct RegValue {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

struct RegKeyNode {
  uint64_t id = 0;
  std::string name;
  bool isVolatile = false;
  DWORD allowed = KEY_ALL_ACCESS;  // the most access an open may ask for
  uint64_t lastWrite = 0;          // FILETIME units
  RegKeyNode* parent = nullptr;
  std::vector<RegValue> values;    // in the order they were first set
  std::map<std::string, std::unique_ptr<RegKeyNode>> children;  // by folded name

  RegValue* FindValue(std::string_view valueName);
  RegKeyNode* FindChild(std::string_view childName);
};

struct HiveTree {
  std::string name;    // the hive's name as created (user id, or "MACHINE")
  std::string bootId;  // boot the volatile keys belong to
  uint64_t generation = 0;
  uint64_t nonce = 0;
  uint64_t nextId = 2;
  std::unique_ptr<RegKeyNode> root;
  std::unordered_map<uint64_t, RegKeyNode*> byId;

  // A fresh hive holding only its root key.
  void Reset(const std::string& hiveName, const std::string& boot);
  RegKeyNode* Find(uint64_t id) const;
  RegKeyNode* AddChild(RegKeyNode* parent, const std::string& childName, bool isVolatile);
  // Removes a key without subkeys.
  void RemoveLeaf(RegKeyNode* key);
  // Drops every volatile key (at the first load after a reboot).
  void DropVolatile();
};

// Names compare without regard to ASCII letter case.
std::string FoldName(std::string_view name);

}  // namespace ostrel::reg
