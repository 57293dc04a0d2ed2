#include "ostrel/mmc/drive_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "drive/drive_letter.h"
#include "drive_shared.h"
#include "ostrel/mmc/drive_model.h"
#include "ostrel/process_id.h"
#include "ostrel/stateroot.h"
#include "ostrel/win32_messages.h"

namespace ostrel::mmc {

namespace {

std::mutex g_mapMu;

std::string MapPath() { return MmcRoot() + "/drivemap"; }

bool ReadFile(const std::string& path, std::string& out) { return ostrel::ReadWholeFile(path, out); }

uint64_t NewNonce() {
  uint64_t n = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = 0;
    close(fd);
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  n ^= (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ostrel::ProcessId()) << 16);
  return n | 1;
}

void InitLock(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

// A holder that died leaves what it changed half done, as a process killed
// in the middle of a command always did: the next holder goes on.
void Lock(DriveShared& h) {
  if (pthread_mutex_lock(&h.Lock) == EOWNERDEAD) pthread_mutex_consistent(&h.Lock);
}
void Unlock(DriveShared& h) { pthread_mutex_unlock(&h.Lock); }

// Maps the head of a lock file. A file without the current header (a new
// drive, or one made by an older layout) gets it under the file's flock,
// which only this one-time step takes; the generations and the identity of
// an older header are kept. With `mayInit` false such a file is not mapped.
DriveShared* MapShared(int fd, bool mayInit = true) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  auto map = [&]() -> DriveShared* {
    void* p = mmap(nullptr, kDriveSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<DriveShared*>(p);
  };
  if (st.st_size >= static_cast<off_t>(kDriveSharedSize)) {
    DriveShared* h = map();
    if (h && h->Magic == kDriveSharedMagic && h->Layout == kDriveSharedLayout) return h;
    if (h) munmap(h, kDriveSharedSize);
  }
  if (!mayInit) return nullptr;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  DriveShared* h = nullptr;
  if (fstat(fd, &st) == 0 &&
      (st.st_size >= static_cast<off_t>(kDriveSharedSize) || ftruncate(fd, kDriveSharedSize) == 0))
    h = map();
  if (h && !(h->Magic == kDriveSharedMagic && h->Layout == kDriveSharedLayout)) {
    const bool older = h->Magic == kDriveSharedMagic;
    DriveShared kept = *h;
    std::memset(static_cast<void*>(h), 0, sizeof *h);
    if (older) {
      h->Nonce = kept.Nonce;
      h->DriveGen = kept.DriveGen, h->DiscGen = kept.DiscGen, h->ImageGen = kept.ImageGen;
      h->CommandCount = kept.CommandCount;
      h->LogBytes = kept.LogBytes, h->LogEpoch = kept.LogEpoch;
      h->UndoBytes = kept.UndoBytes, h->UndoEpoch = kept.UndoEpoch;
      h->LastWriteOffset = kept.LastWriteOffset, h->LastWriteBlocks = kept.LastWriteBlocks;
    } else {
      h->Nonce = NewNonce();
      h->DriveGen = h->DiscGen = h->ImageGen = 1;
    }
    InitLock(&h->Lock);
    h->Layout = kDriveSharedLayout;
    h->Magic = kDriveSharedMagic;
  }
  flock(fd, LOCK_UN);
  return h;
}

// A lock file still in place (not unlinked by RemoveDrive or replaced by
// CreateDrive).
bool LockFileLive(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Marks the lock file at `path` dead while holding its lock, so that every
// process that has it open lets go of it at its next command.
void KillLockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DriveShared* h = MapShared(fd, false)) {
    Lock(*h);
    h->Magic = 0;
    unlink(path.c_str());
    Unlock(*h);
    munmap(h, kDriveSharedSize);
  } else {
    unlink(path.c_str());
  }
  close(fd);
}

}  // namespace

void CDriveSession::Cache::CloseFiles() {
  if (Shared) munmap(Shared, kDriveSharedSize);
  Shared = nullptr;
  for (int* fd : {&LockFd, &ImageFd, &LogFd})
    if (*fd >= 0) close(*fd), *fd = -1;
}

void CDriveSession::Cache::Forget() {
  CloseFiles();
  Nonce = 0;
  DriveLoaded = DiscLoaded = false;
  DriveText.clear();
  DiscText.clear();
  ImageDir.clear();
  UndoDir.clear();
  UndoSaved.Runs.clear();
  UndoPending.Runs.clear();
  UndoBytesSeen = 0;
}

namespace {
std::mutex g_cacheMu;
std::map<std::string, std::unique_ptr<CDriveSession::Cache>>& Caches() {
  static std::map<std::string, std::unique_ptr<CDriveSession::Cache>> caches;
  return caches;
}
}  // namespace

bool ReplaceFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp." + std::to_string(ostrel::ProcessId()) + "." + std::to_string(gettid());
  int fd = ostrel::CreateTempFile(tmp);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size();
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // Swapping the two names is as atomic for readers as a rename over the old
  // file, and far cheaper on ext4: a rename that replaces a file makes it
  // allocate and start writing the new file's blocks at once (its guard for
  // programs that skip fsync), which costs more than the whole command. The
  // old content then goes with the temporary name, never written out. Where
  // the swap is not to be had (no old file yet, a file system without it),
  // the plain rename.
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    unlink(tmp.c_str());
    return true;
  }
  if (rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

std::string MmcRoot() { return ostrel::StateDir("mmc"); }

std::string PrivateFolderProblem(const std::string& dir) {
  return "the folder " + dir + " is not a private folder of this user (a link, another owner, or writable by others)";
}

std::string DriveDir(char letter) {
  std::string dir = MmcRoot() + "/drive-" + std::string(1, letter);
  ostrel::MakePrivateFolder(dir);
  return dir;
}

uint64_t ProcessStartTime(int pid) {
  std::string stat;
  if (!ostrel::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  // Fields after the command name start at field 3 (state); start time is field 22.
  for (int i = 3; i <= 22 && in >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

bool ProcessAlive(int pid, uint64_t startTime) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  uint64_t now = ProcessStartTime(pid);
  if (now == 0) return false;  // gone, or a zombie without stat
  std::string stat;
  if (ostrel::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) {
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
  }
  return startTime == 0 || now == startTime;
}

// "drive LETTER MODEL HELPER" for an emulated drive, "device LETTER HELPER
// PATH" for a Linux device node (the path last: it may hold spaces).
bool ParseMapLine(const std::string& line, DriveMapEntry& e) {
  std::istringstream l(line);
  std::string key, letter;
  l >> key >> letter;
  if (letter.size() != 1 || (key != "drive" && key != "device")) return false;
  e = DriveMapEntry{};
  e.Letter = letter[0];
  if (key == "drive") {
    l >> e.Model >> e.HelperInstance;
    return static_cast<bool>(l);
  }
  l >> e.HelperInstance;
  std::getline(l >> std::ws, e.Device);
  e.Model = kDeviceModel;
  return !e.Device.empty();
}

std::vector<DriveMapEntry> LoadDriveMap() {
  std::lock_guard<std::mutex> g(g_mapMu);
  std::vector<DriveMapEntry> out;
  std::string text;
  if (!ReadFile(MapPath(), text)) return out;
  std::istringstream in(text);
  std::string line;
  DriveMapEntry e;
  while (std::getline(in, line))
    if (ParseMapLine(line, e)) out.push_back(e);
  return out;
}

std::optional<DriveMapEntry> FindDrive(char letter) {
  letter = CDriveLetter::From(letter).Char();
  for (auto& e : LoadDriveMap())
    if (e.Letter == letter) return e;
  return std::nullopt;
}

namespace {

// Rewrites the map under its own flock.
template <class Fn>
bool EditMap(Fn&& edit) {
  std::lock_guard<std::mutex> g(g_mapMu);
  std::string lockPath = MmcRoot() + "/drivemap.lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  flock(fd, LOCK_EX);
  std::string text;
  ReadFile(MapPath(), text);
  bool ok = edit(text) && ReplaceFile(MapPath(), text);
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

}  // namespace

namespace {

// What the system tells every program's windows when a volume comes or goes.
void AnnounceDrive(char letter, bool arrived) {
  DEV_BROADCAST_VOLUME record{};
  record.dbcv_size = sizeof record;
  record.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  record.dbcv_unitmask = 1u << (letter - 'A');
  DWORD to = BSM_APPLICATIONS;
  BroadcastSystemMessageA(BSF_POSTMESSAGE, &to, WM_DEVICECHANGE, arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                          reinterpret_cast<LPARAM>(&record));
}

// Adds a drive to the map with its directory, state and lock file; `device`
// empty for an emulated drive of `model`.
bool AddDrive(char letter, const std::string& model, const std::string& device, int helperInstance,
              std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (letter < 'A' || letter > 'Z') return fail("drive letter must be A..Z");
  if (helperInstance > 26 || helperInstance < -2) return fail("helper instance must be 0..26");
  if (device.find('\n') != std::string::npos) return fail("a device path may not hold a line break");
  bool exists = false;
  bool ok = EditMap([&](std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::vector<bool> used(27, false);
    DriveMapEntry e;
    while (std::getline(in, line)) {
      if (!ParseMapLine(line, e)) continue;
      if (e.Letter == letter) exists = true;
      if (e.HelperInstance >= 0 && e.HelperInstance <= 26) used[e.HelperInstance] = true;
    }
    if (exists) return false;
    if (helperInstance == -2) {
      helperInstance = -1;
      for (int i = 0; i <= 26; ++i)
        if (!used[i]) { helperInstance = i; break; }
    } else if (helperInstance >= 0 && used[helperInstance]) {
      return false;
    }
    const std::string helper = std::to_string(helperInstance);
    text += device.empty() ? "drive " + std::string(1, letter) + " " + model + " " + helper + "\n"
                           : "device " + std::string(1, letter) + " " + helper + " " + device + "\n";
    return true;
  });
  if (exists) return fail(std::string("drive ") + letter + ": already exists");
  if (!ok) return fail("could not write the drive map (or the helper instance is taken)");
  DriveState d;
  d.Model = model;
  d.WriteParameters = DefaultWriteParameters();
  if (device.empty()) d.UnitAttentions.push_back(0x2900);  // power on
  std::string dir = DriveDir(letter);
  if (!ostrel::MakePrivateFolder(dir)) return fail(PrivateFolderProblem(dir));
  if (!ReplaceFile(dir + "/drive.state", d.Serialize())) return fail("could not write the drive state");
  // A new lock file with a new identity, put in place in one step: a process
  // that still knows a drive that was here before sees that it is gone.
  std::string tmp = dir + "/lock.new." + std::to_string(ostrel::ProcessId());
  int lock = ostrel::CreateTempFile(tmp);
  DriveShared* shared = lock >= 0 ? MapShared(lock) : nullptr;
  if (shared) munmap(shared, kDriveSharedSize);
  if (lock >= 0) close(lock);
  if (shared) KillLockFile(dir + "/lock");  // left behind by a drive that was not removed cleanly
  if (!shared || rename(tmp.c_str(), (dir + "/lock").c_str()) != 0) {
    unlink(tmp.c_str());
    return fail("could not write the drive's lock file");
  }
  AnnounceDrive(letter, true);
  return true;
}

}  // namespace

bool CreateDrive(char letter, const std::string& model, int helperInstance, std::string* error) {
  letter = CDriveLetter::From(letter).Char();
  if (!FindDriveModel(model)) {
    if (error) *error = "unknown drive model '" + model + "'";
    return false;
  }
  return AddDrive(letter, model, "", helperInstance, error);
}

bool AttachDevice(char letter, const std::string& device, int helperInstance, std::string* error) {
  letter = CDriveLetter::From(letter).Char();
  if (device.empty() || device[0] != '/') {
    if (error) *error = "give the device node as a full path (/dev/sr0)";
    return false;
  }
  return AddDrive(letter, kDeviceModel, device, helperInstance, error);
}

bool RemoveDrive(char letter, std::string* error) {
  letter = CDriveLetter::From(letter).Char();
  bool found = false;
  EditMap([&](std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    DriveMapEntry e;
    while (std::getline(in, line)) {
      if (ParseMapLine(line, e) && e.Letter == letter) {
        found = true;
        continue;
      }
      out += line + "\n";
    }
    text = out;
    return true;
  });
  if (!found) {
    if (error) *error = std::string("no drive ") + letter + ":";
    return false;
  }
  std::string dir = MmcRoot() + "/drive-" + std::string(1, letter);
  KillLockFile(dir + "/lock");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  AnnounceDrive(letter, false);
  return true;
}

std::string GetSetting(const std::string& key, const std::string& fallback) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(g_mapMu);
    if (!ReadFile(MapPath(), text)) return fallback;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string k, name, value;
    l >> k >> name;
    if (k == "setting" && name == key) {
      std::getline(l >> std::ws, value);
      return value;
    }
  }
  return fallback;
}

bool SetSetting(const std::string& key, const std::string& value) {
  if (key.find_first_of(" \n") != std::string::npos || value.find('\n') != std::string::npos) return false;
  return EditMap([&](std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string k, name;
      l >> k >> name;
      if (k == "setting" && name == key) continue;
      out += line + "\n";
    }
    out += "setting " + key + " " + value + "\n";
    text = out;
    return true;
  });
}

std::string DriveProblem(char letter) {
  letter = CDriveLetter::From(letter).Char();
  if (!FindDrive(letter)) return "";
  CDriveSession s(letter);
  if (s.Valid()) return "";
  std::string why = s.Problem();
  if (why.rfind("no drive", 0) == 0)
    why = std::string("drive ") + letter + ": is damaged: its lock file is missing (remove it and create it again)";
  return why;
}

CDriveSession::CDriveSession(char letter) : letter_(CDriveLetter::From(letter).Char()) {
  if (letter_ < 'A' || letter_ > 'Z') return;
  // No mkdir here: this runs for every command.
  std::string dir = ostrel::StateRoot() + "/mmc/drive-" + std::string(1, letter_);
  {
    std::lock_guard<std::mutex> g(g_cacheMu);
    auto& slot = Caches()[dir];
    if (!slot) slot = std::make_unique<Cache>();
    cache_ = slot.get();
  }
  cache_->Mu.lock();
  Cache& c = *cache_;
  c.Root = dir;
  if (c.OwnerPid != ostrel::ProcessId()) {
    // Descriptors and mappings inherited over fork belong to the parent:
    // this process opens its own.
    c.Forget();
    c.OwnerPid = ostrel::ProcessId();
  }
  // A removed drive's lock file is marked dead and unlinked under its lock;
  // a descriptor of it is dropped and the path opened again (a new drive, or
  // none).
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (c.LockFd < 0) {
      c.Forget();
      c.LockFd = open((dir + "/lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (c.LockFd < 0) {
        problem_ = errno == ENOENT ? std::string("no drive ") + letter_ + ":"
                                   : std::string("drive ") + letter_ + ": cannot open its lock file: " + std::strerror(errno);
        break;
      }
    }
    if (!c.Shared && !(c.Shared = MapShared(c.LockFd, LockFileLive(c.LockFd)))) {
      if (!LockFileLive(c.LockFd)) {
        c.Forget();
        continue;
      }
      problem_ = std::string("drive ") + letter_ + ": its lock file is damaged (remove the drive and create it again)";
      c.Forget();
      break;
    }
    Lock(*c.Shared);
    if (c.Shared->Magic == kDriveSharedMagic) {
      locked_ = true;
      break;
    }
    Unlock(*c.Shared);
    c.Forget();
  }
  if (!locked_) {
    c.Mu.unlock();
    cache_ = nullptr;
    return;
  }
  DriveShared& h = *c.Shared;
  if (c.Nonce != h.Nonce) {
    // Another drive than the one this process knew at this path.
    int fd = c.LockFd;
    DriveShared* mapped = c.Shared;
    c.LockFd = -1, c.Shared = nullptr;
    c.Forget();
    c.LockFd = fd, c.Shared = mapped;
    c.Nonce = h.Nonce;
  }
  if (!c.DriveLoaded || c.DriveGen != h.DriveGen) {
    std::string text;
    c.DriveLoaded = false;
    if (!ReadFile(dir + "/drive.state", text) || !DriveState::Parse(text, c.DriveValue)) {
      problem_ = std::string("drive ") + letter_ + ": its state cannot be read (remove the drive and create it again)";
      return;
    }
    c.DriveGen = h.DriveGen;
    c.DriveLoaded = true;
    c.DriveText = std::move(text);
    c.DriveTextCount = c.DriveValue.CommandCount;
    // The disc in the drive may have changed with it.
    c.DiscLoaded = false;
    if (h.CommandCount < c.DriveValue.CommandCount) h.CommandCount = c.DriveValue.CommandCount;
  }
  c.DriveValue.CommandCount = h.CommandCount;
  valid_ = true;
}

CDriveSession::~CDriveSession() {
  if (!cache_) return;
  if (valid_) Save();
  if (locked_) Unlock(*cache_->Shared);
  cache_->Mu.unlock();
}

std::string CDriveSession::Problem() const {
  if (valid_) return "";
  if (!problem_.empty()) return problem_;
  return std::string("no drive ") + letter_ + ":";
}

bool CDriveSession::Commit() { return valid_ && Save(); }

DriveState& CDriveSession::Drive() { return cache_->DriveValue; }

DriveShared* CDriveSession::Shared() { return cache_ ? cache_->Shared : nullptr; }

void CDriveSession::AppendLog(const char* line, size_t length) {
  DriveShared& h = *cache_->Shared;
  char* buffer = reinterpret_cast<char*>(&h) + kLogBufferOffset;
  if (h.LogBuffered + length > kLogBufferSize) WriteLog();
  if (length > kLogBufferSize) return;
  std::memcpy(buffer + h.LogBuffered, line, length);
  h.LogBuffered += length;
}

// Writes the log's buffered tail to command.log (rotated at 4 MiB: the
// shared header counts its size).
bool CDriveSession::WriteLog() {
  Cache& c = *cache_;
  DriveShared& h = *c.Shared;
  if (h.LogBuffered == 0) return true;
  const std::string path = c.Root + "/command.log";
  if (h.LogBytes > 4 * 1024 * 1024) {
    rename(path.c_str(), (path + ".1").c_str());
    h.LogBytes = 0;
    h.LogEpoch++;
  }
  if (c.LogFd < 0 || c.LogEpoch != h.LogEpoch) {
    if (c.LogFd >= 0) close(c.LogFd);
    c.LogFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    c.LogEpoch = h.LogEpoch;
  }
  const char* buffer = reinterpret_cast<const char*>(&h) + kLogBufferOffset;
  size_t done = 0;
  while (c.LogFd >= 0 && done < h.LogBuffered) {
    ssize_t n = write(c.LogFd, buffer + done, h.LogBuffered - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  h.LogBytes += done;
  // What could not be written is dropped, as a full disk drops log lines.
  const bool all = done == h.LogBuffered;
  h.LogBuffered = 0;
  return all;
}

std::string FlushedCommandLog(char letter) {
  CDriveSession s(letter);
  if (s.Valid()) s.WriteLog();
  return MmcRoot() + "/drive-" + std::string(1, CDriveLetter::From(letter).Char()) +
         "/command.log";
}

void CDriveSession::CountCommand() {
  cache_->DriveValue.CommandCount++;
  cache_->Shared->CommandCount = cache_->DriveValue.CommandCount;
}

std::string CDriveSession::DiscDir() const { return cache_ != nullptr ? cache_->DriveValue.DiscDir : std::string(); }

DiscState* CDriveSession::Disc() {
  Cache& c = *cache_;
  const std::string& dir = c.DriveValue.DiscDir;
  if (dir.empty()) return nullptr;
  if (!c.DiscLoaded || c.DiscDirLoaded != dir || c.DiscGen != c.Shared->DiscGen) {
    std::string text;
    c.DiscLoaded = false;
    if (!ReadFile(dir + "/disc.state", text) || !DiscState::Parse(text, c.DiscValue)) return nullptr;
    c.DiscGen = c.Shared->DiscGen;
    c.DiscDirLoaded = dir;
    c.DiscLoaded = true;
    c.DiscText = std::move(text);
  }
  return &c.DiscValue;
}

int CDriveSession::ImageFd() {
  Cache& c = *cache_;
  const std::string& dir = c.DriveValue.DiscDir;
  if (dir.empty()) return -1;
  if (c.ImageFd >= 0 && c.ImageDir == dir && c.ImageGen == c.Shared->ImageGen) return c.ImageFd;
  if (c.ImageFd >= 0) close(c.ImageFd);
  // Never through a link: the image is written where it lies.
  c.ImageFd = open((dir + "/image").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  c.ImageDir = dir;
  c.ImageGen = c.Shared->ImageGen;
  return c.ImageFd;
}

// Only a state file whose content changed is replaced (and its generation
// moved on): most commands that may change the state leave it as it was, and
// replacing a file costs far more than comparing its text.
bool CDriveSession::Save() {
  Cache& c = *cache_;
  DriveShared& h = *c.Shared;
  bool stored = true;
  if (discDirty_ && c.DiscLoaded && !c.DriveValue.DiscDir.empty() && c.DiscDirLoaded == c.DriveValue.DiscDir) {
    std::string text = c.DiscValue.Serialize();
    if (c.DiscGen == h.DiscGen && text == c.DiscText) {
      // Unchanged: the file on disk already says this.
    } else if (ReplaceFile(c.DiscDirLoaded + "/disc.state", text)) {
      c.DiscGen = ++h.DiscGen;
      c.DiscText = std::move(text);
    } else {
      c.DiscLoaded = false;
      stored = false;
    }
  }
  h.CommandCount = c.DriveValue.CommandCount;
  if (driveDirty_) {
    // The command count in the file is only a floor for a new shared page;
    // the shared page carries the live count, so it alone does not make the
    // state differ.
    const uint64_t count = c.DriveValue.CommandCount;
    c.DriveValue.CommandCount = c.DriveTextCount;
    const bool same = c.DriveLoaded && c.DriveGen == h.DriveGen && c.DriveValue.Serialize() == c.DriveText;
    c.DriveValue.CommandCount = count;
    if (!same) {
      std::string text = c.DriveValue.Serialize();
      if (ReplaceFile(c.Root + "/drive.state", text)) {
        c.DriveGen = ++h.DriveGen;
        c.DriveText = std::move(text);
        c.DriveTextCount = count;
      } else {
        c.DriveLoaded = false;
        stored = false;
      }
    }
  }
  discDirty_ = driveDirty_ = false;
  return stored;
}

bool CDriveSession::InsertNewDisc(const DiscState& disc, const std::string& dirIn, std::string* error,
                                  bool keepImage) {
  std::string dir = dirIn.empty() ? cache_->Root + "/disc" : dirIn;
  // The disc's folder, a new one or one of the user's named for it, is made
  // the user's alone (0700): another user must not swap its image for a link
  // to a file of someone else's that the drive would then write. What may
  // have been put there while it was open is replaced below (the image, the
  // state) or removed (the cache's files), never opened.
  ostrel::MakeDirs(dir);
  if (!ostrel::MakePrivateFolder(dir, true)) {
    if (error) *error = PrivateFolderProblem(dir);
    return false;
  }
  std::string image = dir + "/image";
  std::string tmp = image + ".new";
  DriveShared& h = *cache_->Shared;
  if (keepImage) {
    const int fd = open(image.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    const bool file = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int why = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    if (!file) {
      if (error) *error = "no image in " + dir + ": " + (why == ELOOP ? "it is a link" : why ? std::strerror(why) : "not a file");
      return false;
    }
    h.ImageGen++;
  } else {
    int fd = ostrel::CreateTempFile(tmp);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(disc.Capacity) * kBlockSize) != 0) {
      if (fd >= 0) close(fd);
      if (error) *error = "cannot create the image in " + dir + ": " + std::strerror(errno);
      return false;
    }
    close(fd);
    h.ImageGen++;
    if (rename(tmp.c_str(), image.c_str()) != 0) {
      if (error) *error = "cannot write the disc in " + dir;
      return false;
    }
  }
  if (!ReplaceFile(dir + "/disc.state", disc.Serialize())) {
    if (error) *error = "cannot write the disc in " + dir;
    return false;
  }
  h.DiscGen++;
  unlink((dir + "/cache.undo").c_str());
  unlink((dir + "/synced.state").c_str());
  h.UndoBytes = 0;
  h.UndoEpoch++;
  h.LastWriteBlocks = 0;
  cache_->DriveValue.DiscDir = std::filesystem::absolute(dir).lexically_normal().string();
  cache_->DiscLoaded = false;
  driveDirty_ = true;
  return true;
}

void CDriveSession::RemoveDisc() {
  cache_->DriveValue.DiscDir.clear();
  cache_->DiscLoaded = false;
  driveDirty_ = true;
}

}  // namespace ostrel::mmc
