#include "lower_filter.h"

#include <strings.h>

#include <string>
#include <vector>

#include "registry_key.h"

void EnsureLowerFilter() {
  CRegistryKey key(HKEY_LOCAL_MACHINE);
  if (!key.Open(HKEY_LOCAL_MACHINE, kCdromClassKey, KEY_ALL_ACCESS)) return;
  std::vector<std::string> filters;
  if (!key.ReadStringList(kLowerFiltersValue, filters)) {
    if (key.LastError() != ERROR_FILE_NOT_FOUND) return;
    filters.clear();
  } else if (key.ValueType() != REG_MULTI_SZ && key.ValueType() != REG_SZ) {
    return;  // not a list of names: rewriting it would lose what it holds
  }
  for (const auto& name : filters)
    if (strcasecmp(name.c_str(), kHelperFilterName) == 0) return;
  filters.emplace_back(kHelperFilterName);
  key.WriteStringList(kLowerFiltersValue, filters);
  key.Close();
}

void DisableXpCdBurning() {
  // The hive of the user this program runs for, not whichever user's hive
  // happens to come first under HKEY_USERS.
  const std::string path = ostrel::RegCurrentUserId() + "\\" + kXpCdBurningKey;
  CRegistryKey key(HKEY_USERS);
  if (!key.Open(HKEY_USERS, path, KEY_ALL_ACCESS)) return;
  if (!key.ValueExists("DriveIndex")) return;
  key.DeleteValue("DriveIndex");
  key.WriteString("CD Recorder Drive", "");
  RegFlushKey(key.Key());
}
