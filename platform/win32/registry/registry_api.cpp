// The Win32 registry functions over the hive stores.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>

#include "registry_state.h"

using ostrel::reg::HiveTree;
using ostrel::reg::KeyBase;
using ostrel::reg::RegKeyNode;
using ostrel::reg::RegValue;

namespace {

using Guard = std::lock_guard<std::mutex>;

// The key `parts` names below the base, or an error.
LONG FindKey(HiveTree& tree, const KeyBase& base, const std::vector<std::string>& parts, RegKeyNode*& key) {
  // Starts from the key the handle names by id; a key deleted since the handle was opened is gone
  // from byId.
  key = tree.Find(base.keyId);
  if (!key) return ERROR_KEY_DELETED;
  // The base's prefix names are walked before the caller's path.
  for (const auto* list : {&base.prefix, &parts}) {
    for (const std::string& part : *list) {
      key = key->FindChild(part);
      if (!key) return ERROR_FILE_NOT_FOUND;
    }
  }
  return ERROR_SUCCESS;
}

// The rights held on the base key itself.
REGSAM HeldRights(const KeyBase& base, const RegKeyNode* key) { return base.predefined ? key->allowed : base.granted; }

// Runs `fn` on the base key after checking that it holds `needed`.
LONG OnBaseKey(const KeyBase& base, REGSAM needed, const std::function<LONG(RegKeyNode*)>& fn) {
  // Runs inside the hive's Read, so the tree is refreshed first. The casts give every return in
  // the lambda the type LONG.
  return base.hive->Read([&](HiveTree& tree) {
    RegKeyNode* key = nullptr;
    if (LONG rc = FindKey(tree, base, {}, key)) return rc;
    // With needed 0 any key passes, which is how RegFlushKey checks only that the key exists.
    if ((HeldRights(base, key) & needed) != needed) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    return fn(key);
  });
}

LONG ChangeBaseKey(const KeyBase& base, REGSAM needed, const std::function<LONG(HiveTree&, RegKeyNode*)>& fn) {
  return base.hive->Write([&](HiveTree& tree, bool& changed) {
    RegKeyNode* key = nullptr;
    if (LONG rc = FindKey(tree, base, {}, key)) return rc;
    if ((HeldRights(base, key) & needed) != needed) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    LONG rc = fn(tree, key);
    // Only a successful fn marks the tree changed and written, so a failing fn must leave the tree
    // as it found it.
    changed = rc == ERROR_SUCCESS;
    // Set inside the write, so the new time is saved with the change.
    if (changed) key->lastWrite = ostrel::reg::FileTimeNow();
    return rc;
  });
}

// Moves the base of a path that starts at HKEY_USERS into the user's hive.
// `mustExist`: an existing hive is required (the current user's always is).
LONG EnterUserHive(KeyBase& base, std::vector<std::string>& parts, bool mustExist) {
  // parts.front() is the user id; the store is looked up before base is replaced.
  ostrel::reg::HiveStore* hive = ostrel::reg::UserHive(parts.front());
  // With no store for the id, the result is a missing key when one must exist and an invalid
  // parameter otherwise.
  if (!hive) return mustExist ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
  // The current user's hive counts as present even before its file is written.
  if (mustExist && !hive->Exists() && !ostrel::reg::IsCurrentUser(parts.front())) return ERROR_FILE_NOT_FOUND;
  // The base starts over at the user's hive with full rights there, and the user id leaves the
  // path.
  base = KeyBase{};
  base.hive = hive;
  base.granted = KEY_ALL_ACCESS;
  parts.erase(parts.begin());
  return ERROR_SUCCESS;
}

// Splits the 64-bit FILETIME value into its two 32-bit halves.
void PutFileTime(PFILETIME out, uint64_t time) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(time);
  out->dwHighDateTime = static_cast<DWORD>(time >> 32);
}

// No class strings are stored: a buffer with room gets an empty string, and the length becomes 0.
void PutEmptyClass(LPSTR cls, LPDWORD cchClass) {
  if (!cchClass) return;
  if (cls && *cchClass > 0) cls[0] = '\0';
  *cchClass = 0;
}

// Copies `name` with its terminator when it fits in *cch characters.
LONG PutName(const std::string& name, LPSTR out, LPDWORD cch) {
  // Needs room for the terminator: "Run" needs *cch of at least 4 and then sets *cch to 3. On
  // ERROR_MORE_DATA, *cch is left unchanged.
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// The size is always reported. With no buffer the call is a size query and succeeds; a short
// buffer gets ERROR_MORE_DATA, with *cb holding the size needed.
LONG PutData(const std::string& data, LPBYTE out, LPDWORD cb) {
  if (!cb) return ERROR_SUCCESS;
  DWORD room = *cb;
  *cb = static_cast<DWORD>(data.size());
  if (!out) return ERROR_SUCCESS;
  if (room < data.size()) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return ERROR_SUCCESS;
}

size_t KeyDepth(const RegKeyNode* key) {
  size_t depth = 0;
  // The root is depth 0, the same count the parser uses.
  for (; key->parent; key = key->parent) ++depth;
  return depth;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // REG_OPTION_OPEN_LINK is the only option accepted.
  if (ulOptions & ~static_cast<DWORD>(REG_OPTION_OPEN_LINK)) return ERROR_INVALID_PARAMETER;
  // One process-wide mutex serializes every registry call, including their use of the shared hive
  // caches.
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  std::vector<std::string> parts;
  if (LONG rc = ostrel::reg::SplitPath(lpSubKey, parts)) return rc;
  REGSAM granted = 0;
  // HKEY_USERS has no hive of its own. An empty path opens a handle on it with key id 0, and any
  // other path moves into the named user's hive.
  if (base.usersRoot) {
    if (parts.empty()) {
      // HKEY_USERS carries no key limit, so the request is measured against KEY_ALL_ACCESS.
      if (!ostrel::reg::GrantAccess(samDesired, KEY_ALL_ACCESS, granted)) return ERROR_ACCESS_DENIED;
      *phkResult = ostrel::reg::AddHandle(base, 0, granted);
      return ERROR_SUCCESS;
    }
    if (LONG rc = EnterUserHive(base, parts, true)) return rc;
  }
  uint64_t keyId = 0;
  LONG rc = base.hive->Read([&](HiveTree& tree) {
    RegKeyNode* key = nullptr;
    if (LONG err = FindKey(tree, base, parts, key)) return err;
    // Rights are granted against the target key's own limit, not against the rights of the handle
    // used to reach it.
    if (!ostrel::reg::GrantAccess(samDesired, key->allowed, granted)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    keyId = key->id;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  if (rc == ERROR_SUCCESS) {
    // The new handle names the target by id; its prefix has been walked already and must not be
    // applied again.
    base.prefix.clear();
    *phkResult = ostrel::reg::AddHandle(base, keyId, granted);
  }
  return rc;
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // Only REG_OPTION_VOLATILE is accepted; without it the key is stable.
  if (dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) return ERROR_INVALID_PARAMETER;
  const bool makeVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  std::vector<std::string> parts;
  if (LONG rc = ostrel::reg::SplitPath(lpSubKey, parts)) return rc;
  REGSAM granted = 0;
  bool newHive = false;
  if (base.usersRoot) {
    if (parts.empty()) {
      if (!ostrel::reg::GrantAccess(samDesired, KEY_ALL_ACCESS, granted)) return ERROR_ACCESS_DENIED;
      *phkResult = ostrel::reg::AddHandle(base, 0, granted);
      if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
      return ERROR_SUCCESS;
    }
    // Saved before EnterUserHive replaces base with the user hive's base.
    REGSAM onUsers = base.granted;
    std::string userId = parts.front();
    if (LONG rc = EnterUserHive(base, parts, false)) return rc;
    // Tested before the write, since Write creates the file.
    newHive = !base.hive->Exists();
    // Making a hive is creating a subkey of HKEY_USERS (the current user's
    // hive counts as there already).
    if (newHive && !ostrel::reg::IsCurrentUser(userId) && (onUsers & KEY_CREATE_SUB_KEY) == 0) {
      return ERROR_ACCESS_DENIED;
    }
  }
  uint64_t keyId = 0;
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  LONG rc = base.hive->Write([&](HiveTree& tree, bool& changed) -> LONG {
    RegKeyNode* key = tree.Find(base.keyId);
    if (!key) return ERROR_KEY_DELETED;
    // The names to walk; the HKEY_CLASSES_ROOT prefix is never volatile.
    std::vector<std::pair<const std::string*, bool>> walk;
    // Prefix names are paired with false; the caller's names take the volatile flag.
    for (const std::string& part : base.prefix) walk.emplace_back(&part, false);
    for (const std::string& part : parts) walk.emplace_back(&part, makeVolatile);
    // found ends as the count of leading names that already exist, and key as the deepest existing
    // key.
    size_t found = 0;
    for (; found < walk.size(); ++found) {
      RegKeyNode* child = key->FindChild(*walk[found].first);
      if (!child) break;
      key = child;
    }
    if (found == walk.size()) {
      if (!ostrel::reg::GrantAccess(samDesired, key->allowed, granted)) return ERROR_ACCESS_DENIED;
      keyId = key->id;
      // Only a create of HKEY_USERS\<id> itself, with no further path, reports a new key, and only
      // when the hive is new.
      disposition = newHive && parts.empty() ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
      changed = newHive;  // a new user hive is written even when empty
      return ERROR_SUCCESS;
    }
    // Check everything before the first change: new keys inherit the limit of
    // the deepest existing key, and creating under it needs KEY_CREATE_SUB_KEY
    // there (and on the handle when that key is the handle's own).
    REGSAM onParent = found == 0 ? HeldRights(base, key) : key->allowed;
    // Both the rights held and the key's own limit must include KEY_CREATE_SUB_KEY.
    if ((onParent & key->allowed & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    bool parentVolatile = key->isVolatile;
    // Checks the new names in order: under a volatile key every new name must be volatile.
    // Creating "a\b" as stable under a volatile key fails, while volatile keys may go under a
    // stable one. Every check runs before any AddChild, so a refusal leaves the tree untouched.
    for (size_t i = found; i < walk.size(); ++i) {
      if (parentVolatile && !walk[i].second) return ERROR_CHILD_MUST_BE_VOLATILE;
      parentVolatile = walk[i].second;
    }
    // The same limit the parser enforces: a key at depth 510 may get 2 new levels (depth 512) but
    // not 3 (depth 513), so every tree created here loads again.
    if (KeyDepth(key) + (walk.size() - found) > ostrel::reg::kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    // New keys inherit the deepest existing key's limit, so access is granted against that limit.
    if (!ostrel::reg::GrantAccess(samDesired, key->allowed, granted)) return ERROR_ACCESS_DENIED;
    uint64_t now = ostrel::reg::FileTimeNow();
    for (size_t i = found; i < walk.size(); ++i) {
      // Each parent of a new key gets the same time, marking that its subkeys changed.
      key->lastWrite = now;
      key = tree.AddChild(key, *walk[i].first, walk[i].second);
      key->lastWrite = now;
    }
    keyId = key->id;
    disposition = REG_CREATED_NEW_KEY;
    changed = true;
    return ERROR_SUCCESS;
  });
  if (rc == ERROR_SUCCESS) {
    base.prefix.clear();
    *phkResult = ostrel::reg::AddHandle(base, keyId, granted);
    if (lpdwDisposition) *lpdwDisposition = disposition;
  }
  return rc;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  // A buffer without a size is refused; a size without a buffer is a size query.
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  // HKEY_USERS holds no values.
  if (base.usersRoot) return ERROR_FILE_NOT_FOUND;
  return OnBaseKey(base, KEY_QUERY_VALUE, [&](RegKeyNode* key) -> LONG {
    // A null name means the default value, which is stored with an empty name.
    const RegValue* value = key->FindValue(lpValueName ? lpValueName : "");
    if (!value) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = value->type;
    return PutData(value->data, lpData, lpcbData);
  });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  if (!lpData && cbData > 0) return ERROR_NOACCESS;
  std::string name = lpValueName ? lpValueName : "";
  if (name.size() > ostrel::reg::kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  if (base.usersRoot) return ERROR_ACCESS_DENIED;
  // A null pointer with size 0 stores empty data.
  std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  return ChangeBaseKey(base, KEY_SET_VALUE, [&](HiveTree&, RegKeyNode* key) {
    // An existing value keeps its place in the order and its stored name's case; only its type and
    // data change.
    if (RegValue* value = key->FindValue(name)) {
      value->type = dwType;
      value->data = std::move(data);
    } else {
      key->values.push_back(RegValue{name, dwType, std::move(data)});
    }
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  if (base.usersRoot) return ERROR_FILE_NOT_FOUND;
  std::string folded = ostrel::reg::FoldName(lpValueName ? lpValueName : "");
  return ChangeBaseKey(base, KEY_SET_VALUE, [&](HiveTree&, RegKeyNode* key) -> LONG {
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      // Value names are unique after folding, so the first match is the only one.
      if (ostrel::reg::FoldName(it->name) == folded) {
        key->values.erase(it);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  std::vector<std::string> parts;
  if (LONG rc = ostrel::reg::SplitPath(lpSubKey, parts)) return rc;
  if (base.usersRoot) {
    // A single part would name a whole user hive.
    if (parts.size() <= 1) return ERROR_ACCESS_DENIED;  // hives are not deleted through the API
    if (LONG rc = EnterUserHive(base, parts, true)) return rc;
  }
  // A predefined root cannot itself be deleted.
  if (base.predefined && parts.empty()) return ERROR_ACCESS_DENIED;
  return base.hive->Write([&](HiveTree& tree, bool& changed) -> LONG {
    RegKeyNode* key = nullptr;
    if (LONG rc = FindKey(tree, base, parts, key)) return rc;
    // A hive's root, a key with subkeys and a key that does not allow DELETE stay.
    if (!key->parent || !key->children.empty() || (key->allowed & DELETE) == 0) return ERROR_ACCESS_DENIED;
    // The parent is saved first because RemoveLeaf frees the key.
    RegKeyNode* parent = key->parent;
    // Afterwards, open handles on this key get ERROR_KEY_DELETED from FindKey.
    tree.RemoveLeaf(key);
    parent->lastWrite = ostrel::reg::FileTimeNow();
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD /*lpReserved*/,
                   LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  if (base.usersRoot) {
    // Enumerating HKEY_USERS lists the user hives, with empty classes and a zero time.
    if ((base.granted & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    std::vector<std::string> ids = ostrel::reg::ListUserHives();
    if (dwIndex >= ids.size()) return ERROR_NO_MORE_ITEMS;
    if (LONG rc = PutName(ids[dwIndex], lpName, lpcchName)) return rc;
    PutEmptyClass(lpClass, lpcchClass);
    PutFileTime(lpftLastWriteTime, 0);
    return ERROR_SUCCESS;
  }
  return OnBaseKey(base, KEY_ENUMERATE_SUB_KEYS, [&](RegKeyNode* key) -> LONG {
    // Indexes follow the map's folded-name order: "beta" and "Alpha" enumerate as Alpha at 0 and
    // beta at 1.
    if (dwIndex >= key->children.size()) return ERROR_NO_MORE_ITEMS;
    auto it = key->children.begin();
    // std::advance walks the map from its start on every call.
    std::advance(it, dwIndex);
    if (LONG rc = PutName(it->second->name, lpName, lpcchName)) return rc;
    PutEmptyClass(lpClass, lpcchClass);
    PutFileTime(lpftLastWriteTime, it->second->lastWrite);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  if (base.usersRoot) return ERROR_NO_MORE_ITEMS;
  return OnBaseKey(base, KEY_QUERY_VALUE, [&](RegKeyNode* key) -> LONG {
    // Values enumerate in the order they were first set.
    if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
    const RegValue& value = key->values[dwIndex];
    if (LONG rc = PutName(value.name, lpValueName, lpcchValueName)) return rc;
    if (lpType) *lpType = value.type;
    return PutData(value.data, lpData, lpcbData);
  });
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  // Every output is optional; null pointers are skipped.
  auto put = [](LPDWORD out, size_t v) {
    if (out) *out = static_cast<DWORD>(v);
  };
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  auto fill = [&](const std::vector<const std::string*>& subkeys, const std::vector<RegValue>& values,
                  uint64_t lastWrite) {
    // Lengths count characters or bytes without a terminator, and the longest of each kind is
    // reported.
    size_t maxSub = 0, maxName = 0, maxData = 0;
    for (const std::string* s : subkeys) maxSub = std::max(maxSub, s->size());
    for (const RegValue& v : values) {
      maxName = std::max(maxName, v.name.size());
      maxData = std::max(maxData, v.data.size());
    }
    PutEmptyClass(lpClass, lpcchClass);
    put(lpcSubKeys, subkeys.size());
    put(lpcbMaxSubKeyLen, maxSub);
    put(lpcbMaxClassLen, 0);
    put(lpcValues, values.size());
    put(lpcbMaxValueNameLen, maxName);
    put(lpcbMaxValueLen, maxData);
    put(lpcbSecurityDescriptor, 0);
    PutFileTime(lpftLastWriteTime, lastWrite);
    return static_cast<LONG>(ERROR_SUCCESS);
  };
  // For HKEY_USERS the subkeys are the user hives; there are no values, and the time is zero.
  if (base.usersRoot) {
    if ((base.granted & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    std::vector<std::string> ids = ostrel::reg::ListUserHives();
    std::vector<const std::string*> names;
    for (const std::string& id : ids) names.push_back(&id);
    return fill(names, {}, 0);
  }
  return OnBaseKey(base, KEY_QUERY_VALUE, [&](RegKeyNode* key) {
    std::vector<const std::string*> names;
    for (const auto& child : key->children) names.push_back(&child.second->name);
    return fill(names, key->values, key->lastWrite);
  });
}

LONG RegFlushKey(HKEY hKey) {
  // Every change is already on disk (written, synced and renamed into place);
  // flushing only checks that the key is still there.
  Guard g(ostrel::reg::RegistryLock());
  KeyBase base;
  if (LONG rc = ostrel::reg::LookupKey(hKey, base)) return rc;
  if (base.usersRoot) return ERROR_SUCCESS;
  // Needs no rights, so it fails only when the key is gone or the hive cannot be read.
  return OnBaseKey(base, 0, [](RegKeyNode*) { return static_cast<LONG>(ERROR_SUCCESS); });
}

LONG RegCloseKey(HKEY hKey) {
  // Predefined handles are never allocated, so closing one always succeeds.
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS) {
    return ERROR_SUCCESS;
  }
  Guard g(ostrel::reg::RegistryLock());
  return ostrel::reg::RemoveHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExA(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  // A null path becomes "", because RegCreateKeyExA refuses a null one; "" opens the key itself.
  return RegCreateKeyExA(hKey, lpSubKey ? lpSubKey : "", 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED,
                         nullptr, phkResult, nullptr);
}

LONG RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD /*cbData*/) {
  if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(hKey, lpSubKey ? lpSubKey : "", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // cbData is ignored and the length is strlen plus the terminator, so "abc" is stored as 4 bytes.
  rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                      static_cast<DWORD>(std::strlen(lpData) + 1));
  // The temporary handle is closed whatever the set returned.
  RegCloseKey(key);
  return rc;
}

LONG RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  // The size is a signed LONG, so a negative one is refused.
  if (lpcbData && *lpcbData < 0) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(hKey, lpSubKey, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  // Converted to the DWORD that RegQueryValueExA expects, or 0 when no size was given.
  DWORD size = lpcbData ? static_cast<DWORD>(*lpcbData) : 0;
  rc = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(lpData), lpcbData ? &size : nullptr);
  RegCloseKey(key);
  // A missing key already returned at the open, so ERROR_FILE_NOT_FOUND here means no default
  // value was found.
  if (rc == ERROR_FILE_NOT_FOUND) {
    // A key without a default value reads as an empty string.
    size = 1;
    // An empty string needs one byte for its terminator, so a buffer of size 0 gets
    // ERROR_MORE_DATA.
    rc = lpData && *lpcbData < 1 ? ERROR_MORE_DATA : ERROR_SUCCESS;
    if (rc == ERROR_SUCCESS && lpData) lpData[0] = '\0';
  }
  // The size is reported both on success and when the buffer was too small.
  if (lpcbData && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *lpcbData = static_cast<LONG>(size);
  return rc;
}

namespace ostrel {

// Sets the most access any later open of the key may ask for. Only the named key changes: its
// existing subkeys keep their limits, while keys created under it later inherit the new one.
LONG RegRestrictKey(HKEY root, LPCSTR path, REGSAM allowedMask) {
  Guard g(reg::RegistryLock());
  KeyBase base;
  if (LONG rc = reg::LookupKey(root, base)) return rc;
  std::vector<std::string> parts;
  if (LONG rc = reg::SplitPath(path, parts)) return rc;
  if (base.usersRoot) {
    // HKEY_USERS itself has no key to restrict.
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    if (LONG rc = EnterUserHive(base, parts, true)) return rc;
  }
  // The handle's own rights are not checked here.
  return base.hive->Write([&](HiveTree& tree, bool& changed) -> LONG {
    RegKeyNode* key = nullptr;
    if (LONG rc = FindKey(tree, base, parts, key)) return rc;
    key->allowed = allowedMask;
    changed = true;
    return ERROR_SUCCESS;
  });
}

void RegSetBootIdForTests(const std::string& bootId) {
  // Taken under the registry lock, so no registry call reads the boot id while it changes.
  Guard g(reg::RegistryLock());
  reg::SetBootIdOverride(bootId);
}

void RegDropCachesForTests() {
  Guard g(reg::RegistryLock());
  reg::DropHiveCaches();
}

}  // namespace ostrel
