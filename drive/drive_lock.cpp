#include "drive_lock.h"

#include <atomic>
#include <cctype>

namespace {

constexpr DWORD kNoticeFlags = BSF_POSTMESSAGE | BSF_IGNORECURRENTTASK | BSF_FORCEIFHUNG;  // 0x32

std::atomic<DriveLockNoticeSender> g_sender{&BroadcastSystemMessageA};

void Send(const DriveLockBroadcast& record, DWORD recipients, WPARAM event) {
  DWORD to = recipients;
  DriveLockBroadcast copy = record;
  g_sender.load()(kNoticeFlags, &to, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&copy));
}

DriveLockBroadcast Record(char letter, bool taken) {
  DriveLockBroadcast r;
  r.Unit = static_cast<uint32_t>(static_cast<unsigned char>(letter));
  r.Flag = taken ? 1 : 0;
  return r;
}

// Each thread gets its own copy of the record, so a quick taken/released pair
// cannot have both threads read the later flag.
DWORD WINAPI DriveLockBroadcastThread(LPVOID parameter) {
  auto* record = static_cast<DriveLockBroadcast*>(parameter);
  if (record->Flag == 0) Send(*record, BSM_INSTALLABLEDRIVERS, kDriveLockDriverEvent);
  Send(*record, BSM_APPLICATIONS, kDriveLockNoticeEvent);
  delete record;
  return 0;
}

}  // namespace

bool IsDriveLocked(char letter) {
  HANDLE h = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, DriveLockMutexName(letter).c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

bool CDriveLockMutex::Take(char letter) {
  Release();
  HANDLE h = CreateMutexA(nullptr, FALSE, DriveLockMutexName(letter).c_str());
  if (h == nullptr) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  handle_ = h;
  return true;
}

void CDriveLockMutex::Release() {
  if (handle_ == nullptr) return;
  CloseHandle(handle_);
  handle_ = nullptr;
}

void SendDriveLockNotices(char letter, bool taken) {
  const DriveLockBroadcast record = Record(letter, taken);
  if (!taken) Send(record, BSM_INSTALLABLEDRIVERS, kDriveLockDriverEvent);
  Send(record, BSM_APPLICATIONS, kDriveLockNoticeEvent);
}

void SetDriveLockNoticeSender(DriveLockNoticeSender sender) {
  g_sender.store(sender ? sender : &BroadcastSystemMessageA);
}

bool CDriveLockNotifier::SetDriveLock(char letter, bool taken) {
  if (taken) {
    if (!mutex_.Take(letter)) return false;
  } else {
    mutex_.Release();
  }
  PostDriveLockNotices(letter, taken);
  return true;
}

void PostDriveLockNotices(char letter, bool taken) {
  auto* record = new DriveLockBroadcast(Record(letter, taken));
  HANDLE thread = CreateThread(nullptr, 0, &DriveLockBroadcastThread, record, 0, nullptr);
  if (thread == nullptr) delete record;
  else CloseHandle(thread);
}
