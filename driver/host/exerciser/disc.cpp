// The exerciser's disc: a state root of its own (or one shared with other
// discs, mounted by one driver host), a drive holding the medium formatted by
// Plimsett once, a copy of the formatted disc that every run starts from, and
// the mount program run as a user runs it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "exerciser.h"

namespace exr {

const std::vector<Medium>& Media() {
  // The write-once kinds are larger (their images are sparse files): every
  // write, and every remount's allocation table, takes new blocks. BD-R in
  // pseudo-overwrite is a whole single-layer disc: its spare area, which
  // every rewrite draws on, is the drive's default for that size.
  static const std::vector<Medium> media = {
      {"dvd_plus_rw_200", "dvd-rw-nomrw", "dvd+rw", "2.00", false, 60000, false, true, false},
      {"dvd_plus_rw_250", "dvd-rw-nomrw", "dvd+rw", "2.50", false, 60000, false, true, false},
      {"bd_re_260_mirror", "bd", "bd-re", "2.60", true, 60000, false, true, false},
      {"dvd_ram_200", "dvd-rw-nomrw", "dvd-ram", "2.00", false, 60000, false, true, false},
      {"cd_rw_200", "cd-rw-nomrw", "cd-rw", "2.00", false, 60000, false, true, false},
      {"dvd_r_200", "dvd-rw-nomrw", "dvd-r", "2.00", false, 200000, true, false, false},
      {"cd_r_200", "cd-rw-nomrw", "cd-r", "2.00", false, 200000, true, false, false},
      {"bd_r_250", "bd-pow", "bd-r", "2.50", false, 200000, true, false, false},
      {"bd_r_pow_260", "bd-pow", "bd-r", "2.60", false, 12219392, true, false, true},
      // The same on a small disc, whose spare area a run of 2,000 ops uses up.
      {"bd_r_pow_260_small", "bd-pow", "bd-r", "2.60", false, 200000, true, false, true},
  };
  return media;
}

const Medium* FindMedium(const std::string& name) {
  for (const Medium& m : Media())
    if (name == m.Name) return &m;
  return nullptr;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int Sh(const std::string& command, std::string* out) {
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

namespace {
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
bool Must(const std::string& command, std::string* err) {
  std::string out;
  int code = Sh(command, &out);
  if (code == 0) return true;
  *err = command + " (exit " + std::to_string(code) + "):\n" + out;
  return false;
}
}  // namespace

Disc::~Disc() {
  if (root_.empty()) return;
  ForceUnmount();
  if (ownsRoot_ && !std::getenv("EXERCISER_KEEP_ROOT")) Sh("rm -rf " + Quote(root_));
}

std::string Disc::DriveDir() const { return root_ + "/mmc/drive-" + letter_; }

bool Disc::Prepare(const Medium& medium, std::string* err, char letter, const Disc* sharing) {
  medium_ = &medium;
  letter_ = letter;
  const char* bin = std::getenv("OSTREL_BIN");
  if (!bin) {
    *err = "OSTREL_BIN names no folder of the suite's programs";
    return false;
  }
  bin_ = bin;
  const std::string b = Quote(bin_) + "/";
  if (sharing) {
    root_ = sharing->root_;
    mnt_ = root_ + "/mnt-" + letter_;
  } else {
    char tmpl[] = "/tmp/oxr-XXXXXX";  // short: the state root's sockets
    if (!mkdtemp(tmpl)) {
      *err = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    root_ = tmpl;
    ownsRoot_ = true;
    mnt_ = root_ + "/mnt";
    setenv("OSTREL_ROOT", root_.c_str(), 1);
    if (!Must(b + "ostrel-setup", err)) return false;
  }
  mkdir(mnt_.c_str(), 0755);
  const std::string d = std::string(1, letter_);
  std::string blocks = std::to_string(medium.Blocks);
  if (!Must(b + "drivectl create " + d + " " + medium.Model, err) ||
      !Must(b + "drivectl insert " + d + " " + medium.Disc + " blank --blocks " + blocks, err) ||
      !Must("printf 'y\\n' | timeout 120 " + b + "Plimsett " + d + ": /V:" + medium.Version + (medium.Mirror ? " /M" : "") +
                " /L:EXERCISE /Q",
            err) ||
      !Must(b + "drivectl load " + d, err))
    return false;
  // The formatted disc, kept for every run to start from.
  const std::string drive = Quote(DriveDir());
  return Must("cp -a --sparse=always " + drive + "/disc " + Quote(root_ + "/blank-disc-" + d) + " && cp -a " + drive +
                  "/drive.state " + Quote(root_ + "/blank-drive.state-" + d),
              err);
}

// Until the host of an earlier run let the drive go: alone, until that host
// ended; sharing a host, until it let go of this drive.
bool Disc::WaitForRelease(int seconds) {
  const std::string lock = root_ + "/udfhost/" + (ownsRoot_ ? std::string("host") : std::string(1, letter_)) + ".lock";
  for (int i = 0; i < seconds * 20; ++i) {
    int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    if (free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Disc::Restore(std::string* err) {
  ForceUnmount();
  if (!WaitForRelease(30)) {
    *err = "the driver host of an earlier run did not let the drive go";
    return false;
  }
  const std::string drive = Quote(DriveDir()), d(1, letter_);
  unlink((root_ + "/udfhost/" + d + ".exit").c_str());
  return Must("rm -rf " + drive + "/disc && cp -a --sparse=always " + Quote(root_ + "/blank-disc-" + d) + " " + drive +
                  "/disc && cp -a " + Quote(root_ + "/blank-drive.state-" + d) + " " + drive + "/drive.state",
              err);
}

bool Disc::Mount(std::string* err) {
  std::string out;
  const std::string d(1, letter_);
  int code = Sh("timeout 60 " + Quote(bin_ + "/ostrel-udf") + " " + d + ": " + Quote(mnt_), &out);
  if (code != 0 || out.find("(read-write)") == std::string::npos) {
    *err = "ostrel-udf " + d + ": MNT exited " + std::to_string(code) + ": " + out;
    if (code == 0) mounted_ = true;
    return false;
  }
  mounted_ = true;
  return true;
}

bool Disc::Unmount(std::string* err) {
  std::string out;
  int code = Sh("timeout 60 " + Quote(bin_ + "/ostrel-udf") + " -u " + Quote(mnt_), &out);
  if (code != 0) {
    *err = "ostrel-udf -u exited " + std::to_string(code) + ": " + out;
    return false;
  }
  mounted_ = false;
  // The host writes its last words as it lets the drive go.
  const std::string words = ReadText(root_ + "/udfhost/" + std::string(1, letter_) + ".exit");
  if (words != "clean\n") {
    *err = "the host's last words are not \"clean\": " + words;
    return false;
  }
  return true;
}

void Disc::ForceUnmount() {
  std::string out;
  Sh("mountpoint -q " + Quote(mnt_) + " && { timeout 60 " + Quote(bin_ + "/ostrel-udf") + " -u " + Quote(mnt_) +
         " || fusermount3 -uz " + Quote(mnt_) + "; }",
     &out);
  mounted_ = false;
}

std::string Disc::HostSaid() const {
  const std::string log = ReadText(root_ + "/udfhost/host.log");
  // The start of the tenth line from the end.
  size_t start = log.size();
  for (int lines = 0; lines < 10 && start > 0; ++lines) {
    const size_t nl = start >= 2 ? log.rfind('\n', start - 2) : std::string::npos;
    start = nl == std::string::npos ? 0 : nl + 1;
  }
  return log.substr(start);
}

std::string Disc::ReaderImage() {
  const std::string copy = root_ + "/recorded-" + letter_ + ".img";
  // Through drivectl, in this disc's state root: this process keeps the
  // root it first looked at, and each medium has a root of its own.
  std::string err;
  if (!Must("OSTREL_ROOT=" + Quote(root_) + " " + Quote(bin_) + "/drivectl readout " + std::string(1, letter_) + " " +
                Quote(copy),
            &err))
    std::fprintf(stderr, "exerciser: %s\n", err.c_str());
  return copy;
}

}  // namespace exr
