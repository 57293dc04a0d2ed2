// A virtual X display of a test's own (Xvfb), the window list of the X
// server, and a check of a kept screenshot.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

extern char** environ;

namespace ostrel::testing {

// Xvfb on the first free display, for the rest of the process; empty name
// when the package is missing.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (access(kXvfb, X_OK) != 0) return;
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) Start();
  }
  const std::string& Name() const { return display_; }

 private:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";

  // Xvfb servers started at the same moment can both take one display
  // number (each finds the other's lock file not yet written and takes it
  // for a stale one) and then only one of them answers on it. Tests start
  // theirs one at a time, each until its server reports its display.
  struct StartLock {
    StartLock() {
      const std::string path = "/tmp/.ostrel-xvfb-start-" + std::to_string(getuid()) + ".lock";
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0)
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~StartLock() {
      if (fd >= 0) close(fd);
    }
    int fd = -1;
  };

  // The server is started by a watchdog shell that ends it once this
  // process is gone (its end of `keep` closed), not by a destructor: at exit
  // the toolkit's thread may still be writing to the server, and a write to
  // a server already gone kills the process with SIGPIPE after every test
  // passed.
  void Start() {
    StartLock serialised;
    int fds[2], keep[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (pipe2(keep, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_adddup2(&actions, keep[0], 4);
    const char* argv[] = {"/bin/sh", "-c", "\"$0\" \"$@\" 4<&- & x=$!; exec 3>&-; read _ <&4; kill $x; wait $x",
                          kXvfb, "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr};
    const bool clear = fds[1] > 4 && keep[0] > 4;
    int rc = clear ? posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(keep[0]);
    keep_ = keep[1];
    std::string number;
    if (rc == 0) {
      char c;
      for (;;) {
        ssize_t n = read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        number += c;
      }
    } else {
      pid_ = -1;
    }
    close(fds[0]);
    int status;
    if (pid_ > 0 && !number.empty() && waitpid(pid_, &status, WNOHANG) == 0) {
      display_ = ":" + number;
      return;
    }
    Stop();
  }

  // Ends a server that did not come up: the watchdog sees its pipe close.
  void Stop() {
    if (keep_ >= 0) close(keep_);
    keep_ = -1;
    if (pid_ <= 0) return;
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int keep_ = -1;
  std::string display_;
};

// One virtual display for every test of the process that shows windows of
// its own: the toolkit keeps its connection to the display it first opened.
inline VirtualDisplay& SharedVirtualDisplay() {
  static VirtualDisplay display;
  return display;
}

// The names of the top-level windows on the display, as the X server lists them.
inline std::string WindowList() {
  std::string out;
  FILE* p = popen("/usr/bin/xwininfo -root -tree 2>/dev/null", "r");
  if (!p) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  pclose(p);
  return out;
}

// Checks a kept screenshot: a binary PPM showing more than a blank window.
inline void ExpectDrawnImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  EXPECT_EQ(magic, "P6");
  ASSERT_GT(w, 100);
  ASSERT_GT(h, 50);
  std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(pixels.size(), static_cast<size_t>(w) * h * 3);
  std::set<std::string> colours;
  for (size_t i = 0; i + 3 <= pixels.size(); i += 3) colours.insert(pixels.substr(i, 3));
  EXPECT_GT(colours.size(), 3u) << "the image shows the drawn dialog";
}

}  // namespace ostrel::testing
