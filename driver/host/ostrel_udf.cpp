// ostrel-udf: the mount program of OstrelUDF. Mounts the disc in an emulated
// drive at a folder for every Linux program, through the state root's one
// driver host (started by the first mount, in this process's child or, with
// -f, in this process; later mounts ask it), which lets the suite's programs
// reach the volumes and the driver's control device while it runs.
//
//   ostrel-udf E: MOUNTPOINT [-f]   mount (in the background unless -f)
//   ostrel-udf -u MOUNTPOINT|E:     unmount (fusermount3 -u does the same)
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_letter.h"
#include "fuse_session.h"
#include "heap_pages.h"
#include "mount_point.h"
#include "mount_requests.h"
#include "ostrel/clock.h"
#include "ostrel/stateroot.h"
#include "ostrel/volume_channel_server.h"
#include "udf_host.h"
#include "write_back_report.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitRefused = 2;
constexpr int kExitFailed = 3;
// The last words of a drive whose writes all reached the disc and whose
// volume the driver let go.
constexpr char kClean[] = "clean\n";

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
  if (!message.empty()) std::fprintf(code == 0 ? stdout : stderr, "ostrel-udf: %s\n", message.c_str());
  return code;
}

std::string LastWordsPath(char letter) { return ostrel::StateDir("udfhost") + "/" + letter + ".exit"; }

// Where a host serving in the background says what it would say on stderr
// (a stop of the driver, with its code, among it).
std::string HostLogPath() { return ostrel::StateDir("udfhost") + "/host.log"; }

// The last line of the host's log, for the words of a host that ended
// without its own: empty when it said nothing.
std::string LastLogLine() {
  std::string log;
  ostrel::ReadWholeFile(HostLogPath(), log);
  while (!log.empty() && log.back() == '\n') log.pop_back();
  const size_t start = log.rfind('\n');
  return start == std::string::npos ? log : log.substr(start + 1);
}

void WriteLastWords(char letter, const std::string& words) { ostrel::AtomicWriteFile(LastWordsPath(letter), words); }

// A drive's last words: "clean" when the driver had nothing to say.
std::string LastWords(const std::string& said) { return said.empty() ? std::string(kClean) : said; }

// The exit code of a program that saw the drive's mount end, from the last
// words the host wrote before it let the drive go: 0 for "clean", else 3
// after saying them.
int ExitForLastWords(char letter) {
  std::string words;
  ostrel::ReadWholeFile(LastWordsPath(letter), words);
  if (words == kClean) return 0;
  if (words.empty() || words == "mounted\n") {
    words = "the host ended before it let the drive go\n";
    const std::string said = LastLogLine();
    if (!said.empty()) words += "its last message (" + HostLogPath() + "): " + said + "\n";
  }
  std::fprintf(stderr, "ostrel-udf: drive %c: was unmounted, but not clean:\n%s", letter, words.c_str());
  return kExitFailed;
}

// The state root's one driver host: the driver loaded once, every mounted
// drive's volume served at its folder, the volumes and the control device
// served to the suite's programs, and `ostrel-udf E: M` of other processes
// taken as requests. It ends after the last unmount, as a shutdown.
class CDriverHost {
 public:
  CDriverHost()
      : channel_(host_),
        requests_([this](char letter, const std::string& point, std::string* message) {
          return Mount(letter, point, message);
        }) {}

  bool Start(std::string* error) {
    return host_.LoadDriver(error) && channel_.Start(error) && requests_.Start(error);
  }

  // Mounts the drive's disc at `mountPoint`; the exit code for the program
  // that asked, with its message.
  int Mount(char letter, const std::string& mountPoint, std::string* message) {
    std::lock_guard<std::mutex> one(mountMu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (ending_) return udfhost::kHostEnding;
    }
    auto hold = std::make_unique<udfhost::CDriveHold>(letter);
    std::string holder;
    if (!hold->Take(&holder)) {
      // Out of descriptors, say: that is the reason, not another mount.
      if (int error = hold->OpenError())
        *message = std::string("drive ") + letter +
                   ": cannot be mounted now: the driver host cannot open its hold of the drive (" +
                   std::strerror(error) + ")";
      else
        *message = std::string("drive ") + letter + ": is already mounted" + (holder.empty() ? "" : " at " + holder);
      return EndIfIdle(kExitRefused);
    }
    // A host that was killed left its mount behind: the next mount clears it.
    std::string stale = hold->StaleMountPoint(), type;
    if (!stale.empty() && udfhost::IsMountPoint(stale, &type) &&
        type == std::string("fuse.") + ostrel::fuse::kFuseSubtype)
      udfhost::DetachMount(stale, true);
    *message = udfhost::CheckMountPoint(mountPoint);
    if (!message->empty()) return EndIfIdle(kExitRefused);
    if (!host_.Mount(letter, message)) return EndIfIdle(kExitRefused);
    auto session = std::make_unique<ostrel::fuse::CFuseSession>(*host_.Bridge(letter), std::string(1, letter) + ":");
    if (!session->Mount(mountPoint, message, false)) {
      session.reset();
      host_.Detach(letter);
      return EndIfIdle(kExitRefused);
    }
    hold->Record(mountPoint);
    WriteLastWords(letter, "mounted\n");
    *message = udfhost::MountedMessage(letter, mountPoint, session->Writable(), host_.UserChoseReadOnly(letter),
                                       host_.Refusal(letter));
    std::lock_guard<std::mutex> g(mu_);
    ostrel::fuse::CFuseSession* served = session.get();
    served_[letter] = Served{std::move(hold), std::move(session)};
    loops_.emplace_back([this, letter, served] {
      served->Loop();
      Ended(letter);
    });
    return 0;
  }

  // Every mount's session ends (a signal).
  void ExitAll() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [letter, s] : served_) s.Session->Exit();
  }

  // Serves until the last mount ended, then ends as a shutdown would: the
  // exit code of the host.
  int Run() {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return ending_; });
    }
    requests_.Stop();
    for (std::thread& t : loops_) t.join();
    channel_.Stop();
    std::string leaked = host_.Stop();
    lastReport_.reset();
    if (last_) WriteLastWords(last_, LastWords(lastWords_ + (leaked.empty() ? "" : "pool left behind:\n" + leaked)));
    if (lastHold_) lastHold_->Release();
    if (!lastWords_.empty()) std::fprintf(stderr, "ostrel-udf: drive %c: %s", last_, lastWords_.c_str());
    if (!leaked.empty()) {
      std::fprintf(stderr, "ostrel-udf: the driver left pool behind:\n%s", leaked.c_str());
      return kExitFailed;
    }
    return lastWords_.empty() ? 0 : kExitFailed;
  }

 private:
  struct Served {
    std::unique_ptr<udfhost::CDriveHold> Hold;
    std::unique_ptr<ostrel::fuse::CFuseSession> Session;
  };

  // A refused mount: with nothing else served the host ends.
  int EndIfIdle(int code) {
    std::lock_guard<std::mutex> g(mu_);
    if (served_.empty()) {
      ending_ = true;
      cv_.notify_all();
    }
    return code;
  }

  // On the session's thread once its mount point was unmounted: the drive
  // goes, the others stay; after the last the host ends.
  void Ended(char letter) {
    std::lock_guard<std::mutex> one(mountMu_);
    Served s;
    {
      std::lock_guard<std::mutex> g(mu_);
      s = std::move(served_[letter]);
      served_.erase(letter);
    }
    // The unmount waits while this tells that the write-back moves.
    auto report = std::make_unique<udfhost::CWriteBackReport>(letter);
    s.Session->Unmount();
    s.Session.reset();
    std::string kept = host_.Detach(letter);
    std::lock_guard<std::mutex> g(mu_);
    if (served_.empty()) {
      // The host's end tells how the driver ended.
      ending_ = true;
      last_ = letter;
      lastWords_ = kept;
      lastHold_ = std::move(s.Hold);
      lastReport_ = std::move(report);
      cv_.notify_all();
      return;
    }
    WriteLastWords(letter, LastWords(kept));
    s.Hold->Release();
  }

  udfhost::CUdfHost host_;
  ostrel::volchannel::CChannelServer channel_;
  udfhost::CMountRequestServer requests_;
  std::mutex mountMu_;  // one mount or unmount at a time; before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<char, Served> served_;
  std::vector<std::thread> loops_;
  bool ending_ = false;
  char last_ = 0;
  std::string lastWords_;  // what the last drive's detach left to say
  std::unique_ptr<udfhost::CDriveHold> lastHold_;
  std::unique_ptr<udfhost::CWriteBackReport> lastReport_;  // told until the host's end
};

std::atomic<CDriverHost*> g_host{nullptr};

// SIGINT, SIGTERM and SIGHUP end every mount; a thread of its own takes
// them (blocked everywhere else, before any other thread starts).
void HandleSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (int sig; sigwait(&set, &sig) == 0;)
      if (CDriverHost* host = g_host.load()) host->ExitAll();
  }).detach();
}

// This process becomes the state root's host (it holds the host lock) and
// mounts the first drive; in the background in a child of its own.
int RunHost(udfhost::CHostLock& lock, char letter, const std::string& mountPoint, bool foreground) {
  int reportFd = -1;
  if (!foreground) {
    // Before any thread starts: the host runs in the child.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return kExitFailed;
    pid_t child = fork();
    if (child < 0) return kExitFailed;
    if (child > 0) {
      close(p[1]);
      lock.HandOver();
      return AwaitReport(p[0]);
    }
    close(p[0]);
    setsid();
    reportFd = p[1];
  }
  HandleSignals();
  // One heap for all of the host's threads, taken before any starts: a
  // thread's heap of its own grows a page at a time, one system call per
  // page (about 1,800 in the first walk of 10,000 entries after a mount,
  // whose records the worker serving it makes); the process's heap grows in
  // far larger steps. The threads mostly serve one after another.
  mallopt(M_ARENA_MAX, 1);
  udfhost::ReserveHeapReach();
  CStartReport report(reportFd);
  CDriverHost host;
  std::string message;
  if (!host.Start(&message)) {
    report.Send(kExitRefused, message);
    return kExitRefused;
  }
  udfhost::AdviseHeapHugePages();
  g_host = &host;
  int code = host.Mount(letter, mountPoint, &message);
  if (code == 0 && foreground) {
    // The one line a person (or a script) waits for before using the mount.
    std::printf("ostrel-udf: %s\n", message.c_str());
    std::fflush(stdout);
    message.clear();
  }
  report.Send(code, message);
  if (!foreground) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    int log = open(HostLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    dup2(log >= 0 ? log : null, 2);
    if (log > 2) close(log);
    if (null > 2) close(null);
  }
  int ended = host.Run();
  g_host = nullptr;
  return code != 0 ? code : ended;
}

int Mount(char letter, const std::string& mountPointArg, bool foreground) {
  std::string reason;
  if (!ostrel::fuse::FuseUsable(&reason)) {
    std::fprintf(stderr, "ostrel-udf: %s\n", reason.c_str());
    return kExitRefused;
  }
  const std::string mountPoint = udfhost::AbsolutePath(mountPointArg);
  // The host of the state root mounts it; the first mount starts the host.
  // A host that is starting or ending holds the lock a little while.
  for (int tries = 0; tries < 1200; ++tries) {
    int code = kExitFailed;
    std::string message;
    if (udfhost::AskHostToMount(letter, mountPoint, &code, &message)) {
      if (code == udfhost::kHostEnding) {
        udfhost::CHostLock::WaitForRelease(60);
        continue;
      }
      if (code == udfhost::kHostBusy) {
        ostrel::Clock::Instance().SleepMs(50);
        continue;
      }
      if (!message.empty()) std::fprintf(code == 0 ? stdout : stderr, "ostrel-udf: %s\n", message.c_str());
      if (code == 0 && foreground) {
        std::fflush(stdout);
        udfhost::CDriveHold::AwaitRelease(letter);  // stays until the drive's mount ends
        return ExitForLastWords(letter);
      }
      return code;
    }
    udfhost::CHostLock lock;
    if (lock.TryTake()) return RunHost(lock, letter, mountPoint, foreground);
    ostrel::Clock::Instance().SleepMs(50);
  }
  std::fprintf(stderr, "ostrel-udf: no driver host answered\n");
  return kExitFailed;
}

// How long nothing may move before an unmount gives up on the host
// (OSTREL_UNMOUNT_STALL_SECONDS, else a minute).
int StallSeconds() {
  const char* set = std::getenv("OSTREL_UNMOUNT_STALL_SECONDS");
  const int seconds = set ? std::atoi(set) : 0;
  return seconds > 0 ? seconds : 60;
}

// Waits until the host of `letter` has let the drive go, showing on a
// terminal what its report says, as copy tools show theirs; gives up only
// once nothing has moved for StallSeconds().
int WaitForHostEnd(char letter) {
  const int stall = StallSeconds();
  const bool terminal = isatty(STDERR_FILENO);
  std::string said = udfhost::WriteBackReport(letter);
  bool shown = false;
  for (int still = 0; !udfhost::CDriveHold::WaitForRelease(letter, 1);) {
    const std::string now = udfhost::WriteBackReport(letter);
    still = now != said ? 0 : still + 1;
    said = now;
    if (terminal && !now.empty()) {
      std::fprintf(stderr, "\rostrel-udf: drive %c: writing back: %s\033[K", letter, now.c_str());
      shown = true;
    }
    if (still >= stall) {
      if (shown) std::fputc('\n', stderr);
      std::fprintf(stderr, "ostrel-udf: the host of drive %c: did not end: nothing moved for %d s%s\n", letter, stall,
                   said.empty() ? "" : ("; left: " + said).c_str());
      return kExitFailed;
    }
  }
  if (shown) std::fputc('\n', stderr);
  return ExitForLastWords(letter);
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
  // The host dismounts, writing everything back, shuts the driver down and
  // ends: waited for as long as its report moves.
  return WaitForHostEnd(letter);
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
