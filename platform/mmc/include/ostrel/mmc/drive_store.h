// Where emulated drives and discs live, and one command's exclusive access to
// a drive across threads and processes.
//
// The drive map (<state root>/mmc/drivemap) names each drive by its letter.
// A drive's directory holds its state, its lock file and its command log; the
// disc in it is a directory with the disc state and a sparse image (under the
// drive's directory, or at a path given when it was inserted). Every process
// sees the same drive; a CDriveSession holds the drive's flock for the time
// of one command, so each command is atomic against other processes. Each
// process keeps what it parsed and opened between sessions and checks it
// against generation numbers in the lock file's first page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_state.h"

namespace ostrel::mmc {

// The model of a drive that is a Linux device node: no emulation runs it.
inline constexpr char kDeviceModel[] = "linux-device";

struct DriveMapEntry {
  char Letter = 0;
  std::string Model;
  int HelperInstance = -1;  // -1: no helper filter serves the drive
  std::string Device;       // a Linux device node (/dev/sr0); empty: an emulated drive
};

std::string MmcRoot();
std::string DriveDir(char letter);
// The message for a drive's or disc's folder that is not the user's alone.
std::string PrivateFolderProblem(const std::string& dir);

std::vector<DriveMapEntry> LoadDriveMap();
std::optional<DriveMapEntry> FindDrive(char letter);
// Creates a drive with no disc. `helperInstance` -1 means no helper device;
// -2 picks the first free instance.
bool CreateDrive(char letter, const std::string& model, int helperInstance, std::string* error);
// Maps a drive letter to a Linux device node (checked by the caller: see
// sg_device.h). The drive keeps a directory and state like an emulated one,
// so command blocks, the volume lock and the helper filter work for it.
bool AttachDevice(char letter, const std::string& device, int helperInstance, std::string* error);
// Removes a drive of either kind (a device is only forgotten).
bool RemoveDrive(char letter, std::string* error);
// Settings of the drive map ("key value" lines); `fallback` when unset.
std::string GetSetting(const std::string& key, const std::string& fallback);
bool SetSetting(const std::string& key, const std::string& value);

// Process identity as a block or lock holder: pid and start time.
uint64_t ProcessStartTime(int pid);
bool ProcessAlive(int pid, uint64_t startTime);

struct DriveShared;

// Why a drive of the map cannot be used, for a message ("" when it can, or
// when the map has no such drive).
std::string DriveProblem(char letter);

class CDriveSession {
 public:
  explicit CDriveSession(char letter);
  ~CDriveSession();
  CDriveSession(const CDriveSession&) = delete;
  CDriveSession& operator=(const CDriveSession&) = delete;

  bool Valid() const { return valid_; }
  // Why the session is not valid, for a message: "no drive E:" when the
  // drive has no lock file, else what could not be opened or read.
  std::string Problem() const;
  // Stores what the session changed now; false when a state file could not
  // be written (the change is then lost). The end of the session stores too.
  bool Commit();
  static constexpr const char* kNotStored =
      "the drive's state could not be stored (is the state root full or read-only?)";
  char Letter() const { return letter_; }
  DriveState& Drive();
  // The disc in the drive or in its open tray; null when there is none.
  DiscState* Disc();
  std::string DiscDir() const;
  // The disc's image file descriptor (-1 without a disc).
  int ImageFd();
  void MarkDriveDirty() { driveDirty_ = true; }
  void MarkDiscDirty() { discDirty_ = true; }
  // Adds a line to the command log: it is kept with the drive's shared state
  // and written to command.log when that buffer is full or a reader asks
  // (FlushedCommandLog), so logging a command costs no system call.
  void AppendLog(const char* line, size_t length);
  bool WriteLog();
  // Counts one command without rewriting the drive state.
  void CountCommand();
  // The counters all processes share for this drive (valid sessions only).
  DriveShared* Shared();

  // Puts a new disc (with its image) into the drive; `dir` empty = under the
  // drive's directory. Replaces the disc state and image that were there.
  struct Cache;
  Cache& ProcessCache() { return *cache_; }
  // With `keepImage`, the image already in `dir` is the disc's.
  bool InsertNewDisc(const DiscState& disc, const std::string& dir, std::string* error, bool keepImage = false);
  // Forgets the disc (the tray is then empty).
  void RemoveDisc();

 private:
  bool Save();
  char letter_;
  bool valid_ = false;
  std::string problem_;
  bool locked_ = false;
  bool driveDirty_ = false;
  bool discDirty_ = false;
  Cache* cache_ = nullptr;
};

// The path of a drive's command log ("<time> pid=<pid> op=<opcode> cdb=...
// len=... status=... sense=K/ASC/Q" lines) after every command logged so far,
// by any process, has been written to it.
std::string FlushedCommandLog(char letter);

// Writes `data` to `path` through a temporary file that takes the path's
// place in one step (a rename, or a swap of the two names), so a reader sees
// the old or the new content (no fsync: the emulated drive needs
// atomicity against other processes, not durability against a machine crash).
bool ReplaceFile(const std::string& path, const std::string& data);

}  // namespace ostrel::mmc
