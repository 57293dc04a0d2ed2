#include "udf_host.h"

#include <cstdio>

#include "nt/cdrom_class.h"
#include "nt/harness_services.h"
#include "nt/idle.h"
#include "nt/ntstatus.h"
#include "ostrel/mmc/drive_store.h"
#include "udf_core.h"
#include "driver_lifetime.h"

namespace udfhost {

using namespace ostrel;

namespace {

constexpr ULONG kControlDeviceType = 9;  // FILE_DEVICE_FILE_SYSTEM: FSCTL codes
constexpr char kVolumeKept[] = "the driver kept the volume (references left), so it was not unloaded\n";
constexpr char kNoClose[] = "the driver does not serve close: no open's references go\n";

}  // namespace

std::string MountFailureMessage(char letter, NTSTATUS status) {
  std::string drive = std::string("drive ") + letter + ":";
  switch (status) {
    case STATUS_NO_MEDIA_IN_DEVICE:
    case STATUS_DEVICE_NOT_READY:
      return "there is no disc in " + drive;
    case STATUS_UNRECOGNIZED_VOLUME:
    case STATUS_UNRECOGNIZED_MEDIA:
    case STATUS_WRONG_VOLUME:
      return "the disc in " + drive + " holds no UDF volume";
    default: {
      char text[96];
      std::snprintf(text, sizeof text, "the disc in %s cannot be mounted (status 0x%08X)", drive.c_str(),
                    static_cast<unsigned>(status));
      return text;
    }
  }
}

// One handle of a peer: its simulated process and the file object.
struct CUdfHost::ChannelOpen {
  std::string ProcessName;
  PEPROCESS Process = nullptr;
  PFILE_OBJECT File = nullptr;
};

CUdfHost::CUdfHost(char letter) : letter_(letter) {}

CUdfHost::~CUdfHost() { Stop(); }

bool CUdfHost::Start(std::string* error) {
  if (!mmc::FindDrive(letter_)) {
    *error = std::string("there is no drive ") + letter_ + ": (drivectl list shows the drives)";
    return false;
  }
  NTSTATUS status = IoLoadDriver(DriverEntry, u"OstrelUDF", &driver_);
  if (!NT_SUCCESS(status)) {
    driver_ = nullptr;
    *error = "the driver did not start";
    return false;
  }
  status = CdRomCreateClassDevice(letter_, static_cast<ULONG>(letter_ - 'A'), &cdrom_);
  if (NT_SUCCESS(status)) status = IoMountVolume(cdrom_);
  if (!NT_SUCCESS(status)) {
    *error = MountFailureMessage(letter_, status);
    Stop();
    return false;
  }
  bridge_ = std::make_unique<fuse::CNtBridge>(cdrom_);
  return true;
}

uint32_t CUdfHost::Open(const std::string& target, pid_t peer, void** handle) {
  bool volume = target.size() == 2 && target[0] == letter_ && target[1] == ':';
  PDEVICE_OBJECT device = volume ? cdrom_ : IoLookupDevice(u"\\OstrelUDF");
  if (!device || (!volume && target != volchannel::kControlDeviceName)) return volchannel::kStatusNoSuchDevice;
  auto open = std::make_unique<ChannelOpen>();
  open->ProcessName = "channel pid " + std::to_string(peer);
  open->Process = PsCreateTestProcess(open->ProcessName.c_str());
  PsSetCurrentThreadProcess(open->Process);
  IO_STATUS_BLOCK iosb{};
  // Read access is enough for the volume controls (any access), and a
  // read-only volume refuses write opens.
  NTSTATUS status = IoHarnessOpen(device, u"", GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
                                  FILE_SYNCHRONOUS_IO_NONALERT, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &open->File,
                                  &iosb);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  if (!NT_SUCCESS(status)) {
    PsDeleteTestProcess(open->Process);
    return static_cast<uint32_t>(status);
  }
  *handle = open.get();
  std::lock_guard<std::mutex> g(mu_);
  opens_[open.get()] = std::move(open);
  return volchannel::kStatusSuccess;
}

uint32_t CUdfHost::Control(void* handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                           uint32_t outLength, uint32_t* information) {
  auto* open = static_cast<ChannelOpen*>(handle);
  PsSetCurrentThreadProcess(open->Process);
  // The caller's buffers, in its own process's memory.
  PVOID userIn = inLength ? MmAllocateUserBuffer(open->Process, inLength) : nullptr;
  PVOID userOut = outLength ? MmAllocateUserBuffer(open->Process, outLength) : nullptr;
  if (inLength) std::memcpy(MmAccessUserBuffer(userIn, inLength), in, inLength);
  IO_HARNESS_REQUEST request{};
  NTSTATUS status = (code >> 16) == kControlDeviceType
                        ? IoHarnessFsControl(open->File, code, userIn, inLength, userOut, outLength, &request)
                        : IoHarnessDeviceControl(open->File, code, userIn, inLength, userOut, outLength, &request);
  *information = static_cast<uint32_t>(request.Iosb.Information);
  if (outLength && NT_SUCCESS(status))
    std::memcpy(out, MmAccessUserBuffer(userOut, outLength), std::min<uint32_t>(*information, outLength));
  MmFreeUserBuffer(userIn);
  MmFreeUserBuffer(userOut);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  return static_cast<uint32_t>(status);
}

void CUdfHost::Close(void* handle) {
  std::unique_ptr<ChannelOpen> open;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = opens_.find(handle);
    if (it == opens_.end()) return;
    open = std::move(it->second);
    opens_.erase(it);
  }
  PsSetCurrentThreadProcess(open->Process);
  IoHarnessCloseHandle(open->File);  // cleanup lets go of a lock this handle holds
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(open->Process);
}

std::string CUdfHost::Stop() {
  if (!driver_) return "";
  if (bridge_) bridge_->CloseAll();
  std::vector<void*> channel;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [h, open] : opens_) channel.push_back(h);
  }
  for (void* h : channel) Close(h);
  NtWaitForIdle();
  IoShutdownSystem();
  NtWaitForIdle();
  UdfHostRetireVolumes();
  bridge_.reset();
  // A volume that references keep cannot go, nor can its drive's device or
  // the driver: the process ends with them.
  bool kept = UdfHostVolumesKept(driver_);
  bool closes = !kept || UdfHostDriverCloses();
  if (cdrom_ && !kept) {
    if (cdrom_->Vpb) cdrom_->Vpb->Flags &= ~USHORT(VPB_MOUNTED);
    CdRomDeleteClassDevice(cdrom_);
  }
  cdrom_ = nullptr;
  if (!kept) UdfHostUnloadDriver(driver_);
  driver_ = nullptr;
  NtWaitForIdle();
  auto report = UdfHostPoolInUse();
  if (report.empty() && !kept) return "";
  return std::string(kept ? kVolumeKept : "") + (closes ? "" : kNoClose) + ExFormatLeakReport(report);
}

}  // namespace udfhost
