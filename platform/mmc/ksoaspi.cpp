// KsoAspi over the drive map: the drive letter is the host adapter; a drive is
// an emulated one or a Linux device node reached through SG_IO, and nothing
// above this library can tell which.
#include "aspi/ksoaspi.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "drive/drive_letter.h"
#include "drive_shared.h"
#include "helper_devices.h"
#include "ksoaspi_routes.h"
#include "mmc/mmc_sense.h"
#include "ostrel/devices.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/mmc/sg_device.h"
#include "ostrel/process_id.h"
#include "ostrel/volume_channel.h"

using namespace ostrel;
using namespace ostrel::mmc;

namespace {

constexpr char kVolumePrefix[] = "OstrelAspiVolume\\";

std::mutex g_mu;
std::map<char, HANDLE>& OpenVolumes() {
  static std::map<char, HANDLE> volumes;
  return volumes;
}
std::map<HANDLE, char>& VolumeLetters() {
  static std::map<HANDLE, char> letters;
  return letters;
}

// The letters this process knows to be device nodes, with the identity of
// the drive they were found for: the emulated path is the one taken first
// (it costs nothing more), and a drive detached or attached again is seen by
// its new lock file.
struct KnownDevice {
  std::string Node;
  uint64_t Nonce = 0;
};
std::map<char, KnownDevice>& KnownDevices() {
  static std::map<char, KnownDevice> devices;
  return devices;
}
std::string (*g_emulatedNode)(char) = nullptr;

bool BlockedByOther(DriveState& d, uint8_t opcode) {
  const int me = ostrel::ProcessId();
  for (const CommandBlock& b : d.Blocks)
    if (b.Opcode == opcode && b.Pid != me && ProcessAlive(b.Pid, b.PidStart)) return true;
  return false;
}

// A command for a device node: blocks set by the suite's other processes
// hold it back as they do on an emulated drive; then SG_IO. The drive's lock
// is not held while the device works, so a long command holds up no one.
// nullopt: the letter is no longer that device.
std::optional<ScsiResult> SendToDevice(char letter, const KnownDevice& known, const ScsiRequest& r) {
  {
    CDriveSession s(letter);
    if (!s.Valid() || s.Drive().Model != kDeviceModel || s.Shared()->Nonce != known.Nonce) return std::nullopt;
    if (!s.Drive().Blocks.empty() && BlockedByOther(s.Drive(), r.Cdb[0])) {
      ScsiResult res;
      res.AspiStatus = SS_ERR;
      res.TargetStatus = STATUS_CHKCOND;
      res.Sense[0] = 0x70;
      res.Sense[2] = ::mmc::kSenseNotReady;
      res.Sense[7] = 10;
      res.Sense[12] = static_cast<uint8_t>(::mmc::kAscNotReadyCauseNotReportable >> 8);
      res.Sense[13] = static_cast<uint8_t>(::mmc::kAscNotReadyCauseNotReportable);
      return res;
    }
  }
  return ExecuteOnDevice(known.Node, r);
}

// The device node a letter names in the drive map (looked up only when the
// emulated path does not know the letter).
std::optional<KnownDevice> LookUpDevice(char letter) {
  auto e = FindDrive(letter);
  if (!e || e->Device.empty()) return std::nullopt;
  CDriveSession s(letter);
  if (!s.Valid()) return std::nullopt;
  return KnownDevice{e->Device, s.Shared()->Nonce};
}

// The device node behind a letter for the volume handle, "" for an emulated
// drive.
std::string DeviceNodeOf(char letter) {
  if (g_emulatedNode) return g_emulatedNode(letter);
  auto e = FindDrive(letter);
  return e ? e->Device : std::string();
}

bool LockedByOther(const DriveState& d) {
  return d.VolumeLockPid != 0 && d.VolumeLockPid != ostrel::ProcessId() && ProcessAlive(d.VolumeLockPid, d.VolumeLockPidStart);
}

// The volume of a drive: lock, dismount and unlock are recorded in the drive
// state; a lock held by a live process keeps others from locking. When a
// driver host serves the drive, the control goes to the mounted volume
// first, as on Windows, and what the file system refuses is refused.
class VolumeFile : public DeviceFile {
 public:
  // `mounted`: the mounted volume's handle, or INVALID_HANDLE_VALUE when no
  // volume is mounted.
  VolumeFile(char letter, HANDLE mounted) : letter_(letter), node_(DeviceNodeOf(letter)), mounted_(mounted) {}
  ~VolumeFile() override {
    if (mounted_ != INVALID_HANDLE_VALUE) CloseHandle(mounted_);
  }
  DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override {
    *returned = 0;
    if (mounted_ != INVALID_HANDLE_VALUE && !DeviceIoControl(mounted_, code, const_cast<void*>(in), inLength, out,
                                                             outLength, returned, nullptr))
      return GetLastError();
    CDriveSession s(letter_);
    if (!s.Valid()) return ERROR_NOT_READY;
    DriveState& d = s.Drive();
    switch (code) {
      case FSCTL_LOCK_VOLUME:
        if (LockedByOther(d)) return ERROR_ACCESS_DENIED;
        // A real drive is taken from the kernel too, so that no automounter
        // or other program comes between our commands; a mounted disc is
        // left mounted and the lock refused.
        if (!node_.empty() && !HoldDeviceExclusively(node_, nullptr)) return ERROR_ACCESS_DENIED;
        d.VolumeLockPid = ostrel::ProcessId();
        d.VolumeLockPidStart = ProcessStartTime(ostrel::ProcessId());
        d.VolumeLocks++;
        break;
      case FSCTL_UNLOCK_VOLUME:
        if (d.VolumeLockPid != ostrel::ProcessId()) return ERROR_NOT_OWNER;
        if (!node_.empty()) ReleaseDevice(node_);
        d.VolumeLockPid = 0;
        d.VolumeLockPidStart = 0;
        d.VolumeUnlocks++;
        break;
      case FSCTL_DISMOUNT_VOLUME:
        if (LockedByOther(d)) return ERROR_ACCESS_DENIED;
        d.VolumeDismounts++;
        break;
      default:
        return ERROR_INVALID_FUNCTION;
    }
    s.MarkDriveDirty();
    return ERROR_SUCCESS;
  }

 private:
  char letter_;
  std::string node_;
  HANDLE mounted_ = INVALID_HANDLE_VALUE;
};

void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Taken back when the module that holds this code is unloaded.
    static DeviceNamespaces own;
    own.Register(kVolumePrefix, [](const std::string& name, DWORD* error) -> std::unique_ptr<DeviceFile> {
      std::string rest = name.substr(sizeof kVolumePrefix - 1);
      if (rest.size() != 1 || !FindDrive(rest[0])) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      const char letter = CDriveLetter::From(rest[0]).Char();
      // The mounted volume first. A volume that is there but out of reach
      // (its host refused, or could not be reached) fails the open: a
      // program that locks the volume must not go on as if none were
      // mounted. Only "not found" says that none is.
      const std::string volume = std::string("\\\\.\\") + letter + ":";
      const DWORD before = GetLastError();
      HANDLE mounted = CreateFileA(volume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
      if (mounted == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
        *error = GetLastError();
        return nullptr;
      }
      SetLastError(before);
      return std::make_unique<VolumeFile>(letter, mounted);
    });
    RegisterHelperDevices();
    volchannel::RegisterVolumeChannelDevices();
  });
}

}  // namespace

char KsoAspiLetterOfVolume(HANDLE volume) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = VolumeLetters().find(volume);
  return it == VolumeLetters().end() ? 0 : it->second;
}

extern "C" DWORD KsoAspiGetSupportInfo(void) {
  RegisterOnce();
  size_t drives = LoadDriveMap().size();
  if (drives == 0) return static_cast<DWORD>(SS_NO_ADAPTERS) << 8;
  return static_cast<DWORD>(SS_COMP) << 8 | static_cast<DWORD>(std::min<size_t>(drives, 255));
}

extern "C" DWORD KsoAspiSendSrb(AspiExecSrb* srb) {
  RegisterOnce();
  if (!srb) return SS_INVALID_SRB;
  auto finish = [&](uint8_t status) {
    srb->Status = status;
    return static_cast<DWORD>(status);
  };
  srb->HostStatus = HASTAT_OK;
  srb->TargetStatus = STATUS_GOOD;
  if (srb->RequestCode != SC_EXEC_SCSI_CMD) return finish(SS_INVALID_CMD);
  char letter = static_cast<char>(srb->HostAdapter);
  if (letter < 'A' || letter > 'Z') return finish(SS_INVALID_HA);
  if (srb->Target != 0 || srb->Lun != 0) return finish(SS_NO_DEVICE);
  uint8_t dir = srb->Flags & (SRB_DIR_IN | SRB_DIR_OUT);
  if ((srb->Flags & ~(SRB_DIR_IN | SRB_DIR_OUT)) != 0 || dir == (SRB_DIR_IN | SRB_DIR_OUT) || srb->PostRoutine != 0)
    return finish(SS_INVALID_SRB);
  if (srb->CdbLength < 6 || srb->CdbLength > 16) return finish(SS_INVALID_SRB);
  if (srb->DataLength > 0 && !srb->DataPointer) return finish(SS_INVALID_SRB);
  std::memset(srb->SenseArea, 0, sizeof srb->SenseArea);
  ScsiRequest r;
  r.Cdb = srb->Cdb;
  r.CdbLength = srb->CdbLength;
  r.Direction = srb->DataLength ? dir : kDirNone;
  r.Data = static_cast<uint8_t*>(srb->DataPointer);
  r.DataLength = srb->DataLength;
  ScsiResult res;
  if (g_emulatedNode) {
    res = ExecuteOnDevice(g_emulatedNode(letter), r);
  } else {
    std::optional<KnownDevice> known;
    {
      std::lock_guard<std::mutex> g(g_mu);
      if (auto it = KnownDevices().find(letter); it != KnownDevices().end()) known = it->second;
    }
    std::optional<ScsiResult> sent = known ? SendToDevice(letter, *known, r) : std::nullopt;
    if (!sent) {
      res = ExecuteScsi(letter, r);
      // An emulated drive of the map always finds its model: no device means
      // a letter that is no drive or is a device node.
      const bool wasKnown = known.has_value();
      known = res.AspiStatus == SS_NO_DEVICE ? LookUpDevice(letter) : std::nullopt;
      if (known || wasKnown) {
        std::lock_guard<std::mutex> g(g_mu);
        if (known) KnownDevices()[letter] = *known;
        else KnownDevices().erase(letter);
      }
      if (known) sent = SendToDevice(letter, *known, r);
    }
    if (sent) res = *sent;
  }
  // The drive map is read only when the drive cannot be reached, not for
  // every command: a letter the map does not name is no host adapter.
  if (res.AspiStatus == SS_NO_DEVICE && !FindDrive(letter)) return finish(SS_INVALID_HA);
  srb->HostStatus = res.HostStatus;
  srb->TargetStatus = res.TargetStatus;
  if (res.AspiStatus == SS_ERR) {
    size_t n = std::min<size_t>(srb->SenseLength, kAspiSenseLength);
    std::memcpy(srb->SenseArea, res.Sense, n);
  }
  return finish(res.AspiStatus);
}

extern "C" HANDLE KsoAspiVolumeHandle(int letter, int open) {
  RegisterOnce();
  char l = CDriveLetter::From(static_cast<char>(letter & 0xFF)).Char();
  std::lock_guard<std::mutex> g(g_mu);
  auto& volumes = OpenVolumes();
  if (open) {
    std::string name = std::string("\\\\.\\") + kVolumePrefix + l;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    if (auto it = volumes.find(l); it != volumes.end()) {
      VolumeLetters().erase(it->second);
      CloseHandle(it->second);
    }
    volumes[l] = h;
    VolumeLetters()[h] = l;
    return h;
  }
  // Release: close what this process opened and drop a lock it still holds.
  if (auto it = volumes.find(l); it != volumes.end()) {
    VolumeLetters().erase(it->second);
    CloseHandle(it->second);
    volumes.erase(it);
  }
  if (std::string node = DeviceNodeOf(l); !node.empty()) ReleaseDevice(node);
  CDriveSession s(l);
  if (s.Valid() && s.Drive().VolumeLockPid == ostrel::ProcessId()) {
    s.Drive().VolumeLockPid = 0;
    s.Drive().VolumeUnlocks++;
    s.MarkDriveDirty();
  }
  return nullptr;
}

extern "C" DWORD KsoAspiDriveProblem(int letter, char* text, DWORD size) {
  const std::string why = DriveProblem(static_cast<char>(letter & 0xFF));
  if (why.empty() || !text || size == 0) return 0;
  const size_t n = std::min<size_t>(why.size(), size - 1);
  std::memcpy(text, why.data(), n);
  text[n] = 0;
  return static_cast<DWORD>(n);
}

void ostrel::mmc::SetEmulatedDriveNodes(std::string (*node)(char letter)) {
  std::lock_guard<std::mutex> g(g_mu);
  g_emulatedNode = node;
  KnownDevices().clear();
}
