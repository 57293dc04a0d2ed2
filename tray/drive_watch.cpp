#include "drive_watch.h"

#include <afxwin.h>
#include <shlobj.h>

#include <cstdio>
#include <thread>

#include "SCSIDrv.h"
#include "drive_lock.h"
#include "gesn.h"
#include "helper_device.h"
#include "registry_key.h"

namespace {

constexpr SIZE_T kWatcherStack = 0x200000;
constexpr WORD kProfileBdRSequential = 0x41;
constexpr WORD kFeaturePseudoOverwrite = 0x38;
constexpr DWORD kCloseCreationFlags = 0x4000020;  // default error mode, normal priority
constexpr DWORD kStartfForceOffFeedback = 0x100;

bool IsCdromDrive(char letter) {
  const char root[3] = {letter, ':', 0};
  return GetDriveTypeA(root) == DRIVE_CDROM;
}

// Runs Close for the drive and waits for it to end. False when it could not
// be started.
bool RunClose(const std::string& folder, char letter) {
  // Without the install folder there is no Close to run: a bare name would
  // be looked for in whatever folder Tray happens to be in.
  if (folder.empty()) return false;
  const std::string application = folder + "Close.exe";
  std::string commandLine = ostrel::QuoteArgument(application) + " " + std::string(1, letter);
  STARTUPINFOA startup{};
  startup.cb = 68;
  startup.dwFlags = kStartfForceOffFeedback;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, kCloseCreationFlags,
                      nullptr, nullptr, &startup, &process))
    return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// One signal of the drive: steps 3 to 9 of the watcher.
CloseWatchAction HandleSignal(DriveWatch& watch, const std::string& folder) {
  const char letter = watch.Letter;
  ResetEvent(watch.CloseEvent);
  Sleep(100);
  CScsiDrv drive;
  if (!drive.InitAspi()) {
    CHelperDevice(letter).Signal();
    ResetEvent(watch.CloseEvent);
    return CloseWatchAction::NoAspi;
  }
  drive.SelectDevice(static_cast<uint8_t>(letter));
  if (TrayIsOpen(drive)) {
    ResetEvent(watch.CloseEvent);
    return CloseWatchAction::TrayOpen;
  }
  if (!DriveIsFree(letter)) {
    ResetEvent(watch.CloseEvent);
    return CloseWatchAction::DriveBusy;
  }
  // A load leaves a unit attention for the first command that may see it:
  // read away here, so that the disc's state below is the disc's.
  drive.TestUnitReadySettled();
  bool release = false;
  if (drive.GetCurrentProfile() == kProfileBdRSequential) {
    FeatureResponse16 pow;
    release = drive.GetFeaturePow(pow) == 0 && pow.FeatureCode() == kFeaturePseudoOverwrite && pow.Current();
  }
  // A disc whose state did not read goes to Close, which tells the user; it
  // is never released as if it needed nothing.
  if (release || drive.ReadClosingNeed() == ClosingNeed::No) {
    CloseWatchAction action = CloseWatchAction::Released;
    if (!CHelperDevice(letter).Signal()) {
      drive.Eject();
      action = CloseWatchAction::Ejected;
    }
    ResetEvent(watch.CloseEvent);
    drive.Shutdown();
    return action;
  }
  drive.Shutdown();
  const bool ran = RunClose(folder, letter);
  // A signal that came while Close ran is dropped.
  ResetEvent(watch.CloseEvent);
  return ran ? CloseWatchAction::ClosedWithClose : CloseWatchAction::CloseNotStarted;
}

DWORD WINAPI CloseWatchThread(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<DriveWatch>> hold(static_cast<std::shared_ptr<DriveWatch>*>(parameter));
  DriveWatch& watch = **hold;
  std::string folder;
  {
    CRegistryKey key(HKEY_LOCAL_MACHINE);
    if (!key.Open(HKEY_LOCAL_MACHINE, kSuiteKeyPath))
      AfxMessageBox("Register Fail", MB_OK);
    else if (!key.ReadString(kInstallFolderValue, folder))
      folder.clear();
  }
  while (!watch.Stop.load()) {
    WaitForSingleObject(watch.CloseEvent, INFINITE);
    if (watch.Stop.load()) break;
    watch.LastAction = HandleSignal(watch, folder);
    watch.Rounds.fetch_add(1);
  }
  watch.Stop = false;
  watch.Ended = true;
  return 0;
}

// Stops a watcher taken out of the map and lets its handles go once it has
// ended, on a thread of its own.
void Retire(std::shared_ptr<DriveWatch> watch) {
  watch->Stop = true;
  if (watch->CloseEvent) SetEvent(watch->CloseEvent);
  std::thread([watch] {
    if (watch->Thread) {
      WaitForSingleObject(watch->Thread, INFINITE);
      CloseHandle(watch->Thread);
    }
    if (watch->CloseEvent) CloseHandle(watch->CloseEvent);
  }).detach();
}

}  // namespace

std::string DriveCloseEventName(char letter) {
  char name[40];
  std::snprintf(name, sizeof name, "KSO Ostrel CloseEvent%d", letter - 'A');
  return name;
}

bool DriveIsFree(char letter) {
  if (IsDriveLocked(letter)) return false;
  return HelperStatusIsFree(CHelperDevice(letter).GetStatus());
}

CDriveWatchMap::~CDriveWatchMap() { StopAll(); }

bool CDriveWatchMap::Add(char letter) {
  if (!IsCdromDrive(letter)) return false;
  CHelperDevice helper(letter);
  if (!helper.IsOpen()) return false;
  // The record is complete before anyone else sees it: a removal that comes
  // at once finds its thread and event to stop.
  std::lock_guard<std::mutex> g(mu_);
  if (map_.count(MakeDriveKey(letter))) return false;
  auto watch = std::make_shared<DriveWatch>();
  watch->Letter = letter;
  map_.emplace(MakeDriveKey(letter), watch);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, DriveCloseEventName(letter).c_str());
  if (!event) return true;  // in the map without a watcher: still in the eject menu
  watch->CloseEvent = event;
  helper.SetCloseEvent(event);
  auto* arg = new std::shared_ptr<DriveWatch>(watch);
  watch->Thread = CreateThread(nullptr, kWatcherStack, &CloseWatchThread, arg, 0, nullptr);
  if (!watch->Thread) delete arg;
  return true;
}

void CDriveWatchMap::AddAll() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) Add(letter);
}

void CDriveWatchMap::RemoveGone() {
  std::vector<std::shared_ptr<DriveWatch>> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (!IsCdromDrive(it->first[0])) {
        gone.push_back(it->second);
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& watch : gone) Retire(watch);
}

void CDriveWatchMap::StopAll() {
  std::map<DriveKey, std::shared_ptr<DriveWatch>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all.swap(map_);
  }
  for (auto& [key, watch] : all) {
    watch->Stop = true;
    if (watch->CloseEvent) SetEvent(watch->CloseEvent);
  }
  for (auto& [key, watch] : all) {
    if (watch->Thread) {
      WaitForSingleObject(watch->Thread, INFINITE);
      CloseHandle(watch->Thread);
    }
    if (watch->CloseEvent) CloseHandle(watch->CloseEvent);
  }
}

std::vector<std::shared_ptr<DriveWatch>> CDriveWatchMap::Watches() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::shared_ptr<DriveWatch>> out;
  for (const auto& [key, watch] : map_) out.push_back(watch);
  return out;
}

std::shared_ptr<DriveWatch> CDriveWatchMap::Find(char letter) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(MakeDriveKey(letter));
  return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<DriveWatch> CDriveWatchMap::FindByMenuId(UINT id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [key, watch] : map_)
    if (watch->MenuId == id) return watch;
  return nullptr;
}

void CDriveWatchMap::SetMenuId(char letter, UINT id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(MakeDriveKey(letter));
  if (it != map_.end()) it->second->MenuId = id;
}

DWORD WINAPI DriveScanThread(LPVOID map) {
  static_cast<CDriveWatchMap*>(map)->AddAll();
  return 1;
}
