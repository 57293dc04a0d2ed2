/*
 * Serves the helper filter's devices for the drives in the drive map and carries out its requests
 * on the stored drive state. OpenHelper turns a device name ending in one or two digits into a
 * HelperFile bound to the drive whose map entry has that helper instance. Its Ioctl answers letter
 * and status queries, stores a close-event name, accepts the release signal and blocks or unblocks
 * opcodes, each time opening a CDriveSession and marking the drive dirty after a change.
 * PressEjectButton reads the stored close-event name back and sets that event, or ejects when
 * there is none. Registration runs during static initialisation, through the namespace-scope flag
 * at the end.
 */
#include "helper_devices.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "aspi/helper_filter.h"
#include "ostrel/devices.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/mmc/sg_device.h"
#include "ostrel/win32_sync.h"

using namespace ostrel;
using namespace ostrel::mmc;

std::string HelperSignalWord() {
  std::string word = GetSetting("helper_signal_word", kDefaultHelperSignalWord);
  // Pads a short setting with spaces, or cuts a long one, to the fixed length the signal request
  // is compared against.
  word.resize(kHelperSignalWordLength, ' ');
  return word;
}

namespace {

// The device node of a drive that is one ("" for an emulated drive).
std::string NodeOf(char letter) {
  auto e = FindDrive(letter);
  return e ? e->Device : std::string();
}

class HelperFile : public DeviceFile {
 public:
  explicit HelperFile(char letter) : letter_(letter) {}

  // returned is zeroed first, so every error path reports no output bytes.
  DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override {
    *returned = 0;
    switch (code) {
      case IOCTL_HELPER_GET_LETTER:
        if (!out || outLength < 1) return ERROR_INSUFFICIENT_BUFFER;
        *static_cast<char*>(out) = letter_;
        *returned = 1;
        return ERROR_SUCCESS;
      case IOCTL_HELPER_GET_STATUS: {
        if (!out || outLength < 4) return ERROR_INSUFFICIENT_BUFFER;
        CDriveSession s(letter_);
        if (!s.Valid()) return ERROR_NOT_READY;
        const DriveState& d = s.Drive();
        // The pid's start time is passed too, so a lock recorded for a process that has ended does
        // not count as held.
        bool held = d.VolumeLockPid != 0 && ProcessAlive(d.VolumeLockPid, d.VolumeLockPidStart);
        // A real drive whose disc the desktop mounted is busy: the suite
        // leaves it alone rather than write under a mounted file system.
        if (std::string node = d.Model == kDeviceModel ? NodeOf(letter_) : ""; !node.empty())
          held = held || !DeviceMountPoint(node).empty();
        // The status word is kHelperStatusFree only when nothing holds the drive and it is not
        // forced busy; otherwise it is 0.
        uint32_t status = (held || d.HelperBusy) ? 0 : kHelperStatusFree;
        std::memcpy(out, &status, 4);
        *returned = 4;
        return ERROR_SUCCESS;
      }
      case IOCTL_HELPER_SET_CLOSE_EVENT: {
        // The handle may come as a 32-bit value, which is zero-extended below, or as a full
        // pointer-sized handle. Any other length is refused.
        if (!in || (inLength != 4 && inLength != sizeof(HANDLE))) return ERROR_INVALID_PARAMETER;
        uintptr_t value = 0;
        if (inLength == 4) {
          uint32_t v32;
          std::memcpy(&v32, in, 4);
          value = v32;
        } else {
          std::memcpy(&value, in, sizeof value);
        }
        std::string name = KernelObjectName(reinterpret_cast<HANDLE>(value));
        if (name.empty()) return ERROR_INVALID_HANDLE;  // only a named event can be signalled from elsewhere
        CDriveSession s(letter_);
        if (!s.Valid()) return ERROR_NOT_READY;
        // Only the name is kept, not the handle, so PressEjectButton can open the event again from
        // another process later.
        s.Drive().CloseEventName = name;
        s.MarkDriveDirty();
        return ERROR_SUCCESS;
      }
      case IOCTL_HELPER_SIGNAL: {
        std::string word = HelperSignalWord();
        // The whole fixed-length word must match byte for byte; a request of any other length is
        // refused.
        if (!in || inLength != kHelperSignalWordLength || std::memcmp(in, word.data(), kHelperSignalWordLength) != 0)
          return ERROR_ACCESS_DENIED;
        {
          // The inner scope ends this session before the drive is ejected below.
          CDriveSession s(letter_);
          if (!s.Valid()) return ERROR_NOT_READY;
          s.Drive().HelperSignals++;
          s.Drive().HelperBlockedOpcodes.clear();
          s.MarkDriveDirty();
        }
        // Release the drive and eject the disc.
        if (std::string node = NodeOf(letter_); !node.empty()) EjectDevice(node);
        else OpenTray(letter_, true, nullptr);
        return ERROR_SUCCESS;
      }
      case IOCTL_HELPER_BLOCK_COMMAND:
        // NoDrive falls to the default case, which reports ERROR_NOT_READY.
        switch (HelperApplyBlockCommand(letter_, in, inLength)) {
          case HelperBlockResult::Done: return ERROR_SUCCESS;
          case HelperBlockResult::Invalid: return ERROR_INVALID_PARAMETER;
          default: return ERROR_NOT_READY;
        }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  char letter_;
};

std::unique_ptr<DeviceFile> OpenHelper(const std::string& name, size_t prefixLength, DWORD* error) {
  std::string digits = name.substr(prefixLength);
  // The name after the prefix must be one or two digits, such as "OstrelHLP3" giving instance 3.
  // Anything else is not found.
  if (digits.empty() || digits.size() > 2 || !std::isdigit(static_cast<unsigned char>(digits[0])) ||
      (digits.size() == 2 && !std::isdigit(static_cast<unsigned char>(digits[1])))) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  int instance = std::stoi(digits);
  for (auto& e : LoadDriveMap())
    if (e.HelperInstance == instance && instance <= 26) return std::make_unique<HelperFile>(e.Letter);
  *error = ERROR_FILE_NOT_FOUND;
  return nullptr;
}

}  // namespace

HelperBlockResult HelperApplyBlockCommand(char letter, const void* in, uint32_t inLength) {
  // Byte 0 of 1 adds the opcode in byte 1 if it is absent, so the list never holds duplicates, and
  // byte 0 of 0 removes it. Any other byte 0 changes nothing yet still reports Done. For example,
  // {1, 0x2A} sent twice leaves one 0x2A.
  if (!in || inLength < kHelperBlockCommandLength) return HelperBlockResult::Invalid;
  const uint8_t* b = static_cast<const uint8_t*>(in);
  CDriveSession s(letter);
  if (!s.Valid()) return HelperBlockResult::NoDrive;
  auto& list = s.Drive().HelperBlockedOpcodes;
  auto it = std::find(list.begin(), list.end(), b[1]);
  if (b[0] == 1 && it == list.end()) list.push_back(b[1]);
  if (b[0] == 0 && it != list.end()) list.erase(it);
  s.MarkDriveDirty();
  return HelperBlockResult::Done;
}

void RegisterHelperDevices() {
  // Taken back when the module that holds this code is unloaded.
  static DeviceNamespaces own;
  // The 9 and 16 are the lengths of "OstrelHLP" and "Global\\OstrelHLP", so OpenHelper sees only
  // the digits.
  own.Register("OstrelHLP", [](const std::string& n, DWORD* e) { return OpenHelper(n, 9, e); });
  own.Register("Global\\OstrelHLP", [](const std::string& n, DWORD* e) { return OpenHelper(n, 16, e); });
}

bool PressEjectButton(char letter, std::string* error) {
  std::string event;
  {
    CDriveSession s(letter);
    if (!s.Valid()) {
      if (error) *error = s.Problem();
      return false;
    }
    // The name is copied out so the session ends before the event is opened.
    event = s.Drive().CloseEventName;
  }
  // If the event cannot be opened or set, the press falls through to the eject below.
  if (!event.empty()) {
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str());
    if (h) {
      BOOL ok = SetEvent(h);
      CloseHandle(h);
      if (ok) return true;
    }
  }
  // A drive with a device node is ejected through that node; an emulated drive opens its tray,
  // with OpenTray reporting its own failure.
  if (std::string node = NodeOf(letter); !node.empty()) {
    if (EjectDevice(node)) return true;
    if (error) *error = "the drive did not eject its disc";
    return false;
  }
  return OpenTray(letter, false, error);
}

namespace {
// The filter's devices exist from the start, as a driver's do on Windows: a
// program may open one (Tray hands over its close events) before it sends
// any command through KsoAspi.
const bool g_helperDevicesRegistered = (RegisterHelperDevices(), true);
}  // namespace
