#include "drive_lock.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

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

// Notices leave in the order they were given: each notice thread first waits
// for the one posted before it, and a direct send waits for all posted ones.
// Otherwise a "released" could overtake its "taken" and leave listeners
// believing the drive busy.
std::mutex g_noticeOrderMu;
HANDLE g_lastNoticeThread = nullptr;  // guarded by g_noticeOrderMu

struct PostedNotice {
  DriveLockBroadcast record;  // each thread has its own copy of the record
  HANDLE previous;
};

}  // namespace

void FlushDriveLockNotices() {
  HANDLE last = nullptr;
  {
    std::lock_guard<std::mutex> g(g_noticeOrderMu);
    if (g_lastNoticeThread) DuplicateHandle(GetCurrentProcess(), g_lastNoticeThread, GetCurrentProcess(), &last, 0,
                                            FALSE, DUPLICATE_SAME_ACCESS);
  }
  if (last) {
    WaitForSingleObject(last, INFINITE);
    CloseHandle(last);
  }
}

namespace {

DWORD WINAPI DriveLockBroadcastThread(LPVOID parameter) {
  auto* notice = static_cast<PostedNotice*>(parameter);
  if (notice->previous) {
    WaitForSingleObject(notice->previous, INFINITE);
    CloseHandle(notice->previous);
  }
  if (notice->record.Flag == 0) Send(notice->record, BSM_INSTALLABLEDRIVERS, kDriveLockDriverEvent);
  Send(notice->record, BSM_APPLICATIONS, kDriveLockNoticeEvent);
  delete notice;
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
  FlushDriveLockNotices();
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
  // A program that ends right after its session must still tell the others
  // that the drive is free: the posted notices go out before the process ends.
  static const bool flushAtExit = (std::atexit(FlushDriveLockNotices), true);
  (void)flushAtExit;
  std::lock_guard<std::mutex> g(g_noticeOrderMu);
  auto* notice = new PostedNotice{Record(letter, taken), g_lastNoticeThread};
  HANDLE thread = CreateThread(nullptr, 0, &DriveLockBroadcastThread, notice, 0, nullptr);
  if (thread == nullptr) {
    // Keep the chain: the next notice still waits for the earlier one.
    delete notice;
    return;
  }
  g_lastNoticeThread = thread;  // the next notice thread takes this handle over
}
