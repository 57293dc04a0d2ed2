#define FUSE_USE_VERSION 314
#include "fuse_session.h"

#include "read_ahead.h"
#include "worker_loop.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::fuse {

namespace {

constexpr double kTimeout = 1.0;  // seconds the kernel may trust a name or attributes (a disc can change)
// Worker threads at most (worker_loop.h): one receives and serves what
// does not wait, so a walk is served by one thread that stays awake (the
// kernel hands each request to the reader idle longest, so with several
// reading each request woke another); reads, changes and closes hand the
// receiving on first, and run side by side (the kernel's read-ahead asks
// for several pieces at once).
constexpr unsigned kThreads = 8;
// Threads that store ahead of programs reading files in order (read_ahead.h):
// storing into the kernel's cache costs more than reading from the drive,
// so two store side by side (measured with bench/udf_mount_bench).
constexpr unsigned kReadAheadThreads = 2;
constexpr int64_t kNtTimeOfUnixEpoch = 116444736000000000LL;

timespec ToTimespec(int64_t nt) {
  int64_t units = nt - kNtTimeOfUnixEpoch;
  int64_t seconds = units / 10000000;
  int64_t rest = units % 10000000;
  if (rest < 0) {
    rest += 10000000;
    seconds--;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

// The times a file can be given, in seconds since 1970: from 1601-01-01
// 00:00:01 (NT times begin at 1601, and the first second reads back as
// "no time") to 9999-12-31 23:59:59 (the last year of a disc's timestamp).
// A time beyond is clamped to the nearer end, as Linux file systems clamp
// what their timestamps cannot hold.
constexpr int64_t kEarliestTime = -11644473600LL + 1;
constexpr int64_t kLatestTime = 253402300799LL;

int64_t ToNtTime(const timespec& t) {
  if (t.tv_sec <= kEarliestTime) return kNtTimeOfUnixEpoch + kEarliestTime * 10000000;
  if (t.tv_sec >= kLatestTime) return kNtTimeOfUnixEpoch + kLatestTime * 10000000;
  return kNtTimeOfUnixEpoch + int64_t{t.tv_sec} * 10000000 + t.tv_nsec / 100;
}

// What the kernel must drop after a change: pages and attributes of
// `Inode` (all of them when `Length` is 0), or the name `Name` in `Parent`.
struct Invalidation {
  uint64_t Inode = 0;
  off_t Offset = 0, Length = 0;
  uint64_t Parent = 0;
  std::string Name;
};

struct stat ToStat(const NodeAttributes& a, bool writable) {
  struct stat st{};
  st.st_ino = a.Serial;
  st.st_mode = ModeOf(a, writable);
  // 1, or 0 once the file's name is gone (still open); unknown for
  // directories: tools must not count subdirectories by it.
  st.st_nlink = a.Links;
  static const uid_t uid = getuid();  // the mount's user owns every file
  static const gid_t gid = getgid();
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_size = static_cast<off_t>(a.Size);
  st.st_blksize = 2048;
  st.st_blocks = static_cast<blkcnt_t>((a.Allocation + 511) / 512);
  st.st_atim = ToTimespec(a.AccessTime);
  st.st_mtim = ToTimespec(a.WriteTime);
  st.st_ctim = ToTimespec(a.ChangeTime);
  return st;
}

// What the operations reach: the bridge, and the reading ahead while the
// session serves.
struct Served {
  CNtBridge* Bridge = nullptr;
  CReadAhead* ReadAhead = nullptr;
  bool Writable = false;  // the volume took changes when it was mounted
  // Has the kernel drop what it keeps of a change (after the reply).
  std::function<void(std::vector<Invalidation>)> Invalidate;
};

Served& Serving(fuse_req_t req) { return *static_cast<Served*>(fuse_req_userdata(req)); }
CNtBridge& Bridge(fuse_req_t req) { return *Serving(req).Bridge; }
struct stat ToStat(fuse_req_t req, const NodeAttributes& a) { return ToStat(a, Serving(req).Writable); }
// After the reply, when the request is gone: `served` is taken before it.
void Invalidate(Served& served, std::vector<Invalidation> what) {
  if (served.Invalidate) served.Invalidate(std::move(what));
}
pid_t Caller(fuse_req_t req) { return fuse_req_ctx(req)->pid; }

fuse_entry_param EntryOf(fuse_req_t req, const NodeAttributes& a) {
  fuse_entry_param e{};
  e.ino = a.Inode;
  e.attr = ToStat(req, a);
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  return e;
}

// The kernel holds one more lookup of the inode once the reply is sent.
void ReplyEntry(fuse_req_t req, const NodeAttributes& a) {
  fuse_entry_param e = EntryOf(req, a);
  if (fuse_reply_entry(req, &e) != 0) Bridge(req).Forget(a.Inode, 1);
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  NodeAttributes a;
  if (int error = Bridge(req).Lookup(Caller(req), parent, name, &a)) {
    fuse_reply_err(req, error);
    return;
  }
  ReplyEntry(req, a);
}

void OnForget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  Bridge(req).Forget(ino, n);
  fuse_reply_none(req);
}

void OnForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Bridge(req).Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void OnGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  NodeAttributes a;
  if (int error = Bridge(req).GetAttr(Caller(req), ino, &a, fi ? fi->fh : 0)) {
    fuse_reply_err(req, error);
    return;
  }
  struct stat st = ToStat(req, a);
  fuse_reply_attr(req, &st, kTimeout);
}

bool OpensForWriting(const fuse_file_info* fi) { return (fi->flags & O_ACCMODE) != O_RDONLY; }

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // No store ahead lands in the file while the handle may write it.
  CReadAhead* ahead = OpensForWriting(fi) ? Serving(req).ReadAhead : nullptr;
  if (ahead) ahead->WriterOpened(ino);
  uint64_t handle = 0;
  if (int error = Bridge(req).Open(Caller(req), ino, fi->flags, &handle)) {
    if (ahead) ahead->WriterClosed(ino);
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = handle;
  // Through the kernel's page cache: the bridge tells the kernel to drop it
  // whenever the volume changes, and each open starts from the disc.
  fi->keep_cache = 0;
  if (fuse_reply_open(req, fi) != 0) Bridge(req).Release(handle);
}

void OnRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  CWorkerLoop::MayWait();
  // The reply is sent from the buffer the driver filled.
  size_t served = 0;
  const pid_t caller = Caller(req);
  CReadAhead* ahead = Serving(req).ReadAhead;
  int error = Bridge(req).Read(fi->fh, static_cast<uint64_t>(off), size, [&](const char* data, size_t length) {
    fuse_reply_buf(req, data, length);
    served = length;
  });
  if (error) fuse_reply_err(req, error);
  else if (ahead && served) ahead->Served(fi->fh, caller, ino, static_cast<uint64_t>(off), served);
}

void OnRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  CReadAhead* ahead = Serving(req).ReadAhead;
  if (ahead) ahead->Closed(fi->fh);
  const int error = Bridge(req).Release(fi->fh);
  if (ahead && OpensForWriting(fi)) ahead->WriterClosed(ino);
  fuse_reply_err(req, error);
}

void OnOpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t handle = 0;
  if (int error = Bridge(req).OpenDir(Caller(req), ino, &handle)) {
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = handle;
  if (fuse_reply_open(req, fi) != 0) Bridge(req).ReleaseDir(handle);
}

// A listing; with `plus` each entry carries its attributes and a lookup of
// it (as lookup would answer, from what the listing gave), so that a program
// stating every entry it was listed with needs no lookup per name. The
// kernel asks for plain listings after a big folder's first batch unless a
// lookup in it came since (README: `du` looks up every name there). "." and
// ".." carry none.
void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  // Grown with the entries: the kernel may offer a megabyte for a folder
  // of a few names, and fresh memory for each listing costs more than the
  // listing. The worker keeps it for its next listing (a walk lists one
  // folder after another) unless it grew past what a listing usually needs.
  constexpr size_t kKeptReply = 64 * 1024;
  thread_local std::vector<char> buffer;
  struct Trim {
    ~Trim() {
      if (buffer.capacity() > kKeptReply) std::vector<char>().swap(buffer);
    }
  } trim;
  buffer.clear();
  size_t used = 0;
  CNtBridge& bridge = Bridge(req);
  std::vector<uint64_t> lookups;  // taken for entries in the reply
  int error = bridge.ReadDir(fi->fh, static_cast<uint64_t>(off), [&](const DirectoryEntry& e, uint64_t next) {
    const size_t n = plus ? fuse_add_direntry_plus(req, nullptr, 0, e.Name.c_str(), nullptr, 0)
                          : fuse_add_direntry(req, nullptr, 0, e.Name.c_str(), nullptr, 0);
    if (n > size - used) return false;
    fuse_entry_param entry{};
    entry.attr.st_ino = e.Attributes.Serial;
    entry.attr.st_mode = e.Directory ? S_IFDIR : S_IFREG;
    NodeAttributes a;
    // The listing tells what a lookup would (without opening the entry);
    // a name it told nothing of is looked up, and one that cannot be looked
    // up now is listed without attributes.
    bool looked = plus && e.Name != "." && e.Name != ".." &&
                  (bridge.EnterListed(ino, e, &a) == 0 || bridge.Lookup(Caller(req), ino, e.Name, &a) == 0);
    if (looked) {
      entry.ino = a.Inode;
      entry.attr = ToStat(req, a);
      entry.attr_timeout = kTimeout;
      entry.entry_timeout = kTimeout;
      lookups.push_back(a.Inode);
    }
    buffer.resize(used + n);
    char* at = buffer.data() + used;
    if (plus)
      fuse_add_direntry_plus(req, at, n, e.Name.c_str(), &entry, static_cast<off_t>(next));
    else
      fuse_add_direntry(req, at, n, e.Name.c_str(), &entry.attr, static_cast<off_t>(next));
    used += n;
    return true;
  });
  if (error && used == 0) {
    fuse_reply_err(req, error);
    return;
  }
  if (fuse_reply_buf(req, buffer.data(), used) != 0)
    for (uint64_t inode : lookups) bridge.Forget(inode, 1);
}

void OnReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  ReadDir(req, ino, size, off, fi, false);
}
void OnReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  ReadDir(req, ino, size, off, fi, true);
}

void OnReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fuse_reply_err(req, Bridge(req).ReleaseDir(fi->fh));
}

void OnStatFs(fuse_req_t req, fuse_ino_t) {
  VolumeSize v;
  if (int error = Bridge(req).StatFs(Caller(req), &v)) {
    fuse_reply_err(req, error);
    return;
  }
  struct statvfs s{};
  s.f_bsize = s.f_frsize = v.BlockSize;
  s.f_blocks = v.Blocks;
  s.f_bfree = v.FreeBlocks;
  s.f_bavail = v.AvailableBlocks;
  s.f_namemax = v.NameMax;
  fuse_reply_statfs(req, &s);
}

// The xattr protocol: size 0 asks for the length; a value that does not fit
// is ERANGE.
void ReplyXattr(fuse_req_t req, const std::string& value, size_t size) {
  if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (size < value.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

void OnGetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::string value;
  if (int error = Bridge(req).GetXattr(Caller(req), ino, name, &value)) {
    fuse_reply_err(req, error);
    return;
  }
  ReplyXattr(req, value, size);
}

void OnListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::vector<std::string> names;
  if (int error = Bridge(req).ListXattr(Caller(req), ino, &names)) {
    fuse_reply_err(req, error);
    return;
  }
  std::string list;
  for (const std::string& n : names) list += n + '\0';
  ReplyXattr(req, list, size);
}

// ---- Changes: each answered, then the kernel told to drop what it keeps
// of the changed file, its name and its folder's listing.

// The folder's listing and attributes, and the name in it.
std::vector<Invalidation> NameChanged(fuse_ino_t parent, const char* name) {
  std::vector<Invalidation> what(2);
  what[0].Inode = parent;
  what[1].Parent = parent;
  what[1].Name = name;
  return what;
}

void OnCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Served& served = Serving(req);
  NodeAttributes a;
  uint64_t handle = 0;
  if (int error = Bridge(req).Create(Caller(req), parent, name, fi->flags, mode, &a, &handle)) {
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = handle;
  fi->keep_cache = 0;
  // As for an open that writes (OnOpen): the name may have been an existing file's.
  CReadAhead* ahead = OpensForWriting(fi) ? served.ReadAhead : nullptr;
  if (ahead) ahead->WriterOpened(a.Inode);
  fuse_entry_param e = EntryOf(req, a);
  if (fuse_reply_create(req, &e, fi) != 0) {
    Bridge(req).Release(handle);
    if (ahead) ahead->WriterClosed(a.Inode);
    Bridge(req).Forget(a.Inode, 1);
  }
  // The kernel drops the folder's attributes itself (as for mkdir).
}

void OnMkDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  NodeAttributes a;
  if (int error = Bridge(req).MakeDirectory(Caller(req), parent, name, mode, &a)) {
    fuse_reply_err(req, error);
    return;
  }
  ReplyEntry(req, a);
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  size_t written = 0;
  if (int error = Bridge(req).Write(fi->fh, static_cast<uint64_t>(off), data, size, &written)) {
    fuse_reply_err(req, error);
    return;
  }
  // The kernel keeps in its pages what it sent, and drops the file's
  // attributes itself; no store ahead lands in a file a handle writes.
  fuse_reply_write(req, written);
}

void OnSetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set, fuse_file_info* fi) {
  Served& served = Serving(req);
  AttributeChange change;
  if (set & FUSE_SET_ATTR_SIZE) change.Size = static_cast<uint64_t>(attr->st_size);
  if (set & FUSE_SET_ATTR_MODE) change.Mode = attr->st_mode;
  if (set & FUSE_SET_ATTR_UID) change.Owner = attr->st_uid;
  if (set & FUSE_SET_ATTR_GID) change.Group = attr->st_gid;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (set & FUSE_SET_ATTR_ATIME) change.AccessTime = ToNtTime((set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim);
  if (set & FUSE_SET_ATTR_MTIME) change.WriteTime = ToNtTime((set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim);
  NodeAttributes a;
  if (int error = Bridge(req).SetAttributes(Caller(req), ino, fi ? fi->fh : 0, change, &a)) {
    fuse_reply_err(req, error);
    return;
  }
  struct stat st = ToStat(req, a);
  fuse_reply_attr(req, &st, kTimeout);
  if (change.Size) {
    std::vector<Invalidation> what(1);
    what[0].Inode = ino;
    Invalidate(served, std::move(what));
  }
}

void OnRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags) {
  Served& served = Serving(req);
  int error = Bridge(req).Rename(Caller(req), parent, name, newParent, newName, flags);
  fuse_reply_err(req, error);
  if (error) return;
  std::vector<Invalidation> what = NameChanged(parent, name);
  std::vector<Invalidation> to = NameChanged(newParent, newName);
  what.insert(what.end(), to.begin(), to.end());
  Invalidate(served, std::move(what));
}

void OnUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Served& served = Serving(req);
  int error = Bridge(req).Unlink(Caller(req), parent, name);
  fuse_reply_err(req, error);
  if (!error) Invalidate(served, NameChanged(parent, name));
}

void OnRmDir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Served& served = Serving(req);
  int error = Bridge(req).RemoveDirectory(Caller(req), parent, name);
  fuse_reply_err(req, error);
  if (!error) Invalidate(served, NameChanged(parent, name));
}

// A descriptor closed (one of perhaps several of the handle): the handle's
// open ends now when the program closed it, as the program's close ends it
// (the release comes later, unwaited for); its reading ahead too. Data the
// handle lost is reported here, as close(2) may.
void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  if (CReadAhead* ahead = Serving(req).ReadAhead) ahead->Closed(fi->fh);
  fuse_reply_err(req, Bridge(req).Flush(Caller(req), fi->fh));
}

void OnFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  fuse_reply_err(req, Bridge(req).Sync(Caller(req), fi->fh));
}

void OnFsyncDir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  fuse_reply_err(req, Bridge(req).SyncVolume(Caller(req)));
}

// What the file system has no record for: hard links, symbolic links and
// special files.
void OnLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void OnSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void OnMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EPERM); }

fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops{};
  ops.lookup = OnLookup;
  ops.forget = OnForget;
  ops.forget_multi = OnForgetMulti;
  ops.getattr = OnGetAttr;
  ops.open = OnOpen;
  ops.read = OnRead;
  ops.release = OnRelease;
  ops.opendir = OnOpenDir;
  ops.readdir = OnReadDir;
  ops.readdirplus = OnReadDirPlus;
  ops.releasedir = OnReleaseDir;
  ops.statfs = OnStatFs;
  ops.getxattr = OnGetXattr;
  ops.listxattr = OnListXattr;
  ops.create = OnCreate;
  ops.mkdir = OnMkDir;
  ops.write = OnWrite;
  ops.setattr = OnSetAttr;
  ops.rename = OnRename;
  ops.unlink = OnUnlink;
  ops.rmdir = OnRmDir;
  ops.flush = OnFlush;
  ops.fsync = OnFsync;
  ops.fsyncdir = OnFsyncDir;
  ops.link = OnLink;
  ops.symlink = OnSymlink;
  ops.mknod = OnMknod;
  return ops;
}

}  // namespace

bool FuseUsable(std::string* reason) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::string("/dev/fuse cannot be opened (") + std::strerror(errno) +
              "): FUSE is not available here (a container without the device, or the module not loaded)";
    return false;
  }
  close(fd);
  if (geteuid() != 0 && access("/bin/fusermount3", X_OK) != 0 && access("/usr/bin/fusermount3", X_OK) != 0) {
    *reason = "fusermount3 is missing (Debian package fuse3): a user who is not root cannot mount";
    return false;
  }
  return true;
}

struct CFuseSession::Impl {
  CNtBridge& Bridge;
  std::string Source;
  Served Serving;
  std::unique_ptr<CReadAhead> ReadAhead;
  fuse_session* Session = nullptr;
  bool Mounted = false;
  bool Signals = false;
  // Readable once Exit was called: wakes the worker that waits for the
  // kernel's next request (a signal's end of an idle mount).
  int Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The kernel is told of a change by a thread of its own: a request that
  // sees the change may hold pages the telling waits for (a read holds its
  // own), so it waits for the telling only when it holds none.
  std::mutex Mu;
  std::condition_variable Cv;
  uint64_t Asked = 0, Told = 0;
  std::vector<Invalidation> Changes;  // of changes made through the mount, not yet told
  bool Running = false;  // while the session serves
  std::thread Teller;

  Impl(CNtBridge& bridge, const std::string& source) : Bridge(bridge), Source(source) {
    Serving.Bridge = &bridge;
    Serving.Invalidate = [this](std::vector<Invalidation> what) { Invalidate(std::move(what)); };
  }

  // A change made through the mount: told without waiting (the request that
  // made it was answered; the kernel may still hold what it changed).
  void Invalidate(std::vector<Invalidation> what) {
    std::lock_guard<std::mutex> g(Mu);
    if (!Running) return;
    Changes.insert(Changes.end(), std::make_move_iterator(what.begin()), std::make_move_iterator(what.end()));
    Cv.notify_all();
  }

  // The pages of changed files go with no store of the reading ahead in
  // progress (nothing read before the change lands after it); the names
  // after, as for a volume gone.
  void TellChanges(std::vector<Invalidation> changes) {
    ReadAhead->WhileNothingIsStored([&] {
      for (const Invalidation& c : changes)
        if (c.Inode) fuse_lowlevel_notify_inval_inode(Session, c.Inode, c.Offset, c.Length);
    });
    for (const Invalidation& c : changes)
      if (c.Parent) fuse_lowlevel_notify_inval_entry(Session, c.Parent, c.Name.c_str(), c.Name.size());
  }

  void Changed(bool wait) {
    std::unique_lock<std::mutex> g(Mu);
    if (!Running) return;  // the kernel holds nothing of the mount
    uint64_t ticket = ++Asked;
    Cv.notify_all();
    if (!wait) return;
    // The telling may wait for a read the kernel has yet to hand a worker.
    g.unlock();
    CWorkerLoop::MayWait();
    g.lock();
    Cv.wait(g, [&] { return Told >= ticket || !Running; });
  }

  // Drops every page and attribute the kernel keeps of the mount's inodes.
  void Tell() {
    std::unique_lock<std::mutex> g(Mu);
    for (;;) {
      Cv.wait(g, [&] { return Asked > Told || !Changes.empty() || !Running; });
      if (!Running) return;
      if (!Changes.empty()) {
        std::vector<Invalidation> changes = std::exchange(Changes, {});
        g.unlock();
        TellChanges(std::move(changes));
        g.lock();
        continue;
      }
      uint64_t upTo = Asked;
      g.unlock();
      std::vector<CInodeTable::Dropped> dropped = Bridge.TakeDropped();
      ReadAhead->WhileNothingIsStored([&] {
        for (const CInodeTable::Dropped& d : dropped) fuse_lowlevel_notify_inval_inode(Session, d.Inode, 0, 0);
        Bridge.Inodes().ForEach([&](uint64_t inode) { fuse_lowlevel_notify_inval_inode(Session, inode, 0, 0); });
      });
      g.lock();
      Told = upTo;
      Cv.notify_all();
      g.unlock();
      // The names of a volume gone, after the waiting request is let go: the
      // kernel drops a name holding its folder, which a lookup may hold.
      for (const CInodeTable::Dropped& d : dropped) {
        std::string name = Utf16ToUtf8(d.Name.data(), d.Name.size());
        if (d.Parent) fuse_lowlevel_notify_inval_entry(Session, d.Parent, name.c_str(), name.size());
      }
      g.lock();
    }
  }

  void StartTeller() {
    std::lock_guard<std::mutex> g(Mu);
    Running = true;
    Teller = std::thread([this] { Tell(); });
  }

  void StopTeller() {
    {
      std::lock_guard<std::mutex> g(Mu);
      Running = false;
    }
    Cv.notify_all();
    if (Teller.joinable()) Teller.join();
  }
};

CFuseSession::CFuseSession(CNtBridge& bridge, const std::string& source)
    : impl_(std::make_unique<Impl>(bridge, source)) {
  bridge.WatchChanges([impl = impl_.get()](bool wait) { impl->Changed(wait); });
}

CFuseSession::~CFuseSession() {
  impl_->StopTeller();
  impl_->Bridge.WatchChanges(nullptr);
  Unmount();
  if (impl_->Signals) fuse_remove_signal_handlers(impl_->Session);
  if (impl_->Session) fuse_session_destroy(impl_->Session);
  if (impl_->Wake >= 0) close(impl_->Wake);
}

bool CFuseSession::Mount(const std::string& mountpoint, std::string* error, bool signals) {
  impl_->Serving.Writable = impl_->Bridge.Writable(getpid());
  std::string options = std::string(impl_->Serving.Writable ? "rw" : "ro") +
                        ",default_permissions,fsname=" + impl_->Source + ",subtype=" + kFuseSubtype;
  std::vector<std::string> argv = {kFuseSubtype, "-o", options};
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
  fuse_lowlevel_ops ops = MakeOps();
  impl_->Session = fuse_session_new(&args, &ops, sizeof ops, &impl_->Serving);
  fuse_opt_free_args(&args);  // the parse left a copy of its own in `args`
  if (!impl_->Session) {
    *error = "FUSE refused the session";
    return false;
  }
  if (fuse_session_mount(impl_->Session, mountpoint.c_str()) != 0) {
    *error = "cannot mount on " + mountpoint + " (FUSE refused it; see the message above)";
    return false;
  }
  impl_->Mounted = true;
  impl_->Signals = signals && fuse_set_signal_handlers(impl_->Session) == 0;
  return true;
}

int CFuseSession::Loop() {
  fuse_session* session = impl_->Session;
  CNtBridge& bridge = impl_->Bridge;
  impl_->ReadAhead = std::make_unique<CReadAhead>(ReadAheadCalls{
      [&bridge](pid_t caller, uint64_t inode, uint64_t* handle) { return bridge.Open(caller, inode, O_RDONLY, handle); },
      [&bridge](uint64_t handle, uint64_t offset, size_t size,
                const std::function<void(const char*, size_t)>& deliver) {
        return bridge.Read(handle, offset, size, deliver);
      },
      [&bridge](uint64_t handle) { bridge.Release(handle); },
      [session](uint64_t inode, uint64_t offset, const char* data, size_t length) {
        fuse_bufvec buffer = FUSE_BUFVEC_INIT(length);
        buffer.buf[0].mem = const_cast<char*>(data);
        return -fuse_lowlevel_notify_store(session, inode, static_cast<off_t>(offset), &buffer, fuse_buf_copy_flags{});
      }},
      kReadAheadThreads);
  impl_->Serving.ReadAhead = impl_->ReadAhead.get();
  impl_->StartTeller();
  int rc = CWorkerLoop(impl_->Session, kThreads, impl_->Wake).Run();
  impl_->Serving.ReadAhead = nullptr;
  impl_->ReadAhead->Stop();
  impl_->StopTeller();
  return rc;
}

bool CFuseSession::Writable() const { return impl_->Serving.Writable; }

void CFuseSession::Exit() {
  if (!impl_->Session) return;
  fuse_session_exit(impl_->Session);
  if (impl_->Wake >= 0) eventfd_write(impl_->Wake, 1);
}

void CFuseSession::Unmount() {
  if (!impl_->Mounted) return;
  fuse_session_unmount(impl_->Session);
  impl_->Mounted = false;
}

}  // namespace ostrel::fuse
