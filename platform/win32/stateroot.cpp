#include "ostrel/stateroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ostrel {

namespace {
std::mutex g_rootMu;
std::string g_root;

// The root, whether OSTREL_ROOT names it or the suite picks it (under
// $XDG_STATE_HOME, $HOME or the shared temporary folder, where another user
// may have put something under its name first, or a link to a place of
// theirs), is taken only as a private folder of this user. Anything else ends
// the process: its settings and objects would be read from, and written to,
// a place another user controls.
// A root that exists keeps its mode (it may be a folder the user keeps other
// things in); the folders the suite makes in it are private (StateDir).
void MakePrivateRoot(const std::string& path) {
  MakeDirs(path.substr(0, path.rfind('/')));
  mkdir(path.c_str(), 0700);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (fd >= 0) close(fd);
  if (ours) return;
  std::fprintf(stderr,
               "ostrel: the state root %s is not a private folder of this user (a link, another owner, or "
               "writable by others); remove it or set OSTREL_ROOT\n",
               path.c_str());
  std::_Exit(kExitUnsafeStateRoot);
}

// The root OSTREL_ROOT names, or the one the suite picks.
std::string DefaultRoot() {
  if (const char* env = std::getenv("OSTREL_ROOT"); env && *env) return env;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/ostrel";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/ostrel";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrel-" + std::to_string(getuid());
}

}  // namespace

bool MakePrivateFolder(const std::string& named, bool adoptWritable) {
  // A trailing slash would make the open follow a link.
  std::string path = named;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  mkdir(path.c_str(), 0700);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors (a host at its limit): a folder already private is
    // known by its name; a link is still refused.
    if (errno != EMFILE && errno != ENFILE) return false;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 07077) == 0;
  }
  struct stat st {};
  bool ours = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
              (adoptWritable || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
  if (ours && (st.st_mode & 07077) != 0) ours = fchmod(fd, 0700) == 0;
  close(fd);
  return ours;
}

void MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

int CreateTempFile(const std::string& tmp) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    unlink(tmp.c_str());
  }
  return -1;
}

const std::string& StateRoot() {
  std::lock_guard<std::mutex> g(g_rootMu);
  if (g_root.empty()) {
    g_root = DefaultRoot();
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
    if (g_root.size() > kMaxStateRootLength) {
      std::fprintf(stderr,
                   "ostrel: the state root %s is too long (%zu characters, at most %zu) for the local sockets "
                   "the suite's programs talk through; set OSTREL_ROOT to a shorter folder\n",
                   g_root.c_str(), g_root.size(), kMaxStateRootLength);
      std::_Exit(kExitStateRootTooLong);
    }
    MakePrivateRoot(g_root);
  }
  return g_root;
}

std::string StateDir(const std::string& name) {
  std::string dir = StateRoot() + "/" + name;
  if (!MakePrivateFolder(dir)) {
    // The root removed meanwhile (a test's, at its end, while a thread still
    // sends a broadcast): nothing is there, neither a link nor another's
    // folder; what the caller does with the folder fails on its own.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return dir;
    std::fprintf(stderr,
                 "ostrel: the state folder %s is not a private folder of this user (a link, another owner, or "
                 "writable by others); remove it\n",
                 dir.c_str());
    std::_Exit(kExitUnsafeStateRoot);
  }
  return dir;
}

void ResetStateRootForTests() {
  std::lock_guard<std::mutex> g(g_rootMu);
  g_root.clear();
}

namespace {
std::atomic<void (*)(AtomicWriteStep)> g_atomicWriteHook{nullptr};

void Reached(AtomicWriteStep step) {
  if (auto hook = g_atomicWriteHook.load()) hook(step);
}

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

const char* AtomicWriteStepName(AtomicWriteStep step) {
  switch (step) {
    case AtomicWriteStep::kCreated: return "created";
    case AtomicWriteStep::kHalfWritten: return "half-written";
    case AtomicWriteStep::kWritten: return "written";
    case AtomicWriteStep::kSynced: return "synced";
    case AtomicWriteStep::kRenamed: return "renamed";
  }
  return "?";
}

void SetAtomicWriteHookForTests(void (*hook)(AtomicWriteStep)) { g_atomicWriteHook = hook; }

bool AtomicWriteFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
  int fd = CreateTempFile(tmp);
  if (fd < 0) return false;
  Reached(AtomicWriteStep::kCreated);
  size_t half = data.size() / 2;
  bool ok = WriteAll(fd, data.data(), half);
  if (ok) Reached(AtomicWriteStep::kHalfWritten);
  ok = ok && WriteAll(fd, data.data() + half, data.size() - half);
  if (ok) Reached(AtomicWriteStep::kWritten);
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) Reached(AtomicWriteStep::kSynced);
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
    Reached(AtomicWriteStep::kRenamed);
    return true;
  }
  unlink(tmp.c_str());
  return false;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  data.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { close(fd); return false; }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace ostrel
