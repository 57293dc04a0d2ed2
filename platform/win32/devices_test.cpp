#include "ostrel/devices.h"

#include <gtest/gtest.h>

#include <optional>

#include "ostrel/win32_files.h"

namespace ostrel {
namespace {

// A device that answers every control code with its own mark.
class MarkedDevice : public DeviceFile {
 public:
  explicit MarkedDevice(DWORD mark) : mark_(mark) {}
  DWORD Ioctl(DWORD, const void*, DWORD, void* out, DWORD outLength, DWORD* returned) override {
    if (outLength < sizeof mark_) return ERROR_INSUFFICIENT_BUFFER;
    *static_cast<DWORD*>(out) = mark_;
    *returned = sizeof mark_;
    return ERROR_SUCCESS;
  }

 private:
  DWORD mark_;
};

DeviceOpener Marked(DWORD mark) {
  return [mark](const std::string&, DWORD*) { return std::make_unique<MarkedDevice>(mark); };
}

// The mark of the device "\\.\name" opens, or nullopt when none opens.
std::optional<DWORD> MarkOf(const std::string& name) {
  HANDLE h = CreateFileA(("\\\\.\\" + name).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mark = 0, returned = 0;
  const BOOL ok = DeviceIoControl(h, 1, nullptr, 0, &mark, sizeof mark, &returned, nullptr);
  CloseHandle(h);
  return ok ? std::optional<DWORD>(mark) : std::nullopt;
}

// A library's openers hide the program's own while it is loaded, and the
// program's serve again once it takes its own back (as it does when it is
// unloaded); an owner registering a prefix again replaces its own.
TEST(DeviceNamespaces, ALibrarysOpenersHideTheProgramsUntilItTakesThemBack) {
  RegisterDeviceNamespace("TestDev", Marked(1));
  EXPECT_EQ(1u, MarkOf("TestDev7"));
  {
    DeviceNamespaces library;
    library.Register("TestDev", Marked(2));
    library.Register("TestDevLong", Marked(3));
    EXPECT_EQ(2u, MarkOf("TestDev7")) << "the latest registration serves";
    EXPECT_EQ(3u, MarkOf("TestDevLong1")) << "the longest prefix first";
    library.Register("testdev", Marked(4));
    EXPECT_EQ(4u, MarkOf("TestDev7")) << "its own registration replaced (prefixes compared without case)";
  }
  EXPECT_EQ(1u, MarkOf("TestDev7")) << "the program's own again";
  EXPECT_EQ(1u, MarkOf("TestDevLong1")) << "the library's longer prefix is gone too";
  UnregisterDeviceNamespace("TestDev", nullptr);
  EXPECT_EQ(std::nullopt, MarkOf("TestDev7"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

}  // namespace
}  // namespace ostrel
