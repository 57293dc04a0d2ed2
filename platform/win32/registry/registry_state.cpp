/*
 * Keeps the process-wide registry state: a cache of hive stores keyed by file stem, and a table of
 * open handles that each name a hive by stem and a key by id. LookupKey turns a predefined key or
 * a handle into a KeyBase. AddHandle and RemoveHandle maintain the table, and user ids are mapped
 * to hive file stems and back. The store cache is dropped whenever the state root changes, while a
 * handle looks up its store by stem on every use, so handles stay usable after a drop. Callers
 * hold RegistryLock around all of it.
 */
#include "registry_state.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "ostrel/clock.h"
#include "ostrel/stateroot.h"

namespace ostrel::reg {

namespace {

constexpr size_t kMaxHiveStemLength = 200;
const char kUserStemPrefix[] = "user-";

// What a handle points at: either the HKEY_USERS level itself, or a key id in the hive named by
// stem. hiveName is only needed to make the store again.
struct OpenKey {
  bool usersRoot = false;
  std::string stem;
  std::string hiveName;
  uint64_t keyId = 0;
  REGSAM granted = 0;
};

struct State {
  std::string root;    // the state root the folder belongs to
  std::string folder;  // the registry folder under it
  std::map<std::string, std::unique_ptr<HiveStore>> hives;  // by file stem
  // Keyed by the handle value cast to an integer.
  std::map<uintptr_t, OpenKey> handles;
  // Handles count up from here and are never reused, so a stale handle is
  // refused instead of reaching another key.
  uintptr_t nextHandle = 0x52470000;
};

State& S() {
  static State* state = new State;  // outlives static destructors of other units
  return *state;
}

const std::string& Folder() {
  State& s = S();
  // The cache belongs to one state root. When StateRoot() now returns another root, every cached
  // store is dropped and the folder is recomputed; open handles stay and find their hive again by
  // stem.
  if (s.folder.empty() || s.root != StateRoot()) {
    s.hives.clear();
    s.root = StateRoot();
    s.folder = StateDir("registry");
  }
  return s.folder;
}

HiveStore* Store(const std::string& stem, const std::string& hiveName) {
  const std::string& folder = Folder();
  // operator[] inserts an empty slot for a new stem. A store is made only once per stem, so a
  // later call with a different hiveName gets the first store.
  auto& slot = S().hives[stem];
  if (!slot) slot = std::make_unique<HiveStore>(folder, stem, hiveName);
  return slot.get();
}

// File stem of a user hive: the id in lower case, with every byte outside
// [a-z0-9_-] written as %XX, so ids differing only in case share one file.
std::string UserStem(const std::string& userId) {
  static const char hex[] = "0123456789ABCDEF";
  // For example "Alice" gives "user-alice" and "a.b" gives "user-a%2Eb".
  std::string stem = kUserStemPrefix;
  for (char c : userId) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u - 'A' + 'a');
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-') {
      stem.push_back(static_cast<char>(u));
    } else {
      stem.push_back('%');
      // The high nibble, then the low one, both in upper case, which is the only case HexDigit
      // accepts back.
      stem.push_back(hex[u >> 4]);
      stem.push_back(hex[u & 15]);
    }
  }
  return stem;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty when the stem is not one UserStem makes.
std::string UserIdFromStem(const std::string& stem) {
  std::string id;
  // Starts right after the prefix without checking it; ListUserHives only passes stems that begin
  // with it. Letters come back in lower case, since stems hold none in upper case.
  for (size_t i = sizeof kUserStemPrefix - 1; i < stem.size(); ++i) {
    if (stem[i] != '%') {
      id.push_back(stem[i]);
      continue;
    }
    // A '%' needs two hex digits after it, so a stem such as "user-%4" fails the i + 2 >= size
    // check and yields an empty id.
    if (i + 2 >= stem.size() || HexDigit(stem[i + 1]) < 0 || HexDigit(stem[i + 2]) < 0) return {};
    id.push_back(static_cast<char>(HexDigit(stem[i + 1]) * 16 + HexDigit(stem[i + 2])));
    i += 2;
  }
  return id;
}

bool ValidUserId(const std::string& id) {
  // Backslash separates path parts and NUL ends the C strings callers pass, so neither may appear
  // in an id. Each escaped byte takes three stem characters, so an id made only of such bytes
  // passes the stem check up to 65 bytes (5 + 195 = 200).
  return !id.empty() && id.size() <= kMaxKeyNameLength && id.find('\\') == std::string::npos &&
         id.find('\0') == std::string::npos && UserStem(id).size() <= kMaxHiveStemLength;
}

}  // namespace

std::mutex& RegistryLock() {
  // Like the state, allocated once and never destroyed.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

HiveStore* MachineHive() { return Store("machine", "MACHINE"); }

HiveStore* UserHive(const std::string& userId) {
  // An invalid id gives null, which LookupKey reports as ERROR_INVALID_HANDLE for
  // HKEY_CURRENT_USER.
  if (!ValidUserId(userId)) return nullptr;
  return Store(UserStem(userId), userId);
}

bool IsCurrentUser(const std::string& userId) { return FoldName(userId) == FoldName(RegCurrentUserId()); }

std::vector<std::string> ListUserHives() {
  // Keyed by folded id, so ids that differ only in case are listed once, in folded-id order. The
  // current user goes in first, so it is listed even without a hive file and its spelling wins.
  std::map<std::string, std::string> byFolded;
  std::string current = RegCurrentUserId();
  byFolded[FoldName(current)] = current;
  std::vector<std::string> stems;
  if (DIR* dir = opendir(Folder().c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      const std::string suffix = ".hive";
      // Only "user-*.hive" names pass; the machine hive and any other files are skipped.
      if (name.rfind(kUserStemPrefix, 0) == 0 && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        stems.push_back(name.substr(0, name.size() - suffix.size()));
      }
    }
    closedir(dir);
  }
  for (const std::string& stem : stems) {
    std::string id = UserIdFromStem(stem);
    // Only canonical stems count: "user-%41" decodes to "A", whose stem is "user-a", so it is
    // skipped.
    if (!ValidUserId(id) || UserStem(id) != stem) continue;  // not one of ours
    // The hive keeps the id's letter case; a damaged hive still lists under its file name.
    Store(stem, id)->Read([&](HiveTree& tree) {
      if (FoldName(tree.name) == FoldName(id)) id = tree.name;
      return ERROR_SUCCESS;
    });
    // emplace leaves an existing entry alone, so a file for the current user does not replace its
    // spelling.
    byFolded.emplace(FoldName(id), id);
  }
  std::vector<std::string> ids;
  for (auto& entry : byFolded) ids.push_back(entry.second);
  return ids;
}

// Drops the stores only; the handle table is kept.
void DropHiveCaches() { S().hives.clear(); }

LONG LookupKey(HKEY key, KeyBase& base) {
  base = KeyBase{};
  // HKEY_CLASSES_ROOT is the machine hive seen from SOFTWARE\Classes. Both keys keep the default
  // keyId from KeyBase.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
    base.hive = MachineHive();
    base.predefined = true;
    if (key == HKEY_CLASSES_ROOT) base.prefix = {"SOFTWARE", "Classes"};
    return ERROR_SUCCESS;
  }
  if (key == HKEY_CURRENT_USER) {
    base.hive = UserHive(RegCurrentUserId());
    base.predefined = true;
    return base.hive ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }
  // HKEY_USERS has no hive of its own; granted is set to KEY_ALL_ACCESS here.
  if (key == HKEY_USERS) {
    base.usersRoot = true;
    base.predefined = true;
    base.granted = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  // Any other value must be in the handle table. Closed values and values never handed out give
  // ERROR_INVALID_HANDLE.
  auto it = S().handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == S().handles.end()) return ERROR_INVALID_HANDLE;
  const OpenKey& open = it->second;
  base.usersRoot = open.usersRoot;
  base.granted = open.granted;
  if (!open.usersRoot) {
    // The store is fetched again through Store, so a handle still works after the cache was
    // dropped.
    base.hive = Store(open.stem, open.hiveName);
    base.keyId = open.keyId;
  }
  return ERROR_SUCCESS;
}

// Relies on base.hive being set whenever usersRoot is false.
HKEY AddHandle(const KeyBase& base, uint64_t keyId, REGSAM granted) {
  State& s = S();
  OpenKey open;
  open.usersRoot = base.usersRoot;
  open.keyId = keyId;
  open.granted = granted;
  if (!base.usersRoot) {
    open.stem = base.hive->stem();
    open.hiveName = base.hive->hiveName();
  }
  uintptr_t value = s.nextHandle;
  // Values rise by 4 from the start value and are never handed back.
  s.nextHandle += 4;
  s.handles[value] = open;
  return reinterpret_cast<HKEY>(value);
}

bool RemoveHandle(HKEY key) { return S().handles.erase(reinterpret_cast<uintptr_t>(key)) != 0; }

LONG SplitPath(LPCSTR subKey, std::vector<std::string>& parts) {
  parts.clear();
  // A null or empty subkey means the base key itself, with no parts.
  if (subKey == nullptr || *subKey == '\0') return ERROR_SUCCESS;
  if (*subKey == '\\') return ERROR_BAD_PATHNAME;
  std::string path(subKey);
  // One trailing backslash is allowed, so "A\B\" gives {"A","B"}. A doubled backslash leaves an
  // empty part and is a bad path, as is a leading backslash.
  if (path.back() == '\\') path.pop_back();
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    parts.push_back(std::move(part));
    // Checked after each part, so a path that is too deep fails as soon as the part beyond
    // kMaxKeyDepth is added.
    if (parts.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

bool GrantAccess(REGSAM desired, DWORD allowed, REGSAM& granted) {
  // These flags are accepted and then ignored.
  desired &= ~static_cast<REGSAM>(KEY_WOW64_64KEY | KEY_WOW64_32KEY | SYNCHRONIZE);
  if (desired & GENERIC_READ) desired = (desired & ~GENERIC_READ) | KEY_READ;
  if (desired & GENERIC_WRITE) desired = (desired & ~GENERIC_WRITE) | KEY_WRITE;
  if (desired & GENERIC_EXECUTE) desired = (desired & ~GENERIC_EXECUTE) | KEY_EXECUTE;
  if (desired & GENERIC_ALL) desired = (desired & ~GENERIC_ALL) | KEY_ALL_ACCESS;
  // MAXIMUM_ALLOWED grants everything the key allows, but only if the other requested rights are
  // also within it.
  bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  desired &= ~static_cast<REGSAM>(MAXIMUM_ALLOWED);
  if (desired & ~allowed) return false;
  // For example, on a key that allows KEY_READ, MAXIMUM_ALLOWED yields KEY_READ, while
  // GENERIC_WRITE becomes KEY_WRITE and is refused.
  granted = maximum ? allowed : desired;
  return true;
}

uint64_t FileTimeNow() {
  // FILETIME counts 100 ns steps from 1601-01-01.
  constexpr int64_t kEpochDelta = 11644473600LL * 1000000;
  // For example, a wall time of 1e15 µs (1e9 s) plus the delta is 12,644,473,600e6 µs. Times 10,
  // that is 126,444,736,000,000,000 units, which is the value the clock test expects.
  int64_t micros = Clock::Instance().WallMicros() + kEpochDelta;
  // Times before 1601 clamp to zero.
  return micros < 0 ? 0 : static_cast<uint64_t>(micros) * 10;
}

}  // namespace ostrel::reg

namespace ostrel {

std::string RegCurrentUserId() {
  // A valid OSTREL_USER overrides the account name; an invalid one is ignored.
  if (const char* env = std::getenv("OSTREL_USER"); env && reg::ValidUserId(env)) return env;
  std::string name;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // The name stays empty when the lookup fails or finds no entry.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) name = found->pw_name;
  // Without a valid name, the id is "uid-" followed by the numeric effective uid, for example
  // "uid-1000".
  if (!reg::ValidUserId(name)) name = "uid-" + std::to_string(geteuid());
  return name;
}

}  // namespace ostrel
