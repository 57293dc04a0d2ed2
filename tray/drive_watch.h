// The drive watch: for every optical drive that a helper filter instance
// serves, a close event handed to the filter and a watcher thread that
// decides what happens to the disc when the filter sets it.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// {letter, ':', 0}: the map's key and the text of the drive's eject item.
using DriveKey = std::array<char, 3>;
inline DriveKey MakeDriveKey(char letter) { return DriveKey{letter, ':', 0}; }

// What a watcher did with one signal of its drive.
enum class CloseWatchAction {
  None,             // nothing yet
  NoAspi,           // the drive layer could not start: helper signalled
  TrayOpen,         // nothing: the tray is open
  DriveBusy,        // nothing: another program holds the drive
  Released,         // the helper released the drive (and ejects the disc)
  Ejected,          // no helper answered: ejected by the watcher itself
  ClosedWithClose,  // Close ran for the drive and ended
  CloseNotStarted,  // the disc needs closing but Close could not be started
};

struct DriveWatch {
  HANDLE Thread = nullptr;      // the watcher thread
  HANDLE CloseEvent = nullptr;  // the drive's DriveCloseEvent
  UINT MenuId = 0;              // the drive's eject item, set each time the popup is built
  char Letter = 0;
  std::atomic<bool> Stop{false};
  // Signals handled so far and what the last one led to.
  std::atomic<int> Rounds{0};
  std::atomic<CloseWatchAction> LastAction{CloseWatchAction::None};
  std::atomic<bool> Ended{false};  // the watcher thread has left its loop
};

// "KSO Ostrel CloseEvent%d", %d = letter - 'A'.
std::string DriveCloseEventName(char letter);

// The map of watched drives. The scan thread, the interface thread and the
// watchers share it; each watcher holds its own record, so a record taken
// out of the map stays valid until its watcher has ended.
class CDriveWatchMap {
 public:
  CDriveWatchMap() = default;
  ~CDriveWatchMap();
  CDriveWatchMap(const CDriveWatchMap&) = delete;
  CDriveWatchMap& operator=(const CDriveWatchMap&) = delete;

  // Adds a watcher for a CD-ROM drive with a helper device that is not in
  // the map yet; true when an entry was added.
  bool Add(char letter);
  // Adds watchers for 'A' to 'Z'.
  void AddAll();
  // Stops and removes the watchers of letters that are no longer CD-ROM
  // drives. Their threads are waited for elsewhere, so the caller (the
  // interface thread) never waits for a watcher that waits for Close.
  void RemoveGone();
  // Stops every watcher and waits for it (at the end of the program).
  void StopAll();

  std::vector<std::shared_ptr<DriveWatch>> Watches() const;  // in letter order
  std::shared_ptr<DriveWatch> Find(char letter) const;
  std::shared_ptr<DriveWatch> FindByMenuId(UINT id) const;
  void SetMenuId(char letter, UINT id);

 private:
  mutable std::mutex mu_;
  std::map<DriveKey, std::shared_ptr<DriveWatch>> map_;
};

// The scan thread: adds watchers for 'A' to 'Z' and ends with 1. Its
// argument is the map.
DWORD WINAPI DriveScanThread(LPVOID map);

// Whether a program may take the drive now: no DriveLockMutex and a helper
// status that says free.
bool DriveIsFree(char letter);
