// The random-operation exerciser of the read-write mount: its pieces, shared
// by the disc handling (disc.cpp), the run of an op list against the model
// (run.cpp) and the program (main.cpp). README.md says how they fit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exr {

// A deterministic generator of our own (splitmix64): the same seed gives the
// same sequence on every machine and run.
inline uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }

 private:
  uint64_t state_;
};

// The byte that op `opId` of a run from `seed` writes at `offset` of a file:
// a mismatch names the op whose bytes were seen.
inline uint8_t ByteAt(uint64_t seed, uint32_t opId, uint64_t offset) {
  uint64_t w = Mix64(Mix64(seed) ^ Mix64(uint64_t(opId) + 1) ^ ((offset >> 3) * 0xD6E8FEB86659FD93ull));
  return uint8_t(w >> ((offset & 7) * 8));
}

// A kind of medium the suite writes, as the exerciser makes it.
struct Medium {
  const char* Name;
  const char* Model;    // the writer (drivectl models)
  const char* Disc;     // the blank disc (drivectl insert)
  const char* Version;  // Plimsett /V:
  bool Mirror;          // Plimsett /M (the metadata mirror, UDF 2.50 and 2.60)
  uint32_t Blocks;      // the blank disc's size
  bool WriteOnce;       // formatted with a virtual allocation table
  bool Read7z;          // 7-Zip reads the kind
  // Every rewrite takes a cluster of the drive's spare area (BD-R in
  // pseudo-overwrite): a long run uses it up, and the mount then refuses
  // changes with ENOSPC, as a full disc does. The run's ops end there; the
  // end checks find every change taken before it.
  bool SpareRunsOut;
};
const std::vector<Medium>& Media();
const Medium* FindMedium(const std::string& name);

enum class Kind : uint8_t {
  Create, Open, Reopen, Pwrite, Pread, Append, TruncDown, TruncUp, Mmap, Fsync, Close,
  Rename, Unlink, Mkdir, Rmdir, Stat, Readdir, Verify, Remount,
  SharedCreate, SharedRename, SharedUnlink,
  Count
};
const char* KindName(Kind k);

// One operation: what it does is decided when it runs, from its random
// parameters and the model's state then (a handle or a name picked modulo
// what exists), so that any sub-list of a sequence still runs.
struct Op {
  uint32_t Id = 0;      // its index in the generated sequence (the data's tag)
  uint16_t Thread = 0;  // the thread that runs it (0 in the single mode)
  Kind K = Kind::Pread;
  uint64_t A = 0, B = 0, C = 0;
};
// What a run leaves out, to look past a fault already known (--without):
// kinds of op, and two variants of others.
struct Without {
  std::vector<Kind> Kinds;
  bool UnlinkOpen = false;   // unlink only files no handle holds
  bool RenameOver = false;   // no rename onto an existing file
  bool RenameDir = false;    // no rename of a folder
  bool Empty() const { return Kinds.empty() && !UnlinkOpen && !RenameOver && !RenameDir; }
};
// Parses "KIND,KIND,unlink-open,rename-over,rename-dir"; false on an unknown word.
bool ParseWithout(const std::string& list, Without* out);

// `ops` operations from `seed` for `threads` threads (1: the single mode).
std::vector<Op> Generate(uint64_t seed, uint32_t ops, int threads, const Without& without = {});

// The disc of one run: a drive holding the medium, formatted once and
// restored from a copy before every run. The first disc makes a state root of
// its own with drive E:; with `sharing` another disc's root, the disc is drive
// `letter` there, mounted by the same driver host as that disc.
class Disc {
 public:
  ~Disc();
  bool Prepare(const Medium& medium, std::string* err, char letter = 'E', const Disc* sharing = nullptr);
  bool Restore(std::string* err);
  bool Mount(std::string* err);
  // The unmount through `ostrel-udf -u`: exit 0 and the last words "clean".
  bool Unmount(std::string* err);
  // Lets go of a mount left behind by a failed run.
  void ForceUnmount();
  // The disc as the checker and outside readers take it: what READ finds, up
  // to the last block a reader may address (drivectl readout).
  std::string ReaderImage();
  // What the driver host wrote to its log (udfhost/host.log): its last
  // lines, empty when it said nothing.
  std::string HostSaid() const;
  const std::string& Root() const { return root_; }
  const std::string& MountPoint() const { return mnt_; }
  const Medium* Kind() const { return medium_; }
  bool Mounted() const { return mounted_; }
  char Letter() const { return letter_; }

 private:
  bool WaitForRelease(int seconds);
  std::string DriveDir() const;
  const Medium* medium_ = nullptr;
  std::string root_, mnt_, bin_;
  char letter_ = 'E';
  bool ownsRoot_ = false;  // the root goes with the disc that made it
  bool mounted_ = false;
};

// Runs a shell command; its exit code, its output (stdout and stderr) in *out.
int Sh(const std::string& command, std::string* out = nullptr);
std::string Quote(const std::string& s);

struct Failure {
  bool Failed = false;
  std::string Stage;  // the failure's kind: a shrunk sequence must fail the same way
  std::string What;   // what was expected and seen
  uint32_t OpId = 0;  // the op that found it (the last op for the end checks)
};

struct RunOptions {
  uint64_t Seed = 1;
  int Threads = 1;
  bool OutsideReaders = true;  // udfclient, udfdump and 7-Zip after the run
  std::string Work;            // a folder for the readers' output
  Without Leave;               // what the run leaves out
};

struct RunResult {
  Failure F;
  std::vector<std::string> Log;  // the ops as run, in the order they began
  uint64_t OpsRun = 0;
  int Remounts = 0;
  uint32_t FullAt = 0;           // the op the disc refused as full (SpareRunsOut), 0: none
  std::vector<uint32_t> Idle;    // the ops that found nothing to work on
};

// Runs `ops` on the disc (restored first) against the model, then the end
// checks: unmount clean, udfcheck, remount and read back, outside readers.
RunResult RunSequence(Disc& disc, const std::vector<Op>& ops, const RunOptions& options);

}  // namespace exr
