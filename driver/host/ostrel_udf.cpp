// ostrel-udf: the mount program of OstrelUDF. Mounts the disc in an emulated
// drive at a folder for every Linux program, through the driver running in
// this process (the host), and lets the suite's programs reach the drive's
// volume while it is mounted.
//
//   ostrel-udf E: MOUNTPOINT [-f]   mount (in the background unless -f)
//   ostrel-udf -u MOUNTPOINT|E:     unmount (fusermount3 -u does the same)
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "drive/drive_letter.h"
#include "fuse_session.h"
#include "mount_point.h"
#include "ostrel/stateroot.h"
#include "ostrel/volume_channel_server.h"
#include "udf_host.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitRefused = 2;
constexpr int kExitFailed = 3;

void Usage() {
  std::fputs(
      "usage: ostrel-udf E: MOUNTPOINT [-f]   mounts the disc in drive E: at MOUNTPOINT\n"
      "                                        (an empty folder); -f stays in the foreground\n"
      "       ostrel-udf -u MOUNTPOINT|E:      unmounts it (as fusermount3 -u MOUNTPOINT does)\n",
      stderr);
}

char ParseLetter(const std::string& arg) {
  if (arg.size() != 2 || arg[1] != ':' || !std::isalpha(static_cast<unsigned char>(arg[0]))) return 0;
  return CDriveLetter::From(arg[0]).Char();
}

// How the host tells the program that started it how the mount went: one
// byte of exit code, then the message. In the foreground it is printed.
class CStartReport {
 public:
  explicit CStartReport(int fd) : fd_(fd) {}
  void Send(int code, const std::string& message) {
    if (fd_ < 0) {
      if (!message.empty()) std::fprintf(stderr, "ostrel-udf: %s\n", message.c_str());
      return;
    }
    char c = static_cast<char>(code);
    if (write(fd_, &c, 1) == 1 && !message.empty()) (void)!write(fd_, message.data(), message.size());
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The parent waits for the host's report and ends with its code.
int AwaitReport(int fd) {
  char code = kExitFailed;
  std::string message;
  if (read(fd, &code, 1) != 1) message = "the host ended before it mounted";
  char buffer[512];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
  if (!message.empty()) std::fprintf(stderr, "ostrel-udf: %s\n", message.c_str());
  return code;
}

void WriteLastWords(char letter, const std::string& words) {
  ostrel::AtomicWriteFile(ostrel::StateDir("udfhost") + "/" + letter + ".exit", words);
}

int Mount(char letter, const std::string& mountPoint, bool foreground) {
  std::string reason;
  if (!ostrel::fuse::FuseUsable(&reason)) {
    std::fprintf(stderr, "ostrel-udf: %s\n", reason.c_str());
    return kExitRefused;
  }
  udfhost::CDriveHold hold(letter);
  std::string holder;
  if (!hold.Take(&holder)) {
    std::fprintf(stderr, "ostrel-udf: drive %c: is already mounted%s by another ostrel-udf\n", letter,
                 holder.empty() ? "" : (" at " + holder).c_str());
    return kExitRefused;
  }
  // A host that was killed left its mount behind: the next mount clears it.
  std::string stale = hold.StaleMountPoint(), type;
  if (!stale.empty() && udfhost::IsMountPoint(stale, &type) && type == std::string("fuse.") + ostrel::fuse::kFuseSubtype)
    udfhost::DetachMount(stale, true);
  std::string problem = udfhost::CheckMountPoint(mountPoint);
  if (!problem.empty()) {
    std::fprintf(stderr, "ostrel-udf: %s\n", problem.c_str());
    return kExitRefused;
  }
  int reportFd = -1;
  if (!foreground) {
    // Before any thread starts: the host runs in the child.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return kExitFailed;
    pid_t child = fork();
    if (child < 0) return kExitFailed;
    if (child > 0) {
      close(p[1]);
      hold.HandOver();
      return AwaitReport(p[0]);
    }
    close(p[0]);
    setsid();
    reportFd = p[1];
  }
  CStartReport report(reportFd);
  udfhost::CUdfHost host(letter);
  std::string error;
  if (!host.Start(&error)) {
    report.Send(kExitRefused, error);
    return kExitRefused;
  }
  ostrel::volchannel::CChannelServer channel(letter, host);
  if (!channel.Start(&error)) {
    report.Send(kExitRefused, error);
    host.Stop();
    return kExitRefused;
  }
  ostrel::fuse::CFuseSession session(host.Bridge(), std::string(1, letter) + ":");
  if (!session.Mount(mountPoint, &error)) {
    report.Send(kExitRefused, error);
    channel.Stop();
    host.Stop();
    return kExitRefused;
  }
  hold.Record(mountPoint);
  WriteLastWords(letter, "mounted\n");
  report.Send(0, "");
  if (foreground) {
    // The one line a person (or a script) waits for before using the mount.
    std::printf("ostrel-udf: drive %c: is mounted at %s\n", letter, mountPoint.c_str());
    std::fflush(stdout);
  }
  if (!foreground) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  session.Loop();
  session.Unmount();
  channel.Stop();
  std::string leaked = host.Stop();
  WriteLastWords(letter, leaked.empty() ? "clean\n" : "pool left behind:\n" + leaked);
  hold.Release();
  if (!leaked.empty()) {
    std::fprintf(stderr, "ostrel-udf: the driver left pool behind:\n%s", leaked.c_str());
    return kExitFailed;
  }
  return 0;
}

int Unmount(const std::string& what) {
  char letter = ParseLetter(what);
  std::string mountPoint = letter ? udfhost::CDriveHold::MountPointOf(letter) : what;
  if (!letter) letter = udfhost::CDriveHold::DriveAt(what);
  if (!letter || mountPoint.empty()) {
    std::fprintf(stderr, "ostrel-udf: %s is not mounted by ostrel-udf\n", what.c_str());
    return kExitRefused;
  }
  if (!udfhost::DetachMount(mountPoint, false)) {
    std::fprintf(stderr, "ostrel-udf: %s cannot be unmounted: %s\n", mountPoint.c_str(), std::strerror(errno));
    return kExitRefused;
  }
  // The host dismounts, shuts the driver down and ends.
  if (!udfhost::CDriveHold::WaitForRelease(letter, 60)) {
    std::fprintf(stderr, "ostrel-udf: the host of drive %c: did not end\n", letter);
    return kExitFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && (args[0] == "-u" || args[0] == "--unmount")) return Unmount(args[1]);
  bool foreground = false;
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      positional.push_back(a);
    }
  }
  char letter = positional.size() == 2 ? ParseLetter(positional[0]) : 0;
  if (!letter) {
    Usage();
    return kExitUsage;
  }
  return Mount(letter, positional[1], foreground);
}
