#include "ostrel/mmc/drive_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

#include "ostrel/mmc/drive_model.h"
#include "ostrel/stateroot.h"

namespace ostrel::mmc {

namespace {

struct Stamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = -1;
  int64_t MtimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
  struct stat st;
  Stamp s;
  if (stat(path.c_str(), &st) == 0) {
    s.Dev = st.st_dev;
    s.Ino = st.st_ino;
    s.Size = st.st_size;
    s.MtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return s;
}

std::mutex g_mapMu;

std::string MapPath() { return MmcRoot() + "/drivemap"; }

bool ReadFile(const std::string& path, std::string& out) { return ostrel::ReadWholeFile(path, out); }

}  // namespace

// Per process, per drive: the parsed states and the open image, reused while
// the files on disk are unchanged.
struct CDriveSession::Cache {
  std::mutex Mu;  // one command at a time per drive within this process
  std::string Root;
  Stamp DriveStamp;
  DriveState DriveValue;
  bool DriveLoaded = false;
  std::string DiscDirLoaded;
  Stamp DiscStamp;
  DiscState DiscValue;
  bool DiscLoaded = false;
  int ImageFd = -1;
  std::string ImageDir;
};

namespace {
std::mutex g_cacheMu;
std::map<std::string, std::unique_ptr<CDriveSession::Cache>>& Caches() {
  static std::map<std::string, std::unique_ptr<CDriveSession::Cache>> caches;
  return caches;
}
}  // namespace

bool ReplaceFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

std::string MmcRoot() { return ostrel::StateDir("mmc"); }

std::string DriveDir(char letter) {
  std::string dir = MmcRoot() + "/drive-" + std::string(1, letter);
  mkdir(dir.c_str(), 0700);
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

std::vector<DriveMapEntry> LoadDriveMap() {
  std::lock_guard<std::mutex> g(g_mapMu);
  std::vector<DriveMapEntry> out;
  std::string text;
  if (!ReadFile(MapPath(), text)) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    l >> key;
    if (key != "drive") continue;
    DriveMapEntry e;
    std::string letter;
    l >> letter >> e.Model >> e.HelperInstance;
    if (letter.size() == 1 && l) {
      e.Letter = letter[0];
      out.push_back(e);
    }
  }
  return out;
}

std::optional<DriveMapEntry> FindDrive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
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
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

bool CreateDrive(char letter, const std::string& model, int helperInstance, std::string* error) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (letter < 'A' || letter > 'Z') return fail("drive letter must be A..Z");
  if (!FindDriveModel(model)) return fail("unknown drive model '" + model + "'");
  if (helperInstance > 26 || helperInstance < -2) return fail("helper instance must be 0..26");
  bool exists = false;
  bool ok = EditMap([&](std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    std::vector<bool> used(27, false);
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string key, l2, m;
      int h = -1;
      l >> key >> l2 >> m >> h;
      if (key == "drive" && l2.size() == 1 && l2[0] == letter) exists = true;
      if (key == "drive" && h >= 0 && h <= 26) used[h] = true;
    }
    if (exists) return false;
    if (helperInstance == -2) {
      helperInstance = -1;
      for (int i = 0; i <= 26; ++i)
        if (!used[i]) { helperInstance = i; break; }
    } else if (helperInstance >= 0 && used[helperInstance]) {
      return false;
    }
    text += "drive " + std::string(1, letter) + " " + model + " " + std::to_string(helperInstance) + "\n";
    return true;
  });
  if (exists) return fail(std::string("drive ") + letter + ": already exists");
  if (!ok) return fail("could not write the drive map (or the helper instance is taken)");
  DriveState d;
  d.Model = model;
  d.WriteParameters = DefaultWriteParameters();
  d.UnitAttentions.push_back(0x2900);  // power on
  std::string dir = DriveDir(letter);
  int lock = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) close(lock);
  if (!ReplaceFile(dir + "/drive.state", d.Serialize())) return fail("could not write the drive state");
  return true;
}

bool RemoveDrive(char letter, std::string* error) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  bool found = false;
  EditMap([&](std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string key, l2;
      l >> key >> l2;
      if (key == "drive" && l2.size() == 1 && l2[0] == letter) {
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
  std::error_code ec;
  std::filesystem::remove_all(MmcRoot() + "/drive-" + std::string(1, letter), ec);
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

CDriveSession::CDriveSession(char letter)
    : letter_(static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) {
  if (letter_ < 'A' || letter_ > 'Z') return;
  std::string dir = MmcRoot() + "/drive-" + std::string(1, letter_);
  {
    std::lock_guard<std::mutex> g(g_cacheMu);
    auto& slot = Caches()[dir];
    if (!slot) slot = std::make_unique<Cache>();
    cache_ = slot.get();
  }
  cache_->Mu.lock();
  cache_->Root = dir;
  lockFd_ = open((dir + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  if (lockFd_ < 0) {
    cache_->Mu.unlock();
    cache_ = nullptr;
    return;
  }
  while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string statePath = dir + "/drive.state";
  Stamp s = StampOf(statePath);
  if (s.Size < 0) return;  // the drive was removed
  if (!cache_->DriveLoaded || !(s == cache_->DriveStamp)) {
    std::string text;
    if (!ReadFile(statePath, text) || !DriveState::Parse(text, cache_->DriveValue)) return;
    cache_->DriveStamp = s;
    cache_->DriveLoaded = true;
  }
  valid_ = true;
}

CDriveSession::~CDriveSession() {
  if (!cache_) return;
  if (valid_) Save();
  if (lockFd_ >= 0) {
    flock(lockFd_, LOCK_UN);
    close(lockFd_);
  }
  cache_->Mu.unlock();
}

DriveState& CDriveSession::Drive() { return cache_->DriveValue; }

std::string CDriveSession::DiscDir() const { return cache_->DriveValue.DiscDir; }

DiscState* CDriveSession::Disc() {
  const std::string& dir = cache_->DriveValue.DiscDir;
  if (dir.empty()) return nullptr;
  std::string path = dir + "/disc.state";
  Stamp s = StampOf(path);
  if (s.Size < 0) return nullptr;
  if (!cache_->DiscLoaded || cache_->DiscDirLoaded != dir || !(s == cache_->DiscStamp)) {
    std::string text;
    if (!ReadFile(path, text) || !DiscState::Parse(text, cache_->DiscValue)) return nullptr;
    cache_->DiscStamp = s;
    cache_->DiscDirLoaded = dir;
    cache_->DiscLoaded = true;
  }
  return &cache_->DiscValue;
}

int CDriveSession::ImageFd() {
  const std::string& dir = cache_->DriveValue.DiscDir;
  if (dir.empty()) return -1;
  if (cache_->ImageFd >= 0 && cache_->ImageDir == dir) {
    // A disc inserted again at the same path gets a new image file.
    struct stat a, b;
    if (fstat(cache_->ImageFd, &a) == 0 && stat((dir + "/image").c_str(), &b) == 0 && a.st_ino == b.st_ino)
      return cache_->ImageFd;
  }
  if (cache_->ImageFd >= 0) close(cache_->ImageFd);
  cache_->ImageFd = open((dir + "/image").c_str(), O_RDWR | O_CLOEXEC);
  cache_->ImageDir = dir;
  return cache_->ImageFd;
}

void CDriveSession::Save() {
  if (discDirty_ && cache_->DiscLoaded && !cache_->DriveValue.DiscDir.empty() &&
      cache_->DiscDirLoaded == cache_->DriveValue.DiscDir) {
    std::string path = cache_->DiscDirLoaded + "/disc.state";
    if (ReplaceFile(path, cache_->DiscValue.Serialize())) cache_->DiscStamp = StampOf(path);
    else cache_->DiscLoaded = false;
  }
  if (driveDirty_) {
    std::string path = cache_->Root + "/drive.state";
    if (ReplaceFile(path, cache_->DriveValue.Serialize())) cache_->DriveStamp = StampOf(path);
    else cache_->DriveLoaded = false;
  }
  discDirty_ = driveDirty_ = false;
}

bool CDriveSession::InsertNewDisc(const DiscState& disc, const std::string& dirIn, std::string* error) {
  std::string dir = dirIn.empty() ? cache_->Root + "/disc" : dirIn;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string image = dir + "/image";
  std::string tmp = image + ".new";
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(disc.Capacity) * kBlockSize) != 0) {
    if (fd >= 0) close(fd);
    if (error) *error = "cannot create the image in " + dir + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  if (rename(tmp.c_str(), image.c_str()) != 0 || !ReplaceFile(dir + "/disc.state", disc.Serialize())) {
    if (error) *error = "cannot write the disc in " + dir;
    return false;
  }
  unlink((dir + "/cache.undo").c_str());
  unlink((dir + "/synced.state").c_str());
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
