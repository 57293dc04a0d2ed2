/*
 * Starts a program with its standard output and input connected to pipes, then reads its output
 * line by line, writes to its input, kills it or waits for its exit. ReadLine keeps the bytes
 * after the last newline in buffer_ for the next call. Wait reaps the child once and keeps its
 * status, which Kill, WaitFor and the destructor rely on so that the child is never reaped twice.
 * The free functions build paths to test and suite programs and capture a shell command's output.
 */
#include "ostrel/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace ostrel::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int outPipe[2], inPipe[2];
  // Both pipes are close-on-exec so that no stray copies reach other children; the dup2 onto 0 and
  // 1 gives the child copies without that flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so reading out_ sees end of file once the child exits and
  // the child sees end of input after CloseInput.
  close(outPipe[1]);
  close(inPipe[0]);
  out_ = outPipe[0];
  in_ = inPipe[1];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) Kill();
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

std::string ChildProcess::ReadLine(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = buffer_.find('\n');
    // A line already buffered is returned without waiting; with "ab\ncd" buffered, the call
    // returns "ab" and keeps "cd".
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // The deadline is fixed at entry, so repeated polls and reads share the one timeout instead of
    // each restarting it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    // On a timeout or an interrupted poll the loop goes round again, and the remaining-time check
    // above ends it.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error returns whatever is buffered without a newline, which may be
    // "".
    if (n <= 0) {
      std::string rest = buffer_;
      buffer_.clear();
      return rest;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // Loops because a pipe write may take only part of the text; on any error other than EINTR the
    // rest is dropped silently.
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::Kill() {
  if (reaped_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

int ChildProcess::Wait() {
  if (!reaped_) {
    // Retries only on EINTR; the status is stored and reaped_ set, so later calls return the same
    // code without calling waitpid again.
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // For a child killed by SIGKILL (signal 9) this gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

int ChildProcess::WaitFor(int timeoutMs) {
  if (!reaped_ && pid_ > 0) {
    // A pidfd becomes readable when the process exits; failing to open one returns -1 as if the
    // child still ran.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    close(fd);
    // A timeout or poll error leaves the child unreaped; a negative timeoutMs makes poll wait
    // without a limit.
    if (n <= 0) return -1;
  }
  return Wait();
}

std::string TestProgram(const std::string& name) {
  char self[PATH_MAX];
  // readlink does not add a terminating NUL, so only its returned length is used.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  // The running test's folder; if readlink fails, dir stays empty, rfind finds nothing, and the
  // result is "/" + name.
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/" + name;
}

std::string SuiteProgram(const std::string& name) {
  const char* bin = std::getenv("OSTREL_BIN");
  // A non-empty OSTREL_BIN wins; otherwise the path is the test's folder followed by "../bin/" and
  // the name.
  if (bin && *bin) return std::string(bin) + "/" + name;
  return TestProgram("../bin/" + name);
}

std::string ShellOutput(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) said += buffer;
  // The command's exit status is discarded; only its output is returned.
  pclose(p);
  return said;
}

}  // namespace ostrel::testing
