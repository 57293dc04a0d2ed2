#include "udf_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <atomic>
#include <cstdio>

#include "drive_hold.h"
#include "tray_presence.h"
#include "nt/cdrom_class.h"
#include "nt/harness_services.h"
#include "nt/idle.h"
#include "nt/ntstatus.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "prompt/prompt_channel_block.h"
#include "udf_requests.h"
#include "driver_lifetime.h"

namespace udfhost {

using namespace ostrel;

namespace {

constexpr ULONG kControlDeviceType = 9;  // FILE_DEVICE_FILE_SYSTEM: FSCTL codes
constexpr char kVolumeKept[] = "the driver kept the volume (references left), so it was not unloaded\n";
constexpr char kNoClose[] = "the driver does not serve close: no open's references go\n";
// How long a mount waits for a running Tray's prompt registration.
constexpr uint64_t kTrayRegistrationWaitMs = 5000;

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
      // What went wrong in words, the status for whoever reads further.
      const char* why = "";
      switch (status) {
        case STATUS_DISK_CORRUPT_ERROR:
        case STATUS_FILE_CORRUPT_ERROR:
          why = ": the file system on it is damaged";
          break;
        case STATUS_INSUFFICIENT_RESOURCES:
          why = ": there is not enough memory";
          break;
        case STATUS_IO_DEVICE_ERROR:
        case STATUS_DEVICE_DATA_ERROR:
        case STATUS_CRC_ERROR:
          why = ": the drive could not read it";
          break;
        default:
          break;
      }
      char text[160];
      std::snprintf(text, sizeof text, "the disc in %s cannot be mounted%s (status 0x%08X)", drive.c_str(), why,
                    static_cast<unsigned>(status));
      return text;
    }
  }
}

std::string MountedMessage(char letter, const std::string& mountPoint, bool writable, bool userChoseReadOnly,
                           const std::string& refusal) {
  const char* how = writable            ? " (read-write)"
                    : userChoseReadOnly ? " (read-only, as chosen: another program formatted the disc and "
                                          "Tray's question whether to write to it was answered No)"
                                        : nullptr;
  if (!how) return std::string("drive ") + letter + ": is mounted at " + mountPoint +
                   " (read-only: the disc takes no changes" + (refusal.empty() ? "" : "; " + refusal) + ")";
  return std::string("drive ") + letter + ": is mounted at " + mountPoint + how;
}

std::string DriveInUseMessage(char letter) {
  return std::string("drive ") + letter + ": is in use by another program (try again when it is done)";
}

// A thread of a peer as the driver knows it: user-mode calls queued to it
// go to the peer over the channel.
namespace {
std::atomic<size_t> g_remoteThreads{0};
}  // namespace

struct CUdfHost::RemoteThread {
  std::shared_ptr<volchannel::IPeerLink> Link;
  uint32_t PeerThread = 0;
  PKTHREAD Thread = nullptr;

  RemoteThread() { ++g_remoteThreads; }
  ~RemoteThread() { --g_remoteThreads; }
  RemoteThread(const RemoteThread&) = delete;
  RemoteThread& operator=(const RemoteThread&) = delete;

  static BOOLEAN Deliver(PVOID context, PKNORMAL_ROUTINE routine, PVOID normalContext, PVOID arg1, PVOID arg2) {
    auto* self = static_cast<RemoteThread*>(context);
    return self->Link->PostUserApc(self->PeerThread, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine)),
                                   reinterpret_cast<uintptr_t>(normalContext), reinterpret_cast<uintptr_t>(arg1),
                                   reinterpret_cast<uintptr_t>(arg2))
               ? TRUE
               : FALSE;
  }
};

namespace {

// Whether thread `thread` of process `peer` still runs (the ids the channel
// carries are the kernel's).
bool PeerThreadRuns(pid_t peer, uint32_t thread) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/task/%u", static_cast<int>(peer), static_cast<unsigned>(thread));
  return access(path, F_OK) == 0;
}

// A connection's thread records are looked over for ended threads once they
// reach this many, then again at twice the number left.
constexpr size_t kThreadRecordsLookedOver = 64;

}  // namespace

// One handle of a peer: its simulated process, the file object, the peer's
// threads that sent requests on it (a record goes when its thread has ended,
// found as records are added, or with the connection: once ended no call
// reaches it, and a thread object the driver still references only refuses
// calls), and the peer's events the driver asked for (by the peer's handle
// values).
struct CUdfHost::ChannelOpen {
  std::string ProcessName;
  pid_t Peer = 0;
  char Drive = 0;  // the volume's drive; 0 for the control device
  PEPROCESS Process = nullptr;
  std::mutex UseMu;           // File, while a request uses it
  PFILE_OBJECT File = nullptr;  // null once its drive has gone
  std::shared_ptr<volchannel::IPeerLink> Link;
  std::mutex Mu;
  std::map<uint32_t, std::unique_ptr<RemoteThread>> Threads;
  size_t LookOverAt = kThreadRecordsLookedOver;
  std::map<uint32_t, PKEVENT> Events;
  // What its close would undo: the volume's lock it took, the prompt
  // registration it made (the requests' thread only writes them).
  std::atomic<bool> HoldsLock{false};
  std::atomic<bool> Registered{false};
  // The "No" events of the prompt registration it made (Mu held): one set
  // means the user chose to keep a disc another program formatted unchanged.
  std::set<uint32_t> NoAnswers;

  // Ends the records of the peer's threads that have ended, except
  // `sender`'s (Mu held).
  void EndRecordsOfEndedThreads(uint32_t sender) {
    for (auto it = Threads.begin(); it != Threads.end();) {
      if (it->first == sender || PeerThreadRuns(Peer, it->first)) {
        ++it;
        continue;
      }
      PsEndRemoteUserThread(it->second->Thread);
      it = Threads.erase(it);
    }
    LookOverAt = std::max(kThreadRecordsLookedOver, 2 * Threads.size());
  }

  // The driver references a handle of the peer: the peer says what it is.
  static NTSTATUS Resolve(PVOID context, HANDLE handle, POBJECT_TYPE* type, PVOID* object, ACCESS_MASK* granted) {
    auto* open = static_cast<ChannelOpen*>(context);
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value > 0xFFFFFFFFu) return STATUS_INVALID_HANDLE;
    auto key = static_cast<uint32_t>(value);
    PKEVENT event = nullptr;
    {
      std::lock_guard<std::mutex> g(open->Mu);
      auto it = open->Events.find(key);
      if (it != open->Events.end()) event = it->second;
    }
    if (!event) {
      // Only the connection's thread asks (the requests of this handle run
      // there); events the peer sets meanwhile arrive through EventSet.
      volchannel::HandleKind kind = open->Link->QueryHandle(key);
      if (kind == volchannel::HandleKind::Unknown) return STATUS_INVALID_HANDLE;
      event = ObCreateEventObject(
          kind == volchannel::HandleKind::AutoResetEvent ? SynchronizationEvent : NotificationEvent, FALSE);
      std::lock_guard<std::mutex> g(open->Mu);
      open->Events.emplace(key, event);
    }
    ObReferenceObject(event);
    *type = ExEventObjectType;
    *object = event;
    *granted = EVENT_ALL_ACCESS;
    return STATUS_SUCCESS;
  }
};

CUdfHost::CUdfHost(char letter) : letter_(letter) {}

size_t CUdfHost::RemoteThreadRecords() { return g_remoteThreads; }

CUdfHost::~CUdfHost() { Stop(); }

bool CUdfHost::LoadDriver(std::string* error) {
  if (driver_) return true;
  NTSTATUS status = IoLoadDriver(DriverEntry, u"OstrelUDF", &driver_);
  if (!NT_SUCCESS(status)) {
    driver_ = nullptr;
    *error = "the driver did not start";
    return false;
  }
  return true;
}

bool CUdfHost::Attach(char letter, std::string* error) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (drives_.count(letter)) return true;
  }
  if (!mmc::FindDrive(letter)) {
    *error = std::string("there is no drive ") + letter + ": (drivectl list shows the drives)";
    return false;
  }
  if (!LoadDriver(error)) return false;
  PDEVICE_OBJECT cdrom = nullptr;
  NTSTATUS status = CdRomCreateClassDevice(letter, static_cast<ULONG>(letter - 'A'), &cdrom);
  if (!NT_SUCCESS(status)) {
    *error = MountFailureMessage(letter, status);
    return false;
  }
  std::lock_guard<std::mutex> g(mu_);
  drives_[letter].Cdrom = cdrom;
  return true;
}

bool CUdfHost::Mount(char letter, std::string* error) {
  if (!Attach(letter, error)) return false;
  // A program of the suite that holds the drive (a format, a close, a change
  // of write protection) has its volume dismounted and others' commands
  // blocked: it is asked before the mount, as every program of the suite asks
  // before it takes a drive, and again when the mount fails, in case it took
  // the drive meanwhile.
  if (DriveHeldByAnotherProgram(letter)) {
    *error = DriveInUseMessage(letter);
    Detach(letter);
    return false;
  }
  // A Tray that runs registers its prompt channel once it sees this host's
  // channel: a mount that came first would ask nobody. It gets a little
  // while (the channel is served by now).
  if (TrayRuns()) AwaitPromptRegistration(kTrayRegistrationWaitMs);
  PDEVICE_OBJECT cdrom = Storage(letter);
  // The driver asks one question at a time, while it mounts: a "No" that
  // comes meanwhile is this mount's answer.
  const uint64_t noAnswersBefore = NoAnswers();
  NTSTATUS status = IoMountVolume(cdrom);
  if (!NT_SUCCESS(status)) {
    *error = DriveHeldByAnotherProgram(letter) ? DriveInUseMessage(letter) : MountFailureMessage(letter, status);
    Detach(letter);
    return false;
  }
  auto bridge = std::make_unique<fuse::CNtBridge>(cdrom, [cdrom] { return CdRomCounters(cdrom).MediaChangeCount; });
  std::lock_guard<std::mutex> g(mu_);
  drives_[letter].Bridge = std::move(bridge);
  drives_[letter].UserChoseReadOnly = noAnswers_ != noAnswersBefore;
  return true;
}

uint64_t CUdfHost::NoAnswers() const {
  std::lock_guard<std::mutex> g(mu_);
  return noAnswers_;
}

std::vector<char> CUdfHost::Drives() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<char> letters;
  for (const auto& [letter, drive] : drives_) letters.push_back(letter);
  return letters;
}

PDEVICE_OBJECT CUdfHost::Storage(char letter) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = drives_.find(letter);
  return it == drives_.end() ? nullptr : it->second.Cdrom;
}

std::string CUdfHost::Refusal(char letter) const {
  PDEVICE_OBJECT cdrom = Storage(letter);
  return cdrom && driver_ ? UdfHostRefusal(driver_, cdrom) : std::string();
}

fuse::CNtBridge* CUdfHost::Bridge(char letter) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = drives_.find(letter);
  return it == drives_.end() ? nullptr : it->second.Bridge.get();
}

uint32_t CUdfHost::Open(const std::string& target, pid_t peer, std::shared_ptr<volchannel::IPeerLink> link,
                        void** handle) {
  const bool volume = target.size() == 2 && target[1] == ':';
  PDEVICE_OBJECT device = volume ? Storage(target[0]) : IoLookupDevice(u"\\OstrelUDF");
  if (!device || (!volume && target != volchannel::kControlDeviceName)) return volchannel::kStatusNoSuchDevice;
  auto open = std::make_shared<ChannelOpen>();
  open->ProcessName = "channel pid " + std::to_string(peer);
  open->Peer = peer;
  open->Drive = volume ? target[0] : 0;
  open->Process = PsCreateTestProcess(open->ProcessName.c_str());
  open->Link = std::move(link);
  PsSetProcessHandleResolver(open->Process, ChannelOpen::Resolve, open.get());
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

uint32_t CUdfHost::Control(void* handle, uint32_t thread, uint32_t code, const void* in, uint32_t inLength,
                           void* out, uint32_t outLength, uint32_t* information) {
  auto* open = static_cast<ChannelOpen*>(handle);
  // The request runs as the peer's thread that sent it, as a system call
  // runs on the caller's thread.
  PKTHREAD caller;
  {
    std::lock_guard<std::mutex> g(open->Mu);
    if (!open->Threads.count(thread) && open->Threads.size() >= open->LookOverAt)
      open->EndRecordsOfEndedThreads(thread);
    std::unique_ptr<RemoteThread>& known = open->Threads[thread];
    if (!known) {
      known = std::make_unique<RemoteThread>();
      known->Link = open->Link;
      known->PeerThread = thread;
      known->Thread = PsCreateRemoteUserThread(open->Process, RemoteThread::Deliver, known.get());
    }
    caller = known->Thread;
  }
  // A volume whose drive has gone answers nothing more.
  std::lock_guard<std::mutex> use(open->UseMu);
  if (!open->File) return volchannel::kStatusNoSuchDevice;
  PKTHREAD host = KeSwitchCurrentThreadForHarness(caller);
  // The caller's buffers, in its own process's memory.
  PVOID userIn = inLength ? MmAllocateUserBuffer(open->Process, inLength) : nullptr;
  PVOID userOut = outLength ? MmAllocateUserBuffer(open->Process, outLength) : nullptr;
  if (inLength) std::memcpy(MmAccessUserBuffer(userIn, inLength), in, inLength);
  IO_HARNESS_REQUEST request{};
  NTSTATUS status = (code >> 16) == kControlDeviceType
                        ? IoHarnessFsControl(open->File, code, userIn, inLength, userOut, outLength, &request)
                        : IoHarnessDeviceControl(open->File, code, userIn, inLength, userOut, outLength, &request);
  *information = static_cast<uint32_t>(request.Iosb.Information);
  // A program that dismounts the volume takes it away from the kernel's
  // caches too: it means to change the disc.
  if (code == FSCTL_DISMOUNT_VOLUME && NT_SUCCESS(status) && open->Drive) {
    if (fuse::CNtBridge* bridge = Bridge(open->Drive)) bridge->VolumeChanged();
  }
  if (NT_SUCCESS(status)) {
    if (code == FSCTL_LOCK_VOLUME) open->HoldsLock = true;
    if (code == FSCTL_UNLOCK_VOLUME) open->HoldsLock = false;
    if (code == prompt::FSCTL_REGISTER_NOTIFY && !open->Drive && inLength == sizeof(prompt::PromptChannelBlock)) {
      prompt::PromptChannelBlock block;
      std::memcpy(&block, in, sizeof block);
      {
        std::lock_guard<std::mutex> g(open->Mu);
        open->NoAnswers.clear();
        for (const auto& pair : block.Pairs) open->NoAnswers.insert(pair.No);
      }
      open->Registered = true;
      std::lock_guard<std::mutex> g(mu_);
      promptRegistered_ = true;
      registered_.notify_all();
    }
  }
  if (outLength && NT_SUCCESS(status))
    std::memcpy(out, MmAccessUserBuffer(userOut, outLength), std::min<uint32_t>(*information, outLength));
  MmFreeUserBuffer(userIn);
  MmFreeUserBuffer(userOut);
  KeSwitchCurrentThreadForHarness(host);
  return static_cast<uint32_t>(status);
}

void CUdfHost::EventSet(void* handle, uint32_t eventHandle) {
  auto* open = static_cast<ChannelOpen*>(handle);
  std::lock_guard<std::mutex> g(open->Mu);
  auto it = open->Events.find(eventHandle);
  if (it == open->Events.end()) return;
  // Counted before the driver's wait ends, so the mount that asked knows.
  if (open->NoAnswers.count(eventHandle)) {
    std::lock_guard<std::mutex> h(mu_);
    ++noAnswers_;
  }
  KeSetEvent(it->second, 0, FALSE);
}

bool CUdfHost::UserChoseReadOnly(char letter) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = drives_.find(letter);
  return it != drives_.end() && it->second.UserChoseReadOnly;
}

bool CUdfHost::MayReclaim(void* handle) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = opens_.find(handle);
  return it != opens_.end() && !it->second->HoldsLock && !it->second->Registered;
}

bool CUdfHost::AwaitPromptRegistration(uint64_t ms) {
  std::unique_lock<std::mutex> l(mu_);
  return Clock::Instance().WaitUntil(l, registered_, Clock::Instance().NowMs() + ms,
                                     [this] { return promptRegistered_; });
}

void CUdfHost::CloseFileOf(ChannelOpen& open) {
  std::lock_guard<std::mutex> use(open.UseMu);
  if (!open.File) return;
  PsSetCurrentThreadProcess(open.Process);
  IoHarnessCloseHandle(open.File);  // cleanup lets go of a lock this handle holds
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  open.File = nullptr;
}

void CUdfHost::Close(void* handle) {
  std::shared_ptr<ChannelOpen> open;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = opens_.find(handle);
    if (it == opens_.end()) return;
    open = std::move(it->second);
    opens_.erase(it);
  }
  CloseFileOf(*open);
  // The peer's threads end with its connection; the driver may keep their
  // objects and the events, which then live on without their program.
  for (auto& [id, remote] : open->Threads) PsEndRemoteUserThread(remote->Thread);
  open->Threads.clear();  // no call reaches them any more
  for (auto& [value, event] : open->Events) ObDereferenceObject(event);
  PsDeleteTestProcess(open->Process);
}

namespace {

// Locks and dismounts the volume on `cdrom`, as a program that takes the
// drive does; the volume goes once nothing references it.
void DismountVolumeOf(PDEVICE_OBJECT cdrom) {
  PFILE_OBJECT volume = nullptr;
  IO_STATUS_BLOCK iosb{};
  if (!NT_SUCCESS(IoHarnessOpen(cdrom, u"", GENERIC_READ | SYNCHRONIZE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &volume, &iosb)))
    return;
  IO_HARNESS_REQUEST request{};
  IoHarnessFsControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &request);
  IoHarnessFsControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &request);
  IoHarnessCloseHandle(volume);
}

// Lets the class device go unless a volume the driver keeps still stands on it.
bool DeleteClassDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT cdrom) {
  if (UdfHostVolumeKept(driver, cdrom)) return false;
  if (cdrom->Vpb) cdrom->Vpb->Flags &= ~USHORT(VPB_MOUNTED);
  CdRomDeleteClassDevice(cdrom);
  return true;
}

}  // namespace

namespace {

// What the drive lost from its cache, and why as its sense says.
std::string DriveCacheWords(ULONG sense) {
  const unsigned key = (sense >> 16) & 0xFF, asc = (sense >> 8) & 0xFF, ascq = sense & 0xFF;
  const char* why = key == 0x06 && asc == 0x29   ? "the drive was reset or lost power"
                    : key == 0x06 && asc == 0x28 ? "the disc was changed"
                                                 : "a write it had taken failed later";
  char line[200];
  std::snprintf(line, sizeof line, "  what the drive had taken into its cache since it last wrote it out: %s (sense %02X/%02X/%02X)\n",
                why, key, asc, ascq);
  return line;
}

}  // namespace

std::string LostWritesWords(const LostWriteRecord& lost) {
  std::string words = "writes lost: what programs were told was written did not all reach the disc\n";
  char line[160];
  std::snprintf(line, sizeof line, "  the first failure: status 0x%08X", static_cast<unsigned>(lost.FirstFailure));
  words += line;
  if (lost.FirstBlock != MAXULONG) words += ", at block " + std::to_string(lost.FirstBlock);
  words += "\n";
  if (lost.Kinds & UDF_LOST_STAGED_BLOCKS) {
    words += lost.Blocks ? "  " + std::to_string(lost.Blocks) + " blocks" : std::string("  blocks");
    words += " of file data and file system records that the drive did not take\n";
  }
  if (lost.Kinds & UDF_LOST_DRIVE_CACHE) words += DriveCacheWords(lost.DriveSense);
  if (lost.Kinds & UDF_LOST_FILE_DATA) words += "  file data still held in memory\n";
  if (lost.Kinds & UDF_LOST_FILE_ENTRIES) words += "  File Entries: sizes, times, where data lies, new names\n";
  if (lost.Kinds & UDF_LOST_ALLOCATION) words += "  the record of the disc's used space and the integrity descriptor\n";
  std::string files;
  for (ULONG i = 0; i < UDF_LOST_NAMES && lost.NameLength[i]; ++i) {
    files += (files.empty() ? "" : ", ") +
             fuse::Utf16ToUtf8(reinterpret_cast<const char16_t*>(lost.Names[i]), lost.NameLength[i]);
    if (lost.NameLength[i] == UDF_LOST_NAME_CHARS) files += "...";
  }
  if (!files.empty()) words += "  files: " + files + (lost.MoreFiles ? " and others" : "") + "\n";
  return words;
}

std::string CUdfHost::Detach(char letter) {
  Drive drive;
  std::vector<std::shared_ptr<ChannelOpen>> volumeOpens;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = drives_.find(letter);
    if (it == drives_.end()) return "";
    drive = std::move(it->second);
    drives_.erase(it);
    for (auto& [h, open] : opens_)
      if (open->Drive == letter) volumeOpens.push_back(open);
  }
  // The connections stay until their programs close them; only the file
  // objects go, and their requests answer that the device is gone.
  for (auto& open : volumeOpens) CloseFileOf(*open);
  if (drive.Bridge) drive.Bridge->CloseAll();
  NtWaitForIdle();
  DismountVolumeOf(drive.Cdrom);
  NtWaitForIdle();
  UdfHostRetireVolumes(drive.Cdrom);
  drive.Bridge.reset();
  NtWaitForIdle();
  // Every volume of the drive wrote what it could: what it could not is
  // known now (also of volumes that went before, after a medium change).
  std::string words;
  for (const LostWriteRecord& lost : UdfHostLostWrites(driver_, drive.Cdrom)) words += LostWritesWords(lost);
  return words + (DeleteClassDevice(driver_, drive.Cdrom) ? "" : kVolumeKept);
}

std::string CUdfHost::Stop() {
  if (!driver_) return "";
  std::map<char, Drive> drives;
  std::vector<void*> channel;
  {
    std::lock_guard<std::mutex> g(mu_);
    drives.swap(drives_);
    for (auto& [h, open] : opens_) channel.push_back(h);
  }
  for (auto& [letter, drive] : drives)
    if (drive.Bridge) drive.Bridge->CloseAll();
  for (void* h : channel) Close(h);
  NtWaitForIdle();
  IoShutdownSystem();
  NtWaitForIdle();
  UdfHostRetireVolumes();
  for (auto& [letter, drive] : drives) drive.Bridge.reset();
  // A volume that references keep cannot go, nor can its drive's device or
  // the driver: the process ends with them.
  bool kept = UdfHostVolumesKept(driver_);
  bool closes = !kept || UdfHostDriverCloses();
  for (auto& [letter, drive] : drives) DeleteClassDevice(driver_, drive.Cdrom);
  if (!kept) UdfHostUnloadDriver(driver_);
  driver_ = nullptr;
  NtWaitForIdle();
  auto report = UdfHostPoolInUse();
  if (report.empty() && !kept) return "";
  return std::string(kept ? kVolumeKept : "") + (closes ? "" : kNoClose) + ExFormatLeakReport(report);
}

}  // namespace udfhost
