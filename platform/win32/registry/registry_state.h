// The process side of the registry: open handles, the hive stores, user ids,
// subkey paths and access rights.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hive_store.h"

namespace ostrel::reg {

// Where an operation starts: the HKEY_USERS level itself, or a key in a hive
// (reached from `keyId`, then through `prefix`).
struct KeyBase {
  bool usersRoot = false;
  HiveStore* hive = nullptr;
  uint64_t keyId = 1;
  std::vector<std::string> prefix;
  bool predefined = false;
  REGSAM granted = 0;  // handles only; predefined keys have whatever the key allows
};

// Every registry call runs under this lock.
std::mutex& RegistryLock();

// Fills `base` for a predefined key or an open handle.
LONG LookupKey(HKEY key, KeyBase& base);
HKEY AddHandle(const KeyBase& base, uint64_t keyId, REGSAM granted);
bool RemoveHandle(HKEY key);

HiveStore* MachineHive();
// Null when `userId` cannot name a hive.
HiveStore* UserHive(const std::string& userId);
bool IsCurrentUser(const std::string& userId);
// The user ids of every hive under HKEY_USERS, in enumeration order.
std::vector<std::string> ListUserHives();
void DropHiveCaches();

// Splits a subkey path at backslashes.
LONG SplitPath(LPCSTR subKey, std::vector<std::string>& parts);

// The rights a request for `desired` gets on a key that allows `allowed`;
// false when it asks for more.
bool GrantAccess(REGSAM desired, DWORD allowed, REGSAM& granted);

// Now as FILETIME units.
uint64_t FileTimeNow();

}  // namespace ostrel::reg
