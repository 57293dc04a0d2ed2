// One run of an op list through the mount, against a model of every file's
// bytes and every folder: each thread (one in the single mode) works in a
// folder of its own and keeps the model of it; in the concurrent mode the
// threads also make, rename and remove names of their own in one shared
// folder. Remount ops end a phase: the threads stop, every handle is closed,
// the whole tree is checked, the disc is unmounted and mounted again through
// ostrel-udf and checked once more. After the last phase: unmount (exit 0,
// "clean"), udfcheck, a remount that must show the model, and the outside
// readers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "exerciser.h"
#include "udfclient_tools.h"

namespace exr {

// Generates a weighted random op list from a seed, then runs it against a mounted disc while a
// model of each thread's tree predicts every result. RunSequence splits the list at remount ops
// into phases and gives each phase's ops to one Worker per thread. Each Worker makes the system
// calls, compares errno, sizes, listings and bytes with its model, and updates the model only when
// a call went as expected. Workers share only a stop flag, a log sequence counter and an optional
// full-disc marker; a Worker's model is touched only by its own thread during a phase and by the
// coordinator between phases. File bytes come from ByteAt keyed by seed, op id and file offset, so
// CompareBytes and Attribute can name the op whose bytes a mismatch shows, and Collect hands the
// model to the outside readers at the end.
const char* KindName(Kind k) {
  static const char* const names[] = {"create", "open", "reopen", "pwrite", "pread", "append", "truncate-down",
                                      "truncate-up", "mmap-write", "fsync", "close", "rename", "unlink", "mkdir",
                                      "rmdir", "stat", "readdir", "verify", "remount", "shared-create",
                                      "shared-rename", "shared-unlink"};
  return names[size_t(k)];
}

// Splits the list at commas. The loop runs one step past the end so the last item is handled as if
// a comma followed it. Empty items, as in "pwrite,,fsync" or a trailing comma, are skipped. Three
// names set flags and every other item must be a kind name, otherwise the result is false, and
// items before it may already be stored in `out`. For example, "pwrite,unlink-open" gives Kinds
// {Pwrite} and UnlinkOpen.
bool ParseWithout(const std::string& list, Without* out) {
  std::string item;
  for (size_t at = 0; at <= list.size(); ++at) {
    if (at < list.size() && list[at] != ',') {
      item += list[at];
      continue;
    }
    if (item == "unlink-open") {
      out->UnlinkOpen = true;
    } else if (item == "rename-over") {
      out->RenameOver = true;
    } else if (item == "rename-dir") {
      out->RenameDir = true;
    } else if (!item.empty()) {
      bool found = false;
      for (size_t k = 0; k < size_t(Kind::Count); ++k)
        if (item == KindName(Kind(k))) out->Kinds.push_back(Kind(k)), found = true;
      if (!found) return false;
    }
    item.clear();
  }
  return true;
}

// Deterministic for a given seed: each op gets a kind drawn by weight, a thread, and three random
// words A, B and C that the matching case of Worker::Do reads in its own way.
std::vector<Op> Generate(uint64_t seed, uint32_t count, int threads, const Without& without) {
  // Weights of the kinds (the shared ones only with more than one thread);
  // about one remount in 150 ops.
  struct W {
    Kind K;
    unsigned Weight;
  };
  // The weights sum to 1017, so Remount is about 7 in 1017, near one in 145. The three shared
  // kinds add 100 more, which gives 7 in 1117 with several threads.
  std::vector<W> table = {{Kind::Create, 80},    {Kind::Open, 50},      {Kind::Reopen, 30},   {Kind::Pwrite, 160},
                          {Kind::Pread, 120},    {Kind::Append, 70},    {Kind::TruncDown, 40}, {Kind::TruncUp, 40},
                          {Kind::Mmap, 40},      {Kind::Fsync, 40},     {Kind::Close, 60},    {Kind::Rename, 50},
                          {Kind::Unlink, 50},    {Kind::Mkdir, 30},     {Kind::Rmdir, 20},    {Kind::Stat, 40},
                          {Kind::Readdir, 40},   {Kind::Verify, 50},    {Kind::Remount, 7}};
  if (threads > 1)
    table.insert(table.end(), {{Kind::SharedCreate, 40}, {Kind::SharedRename, 30}, {Kind::SharedUnlink, 30}});
  // A left-out kind keeps its place in the table with weight 0. `pick < 0` never holds, so that
  // kind is never chosen.
  for (W& w : table)
    if (std::find(without.Kinds.begin(), without.Kinds.end(), w.K) != without.Kinds.end()) w.Weight = 0;
  unsigned total = 0;
  for (const W& w : table) total += w.Weight;
  // The mixed seed is XORed with a fixed constant, so this stream differs from other streams drawn
  // from the same seed.
  Rng rng(Mix64(seed) ^ 0x6578657263697365ull);
  std::vector<Op> ops;
  ops.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Op op;
    op.Id = i;
    // Walks the table subtracting weights. For example, pick 100 passes Create (80), which leaves
    // 20, and stops at Open, since 20 < 50.
    uint64_t pick = rng.Below(total);
    for (const W& w : table) {
      if (pick < w.Weight) {
        op.K = w.K;
        break;
      }
      pick -= w.Weight;
    }
    op.Thread = uint16_t(rng.Below(uint64_t(threads)));
    // Remount ops never reach a Worker; the coordinator handles them between phases, so their
    // thread is fixed at 0.
    if (op.K == Kind::Remount) op.Thread = 0;
    op.A = rng.Next();
    op.B = rng.Next();
    op.C = rng.Next();
    ops.push_back(op);
  }
  return ops;
}

namespace {

// The model's cap on file size, 163840 bytes. Writes, appends and truncates are clamped or skipped
// to stay within it.
constexpr size_t kMaxFile = 160 * 1024;
// Create and Open are skipped once this many handles are open.
constexpr size_t kMaxHandles = 8;

// A file's bytes as the model expects them. It is held through shared_ptr so that a handle keeps
// the same Inode after its name is renamed, replaced or unlinked, and Inode identity is compared
// by pointer.
struct Inode {
  std::string Data;
};
using InodeP = std::shared_ptr<Inode>;
// Append records whether the descriptor was opened with O_APPEND, so Reopen can open it the same
// way and Pwrite can model where Linux puts the bytes.
struct Handle {
  int Fd;
  InodeP Ino;
  bool Append;
};

// strerrorname_np is a glibc extension that gives the symbolic name, such as "ENOENT".
std::string ErrName(int e) { return e == 0 ? std::string("success") : std::string(strerrorname_np(e)); }

// The low three bits choose a band and the rest choose the length within it: 3 in 8 give up to 512
// bytes, 3 in 8 up to 4096, 1 in 8 up to 32768, and 1 in 8 whole multiples of 4096 up to 32768.
// For example, x = 11 falls in the second band with (11 >> 3) % 4096 = 1, so the length is 2.
size_t PickLength(uint64_t x) {
  switch (x % 8) {
    case 0: case 1: case 2: return 1 + size_t((x >> 3) % 512);
    case 3: case 4: case 5: return 1 + size_t((x >> 3) % 4096);
    case 6: return 1 + size_t((x >> 3) % 32768);
    default: return 4096 * (1 + size_t((x >> 3) % 8));
  }
}

// Up to n bytes from `at` as lowercase hex pairs, clipped at the string's end; `b` holds two
// digits and the terminator.
std::string Hex(const std::string& s, size_t at, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = at; i < s.size() && i < at + n; ++i) {
    snprintf(b, sizeof b, "%02x", unsigned(uint8_t(s[i])));
    out += b;
  }
  return out.empty() ? "(nothing)" : out;
}

// Which op of the run wrote `bytes` (the file's bytes from `base`) around
// index `at`: the op whose data matches most of the samples.
std::string Attribute(uint64_t seed, const std::vector<Op>& all, uint64_t base, const std::string& bytes, size_t at) {
  // The samples are a window of up to 32 bytes starting at the first differing index.
  if (at >= bytes.size()) return "nothing (the file ends there)";
  const size_t end = std::min(bytes.size(), at + 32);
  // An all-zero window is reported as zeros rather than matched, since zero bytes come from file
  // extension and gaps as well as from writes.
  bool zeros = true;
  for (size_t i = at; i < end; ++i) zeros = zeros && bytes[i] == 0;
  if (zeros) return "zeros";
  const Op* best = nullptr;
  size_t bestCount = 0;
  for (const Op& op : all) {
    // Only the kinds whose data comes from Gen can be the author. Their bytes are regenerated with
    // ByteAt at the same file offset (base + i) to count matches.
    if (op.K != Kind::Pwrite && op.K != Kind::Append && op.K != Kind::Mmap && op.K != Kind::SharedCreate) continue;
    size_t count = 0;
    for (size_t i = at; i < end; ++i) count += ByteAt(seed, op.Id, base + i) == uint8_t(bytes[i]);
    if (count > bestCount) bestCount = count, best = &op;
  }
  // At least three quarters of the window must match; a full window of 32 needs 24. With equal
  // counts the earlier op in the list wins, since only a strictly larger count replaces the best.
  if (best && bestCount * 4 >= (end - at) * 3)
    return "the bytes of op #" + std::to_string(best->Id) + " (" + KindName(best->K) + ")";
  return "bytes no op of this run wrote there";
}

std::string CompareBytes(uint64_t seed, const std::vector<Op>& all, uint64_t base, const std::string& want,
                         const std::string& got) {
  // An empty result means the two agree; callers test for emptiness.
  if (want == got) return {};
  std::ostringstream s;
  if (want.size() != got.size()) s << "expected " << want.size() << " bytes, got " << got.size() << "; ";
  // `first` starts at `common` as the mark for "no differing byte yet".
  size_t common = std::min(want.size(), got.size()), first = common, last = 0, count = 0;
  for (size_t i = 0; i < common; ++i)
    if (want[i] != got[i]) {
      if (first == common) first = i;
      last = i;
      ++count;
    }
  // No byte of the common prefix differs, so only the sizes disagree, which was already stated
  // above.
  if (first == common) {
    s << "the first " << common << " agree";
    return s.str();
  }
  // Offsets are reported as file offsets by adding `base`, since `want` and `got` may start
  // partway into the file.
  s << count << " bytes differ between offsets " << base + first << " and " << base + last << " of the file;"
    << " expected " << Attribute(seed, all, base, want, first) << " [" << Hex(want, first, 12) << "], saw "
    << Attribute(seed, all, base, got, first) << " [" << Hex(got, first, 12) << "]";
  return s.str();
}

// One thread's actor and model. files_ and dirs_ hold paths relative to base_, each beginning with
// "/" (the thread's own folder is ""), handles_ holds the open descriptors, and sharedNames_ holds
// this thread's names in the shared folder. During a phase only its own thread touches these; the
// coordinator reads and calls them only after the threads are joined.
class Worker {
 public:
  Worker(int thread, std::string base, std::string shared, uint64_t seed, const Without& leave,
         const std::vector<Op>* all, std::atomic<bool>* stop, std::atomic<uint64_t>* seq,
         std::atomic<uint32_t>* full)
      : t_(thread), base_(std::move(base)), shared_(std::move(shared)), seed_(seed), leave_(leave), all_(all),
        stop_(stop), seq_(seq), full_(full) {
    // "" stands for the thread's own folder, so PickDir can choose it and paths can be built as
    // dir + "/name".
    dirs_.insert("");
  }

  void RunOps(const std::vector<const Op*>& ops) {
    for (const Op* op : ops) {
      // Both checks run before every op, so a failure or a full disc in any thread ends every
      // thread's phase early.
      if (stop_->load() || (full_ && full_->load())) return;
      ++OpsRun;
      Do(*op);
    }
  }

  // Closes every handle (each close must succeed unless `quiet`).
  void CloseAll(bool quiet, uint32_t opId) {
    // With `quiet`, close errors are ignored. The list is cleared in every case, so a later call
    // closes nothing twice.
    for (const Handle& h : handles_)
      if (close(h.Fd) != 0 && !quiet) Fail(opId, "close-all:errno", "close of a handle: " + ErrName(errno));
    handles_.clear();
  }

  // Every folder listed and every file read whole, against the model.
  void VerifyAll(const std::string& when, uint32_t opId) {
    // dirs_ is ordered, so "" is listed first. The walk stops at the first failure because Fail
    // keeps only the first one anyway.
    for (const std::string& d : dirs_)
      if (!ListCheck(when, opId, d)) return;
    for (const auto& [rel, ino] : files_)
      if (!ReadWholeCheck(when, opId, rel)) return;
    // shared_ is empty in the single mode, so the shared folder is checked only with several
    // threads.
    if (!shared_.empty()) SharedCheck(when, opId);
  }

  // The model as paths under the mount's root (`prefix` the thread's folder).
  void Collect(const std::string& prefix, std::map<std::string, std::string>* files, std::set<std::string>* dirs) const {
    for (const std::string& d : dirs_)
      if (!(d.empty() && prefix.empty())) dirs->insert(prefix + d);
    for (const auto& [rel, ino] : files_) (*files)[prefix + rel] = ino->Data;
    // Each worker adds only its own names, all prefixed "tN-", so keys from different workers
    // never collide.
    for (const auto& [name, data] : sharedNames_) (*files)["/shared/" + name] = data;
  }
  const std::map<std::string, std::string>& SharedNames() const { return sharedNames_; }

  // Records a failure found outside the ops (the coordinator's checks).
  bool Fail(uint32_t opId, const std::string& stage, const std::string& what) {
    if (!F.Failed) {
      F.Failed = true;
      F.Stage = stage;
      F.What = what;
      F.OpId = opId;
    }
    stop_->store(true);
    return false;
  }
  void Note(uint32_t opId, const std::string& text) {
    // seq_ gives one order across all threads; RunSequence sorts the merged logs by it.
    Log.emplace_back(seq_->fetch_add(1), "#" + std::to_string(opId) + " t" + std::to_string(t_) + " " + text);
  }

  Failure F;
  std::vector<std::pair<uint64_t, std::string>> Log;
  // Ids of ops that found nothing to do, collected into the result.
  std::vector<uint32_t> Idle;
  uint64_t OpsRun = 0;

 private:
  std::string Abs(const std::string& rel) const { return base_ + rel; }
  // Parent of "/d1/f3" is "/d1" and of "/f3" is "", the thread's folder. Depth counts slashes, so
  // "/d1/d2" has depth 2.
  static std::string Parent(const std::string& rel) { return rel.substr(0, rel.rfind('/')); }
  static int Depth(const std::string& rel) { return int(std::count(rel.begin(), rel.end(), '/')); }

  template <class Pred>
  std::string PickDir(uint64_t x, Pred pred) const {
    std::vector<std::string> c;
    for (const std::string& d : dirs_)
      if (pred(d)) c.push_back(d);
    return c.empty() ? std::string("?") : c[x % c.size()];
  }
  // Callers check that files_ is not empty before calling.
  std::string PickFile(uint64_t x) const {
    auto it = files_.begin();
    std::advance(it, x % files_.size());
    return it->first;
  }
  // The path an inode has in the model; empty once it was unlinked.
  std::string PathOf(const InodeP& ino) const {
    for (const auto& [rel, i] : files_)
      if (i == ino) return rel;
    return {};
  }
  std::string HandleName(size_t h) const {
    std::string path = PathOf(handles_[h].Ino);
    return "h" + std::to_string(h) + "(" + (path.empty() ? "unlinked" : path) + ")";
  }
  // Matching on the prefix d + "/" keeps "/d1" from counting the contents of a sibling such as
  // "/d10".
  bool HasChildren(const std::string& d) const {
    for (const std::string& x : dirs_)
      if (x.size() > d.size() && x.compare(0, d.size() + 1, d + "/") == 0) return true;
    for (const auto& [rel, i] : files_)
      if (rel.compare(0, d.size() + 1, d + "/") == 0) return true;
    return false;
  }
  // A change refused as on a full disc where the medium's spare runs out:
  // nothing changed, and the run's ops end.
  bool RefusedAsFull(const Op& op, int got) {
    if (got != ENOSPC || !full_) return false;
    uint32_t none = 0;
    full_->compare_exchange_strong(none, op.Id);
    Note(op.Id, "the disc is full (ENOSPC, or a short write): the ops end here");
    return true;
  }
  bool Expect(const Op& op, const std::string& what, int got, int want) {
    // Either errno is accepted for removing a non-empty folder, since POSIX allows rmdir to report
    // either. ENOSPC is tested before the mismatch is reported, so a full disc ends the run
    // instead of failing it.
    if (got == want || (want == ENOTEMPTY && got == EEXIST)) return true;
    if (RefusedAsFull(op, got)) return false;
    return Fail(op.Id, std::string(KindName(op.K)) + ":errno",
                what + ": expected " + ErrName(want) + ", got " + ErrName(got));
  }
  // Compares fstat's size with the model after each change made through handle h.
  bool SizeCheck(const Op& op, size_t h) {
    struct stat st{};
    if (fstat(handles_[h].Fd, &st) != 0)
      return Fail(op.Id, std::string(KindName(op.K)) + ":errno", "fstat of " + HandleName(h) + ": " + ErrName(errno));
    if (size_t(st.st_size) != handles_[h].Ino->Data.size())
      return Fail(op.Id, std::string(KindName(op.K)) + ":size",
                  "fstat of " + HandleName(h) + " says " + std::to_string(st.st_size) + " bytes, the model " +
                      std::to_string(handles_[h].Ino->Data.size()));
    return true;
  }
  // Each byte depends only on seed, op id and file offset, which is what lets Attribute find the
  // writing op later.
  std::string Gen(uint32_t id, uint64_t offset, size_t len) const {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = char(ByteAt(seed_, id, offset + i));
    return s;
  }
  static void Put(Inode& ino, uint64_t offset, const std::string& bytes) {
    // Writing past the end first grows the model with zeros, which is what reads of the gap in the
    // file should return.
    if (ino.Data.size() < offset + bytes.size()) ino.Data.resize(offset + bytes.size(), '\0');
    ino.Data.replace(offset, bytes.size(), bytes);
  }

  // First compares the set of names in folder d with the model's direct children, then checks each
  // name's type, and the size of each file.
  bool ListCheck(const std::string& when, uint32_t opId, const std::string& d) {
    const std::string stage = when + ":listing";
    DIR* dir = opendir(Abs(d).c_str());
    if (!dir) return Fail(opId, stage, "opendir " + (d.empty() ? "/" : d) + ": " + ErrName(errno));
    std::set<std::string> seen;
    while (dirent* e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) seen.insert(e->d_name);
    closedir(dir);
    std::set<std::string> want;
    // The model's direct children of d are the paths whose Parent is d; the last component is the
    // listed name.
    for (const std::string& x : dirs_)
      if (!x.empty() && Parent(x) == d) want.insert(x.substr(x.rfind('/') + 1));
    for (const auto& [rel, i] : files_)
      if (Parent(rel) == d) want.insert(rel.substr(rel.rfind('/') + 1));
    if (seen != want) {
      std::string missing, extra;
      for (const std::string& n : want)
        if (!seen.count(n)) missing += " " + n;
      for (const std::string& n : seen)
        if (!want.count(n)) extra += " " + n;
      return Fail(opId, stage,
                  "listing of " + (d.empty() ? std::string("/") : d) + ": missing [" + missing + " ], extra [" + extra + " ]");
    }
    for (const std::string& n : want) {
      // For the root d = "", this gives "/n", the model's form of the path.
      const std::string rel = d + "/" + n;
      struct stat st{};
      if (lstat(Abs(rel).c_str(), &st) != 0) return Fail(opId, when + ":stat", "lstat " + rel + ": " + ErrName(errno));
      auto f = files_.find(rel);
      if (f != files_.end()) {
        if (!S_ISREG(st.st_mode)) return Fail(opId, when + ":stat", rel + " is not a regular file");
        if (size_t(st.st_size) != f->second->Data.size())
          return Fail(opId, when + ":size",
                      "stat of " + rel + " says " + std::to_string(st.st_size) + " bytes, the model " +
                          std::to_string(f->second->Data.size()));
      } else if (!S_ISDIR(st.st_mode)) {
        return Fail(opId, when + ":stat", rel + " is not a folder");
      }
    }
    return true;
  }

  // Reads until end of file. On a failing read it returns false and leaves that read's errno for
  // the caller.
  static bool ReadAll(int fd, std::string* out) {
    out->clear();
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) return true;
      out->append(buf, size_t(n));
    }
  }

  bool ReadWholeCheck(const std::string& when, uint32_t opId, const std::string& rel) {
    int fd = open(Abs(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(opId, when + ":errno", "open " + rel + " to read it: " + ErrName(errno));
    std::string got;
    bool ok = ReadAll(fd, &got);
    // errno is saved at once because fstat and close can change it.
    int e = errno;
    struct stat st{};
    fstat(fd, &st);
    close(fd);
    if (!ok) return Fail(opId, when + ":errno", "read " + rel + ": " + ErrName(e));
    // Callers pass a path that is in files_, so operator[] finds the file and adds nothing.
    const std::string& want = files_[rel]->Data;
    std::string diff = CompareBytes(seed_, *all_, 0, want, got);
    if (!diff.empty()) return Fail(opId, when + ":data", "read whole " + rel + ": " + diff);
    if (size_t(st.st_size) != want.size())
      return Fail(opId, when + ":size", "fstat of " + rel + " says " + std::to_string(st.st_size) + ", the model " +
                                            std::to_string(want.size()));
    return true;
  }

  // The shared folder: this thread's names there are exactly its own, with
  // their contents; any other name is another thread's.
  bool SharedCheck(const std::string& when, uint32_t opId) {
    const std::string stage = when + ":shared";
    DIR* dir = opendir(shared_.c_str());
    if (!dir) return Fail(opId, stage, "opendir /shared: " + ErrName(errno));
    std::set<std::string> mine;
    std::string foreign;
    // Other threads' prefixes cannot match this one: "t1-" is not a prefix of "t10-0" because of
    // the dash.
    const std::string prefix = "t" + std::to_string(t_) + "-";
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // Names of other threads, shaped like "t…-…", are ignored because those threads may be
      // changing them at the same moment; any other name counts as foreign.
      if (n.rfind(prefix, 0) == 0)
        mine.insert(n);
      else if (n.size() < 4 || n[0] != 't' || n.find('-') == std::string::npos)
        foreign += " " + n;
    }
    closedir(dir);
    std::set<std::string> want;
    for (const auto& [n, data] : sharedNames_) want.insert(n);
    if (!foreign.empty()) return Fail(opId, stage, "/shared holds names no thread made: [" + foreign + " ]");
    if (mine != want) {
      std::string missing, extra;
      for (const std::string& n : want)
        if (!mine.count(n)) missing += " " + n;
      for (const std::string& n : mine)
        if (!want.count(n)) extra += " " + n;
      return Fail(opId, stage, "thread " + std::to_string(t_) + "'s names in /shared: missing [" + missing +
                                   " ], extra [" + extra + " ]");
    }
    // Only this thread's own names are read back, since no other thread changes them.
    for (const auto& [n, data] : sharedNames_) {
      int fd = open((shared_ + "/" + n).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail(opId, stage, "open /shared/" + n + ": " + ErrName(errno));
      std::string got;
      bool ok = ReadAll(fd, &got);
      close(fd);
      if (!ok) return Fail(opId, stage, "read /shared/" + n + ": " + ErrName(errno));
      std::string diff = CompareBytes(seed_, *all_, 0, data, got);
      if (!diff.empty()) return Fail(opId, when + ":data", "/shared/" + n + ": " + diff);
    }
    return true;
  }

  // Each case picks its targets from the model using A, B and C, makes the call, notes it, checks
  // errno with Expect, and changes the model only after the expected result. A failed check
  // returns at once, leaving the model as it was before the op.
  void Do(const Op& op) {
    const std::string kind = KindName(op.K);
    // Logs the op as one with nothing to do and records its id in Idle.
    auto skip = [&](const std::string& why) {
      Note(op.Id, kind + ": nothing to do (" + why + ")");
      Idle.push_back(op.Id);
    };
    switch (op.K) {
      case Kind::Create: {
        if (handles_.size() >= kMaxHandles) return skip("8 handles open");
        const std::string dir = PickDir(op.A, [](const std::string&) { return true; });
        // Names f0 to f23 in any folder of the thread. Since the names repeat, O_EXCL is expected
        // to give EEXIST wherever the model already holds that path as a file or a folder.
        const std::string rel = dir + "/f" + std::to_string(op.B % 24);
        const bool append = op.C % 4 == 0;
        int fd = open(Abs(rel).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | (append ? O_APPEND : 0), 0644);
        int e = fd < 0 ? errno : 0;
        const bool exists = files_.count(rel) || dirs_.count(rel);
        Note(op.Id, "create " + rel + (append ? " O_APPEND" : "") + " -> " + (fd < 0 ? ErrName(e) : "h" + std::to_string(handles_.size())));
        // If the open succeeded on a name the model says exists, the descriptor is closed before
        // Expect reports the mismatch, so nothing is left open.
        if (fd >= 0 && exists) close(fd);
        if (!Expect(op, "create " + rel, e, exists ? EEXIST : 0) || exists) return;
        auto ino = std::make_shared<Inode>();
        files_[rel] = ino;
        handles_.push_back({fd, ino, append});
        return;
      }
      case Kind::Open: {
        if (files_.empty()) return skip("no file");
        if (handles_.size() >= kMaxHandles) return skip("8 handles open");
        const std::string rel = PickFile(op.A);
        // One open in four uses O_APPEND and one in eight uses O_TRUNC.
        const bool append = op.B % 4 == 0, trunc = op.C % 8 == 0;
        int fd = open(Abs(rel).c_str(), O_RDWR | O_CLOEXEC | (append ? O_APPEND : 0) | (trunc ? O_TRUNC : 0));
        int e = fd < 0 ? errno : 0;
        Note(op.Id, "open " + rel + (append ? " O_APPEND" : "") + (trunc ? " O_TRUNC" : "") + " -> " +
                        (fd < 0 ? ErrName(e) : "h" + std::to_string(handles_.size())));
        if (!Expect(op, "open " + rel, e, 0)) return;
        // O_TRUNC empties the file for every handle that shares its Inode.
        if (trunc) files_[rel]->Data.clear();
        handles_.push_back({fd, files_[rel], append});
        if (trunc) SizeCheck(op, handles_.size() - 1);
        return;
      }
      case Kind::Reopen: {
        if (handles_.empty()) return skip("no handle");
        const size_t h = op.A % handles_.size();
        const std::string name = HandleName(h), path = PathOf(handles_[h].Ino);
        int r = close(handles_[h].Fd);
        int e = r != 0 ? errno : 0;
        // A handle whose file was unlinked cannot be opened again by name, so it is only closed
        // and dropped. Indexes of later handles shift down by one.
        if (path.empty()) {
          Note(op.Id, "reopen " + name + ": closed -> " + ErrName(e) + " (unlinked: not opened again)");
          handles_.erase(handles_.begin() + long(h));
          Expect(op, "close " + name, e, 0);
          return;
        }
        int fd = open(Abs(path).c_str(), O_RDWR | O_CLOEXEC | (handles_[h].Append ? O_APPEND : 0));
        int e2 = fd < 0 ? errno : 0;
        Note(op.Id, "reopen " + name + ": close -> " + ErrName(e) + ", open -> " + ErrName(e2));
        // The old descriptor is already closed, so a failed open drops the handle instead of
        // keeping a dead descriptor.
        if (fd < 0) handles_.erase(handles_.begin() + long(h));
        else handles_[h].Fd = fd;
        if (Expect(op, "close " + name, e, 0) && Expect(op, "open " + path, e2, 0)) SizeCheck(op, h);
        return;
      }
      case Kind::Pwrite: {
        if (handles_.empty()) return skip("no handle");
        const size_t h = op.A % handles_.size();
        Inode& ino = *handles_[h].Ino;
        const size_t size = ino.Data.size();
        // One pwrite in eight starts past the end by up to 8191 bytes, leaving a gap; the rest
        // start anywhere from 0 to the size. For example, with size 1000 and B = 12345, the offset
        // is 12345 % 1001 = 333.
        uint64_t off = op.C % 8 == 0 ? size + op.B % 8192 : op.B % (size + 1);
        size_t len = PickLength(op.C >> 8);
        // The offset is wrapped into the cap and the length trimmed so that off + len stays within
        // kMaxFile. The length is at least 1 because off < kMaxFile.
        if (off >= kMaxFile) off %= kMaxFile;
        len = std::min(len, kMaxFile - off);
        // Linux writes at the end of a file opened O_APPEND, whatever the offset.
        const uint64_t at = handles_[h].Append ? size : off;
        // The data is generated for the offset where the bytes will land, so that Attribute
        // matches them later.
        const std::string data = Gen(op.Id, at, len);
        ssize_t n = pwrite(handles_[h].Fd, data.data(), len, off_t(off));
        int e = n < 0 ? errno : 0;
        Note(op.Id, "pwrite " + HandleName(h) + " off=" + std::to_string(off) + " len=" + std::to_string(len) +
                        (handles_[h].Append ? " (O_APPEND: at " + std::to_string(at) + ")" : "") + " -> " +
                        (n < 0 ? ErrName(e) : std::to_string(n)));
        if (!Expect(op, "pwrite", e, 0)) return;
        if (size_t(n) != len && RefusedAsFull(op, ENOSPC)) {
          // The kernel's pieces up to the first one refused were written.
          Put(ino, at, data.substr(0, size_t(n)));
          SizeCheck(op, h);
          return;
        }
        // A short write without a full disc is a failure in its own right.
        if (size_t(n) != len) {
          Fail(op.Id, "pwrite:short", "pwrite wrote " + std::to_string(n) + " of " + std::to_string(len));
          return;
        }
        Put(ino, at, data);
        SizeCheck(op, h);
        return;
      }
      case Kind::Append: {
        if (handles_.empty()) return skip("no handle");
        std::vector<size_t> appending;
        for (size_t i = 0; i < handles_.size(); ++i)
          if (handles_[i].Append) appending.push_back(i);
        // Handles opened O_APPEND are preferred. If there are none, any handle is used by seeking
        // to the end first.
        const size_t h = appending.empty() ? op.A % handles_.size() : appending[op.A % appending.size()];
        Inode& ino = *handles_[h].Ino;
        const size_t size = ino.Data.size();
        if (size >= kMaxFile) return skip("the file is at its largest");
        const size_t len = std::min(PickLength(op.B), kMaxFile - size);
        const std::string data = Gen(op.Id, size, len);
        std::string how = handles_[h].Append ? "write (O_APPEND)" : "lseek(SEEK_END)+write";
        if (!handles_[h].Append) {
          off_t end = lseek(handles_[h].Fd, 0, SEEK_END);
          // The seek must land on the model's size; otherwise the write that follows would go to a
          // place the model cannot predict.
          if (end != off_t(size)) {
            Note(op.Id, "append " + HandleName(h) + ": lseek(SEEK_END) -> " + std::to_string(end));
            Fail(op.Id, "append:size", "lseek(SEEK_END) of " + HandleName(h) + " gave " + std::to_string(end) +
                                           ", the model's size is " + std::to_string(size));
            return;
          }
        }
        ssize_t n = write(handles_[h].Fd, data.data(), len);
        int e = n < 0 ? errno : 0;
        Note(op.Id, "append " + HandleName(h) + " " + how + " len=" + std::to_string(len) + " at " +
                        std::to_string(size) + " -> " + (n < 0 ? ErrName(e) : std::to_string(n)));
        if (!Expect(op, "write", e, 0)) return;
        if (size_t(n) != len && RefusedAsFull(op, ENOSPC)) {
          Put(ino, size, data.substr(0, size_t(n)));
          SizeCheck(op, h);
          return;
        }
        if (size_t(n) != len) {
          Fail(op.Id, "append:short", "write wrote " + std::to_string(n) + " of " + std::to_string(len));
          return;
        }
        Put(ino, size, data);
        SizeCheck(op, h);
        return;
      }
      case Kind::Pread: {
        if (handles_.empty()) return skip("no handle");
        const size_t h = op.A % handles_.size();
        const std::string& model = handles_[h].Ino->Data;
        // The offset can lie up to 63 bytes past the end, where an empty read is expected.
        const uint64_t off = op.B % (model.size() + 64);
        const size_t len = PickLength(op.C);
        std::string got(len, '\0');
        size_t done = 0;
        int e = 0;
        // pread may return fewer bytes than asked, so the loop continues until len bytes, end of
        // file or an error.
        while (done < len) {
          ssize_t n = pread(handles_[h].Fd, got.data() + done, len - done, off_t(off + done));
          if (n < 0) {
            e = errno;
            break;
          }
          if (n == 0) break;
          done += size_t(n);
        }
        got.resize(done);
        Note(op.Id, "pread " + HandleName(h) + " off=" + std::to_string(off) + " len=" + std::to_string(len) + " -> " +
                        (e ? ErrName(e) : std::to_string(done)));
        if (!Expect(op, "pread", e, 0)) return;
        // The expected bytes are clipped at the model's end. For example, with size 100, offset 90
        // and length 50, 10 bytes are expected.
        const std::string want = off < model.size() ? model.substr(off, len) : std::string();
        std::string diff = CompareBytes(seed_, *all_, off, want, got);
        if (!diff.empty()) Fail(op.Id, "pread:data", "pread " + HandleName(h) + ": " + diff);
        return;
      }
      case Kind::TruncDown:
      case Kind::TruncUp: {
        if (handles_.empty()) return skip("no handle");
        const size_t h = op.A % handles_.size();
        Inode& ino = *handles_[h].Ino;
        const size_t size = ino.Data.size();
        size_t to;
        if (op.K == Kind::TruncDown) {
          // Down gives a size from 0 to size-1, or 0 for an empty file; for example, size 1000
          // with B = 2500 gives 500. Up adds 1 to 20000 bytes within the cap: the same values give
          // 3501.
          to = size == 0 ? 0 : size_t(op.B % size);
        } else {
          to = std::min(size + 1 + size_t(op.B % 20000), kMaxFile);
          if (to <= size) return skip("the file is at its largest");
        }
        const std::string path = PathOf(handles_[h].Ino);
        // One in four goes through the path, but only while the file still has one; an unlinked
        // file is always truncated through its descriptor.
        const bool byPath = op.C % 4 == 0 && !path.empty();
        int r = byPath ? truncate(Abs(path).c_str(), off_t(to)) : ftruncate(handles_[h].Fd, off_t(to));
        int e = r != 0 ? errno : 0;
        Note(op.Id, std::string(byPath ? "truncate " : "ftruncate ") + HandleName(h) + " " + std::to_string(size) +
                        " -> " + std::to_string(to) + ": " + ErrName(e));
        if (!Expect(op, "truncate", e, 0)) return;
        ino.Data.resize(to, '\0');
        SizeCheck(op, h);
        return;
      }
      case Kind::Mmap: {
        if (handles_.empty()) return skip("no handle");
        const size_t h = op.A % handles_.size();
        Inode& ino = *handles_[h].Ino;
        const size_t size = ino.Data.size();
        if (size == 0) return skip("an empty file");
        // The mapping starts on a 4096-byte boundary inside the file, because mmap needs an
        // aligned offset. The written range lies within [pageOff, size), so the mapping never
        // reaches past the end. For example, size 10000 gives 3 pages; with B % 3 = 2, pageOff is
        // 8192, room is 1808, d is below 1808 and len is at most 1808 - d.
        const size_t pageOff = size_t(op.B % ((size + 4095) / 4096)) * 4096;
        const size_t room = size - pageOff;
        const size_t d = size_t((op.C >> 32) % room);
        const size_t len = 1 + size_t((op.C & 0xffff) % std::min<size_t>(room - d, 16384));
        const size_t mapLen = d + len;
        void* p = mmap(nullptr, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, handles_[h].Fd, off_t(pageOff));
        int e = p == MAP_FAILED ? errno : 0;
        const std::string desc = "mmap-write " + HandleName(h) + " map " + std::to_string(pageOff) + "+" +
                                 std::to_string(mapLen) + ", write " + std::to_string(pageOff + d) + "+" +
                                 std::to_string(len);
        if (e) {
          Note(op.Id, desc + " -> mmap " + ErrName(e));
          Expect(op, "mmap", e, 0);
          return;
        }
        // The mapped bytes are copied before the write so that the mapping's view is also checked
        // against the model.
        std::string before(static_cast<const char*>(p), mapLen);
        std::string diff = CompareBytes(seed_, *all_, pageOff, ino.Data.substr(pageOff, mapLen), before);
        const std::string data = Gen(op.Id, pageOff + d, len);
        memcpy(static_cast<char*>(p) + d, data.data(), len);
        // MS_SYNC writes the pages back now, so a refusal by the disc shows up here as an errno.
        int r = msync(p, mapLen, MS_SYNC);
        int e2 = r != 0 ? errno : 0;
        munmap(p, mapLen);
        Note(op.Id, desc + ", msync -> " + ErrName(e2));
        if (!diff.empty()) {
          Fail(op.Id, "mmap-write:data", "the mapping before the write: " + diff);
          return;
        }
        if (!Expect(op, "msync", e2, 0)) {
          // The kernel's pages still hold the bytes the disc refused: dropped,
          // so that reads show what the file holds.
          if (e2 == ENOSPC) posix_fadvise(handles_[h].Fd, off_t(pageOff), off_t(mapLen), POSIX_FADV_DONTNEED);
          return;
        }
        Put(ino, pageOff + d, data);
        SizeCheck(op, h);
        return;
      }
      case Kind::Fsync: {
        if (handles_.empty()) return skip("no handle");
        const size_t h = op.A % handles_.size();
        // fdatasync or fsync, half the time each.
        const bool data = op.B % 2;
        int r = data ? fdatasync(handles_[h].Fd) : fsync(handles_[h].Fd);
        int e = r != 0 ? errno : 0;
        Note(op.Id, std::string(data ? "fdatasync " : "fsync ") + HandleName(h) + " -> " + ErrName(e));
        Expect(op, "fsync", e, 0);
        return;
      }
      case Kind::Close: {
        if (handles_.empty()) return skip("no handle");
        const size_t h = op.A % handles_.size();
        const std::string name = HandleName(h);
        int r = close(handles_[h].Fd);
        int e = r != 0 ? errno : 0;
        // The handle is dropped even when close fails, since its descriptor is not used again.
        handles_.erase(handles_.begin() + long(h));
        Note(op.Id, "close " + name + " -> " + ErrName(e));
        Expect(op, "close", e, 0);
        return;
      }
      case Kind::Rename: {
        // A folder is renamed in one Rename of four, when the thread has a folder other than its
        // own and folder renames are not left out; otherwise a file is renamed.
        if (op.A % 4 == 0 && dirs_.size() > 1 && !leave_.RenameDir) {
          const std::string src = PickDir(op.B, [](const std::string& d) { return !d.empty(); });
          int sub = 0;
          // `sub` is how far the deepest folder inside src lies below it. The new parent may be
          // neither src nor inside it, and must keep the moved tree at depth 3 or less. For
          // example, src "/d1" holding "/d1/d2" has sub 1: parent "/d3" gives 1+1+1 = 3, which is
          // allowed, while parent "/d3/d4" gives 4 and is refused.
          for (const std::string& x : dirs_)
            if (x.compare(0, src.size() + 1, src + "/") == 0) sub = std::max(sub, Depth(x) - Depth(src));
          const std::string parent = PickDir(op.C, [&](const std::string& d) {
            return d != src && d.compare(0, src.size() + 1, src + "/") != 0 && Depth(d) + 1 + sub <= 3;
          });
          if (parent == "?") return skip("no folder to move " + src + " into");
          const std::string dst = parent + "/d" + std::to_string((op.C >> 16) % 6);
          if (dst == src || files_.count(dst) || dirs_.count(dst)) return skip(dst + " exists");
          // A folder holding an open file is not renamed: the driver keeps
          // NT's rule there (the README's limits).
          bool holdsOpen = false;
          for (const Handle& h : handles_) holdsOpen = holdsOpen || PathOf(h.Ino).compare(0, src.size() + 1, src + "/") == 0;
          int r = rename(Abs(src).c_str(), Abs(dst).c_str());
          int e = r != 0 ? errno : 0;
          Note(op.Id, "rename folder " + src + " -> " + dst + (holdsOpen ? " (a file in it open)" : "") + ": " + ErrName(e));
          // When a file inside src is open, EACCES is expected and the model stays as it was.
          if (!Expect(op, "rename " + src, e, holdsOpen ? EACCES : 0) || holdsOpen) return;
          std::set<std::string> dirs;
          // Every folder and file path under src gets dst in place of the src prefix; the Inodes
          // themselves stay the same.
          for (const std::string& x : dirs_)
            dirs.insert(x == src || x.compare(0, src.size() + 1, src + "/") == 0 ? dst + x.substr(src.size()) : x);
          dirs_ = dirs;
          std::map<std::string, InodeP> files;
          for (const auto& [rel, i] : files_)
            files[rel.compare(0, src.size() + 1, src + "/") == 0 ? dst + rel.substr(src.size()) : rel] = i;
          files_ = files;
          return;
        }
        if (files_.empty()) return skip("no file");
        const std::string src = PickFile(op.B);
        const std::string dst = PickDir(op.C, [](const std::string&) { return true; }) + "/f" +
                                std::to_string((op.C >> 16) % 24);
        if (dirs_.count(dst)) return skip(dst + " is a folder");
        // Renaming onto an existing file replaces it. The replaced Inode drops out of files_, so
        // any handle on it then reads as unlinked.
        const bool over = files_.count(dst) && dst != src;
        if (over && leave_.RenameOver) return skip(dst + " exists (rename-over left out)");
        int r = rename(Abs(src).c_str(), Abs(dst).c_str());
        int e = r != 0 ? errno : 0;
        Note(op.Id, "rename " + src + " -> " + dst + (over ? " (replacing it)" : "") + ": " + ErrName(e));
        // A rename of a name onto itself succeeds and changes nothing, so the model is left alone.
        if (!Expect(op, "rename " + src, e, 0) || dst == src) return;
        files_[dst] = files_[src];
        files_.erase(src);
        return;
      }
      case Kind::Unlink: {
        if (files_.empty()) return skip("no file");
        std::string rel;
        std::vector<std::string> closed;
        // With unlink-open left out, only files that no handle refers to are chosen. Otherwise
        // half the unlinks prefer a file some handle has open; its handles then keep the Inode and
        // are still checked against it.
        if (leave_.UnlinkOpen) {
          for (const auto& [p, i] : files_) {
            bool held = false;
            for (const Handle& h : handles_) held = held || h.Ino == i;
            if (!held) closed.push_back(p);
          }
          if (closed.empty()) return skip("every file is open (unlink-open left out)");
          rel = closed[op.A % closed.size()];
        } else if (op.B % 2 == 0) {
          std::vector<std::string> open;
          for (const Handle& h : handles_) {
            std::string p = PathOf(h.Ino);
            if (!p.empty()) open.push_back(p);
          }
          if (!open.empty()) rel = open[op.A % open.size()];
        }
        if (rel.empty()) rel = PickFile(op.A);
        bool isOpen = false;
        for (const Handle& h : handles_) isOpen = isOpen || h.Ino == files_[rel];
        int r = unlink(Abs(rel).c_str());
        int e = r != 0 ? errno : 0;
        Note(op.Id, "unlink " + rel + (isOpen ? " (open)" : "") + ": " + ErrName(e));
        if (!Expect(op, "unlink " + rel, e, 0)) return;
        files_.erase(rel);
        return;
      }
      case Kind::Mkdir: {
        // Parents of depth 0 or 1 only, so a folder made here has depth 2 at most. Names d0 to d5
        // repeat, so EEXIST is expected where the path already exists.
        const std::string parent = PickDir(op.A, [](const std::string& d) { return Depth(d) < 2; });
        const std::string rel = parent + "/d" + std::to_string(op.B % 6);
        const bool exists = files_.count(rel) || dirs_.count(rel);
        int r = mkdir(Abs(rel).c_str(), 0755);
        int e = r != 0 ? errno : 0;
        Note(op.Id, "mkdir " + rel + ": " + ErrName(e));
        if (Expect(op, "mkdir " + rel, e, exists ? EEXIST : 0) && !exists) dirs_.insert(rel);
        return;
      }
      case Kind::Rmdir: {
        if (dirs_.size() < 2) return skip("no folder");
        const std::string rel = PickDir(op.A, [](const std::string& d) { return !d.empty(); });
        // The model's children predict ENOTEMPTY, and Expect also accepts EEXIST for it.
        const bool full = HasChildren(rel);
        int r = rmdir(Abs(rel).c_str());
        int e = r != 0 ? errno : 0;
        Note(op.Id, "rmdir " + rel + (full ? " (not empty)" : "") + ": " + ErrName(e));
        if (Expect(op, "rmdir " + rel, e, full ? ENOTEMPTY : 0) && !full) dirs_.erase(rel);
        return;
      }
      case Kind::Stat: {
        if (files_.empty()) return skip("no file");
        const std::string rel = PickFile(op.A);
        struct stat st{};
        int r = stat(Abs(rel).c_str(), &st);
        int e = r != 0 ? errno : 0;
        Note(op.Id, "stat " + rel + " -> " + (e ? ErrName(e) : std::to_string(st.st_size) + " bytes"));
        if (!Expect(op, "stat " + rel, e, 0)) return;
        if (!S_ISREG(st.st_mode)) Fail(op.Id, "stat:type", rel + " is not a regular file");
        else if (size_t(st.st_size) != files_[rel]->Data.size())
          Fail(op.Id, "stat:size", "stat of " + rel + " says " + std::to_string(st.st_size) + " bytes, the model " +
                                       std::to_string(files_[rel]->Data.size()));
        return;
      }
      case Kind::Readdir: {
        const std::string d = PickDir(op.A, [](const std::string&) { return true; });
        Note(op.Id, "readdir " + (d.empty() ? std::string("/") : d));
        ListCheck("readdir", op.Id, d);
        return;
      }
      case Kind::Verify: {
        if (files_.empty()) return skip("no file");
        const std::string rel = PickFile(op.A);
        Note(op.Id, "verify " + rel + " (open, read whole, close)");
        ReadWholeCheck("verify", op.Id, rel);
        return;
      }
      case Kind::SharedCreate:
      case Kind::SharedRename:
      case Kind::SharedUnlink: {
        if (shared_.empty()) return skip("no shared folder in the single mode");
        const std::string mine = "t" + std::to_string(t_) + "-";
        if (op.K == Kind::SharedCreate) {
          const std::string name = mine + std::to_string(op.B % 8);
          const bool exists = sharedNames_.count(name);
          int fd = open((shared_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          int e = fd < 0 ? errno : 0;
          // 1 to 3000 bytes, generated from offset 0.
          const std::string data = Gen(op.Id, 0, 1 + size_t(op.C % 3000));
          ssize_t n = -1;
          int e2 = 0, e3 = 0;
          // Data is written and the file closed only when the create was expected to succeed.
          if (fd >= 0 && !exists) {
            n = write(fd, data.data(), data.size());
            e2 = n < 0 ? errno : 0;
            e3 = close(fd) != 0 ? errno : 0;
          } else if (fd >= 0) {
            close(fd);
          }
          Note(op.Id, "shared-create /shared/" + name + " -> " + ErrName(e) +
                          (exists || fd < 0 ? "" : ", write " + std::to_string(data.size()) + " -> " +
                                                       (n < 0 ? ErrName(e2) : std::to_string(n)) + ", close -> " + ErrName(e3)));
          if (!Expect(op, "create /shared/" + name, e, exists ? EEXIST : 0) || exists) return;
          // The empty file is recorded before Expect on the write, which then takes the
          // RefusedAsFull path and returns.
          if (e2 == ENOSPC && full_) sharedNames_[name];  // made, its data refused: an empty file
          if (!Expect(op, "write", e2, 0) || !Expect(op, "close", e3, 0)) return;
          if (size_t(n) != data.size()) {
            Fail(op.Id, "shared-create:short", "write wrote " + std::to_string(n));
            return;
          }
          sharedNames_[name] = data;
        } else {
          if (sharedNames_.empty()) return skip("no name of this thread in /shared");
          auto it = sharedNames_.begin();
          std::advance(it, op.A % sharedNames_.size());
          const std::string src = it->first;
          if (op.K == Kind::SharedRename) {
            // dst may equal src or another of this thread's names, which the rename replaces. The
            // data is copied before src is erased, so dst == src keeps it.
            const std::string dst = mine + std::to_string(op.B % 8);
            int r = rename((shared_ + "/" + src).c_str(), (shared_ + "/" + dst).c_str());
            int e = r != 0 ? errno : 0;
            Note(op.Id, "shared-rename /shared/" + src + " -> " + dst + ": " + ErrName(e));
            if (!Expect(op, "rename /shared/" + src, e, 0)) return;
            std::string data = sharedNames_[src];
            sharedNames_.erase(src);
            sharedNames_[dst] = data;
          } else {
            int r = unlink((shared_ + "/" + src).c_str());
            int e = r != 0 ? errno : 0;
            Note(op.Id, "shared-unlink /shared/" + src + ": " + ErrName(e));
            if (!Expect(op, "unlink /shared/" + src, e, 0)) return;
            sharedNames_.erase(src);
          }
        }
        // After every successful shared op, this thread's names and contents in the shared folder
        // are checked again.
        SharedCheck(KindName(op.K), op.Id);
        return;
      }
      // Remount ops are handled by RunSequence between phases and never passed to Do; Count is not
      // an op kind.
      case Kind::Remount:
      case Kind::Count:
        return;
    }
  }

  int t_;
  std::string base_, shared_;
  uint64_t seed_;
  Without leave_;
  const std::vector<Op>* all_;
  std::atomic<bool>* stop_;
  std::atomic<uint64_t>* seq_;
  std::atomic<uint32_t>* full_;  // null where ENOSPC is a failure
  // Each path maps to its own Inode; only a handle can hold an Inode that has no path.
  std::map<std::string, InodeP> files_;
  std::set<std::string> dirs_;
  std::vector<Handle> handles_;
  std::map<std::string, std::string> sharedNames_;
};

// The tree an outside reader extracted, against the model.
std::string CompareExtracted(const std::string& root, const std::map<std::string, std::string>& files,
                             const std::set<std::string>& dirs, const std::set<std::string>& unreadable) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> gotFiles;
  std::set<std::string> gotDirs;
  // An error ends the walk quietly; whatever was not reached is then reported as missing.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Paths take the model's form "/a/b", relative to the extraction root.
    const std::string rel = "/" + fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      gotDirs.insert(rel);
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      gotFiles[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  std::string problems;
  for (const auto& [path, data] : files) {
    // Files the reader refused are left out of the comparison; their partial output was removed,
    // so they are not reported as extra either.
    if (unreadable.count(path)) continue;
    auto g = gotFiles.find(path);
    if (g == gotFiles.end()) problems += " missing file " + path + ";";
    else if (g->second != data)
      problems += " " + path + " differs (" + std::to_string(g->second.size()) + " bytes, the model " +
                  std::to_string(data.size()) + ");";
  }
  for (const auto& [path, data] : gotFiles)
    if (!files.count(path)) problems += " extra file " + path + ";";
  for (const std::string& d : dirs)
    if (!gotDirs.count(d)) problems += " missing folder " + d + ";";
  for (const std::string& d : gotDirs)
    if (!dirs.count(d)) problems += " extra folder " + d + ";";
  // Empty means the extraction matches the model.
  return problems;
}

// A file 7-Zip may refuse ("Unsupported Method"): one with a block of zeros,
// which the driver may have left unrecorded (a hole).
bool MayHaveHoles(const std::string& data) {
  // The file is read in 2048-byte blocks aligned to its start, the last one possibly shorter. For
  // example, 5000 bytes give the blocks 0–2047, 2048–4095 and 4096–4999.
  for (size_t at = 0; at < data.size(); at += 2048) {
    size_t end = std::min(data.size(), at + 2048);
    if (std::all_of(data.begin() + long(at), data.begin() + long(end), [](char c) { return c == 0; })) return true;
  }
  return false;
}

// The outside readers on the image, against the model; the first problem.
Failure OutsideReaders(Disc& disc, const std::string& work, const std::map<std::string, std::string>& files,
                       const std::set<std::string>& dirs, uint32_t lastOp) {
  // Returned with Failed unset when every reader agrees; otherwise the first mismatch is returned
  // and the later readers do not run.
  Failure f;
  auto fail = [&](const std::string& stage, const std::string& what) {
    f.Failed = true;
    f.Stage = stage;
    f.What = what;
    f.OpId = lastOp;
    return f;
  };
  const std::string image = disc.ReaderImage();
  // The work folder is emptied so that earlier extractions cannot add extra names.
  Sh("rm -rf " + Quote(work) + " && mkdir -p " + Quote(work));
  // udfdump names every file.
  {
    std::string out;
    Sh("timeout 60 udfdump -b 2048 -t " + Quote(image), &out);
    std::set<std::string> named;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(":Rootdir/", 0) == 0) named.insert("/" + line.substr(9));
    std::string problems;
    // Every model file must be named, while folders need not be; a name that is neither a model
    // file nor a model folder is extra.
    for (const auto& [path, data] : files)
      if (!named.count(path)) problems += " missing " + path + ";";
    for (const std::string& n : named)
      if (!files.count(n) && !dirs.count(n)) problems += " extra " + n + ";";
    if (!problems.empty()) return fail("udfdump", "udfdump's names against the model:" + problems);
  }
  // udfclient extracts the whole volume.
  {
    std::string top;
    // Only top-level names are listed for mget, which fetches each one with what lies below it.
    for (const auto& [path, data] : files)
      if (std::count(path.begin(), path.end(), '/') == 1) top += " " + path.substr(1);
    for (const std::string& d : dirs)
      if (std::count(d.begin(), d.end(), '/') == 1) top += " " + d.substr(1);
    const std::string out = work + "/udfclient";
    Sh("mkdir -p " + Quote(out));
    // With nothing at the top level, udfclient is not run and the empty folder is compared with an
    // empty model.
    if (!top.empty()) {
      std::string said;
      Sh("printf 'cd " + udfdrv::testing::UdfclientVolume(image) + "\\nlcd " + out + "\\nmget" + top +
             "\\nquit\\n' | timeout 120 udfclient -b 2048 " + Quote(image),
         &said);
    }
    std::string problems = CompareExtracted(out, files, dirs, {});
    if (!problems.empty()) return fail("udfclient", "udfclient's extraction against the model:" + problems);
  }
  // 7-Zip extracts every file it reads.
  if (disc.Kind()->Read7z) {
    const std::string out = work + "/7z";
    std::string said;
    Sh("7z x -y -tudf -o" + Quote(out) + " " + Quote(image), &said);
    std::set<std::string> unreadable;
    std::istringstream lines(said);
    const std::string mark = "ERROR: Unsupported Method : ";
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(mark, 0) == 0) {
        const std::string path = "/" + line.substr(mark.size());
        auto it = files.find(path);
        if (it == files.end() || !MayHaveHoles(it->second))
          return fail("7z", "7-Zip could not read " + path + " (no block of it is zeros)");
        unreadable.insert(path);
        Sh("rm -f " + Quote(out + path));
      }
    // This ensures the extraction root exists even if 7-Zip wrote nothing, so the walk reports
    // missing files instead of erroring.
    Sh("mkdir -p " + Quote(out));
    std::string problems = CompareExtracted(out, files, dirs, unreadable);
    if (!problems.empty()) return fail("7z", "7-Zip's extraction against the model:" + problems);
  }
  return f;
}

}  // namespace

// The disc is restored and mounted, the threads' folders are made, and the phases are run. Without
// a failure, the end sequence and then the outside readers follow. Handles are always closed and a
// mounted disc is forced off before the logs are merged.
RunResult RunSequence(Disc& disc, const std::vector<Op>& ops, const RunOptions& options) {
  RunResult result;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seq{0};
  std::atomic<uint32_t> full{0};
  // The last op's id is charged with failures found after the ops.
  const uint32_t lastOp = ops.empty() ? 0 : ops.back().Id;
  // Only the first failure is kept, whether it comes from setup, a worker or a later check.
  auto failWith = [&](const std::string& stage, const std::string& what, uint32_t opId) {
    if (!result.F.Failed) result.F = Failure{true, stage, what, opId};
  };
  std::string err;
  if (!disc.Restore(&err)) {
    failWith("setup", err, 0);
    return result;
  }
  if (!disc.Mount(&err)) {
    failWith("mount", err, 0);
    return result;
  }
  const std::string mnt = disc.MountPoint();
  const int threads = std::max(1, options.Threads);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    // In the single mode the thread works at the mount's root; otherwise each thread works in /tN.
    std::string base = threads == 1 ? mnt : mnt + "/t" + std::to_string(t);
    // A failed mkdir is recorded while setup goes on; the phase loop then does not start, because
    // result.F.Failed is already set.
    if (threads > 1 && mkdir(base.c_str(), 0755) != 0) failWith("setup", "mkdir " + base + ": " + ErrName(errno), 0);
    workers.push_back(std::make_unique<Worker>(t, base, threads == 1 ? std::string() : mnt + "/shared", options.Seed,
                                               options.Leave, &ops, &stop, &seq,
                                               disc.Kind()->SpareRunsOut ? &full : nullptr));
  }
  if (threads > 1 && mkdir((mnt + "/shared").c_str(), 0755) != 0)
    failWith("setup", "mkdir /shared: " + ErrName(errno), 0);

  auto firstFailure = [&]() {
    // Workers are scanned in thread order, so the failure reported is the first worker's, not the
    // earliest in time.
    for (auto& w : workers)
      if (w->F.Failed) {
        failWith(w->F.Stage, w->F.What, w->F.OpId);
        return true;
      }
    return result.F.Failed;
  };
  // The shared folder holds exactly the threads' names (all stopped).
  auto sharedWhole = [&](const std::string& when, uint32_t opId) {
    // It is called only while every thread is stopped, so the folder must hold exactly the union
    // of all threads' names.
    if (threads == 1) return true;
    std::set<std::string> want, seen;
    for (auto& w : workers)
      for (const auto& [n, d] : w->SharedNames()) want.insert(n);
    if (DIR* dir = opendir((mnt + "/shared").c_str())) {
      while (dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) seen.insert(e->d_name);
      closedir(dir);
    }
    if (seen == want) return true;
    std::string missing, extra;
    for (const std::string& n : want)
      if (!seen.count(n)) missing += " " + n;
    for (const std::string& n : seen)
      if (!want.count(n)) extra += " " + n;
    failWith(when + ":shared", "/shared: missing [" + missing + " ], extra [" + extra + " ]", opId);
    return false;
  };
  auto verifyAll = [&](const std::string& when, uint32_t opId) {
    // A worker that has failed is not checked again.
    for (auto& w : workers)
      if (!w->F.Failed) w->VerifyAll(when, opId);
    return !firstFailure() && sharedWhole(when, opId);
  };
  auto closeAll = [&](bool quiet, uint32_t opId) {
    for (auto& w : workers) w->CloseAll(quiet, opId);
    // A quiet close always counts as success.
    return quiet || !firstFailure();
  };

  // The phases: the ops between remounts.
  size_t at = 0;
  // `at <= ops.size()` lets a final empty phase run when the list ends with a remount; that phase
  // then breaks out on reaching the end.
  while (!result.F.Failed && at <= ops.size()) {
    std::vector<std::vector<const Op*>> mine{size_t(threads)};
    size_t end = at;
    while (end < ops.size() && ops[end].K != Kind::Remount) {
      // The modulo keeps thread indexes in range for a list made for more threads.
      mine[ops[end].Thread % threads].push_back(&ops[end]);
      ++end;
    }
    if (threads == 1) {
      workers[0]->RunOps(mine[0]);
    } else {
      std::vector<std::thread> running;
      // The lambdas capture `mine` by reference; the threads are joined before it goes out of
      // scope.
      for (int t = 0; t < threads; ++t) running.emplace_back([&, t] { workers[size_t(t)]->RunOps(mine[size_t(t)]); });
      for (std::thread& th : running) th.join();
    }
    if (firstFailure()) break;
    // A full disc ends the phases; the later ops are not run, and FullAt carries the op id.
    if (end == ops.size() || full.load()) break;
    // A remount: every handle closed, the tree checked, unmounted and mounted
    // again through the program, the tree checked again.
    const Op& r = ops[end];
    workers[0]->Note(r.Id, "remount (every handle closed, ostrel-udf -u, ostrel-udf E:)");
    ++result.Remounts;
    // Every handle must be closed before the unmount, and the tree must match the model both
    // before and after it.
    if (!closeAll(false, r.Id) || !verifyAll("before-remount", r.Id)) break;
    if (!disc.Unmount(&err)) {
      failWith("remount:unmount", err, r.Id);
      break;
    }
    if (!disc.Mount(&err)) {
      failWith("remount:mount", err, r.Id);
      break;
    }
    if (!verifyAll("after-remount", r.Id)) break;
    // The next phase starts after the remount op.
    at = end + 1;
  }
  for (auto& w : workers) result.OpsRun += w->OpsRun;
  result.FullAt = full.load();

  if (!result.F.Failed) {
    // The end: the tree as the model holds it, unmounted clean, the checker,
    // mounted again and read back, unmounted clean.
    if (closeAll(false, lastOp) && verifyAll("end", lastOp)) {
      if (!disc.Unmount(&err)) {
        failWith("unmount", err, lastOp);
      } else {
        std::string out;
        const std::string image = disc.ReaderImage();
        // OSTREL_BIN gives the folder that holds udfcheck.
        const char* bin = std::getenv("OSTREL_BIN");
        // A nonzero exit from udfcheck counts as faults found, with its output as the reason.
        if (Sh("timeout 120 " + Quote(std::string(bin) + "/udfcheck") + " " + Quote(image), &out) != 0) {
          failWith("udfcheck", "udfcheck finds faults:\n" + out, lastOp);
        } else if (!disc.Mount(&err)) {
          failWith("remount:mount", err, lastOp);
        } else if (verifyAll("remounted", lastOp)) {
          if (!disc.Unmount(&err)) failWith("unmount", err, lastOp);
        }
      }
    }
  }
  // The outside readers run on the image only after every check above passed.
  if (!result.F.Failed && options.OutsideReaders) {
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    // Each worker's model gets its /tN prefix; in the single mode paths stay at the root.
    for (int t = 0; t < threads; ++t)
      workers[size_t(t)]->Collect(threads == 1 ? std::string() : "/t" + std::to_string(t), &files, &dirs);
    // The shared folder itself is a folder of the model, in addition to the names inside it.
    if (threads > 1) dirs.insert("/shared");
    Failure f = OutsideReaders(disc, options.Work, files, dirs, lastOp);
    if (f.Failed) result.F = f;
  }
  // This close runs on every path. Handles already closed were cleared, so it only closes those
  // left open after a failure, and ignores their errors.
  closeAll(true, lastOp);
  if (disc.Mounted()) disc.ForceUnmount();

  std::vector<std::pair<uint64_t, std::string>> log;
  for (auto& w : workers) {
    log.insert(log.end(), w->Log.begin(), w->Log.end());
    result.Idle.insert(result.Idle.end(), w->Idle.begin(), w->Idle.end());
  }
  // Sorting by sequence number puts the lines from all threads in the order they were logged.
  std::sort(log.begin(), log.end());
  for (auto& [s, line] : log) result.Log.push_back(line);
  return result;
}

}  // namespace exr
