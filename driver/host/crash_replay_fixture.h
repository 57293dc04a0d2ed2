// The fixture of the crash-replay tests: a medium formatted and planted,
// changes run through the FUSE bridge's operations over the driver host with
// the drive's write journal on, and the discs the journal's cuts leave put
// through the checker and a mount and judged against what was durable.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "mmc/mmc_profiles.h"
#include "nt_bridge.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/mmc/write_journal.h"
#include "udf/record_readers.h"
#include "udf_host.h"
#include "udf_nodes.h"
#include "udfcheck.h"
#include "volume_fixture.h"

namespace crashreplay {


// What the checker says of a disc whose integrity descriptor says it was cut
// during a change.
constexpr const char* kMarkedOpen = "udfcheck: LVID integrity type 0 (expected close)";

using namespace ostrel::mmc;
using ostrel::fuse::CInodeTable;
using ostrel::fuse::CNtBridge;
using ostrel::fuse::NodeAttributes;
using hosttest::kLetter;
using hosttest::Shell;

constexpr size_t kChunk = 2048;

// The entries a torn cut left torn, and the known fault (if any) that
// explains a problem a cut showed (defined with the faults a cut may show).
inline std::set<std::string> TornEntries(const std::vector<std::string>& problems, CutMode mode);
inline const char* KnownFault(const std::string& problem, CutMode mode, bool markedOpen,
                              const std::set<std::string>& torn = {});
struct Walked;

// One step of a script. Paths are '/' separated from the root.
struct Op {
  enum Kind { Create, Write, Append, RenameOver, Delete, Mkdir, Truncate, Fsync, SyncVolume } What;
  std::string Path;
  std::string Target;  // RenameOver: the new name
  uint64_t Offset = 0; // Write: where; Truncate: the new size
  size_t Bytes = 0;    // Create, Write, Append: how many
  Op(Kind what, std::string path = "", std::string target = "", uint64_t offset = 0, size_t bytes = 0)
      : What(what), Path(std::move(path)), Target(std::move(target)), Offset(offset), Bytes(bytes) {}
};

struct Script {
  const char* Name;
  std::vector<Op> Ops;  // at most three changes, then fsync or nothing (the unmount)
};


// What every script starts from: files of one, several and no blocks, and a
// folder with a file, written and unmounted before the journal begins.
inline const std::vector<Op> kPlanted = {
    {Op::Create, "old.txt", "", 0, 5000},
    {Op::Create, "keep.txt", "", 0, 70000},
    {Op::Create, "empty.txt", "", 0, 0},
    {Op::Mkdir, "dir"},
    {Op::Create, "dir/inner.txt", "", 0, 3000},
};

// Bytes no other write of a run repeats: each 2048-byte chunk names its file
// (`file`), its write (`write`) and its place, so a chunk found in another
// file can only have come from a block that file's data went to.
inline std::string Bytes(uint32_t file, uint32_t write, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const uint64_t at = offset + i;
    const uint64_t x = (uint64_t(file) << 40) ^ (uint64_t(write) << 24) ^ (at / 8) * 0x9E3779B97F4A7C15ULL;
    out[i] = char((x >> ((at % 8) * 8)) ^ (x >> 29) ^ at);
  }
  return out;
}

// The tree a script leaves: names to contents; folders hold no content.
struct Node {
  bool Directory = false;
  std::string Data;
  uint32_t File = 0;  // which file this is (kept through renames)
  uint64_t Serial = 0;  // as a mount shows it: the place of its entry (stat's number)
};
using Tree = std::map<std::string, Node>;

inline std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
inline std::string LeafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Medium {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  uint32_t Blocks;
  const char* Version;  // Plimsett's /V:, or null for the volume newfs_udf makes (UDF 2.01)
  bool Commands;        // cut at a sample of the commands too, not only at synchronisations
  bool Vat = false;      // write-once, the volume mapped through a virtual allocation table
  bool Sample = false;   // only the scripts of kSampled (and the far append)
  bool Mirror = false;   // Plimsett's /M: the metadata file's mirror in blocks of its own
};

inline void PrintTo(const Medium& m, std::ostream* os) { *os << m.Name; }

// A durable point: the journal's length when an fsync, a sync of the volume
// or the unmount returned, and the names it made durable with what they held.
struct Durable {
  uint64_t Records;  // in bytes until the script's journal is loaded
  size_t Steps;  // the script's steps done before it
  std::map<std::string, std::optional<Node>> Holds;  // nullopt: the name is gone
};

class CrashReplay : public hosttest::HostTest, public ::testing::WithParamInterface<Medium> {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    const Medium& m = GetParam();
    ostrel::mmc::RemoveDrive(kLetter, nullptr);
    std::string err;
    ASSERT_TRUE(ostrel::mmc::CreateDrive(kLetter, m.Model, -2, &err)) << err;
    work_ = ::testing::TempDir() + "/crash-replay-" + std::to_string(getpid());
    Shell("rm -rf '" + work_ + "' && mkdir -p '" + work_ + "'");
  }
  void TearDown() override {
    ostrel::mmc::RemoveDrive(kLetter, nullptr);
    Shell("rm -rf '" + work_ + "'");
    HostTest::TearDown();
  }

  // The medium formatted, with kPlanted written and unmounted; kept in
  // work_/base for every script.
  void PrepareBase() {
    const Medium& m = GetParam();
    std::string err;
    if (!m.Version) {
      InsertEmptyDisc();
      if (HasFatalFailure() || IsSkipped()) return;
    } else {
      DiscState blank;
      ASSERT_TRUE(MakeDisc(m.Profile, "blank", m.Blocks, 0, blank, &err)) << err;
      ASSERT_TRUE(InsertDisc(kLetter, blank, "", &err)) << err;
      int code = -1;
      const std::string out = Shell("printf 'y\\n' | timeout 120 " + std::string(std::getenv("OSTREL_BIN")) +
                                    "/Plimsett K: /L:CRASH /V:" + m.Version + (m.Mirror ? " /M" : "") +
                                    " 2>&1; echo exit=$?");
      code = std::atoi(out.c_str() + out.rfind("exit=") + 5);
      ASSERT_EQ(0, code) << out;
      ASSERT_NE(std::string::npos, out.find("Format complete.")) << out;
      ASSERT_TRUE(CloseTray(kLetter, &err)) << err;
    }
    tree_.clear();
    nextFile_ = 1;
    {
      udfhost::CUdfHost host(kLetter);
      ASSERT_NO_FATAL_FAILURE(StartWritable(host));
      for (const Op& op : kPlanted) ASSERT_NO_FATAL_FAILURE(Apply(host.Bridge(), op, nullptr));
      Unmount(host);
    }
    planted_ = tree_;
    ASSERT_NO_FATAL_FAILURE(SaveDisc(work_ + "/base"));
  }

  // As `ostrel-udf -u` ends a mount: the drive let go (its volume locked,
  // which writes it back, and dismounted), then the host.
  static void Unmount(udfhost::CUdfHost& host) {
    EXPECT_EQ("", host.Detach(kLetter));
    EXPECT_EQ("", host.Stop());
  }

  void StartWritable(udfhost::CUdfHost& host) {
    std::string err;
    ASSERT_TRUE(host.LoadDriver(&err)) << err;
    UdfData.ChangesAccepted = TRUE;
    ASSERT_TRUE(host.Start(&err)) << err;
    ASSERT_TRUE(host.Bridge().Writable(getpid())) << "the volume is not writable";
  }

  // A disc directory's image and state copied to `to`, the image's holes
  // kept (it is as long as the disc and mostly holes). In the process: a
  // shell and cp per script cost more processor time than the copy.
  static void CopyDisc(const std::string& from, const std::string& to) {
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    std::filesystem::copy_file(from + "/disc.state", to + "/disc.state");
    const int in = open((from + "/image").c_str(), O_RDONLY);
    ASSERT_GE(in, 0) << from;
    const int out = open((to + "/image").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const off_t size = lseek(in, 0, SEEK_END);
    std::vector<char> buffer(1 << 20);
    bool copied = out >= 0 && ftruncate(out, size) == 0;
    for (off_t data = lseek(in, 0, SEEK_DATA); copied && data >= 0 && data < size;) {
      const off_t hole = lseek(in, data, SEEK_HOLE);
      for (off_t at = data; copied && at < hole;) {
        const ssize_t n = pread(in, buffer.data(), size_t(std::min<off_t>(off_t(buffer.size()), hole - at)), at);
        copied = n > 0 && pwrite(out, buffer.data(), size_t(n), at) == n;
        at += n;
      }
      data = lseek(in, hole, SEEK_DATA);
    }
    close(in);
    if (out >= 0) close(out);
    ASSERT_TRUE(copied) << from << " -> " << to;
  }
  // The disc in the drive copied to `dir`.
  void SaveDisc(const std::string& dir) {
    std::string from;
    {
      CDriveSession s(kLetter);
      ASSERT_TRUE(s.Valid());
      from = s.DiscDir();
    }
    ASSERT_NO_FATAL_FAILURE(CopyDisc(from, dir));
  }
  void InsertCopyOf(const std::string& dir) {
    const std::string copy = work_ + "/disc";
    ASSERT_NO_FATAL_FAILURE(CopyDisc(dir, copy));
    std::string err;
    ASSERT_TRUE(InsertRecordedDisc(kLetter, copy, &err)) << err;
  }

  // The bridge's inode of `path` ('/' separated, "" the root), or 0 when a
  // name on the way is not there (a failure of the test when `expected`).
  static uint64_t Resolve(CNtBridge& b, const std::string& path, bool expected = true) {
    uint64_t inode = CInodeTable::kRoot;
    for (size_t at = 0; at < path.size();) {
      size_t slash = path.find('/', at);
      if (slash == std::string::npos) slash = path.size();
      NodeAttributes a;
      const int e = b.Lookup(getpid(), inode, path.substr(at, slash - at), &a);
      if (expected) {
        EXPECT_EQ(0, e) << "lookup of " << path;
      }
      if (e != 0) return 0;
      inode = a.Inode;
      at = slash + 1;
    }
    return inode;
  }

  // Runs one step through the bridge as a program's calls reach it, and on
  // the model tree. A durable point is added to `durable` for fsyncs.
  void Apply(CNtBridge& b, const Op& op, std::vector<Durable>* durable) {
    const pid_t me = getpid();
    const uint64_t parent = ParentOf(op.Path).empty() ? CInodeTable::kRoot : Resolve(b, ParentOf(op.Path));
    ASSERT_NE(0u, parent);
    const std::string leaf = LeafOf(op.Path);
    auto writeAt = [&](uint64_t handle, uint64_t offset, const std::string& data) {
      size_t written = 0;
      ASSERT_EQ(0, b.Write(handle, offset, data.data(), data.size(), &written)) << op.Path;
      ASSERT_EQ(data.size(), written);
    };
    auto openFor = [&](int flags) {
      uint64_t handle = 0;
      const uint64_t inode = Resolve(b, op.Path);
      EXPECT_EQ(0, b.Open(me, inode, flags, &handle)) << op.Path;
      return handle;
    };
    const uint32_t write = ++writes_;
    switch (op.What) {
      case Op::Create: {
        NodeAttributes a;
        uint64_t handle = 0;
        ASSERT_EQ(0, b.Create(me, parent, leaf, O_CREAT | O_WRONLY | O_TRUNC, 0644, &a, &handle)) << op.Path;
        Node n;
        n.File = nextFile_++;
        n.Data = Bytes(n.File, write, 0, op.Bytes);
        if (!n.Data.empty()) writeAt(handle, 0, n.Data);
        EXPECT_EQ(0, b.Release(handle));
        tree_[op.Path] = n;
        break;
      }
      case Op::Write:
      case Op::Append: {
        Node& n = tree_.at(op.Path);
        const uint64_t offset = op.What == Op::Append ? n.Data.size() : op.Offset;
        const std::string data = Bytes(n.File, write, offset, op.Bytes);
        const uint64_t handle = openFor(O_WRONLY);
        ASSERT_NE(0u, handle);
        writeAt(handle, offset, data);
        EXPECT_EQ(0, b.Release(handle));
        if (n.Data.size() < offset + data.size()) n.Data.resize(offset + data.size(), '\0');
        n.Data.replace(offset, data.size(), data);
        break;
      }
      case Op::RenameOver: {
        const uint64_t newParent = ParentOf(op.Target).empty() ? CInodeTable::kRoot : Resolve(b, ParentOf(op.Target));
        ASSERT_EQ(0, b.Rename(me, parent, leaf, newParent, LeafOf(op.Target), 0)) << op.Path << " -> " << op.Target;
        tree_[op.Target] = tree_.at(op.Path);
        tree_.erase(op.Path);
        break;
      }
      case Op::Delete:
        ASSERT_EQ(0, b.Unlink(me, parent, leaf)) << op.Path;
        tree_.erase(op.Path);
        break;
      case Op::Mkdir: {
        NodeAttributes a;
        ASSERT_EQ(0, b.MakeDirectory(me, parent, leaf, 0755, &a)) << op.Path;
        Node n;
        n.Directory = true;
        tree_[op.Path] = n;
        break;
      }
      case Op::Truncate: {
        Node& n = tree_.at(op.Path);
        const uint64_t handle = openFor(O_WRONLY);
        ASSERT_NE(0u, handle);
        ostrel::fuse::AttributeChange change;
        change.Size = op.Offset;
        NodeAttributes a;
        ASSERT_EQ(0, b.SetAttributes(me, Resolve(b, op.Path), handle, change, &a)) << op.Path;
        EXPECT_EQ(0, b.Release(handle));
        n.Data.resize(op.Offset, '\0');
        break;
      }
      case Op::Fsync: {
        const uint64_t handle = openFor(O_WRONLY);
        ASSERT_NE(0u, handle);
        ASSERT_EQ(0, b.Sync(me, handle)) << op.Path;
        if (durable) durable->push_back(Durable{JournalBytes(), steps_ + 1, {{op.Path, tree_.at(op.Path)}}});
        EXPECT_EQ(0, b.Release(handle));
        break;
      }
      case Op::SyncVolume:
        ASSERT_EQ(0, b.SyncVolume(me));
        if (durable) {
          durable->push_back(Everything());
          durable->back().Steps = steps_ + 1;
        }
        break;
    }
    // Every chunk each file ever held, for the cross-link check.
    for (const auto& [path, n] : tree_)
      for (size_t at = 0; at < n.Data.size(); at += kChunk)
        chunkOwner_[n.Data.substr(at, kChunk)] = n.File;
  }

  // The whole tree durable, and every name it no longer has gone.
  Durable Everything() {
    Durable d{JournalBytes(), 0, {}};
    for (const auto& [path, n] : tree_) d.Holds[path] = n;
    for (const auto& [path, n] : planted_)
      if (!tree_.count(path)) d.Holds[path] = std::nullopt;
    for (const std::string& path : everCreated_)
      if (!tree_.count(path)) d.Holds[path] = std::nullopt;
    return d;
  }

  // The journal's length in bytes: a durable point's records are counted
  // from it once the journal is loaded at the script's end (loading it at
  // every durable point, its base the whole planted disc, cost more
  // processor time than the rest of the script under the sanitizers).
  static uint64_t JournalBytes() {
    std::error_code e;
    const uintmax_t bytes = std::filesystem::file_size(JournalPath(kLetter), e);
    EXPECT_FALSE(e) << e.message();
    return e ? 0 : bytes;
  }
  // The records a journal of `bytes` bytes held whole, of `journal`
  // (`total` bytes long).
  static size_t RecordsWithin(const CWriteJournal& journal, uint64_t total, uint64_t bytes) {
    uint64_t end = total;
    size_t i = journal.Length();
    for (; i > 0 && end > bytes; --i) {
      const JournalRecordHead& h = journal.Record(i - 1);
      end -= sizeof h + h.StateBytes + h.DataBytes;
    }
    return i;
  }

  // Reads the whole tree of the volume in the drive through the bridge; a
  // folder or name the mount cannot read goes to `problems` (the walk goes
  // on past it).
  void ReadTree(CNtBridge& b, uint64_t dir, const std::string& prefix, Tree& out, std::vector<std::string>& problems,
                int depth = 0) {
    ASSERT_LT(depth, 8);
    uint64_t handle = 0;
    const std::string shown = prefix.empty() ? "the root" : prefix;
    if (int e = b.OpenDir(getpid(), dir, &handle)) {
      problems.push_back("opening " + shown + " gives " + std::to_string(e));
      return;
    }
    std::vector<std::pair<std::string, bool>> names;
    const int listed = b.ReadDir(handle, 0, [&](const ostrel::fuse::DirectoryEntry& e, uint64_t) {
      if (e.Name != "." && e.Name != "..") names.emplace_back(e.Name, e.Directory);
      return true;
    });
    EXPECT_EQ(0, b.ReleaseDir(handle));
    if (listed != 0) {
      problems.push_back("listing " + shown + " gives " + std::to_string(listed));
      return;
    }
    for (const auto& [name, isDir] : names) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      NodeAttributes a;
      if (int e = b.Lookup(getpid(), dir, name, &a)) {
        problems.push_back("looking up " + path + " gives " + std::to_string(e));
        continue;
      }
      Node& n = out[path];
      n.Directory = a.Directory;
      n.Serial = a.Serial;
      if (a.Directory) {
        ASSERT_NO_FATAL_FAILURE(ReadTree(b, a.Inode, path, out, problems, depth + 1));
        continue;
      }
      uint64_t file = 0;
      ASSERT_EQ(0, b.Open(getpid(), a.Inode, O_RDONLY, &file)) << path;
      for (size_t got = 1; got != 0 && n.Data.size() <= a.Size;) {
        got = 0;
        ASSERT_EQ(0, b.Read(file, n.Data.size(), 128 * 1024, [&](const char* bytes, size_t length) {
          n.Data.append(bytes, length);
          got = length;
        })) << path;
      }
      EXPECT_EQ(a.Size, n.Data.size()) << path;
      EXPECT_EQ(0, b.Release(file));
    }
  }

  // What a cut disc shows, whatever script left it: the checker's errors,
  // whether the driver mounts it and writable, and its tree.
  struct Observed {
    std::vector<std::string> Problems;
    bool Mounted = false;
    Tree Seen;
    std::set<std::string> TornFolders;  // folders whose entry the checker finds torn
  };
  // Puts the disc `replayed` leaves through the checker and a mount.
  void Observe(const CReplayedDisc& replayed, Observed& out) {
    const std::string dir = work_ + "/cut";
    std::string err;
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(replayed.WriteDisc(dir, &err)) << err;
    // The checker reads the volume's blocks alone, as READs find them (a
    // pseudo-overwrite's moved clusters in their replacements).
    const std::string volume = work_ + "/cut-volume";
    ASSERT_TRUE(replayed.WriteUserImage(volume, uint32_t(VolumeBlocks(replayed.Disc)), &err)) << err;
    const udfcheck::CheckResult r = udfcheck::CheckUdfImage(volume, udfcheck::CheckOptions{});
    std::filesystem::remove(volume);
    for (const std::string& e : r.Errors) out.Problems.push_back("udfcheck: " + e);
    ASSERT_TRUE(InsertRecordedDisc(kLetter, dir, &err)) << err;
    udfhost::CUdfHost host(kLetter);
    if (!host.Start(&err)) {
      out.Problems.push_back("the driver does not mount it: " + err);
      host.Stop();
      return;
    }
    out.Mounted = true;
    // A disc the checker finds whole takes changes again, and so does one
    // marked open (cut during a change) once the mount has walked its tree;
    // one whose tree or space records the cut damaged (an entry torn inside
    // its block) is only read, and the mount says why.
    const bool markedOpen = std::find(out.Problems.begin(), out.Problems.end(), kMarkedOpen) != out.Problems.end();
    const bool torn = std::any_of(out.Problems.begin(), out.Problems.end(), [](const std::string& p) {
      return p.find("CRC length") != std::string::npos || p.find("descriptor CRC wrong") != std::string::npos ||
             p.find("tag checksum wrong") != std::string::npos;
    });
    const bool writable = host.Bridge().Writable(getpid());
    const std::string refusal = host.Refusal(kLetter);
    if (out.Problems.empty() && !writable) out.Problems.push_back("the driver mounts a whole disc read-only");
    if (markedOpen && !torn && !writable)
      out.Problems.push_back("the driver mounts a disc cut during a change read-only: " + refusal);
    if (!writable && torn && refusal.find("the file tree is damaged") == std::string::npos &&
        refusal.find("the space records are damaged") == std::string::npos)
      out.Problems.push_back("a damaged tree read-only without saying so: " + refusal);
    ASSERT_NO_FATAL_FAILURE(ReadTree(host.Bridge(), CInodeTable::kRoot, "", out.Seen, out.Problems));
    bool tornUnseen = false;
    for (const std::string& entry : TornEntries(out.Problems, CutMode::Torn)) {
      unsigned partition = 0, block = 0;
      if (std::sscanf(entry.c_str(), "directory %u:%u", &partition, &block) != 2) continue;
      const uint64_t serial = CInodeTable::SerialOf(int64_t(uint64_t(partition) << 32 | block));
      bool seen = false;
      for (const auto& [path, n] : out.Seen)
        if (n.Directory && n.Serial == serial) out.TornFolders.insert(path), seen = true;
      tornUnseen = tornUnseen || !seen;
    }
    // The driver leaves out of a listing a name whose entry does not read:
    // a torn folder the listing does not show is one the checker finds in
    // the root and the mount does not.
    if (tornUnseen)
      for (const std::string& name : r.RootNames)
        if (!out.Seen.count(name)) out.TornFolders.insert(name);
    for (std::string& p : out.Problems)
      for (const char* what : {"opening ", "listing "})
        if (p.rfind(what, 0) == 0) {
          const size_t end = p.find(" gives ");
          if (end != std::string::npos && out.TornFolders.count(p.substr(std::strlen(what), end - std::strlen(what))))
            p += " with its torn folder";
        }
    // A few cut discs per medium take a new file, and the disc that leaves
    // is whole and closed (the checker reads the image itself: not where a
    // pseudo-overwrite drive moves clusters).
    if (markedOpen && writable && writtenAfterCut_ < kWrittenAfterCut && GetParam().Model != std::string("bd-pow")) {
      ++writtenAfterCut_;
      NodeAttributes a;
      uint64_t handle = 0;
      const std::string data = Bytes(0xCC, writtenAfterCut_, 0, 12000);
      ASSERT_EQ(0, host.Bridge().Create(getpid(), CInodeTable::kRoot, "after-cut.bin", O_CREAT | O_WRONLY, 0644, &a,
                                        &handle));
      size_t written = 0;
      ASSERT_EQ(0, host.Bridge().Write(handle, 0, data.data(), data.size(), &written));
      EXPECT_EQ(0, host.Bridge().Release(handle));
      Unmount(host);
      const udfcheck::CheckResult after = udfcheck::CheckUdfImage(dir + "/image", udfcheck::CheckOptions{});
      for (const std::string& e : after.Errors) out.Problems.push_back("after a new file: udfcheck: " + e);
      return;
    }
    Unmount(host);
  }

  // One cut: the disc it leaves (`observed`) must pass the checker, mount,
  // hold what `durable` says (names a later step touches aside) and show no
  // chunk of another file. What is wrong goes to `problems`.
  void Judge(const Observed& observed, const Durable* durable, const std::set<std::string>& touchedAfter, bool whole,
             std::vector<std::string>& problems) {
    problems = observed.Problems;
    if (!observed.Mounted) return;
    const Tree& seen = observed.Seen;
    if (durable) {
      for (const auto& [path, held] : durable->Holds) {
        if (touchedAfter.count(path)) continue;
        auto it = seen.find(path);
        if (!held) {
          if (it != seen.end()) problems.push_back(path + " was removed and synced, and is back");
        } else if (it == seen.end()) {
          bool inTorn = false;
          for (std::string up = ParentOf(path); !up.empty() && !inTorn; up = ParentOf(up))
            inTorn = observed.TornFolders.count(up) != 0;
          problems.push_back(path + (inTorn ? " was synced and is lost with its torn folder" : " was synced and is lost"));
        } else if (held->Directory != it->second.Directory || held->Data != it->second.Data) {
          problems.push_back(path + " was synced with " + std::to_string(held->Data.size()) + " bytes and holds " +
                             std::to_string(it->second.Data.size()) + " others");
        }
      }
    }
    if (whole && seen.size() != tree_.size()) problems.push_back("the unmounted tree has other names");
    // No chunk of a file's data shows in another file.
    for (const auto& [path, n] : seen) {
      for (size_t at = 0; at < n.Data.size(); at += kChunk) {
        auto owner = chunkOwner_.find(n.Data.substr(at, kChunk));
        if (owner == chunkOwner_.end()) continue;
        auto names = allNames_.find(path);
        if (names == allNames_.end() || !names->second.count(owner->second))
          problems.push_back(path + " at " + std::to_string(at) + " shows a chunk of file " +
                             std::to_string(owner->second));
      }
    }
  }

  // What one cut showed, judged.
  struct CutVerdict {
    std::vector<std::string> Problems;  // everything wrong with the disc it left
    std::vector<std::string> Unknown;   // those no known fault explains
    bool Fresh = false;                 // a disc no earlier cut left
  };
  // One cut: the journal replayed to `point` as `plan` leaves the drive
  // (into `replayed`), the disc put through the checker and a mount once
  // (`observed`, by its fingerprint against `base` over the blocks the
  // journal wrote, `written`) and judged against `durable`, the names of
  // `touchedAfter` aside. The cut and the known faults it showed are
  // counted in `walked`. The disc the unmount left (the whole journal
  // kept) is closed and clean: nothing is excused there.
  void JudgeCut(const CWriteJournal& journal, size_t point, const PowerCutPlan& plan, const CReplayedDisc& base,
                const std::set<uint64_t>& written, std::map<size_t, Observed>& observed, const Durable* durable,
                const std::set<std::string>& touchedAfter, Walked& walked, CReplayedDisc& replayed,
                CutVerdict& out);

  // Whether one of the last blocks where the mount looks for the VAT first
  // (the last recorded and the 31 before it) holds a table's entry: a File
  // Entry with a sound tag, no links and the table's file type.
  static bool VatAmongLastBlocks(const CReplayedDisc& replayed) {
    int64_t last = -1;
    for (const Track& t : replayed.Disc.Tracks) last = std::max(last, t.Lra);
    std::vector<int64_t> candidates;
    for (int64_t back = 0; back < 32; ++back) candidates.push_back(last - back);
    uint8_t block[kBlockSize];
    for (int64_t b : candidates) {
      if (b < 0) continue;
      replayed.ReadUserBlock(uint32_t(b), block);
      const uint8_t type = udf::FileTypeOf(block);
      if ((udf::HoldsDescriptor(block, udf::TAG_FE) || udf::HoldsDescriptor(block, udf::TAG_EFE)) &&
          UDF_FIELD(block, FileEntry, FileLinkCount) == 0 && (type == udf::FT_VAT20 || type == udf::FT_UNSPECIFIED))
        return true;
    }
    return false;
  }

  static uint64_t VolumeBlocks(const DiscState& d) { return d.FormattedBlocks ? d.FormattedBlocks : d.Capacity; }

  std::string work_;
  Tree tree_, planted_;
  uint32_t nextFile_ = 1, writes_ = 0;
  size_t steps_ = 0;  // steps of the script done
  std::set<std::string> everCreated_;
  std::map<std::string, uint32_t> chunkOwner_;
  std::map<std::string, std::set<uint32_t>> allNames_;  // path -> the files that ever had it
  // Cut discs marked open that took a new file after the mount's check.
  static constexpr int kWrittenAfterCut = 3;
  int writtenAfterCut_ = 0;
};

// The journal's records, for a failure's message.
inline std::string Describe(const CWriteJournal& j) {
  std::string out;
  for (size_t i = 0; i < j.Length(); ++i) {
    const JournalRecordHead& r = j.Record(i);
    out += "\n  " + std::to_string(i) + " " + JournalKindName(r.Kind);
    if (r.Kind == uint32_t(JournalKind::Write))
      out += " " + std::to_string(r.ImageBlock) + "+" + std::to_string(r.Blocks) + ((r.Flags & kJournalFua) ? " fua" : "");
  }
  return out;
}

// A hash of a replayed disc: its state and the blocks the journal wrote
// that differ from the disc it started from (`base`; every script of a
// medium starts from the same one), so that the same disc left by two
// scripts hashes the same.
inline size_t Fingerprint(const CReplayedDisc& d, const CReplayedDisc& base, const std::set<uint64_t>& written) {
  std::string all = d.Disc.Serialize();
  uint8_t block[2048], before[2048];
  for (uint64_t b : written) {
    d.ReadBlock(b, block);
    base.ReadBlock(b, before);
    if (std::memcmp(block, before, sizeof block) == 0) continue;
    all.append(reinterpret_cast<const char*>(&b), sizeof b);
    all.append(reinterpret_cast<const char*>(block), sizeof block);
  }
  return std::hash<std::string>()(all);
}

struct Walked {
  size_t Scripts = 0, Points = 0, Cuts = 0, Distinct = 0;
  size_t Failed = 0;  // cut points where a cut showed what no known fault explains
  size_t VatFarDown = 0;  // write-once: distinct discs whose table lies below the last blocks
  std::map<std::string, size_t> Known;  // cuts that showed each known fault
};

// What a cut may show, and why; anything else fails the test.
// - From the first change after the mount until the write-back of
//   everything (a sync of the volume, the unmount) the integrity descriptor
//   on the disc says open, so a cut disc says it was cut: the checker
//   reports it (and the driver walks its tree before it writes), and the counts,
//   free space and next unique id of an open descriptor may lag the tree:
//   it is written open with the first change, and ids and names handed out
//   after it reach it only with the next write-back of the state. The
//   mount's walk of a tree marked open counts it again and takes its next
//   unique id above every one in use. A closed one must agree with the
//   tree and the bitmaps.
// - A File Entry rewritten in place and cut inside its block (the torn
//   modes) fails its CRC; the drive writes a block whole or not at all
//   only as far as its cache says, so nothing above it can prevent this.
// - A folder's block rewritten in place and cut inside holds its new
//   identifiers up to the tear and old bytes after it: names lost, some
//   with no CRC failing, identifiers that name no entry. At a torn cut,
//   whatever the same cut with that block dropped whole does not show is
//   the tear's.
// - An entry rewritten in place in the metadata file and its mirror is
//   written twice, one copy after the other: a cut between them leaves the
//   two apart in that block, on a disc marked open (a closed one must agree
//   in every block its metadata bitmap gives out).
// The entries a torn cut left torn: those whose tag or CRC the checker
// finds wrong, by the checker's name for them ("directory 0:4").
inline std::set<std::string> TornEntries(const std::vector<std::string>& problems, CutMode mode) {
  std::set<std::string> torn;
  if (mode != CutMode::Torn && mode != CutMode::TearLastWrite) return torn;
  for (const std::string& p : problems)
    for (const char* symptom : {": CRC length", ": descriptor CRC wrong", ": tag checksum wrong"}) {
      const size_t at = p.find(symptom);
      if (at != std::string::npos && p.rfind("udfcheck: ", 0) == 0) torn.insert(p.substr(10, at - 10));
    }
  return torn;
}

inline const char* KnownFault(const std::string& problem, CutMode mode, bool markedOpen,
                              const std::set<std::string>& torn) {
  auto has = [&](const char* text) { return problem.find(text) != std::string::npos; };
  const bool countsBehind = has("udfcheck: LVID number of files") || has("udfcheck: LVID number of directories") ||
                            has("udfcheck: LVID free space") ||
                            has("udfcheck: LVID next unique ID not above every unique ID in use");
  if (has("after a new file")) return nullptr;  // written after the mount's check: nothing is excused
  if (has(kMarkedOpen)) return "marked open (cut during a change)";
  if (markedOpen && countsBehind) return "marked open: counts, free space or next unique id behind the tree";
  if (markedOpen && has("udfcheck: mirror differs from the metadata file")) return "marked open: the mirror apart";
  // A bitmap of several blocks is rewritten in place: a cut may keep some
  // of its blocks and not others, and its CRC then fails. The mount of a
  // volume marked open rebuilds it from the tree before the first change.
  if (markedOpen && has("udfcheck: space bitmap: descriptor CRC wrong")) return "marked open: the space bitmap cut apart";
  if ((mode == CutMode::Torn || mode == CutMode::TearLastWrite) &&
      (has("CRC length") || has("descriptor CRC wrong") || has("tag checksum wrong") ||
       has("with its torn folder")))
    return "entry torn inside its block";
  // What follows from a torn entry: the checker's other findings on it (its
  // lengths, the links it no longer counts), and a disc that does not mount
  // when it is the root's.
  if (markedOpen && !torn.empty()) {
    for (const std::string& entry : torn) {
      const std::string number = entry.substr(entry.rfind(' ') + 1);
      if (has((" " + number + ":").c_str())) return "entry torn inside its block";
    }
    if (has("the driver does not mount it")) return "entry torn inside its block";
  }
  return nullptr;
}

inline void CrashReplay::JudgeCut(const CWriteJournal& journal, size_t point, const PowerCutPlan& plan,
                                   const CReplayedDisc& base, const std::set<uint64_t>& written,
                                   std::map<size_t, Observed>& observed, const Durable* durable,
                                   const std::set<std::string>& touchedAfter, Walked& walked,
                                   CReplayedDisc& replayed, CutVerdict& out) {
  std::string err;
  ASSERT_TRUE(journal.Replay(point, plan, replayed, &err)) << err;
  ++walked.Cuts;
  auto [seen, fresh] = observed.try_emplace(Fingerprint(replayed, base, written));
  out.Fresh = fresh;
  if (fresh) {
    ++walked.Distinct;
    ASSERT_NO_FATAL_FAILURE(Observe(replayed, seen->second));
  }
  const bool unmounted = point == journal.Length() && plan.Mode == CutMode::KeepAll;
  Judge(seen->second, durable, touchedAfter, unmounted, out.Problems);
  bool markedOpen = false;
  for (const std::string& p : out.Problems) markedOpen = markedOpen || p.find(kMarkedOpen) != std::string::npos;
  const std::set<std::string> torn = TornEntries(out.Problems, plan.Mode);
  std::set<std::string> known;
  for (const std::string& p : out.Problems) {
    if (const char* k = unmounted ? nullptr : KnownFault(p, plan.Mode, markedOpen, torn)) known.insert(k);
    else out.Unknown.push_back(p);
  }
  // What the tear alone made: the same cut with the block dropped whole
  // instead shows none of it. A folder's block cut inside holds its new
  // identifiers up to the tear and old bytes after it (zeros where the
  // folder grew): names after the tear are gone, some with no CRC failing,
  // and an identifier across it names no entry.
  if (plan.Mode == CutMode::Torn && !out.Unknown.empty()) {
    CReplayedDisc untorn;
    ASSERT_TRUE(journal.Replay(point, PowerCutPlan{CutMode::Subset, 0, plan.Seed}, untorn, &err)) << err;
    auto [twin, twinFresh] = observed.try_emplace(Fingerprint(untorn, base, written));
    if (twinFresh) {
      ASSERT_NO_FATAL_FAILURE(Observe(untorn, twin->second));
    }
    std::vector<std::string> untornProblems;
    Judge(twin->second, durable, touchedAfter, unmounted, untornProblems);
    const auto withTear = std::remove_if(out.Unknown.begin(), out.Unknown.end(), [&](const std::string& p) {
      return std::find(untornProblems.begin(), untornProblems.end(), p) == untornProblems.end();
    });
    if (withTear != out.Unknown.end()) known.insert("made by the tear alone (a folder's block cut inside)");
    out.Unknown.erase(withTear, out.Unknown.end());
  }
  for (const std::string& k : known) ++walked.Known[k];
}

}  // namespace crashreplay
