// Taking a drive across processes: the DriveLockMutex and the
// DriveLockBroadcast notices.
#pragma once

#include <windows.h>

#include "drive/drive_lock.h"

// Whether another program holds the drive (OpenMutexA probe; the handle is
// closed again at once). For programs that only look: Tray, Provane.
bool IsDriveLocked(char letter);

// The DriveLockMutex of one drive, held while its handle is open. Creating it
// is the test: when the name exists already, another program holds the drive
// and Take fails without holding anything, so two programs can never both go
// on (a probe followed by a creation could let both through).
class CDriveLockMutex {
 public:
  CDriveLockMutex() = default;
  ~CDriveLockMutex() { Release(); }
  CDriveLockMutex(const CDriveLockMutex&) = delete;
  CDriveLockMutex& operator=(const CDriveLockMutex&) = delete;

  bool Take(char letter);
  void Release();
  bool Held() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// Sends the notices from the calling thread: taken to applications (0xFFFF);
// released to installable drivers (0x8000) first, then to applications.
void SendDriveLockNotices(char letter, bool taken);

// The same, from a short thread of their own, so the caller never waits for
// other windows.
void PostDriveLockNotices(char letter, bool taken);
// Waits until every notice posted so far has been sent.
void FlushDriveLockNotices();

// The sender of the notices (BroadcastSystemMessageA); tests put a recorder in.
using DriveLockNoticeSender = long (*)(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam, LPARAM lParam);
void SetDriveLockNoticeSender(DriveLockNoticeSender sender);

// The windowed programs' SetDriveLock: the mutex, and the notices posted from
// a short thread of their own so the caller never waits for other windows.
class CDriveLockNotifier {
 public:
  // Taken: take the mutex (false, and nothing posted, when another program
  // holds it). Released: close it. Then the notices go out.
  bool SetDriveLock(char letter, bool taken);
  bool Held() const { return mutex_.Held(); }

 private:
  CDriveLockMutex mutex_;
};
