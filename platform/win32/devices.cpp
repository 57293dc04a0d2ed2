// CreateFileA on "\\.\" device names and DeviceIoControl, dispatched to the
// platform layers that registered a namespace.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "kernel_objects.h"
#include "ostrel/devices.h"
#include "ostrel/win32_files.h"
#include "ostrel/win32_sync.h"

namespace ostrel {
namespace {

// Guards the namespace list and g_nextOrder. CreateFileA holds it only while choosing an opener,
// not while calling it.
std::mutex g_devMu;
struct Namespace {
  std::string Prefix;
  DeviceOpener Opener;
  const void* Owner;
  uint64_t Order;  // later registrations first among equal prefixes
};
// Allocated once and never deleted, so the list is still valid if a DeviceNamespaces object is
// destroyed during static destruction at exit.
std::vector<Namespace>& Namespaces() {
  static auto* list = new std::vector<Namespace>();
  return *list;
}
// Grows with each registration or re-registration, so a larger Order means a newer one; used only
// to break ties between equal-length prefixes.
uint64_t g_nextOrder = 1;

// The kernel object behind a device handle. It owns the opened DeviceFile, so the file lives until
// the last ObjectPtr to this object goes.
class DeviceObject : public detail::KernelObject {
 public:
  explicit DeviceObject(std::unique_ptr<DeviceFile> file)
      : KernelObject(detail::ObjectType::Device), file_(std::move(file)) {}
  DeviceFile& File() { return *file_; }

 private:
  std::unique_ptr<DeviceFile> file_;
};

}  // namespace

void RegisterDeviceNamespace(const std::string& prefix, DeviceOpener opener, const void* owner) {
  std::lock_guard<std::mutex> g(g_devMu);
  auto& list = Namespaces();
  for (auto& entry : list) {
    // One entry per owner and case-insensitive prefix: registering again replaces the opener and
    // renews the order in place.
    if (entry.Owner == owner && strcasecmp(entry.Prefix.c_str(), prefix.c_str()) == 0) {
      entry.Opener = std::move(opener);
      entry.Order = g_nextOrder++;
      return;
    }
  }
  list.push_back(Namespace{prefix, std::move(opener), owner, g_nextOrder++});
  // Longest prefix first, so "Global\X" wins over "Global\"; the latest
  // registration first among equal ones.
  std::sort(list.begin(), list.end(), [](const Namespace& a, const Namespace& b) {
    return a.Prefix.size() != b.Prefix.size() ? a.Prefix.size() > b.Prefix.size() : a.Order > b.Order;
  });
}

void UnregisterDeviceNamespace(const std::string& prefix, const void* owner) {
  std::lock_guard<std::mutex> g(g_devMu);
  auto& list = Namespaces();
  // Removes only this owner's entries, so another owner's registration of the same prefix, such as
  // the program's with a null owner, serves again.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Namespace& e) {
                              return e.Owner == owner && strcasecmp(e.Prefix.c_str(), prefix.c_str()) == 0;
                            }),
             list.end());
}

DeviceNamespaces::~DeviceNamespaces() {
  // Withdraws each prefix registered through this object, handing its names back to earlier
  // registrations.
  for (const std::string& prefix : prefixes_) UnregisterDeviceNamespace(prefix, this);
}

void DeviceNamespaces::Register(const std::string& prefix, DeviceOpener opener) {
  RegisterDeviceNamespace(prefix, std::move(opener), this);
  // Each case-insensitive prefix is recorded once, so the destructor unregisters it once.
  for (const std::string& p : prefixes_)
    if (strcasecmp(p.c_str(), prefix.c_str()) == 0) return;
  prefixes_.push_back(prefix);
}

}  // namespace ostrel

using namespace ostrel;

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (!fileName || std::strncmp(fileName, "\\\\.\\", 4) != 0) {
    // Only devices are opened this way; the suite's own files use the C++ library.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The device name is what follows those four characters; the first list entry whose prefix
  // starts it case-insensitively is the longest and newest match.
  std::string name = fileName + 4;
  DeviceOpener opener;
  {
    std::lock_guard<std::mutex> g(g_devMu);
    for (auto& entry : Namespaces()) {
      if (name.size() >= entry.Prefix.size() &&
          strncasecmp(name.c_str(), entry.Prefix.c_str(), entry.Prefix.size()) == 0) {
        // Copied under the lock and called after it is released, so an opener may register or
        // unregister namespaces without deadlocking on the non-recursive mutex.
        opener = entry.Opener;
        break;
      }
    }
  }
  if (!opener) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The default error if the opener returns no file without setting one.
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::unique_ptr<DeviceFile> file = opener(name, &error);
  if (!file) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return detail::InsertHandle(std::make_shared<DeviceObject>(std::move(file)));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                     LPDWORD returned, LPVOID overlapped) {
  // Fails for unknown handles and for handles of any other object type.
  auto object = detail::LookupAs<DeviceObject>(device, detail::ObjectType::Device);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The byte count is written to returned even when Ioctl fails; on success the last error is left
  // as it was.
  DWORD count = 0;
  DWORD error = object->File().Ioctl(code, in, inLength, out, outLength, &count);
  if (returned) *returned = count;
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
