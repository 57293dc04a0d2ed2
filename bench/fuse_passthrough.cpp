// The minimal passthrough: lookups and attributes by lstat, reads spliced
// from the file, writes spliced into it, size, mode and times set,
// listings with attributes. Names and
// attributes are trusted for 1 second, as the mount does.
#include "fuse_passthrough.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Must come before fuse_lowlevel.h, which picks the API level it offers from it.
#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace ostrel::bench {

namespace {

// Zero replies are capped at 1 MiB: a larger read gets 1 MiB, from memory or from the zero file
// Start sizes to this length.
constexpr size_t kZeroBytes = size_t{1} << 20;

CPassthrough& Self(fuse_req_t req) { return *static_cast<CPassthrough*>(fuse_req_userdata(req)); }

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e;
  // Entry fails only through lstat, so errno still holds its cause here.
  if (!Self(req).Entry(Self(req).PathOf(parent) + "/" + name, &e)) return void(fuse_reply_err(req, errno));
  fuse_reply_entry(req, &e);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st{};
  if (lstat(Self(req).PathOf(ino).c_str(), &st) != 0) return void(fuse_reply_err(req, errno));
  // The inode the kernel knows, which Entry made the host's plus one, not the host's own.
  st.st_ino = ino;
  fuse_reply_attr(req, &st, 1.0);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // The descriptor opened here becomes fh, which Read, WriteBuf, SetAttr, Fsync and Release use
  // until Release closes it; O_NOFOLLOW is taken out of the kernel's flags.
  int fd = open(Self(req).PathOf(ino).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return void(fuse_reply_err(req, errno));
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = Self(req).DirectIo();
  fi->keep_cache = Self(req).Knobs().KeepCache;
  fuse_reply_open(req, fi);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  const std::string path = Self(req).PathOf(parent) + "/" + name;
  int fd = open(path.c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return void(fuse_reply_err(req, errno));
  fuse_entry_param e;
  if (!Self(req).Entry(path, &e)) {
    // errno is saved first because close may change it.
    int error = errno;
    close(fd);
    return void(fuse_reply_err(req, error));
  }
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = Self(req).DirectIo();
  fuse_reply_create(req, &e, fi);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  // In zero mode the file and offset are ignored: the reply comes from a static buffer of zeros,
  // or, with SpliceZeros, from offset 0 of the zero file so libfuse can splice it.
  if (Self(req).ZeroReads()) {
    static const std::vector<char> zeros(kZeroBytes);
    if (Self(req).ZeroFd() < 0) return void(fuse_reply_buf(req, zeros.data(), std::min(size, zeros.size())));
    fuse_bufvec buf = FUSE_BUFVEC_INIT(std::min(size, kZeroBytes));
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = Self(req).ZeroFd();
    buf.buf[0].pos = 0;
    return void(fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE));
  }
  // FUSE_BUF_FD_SEEK makes libfuse read at pos rather than at the descriptor's own offset, so
  // concurrent reads of one open file do not disturb each other.
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = static_cast<int>(fi->fh);
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void WriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  // The incoming data, a pipe when the kernel splices writes in, goes to fh at off; fuse_buf_copy
  // returns the bytes copied or a negative errno.
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = static_cast<int>(fi->fh);
  out.buf[0].pos = off;
  ssize_t n = fuse_buf_copy(&out, in, FUSE_BUF_SPLICE_NONBLOCK);
  if (n < 0) return void(fuse_reply_err(req, static_cast<int>(-n)));
  fuse_reply_write(req, static_cast<size_t>(n));
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set, fuse_file_info* fi) {
  const std::string path = Self(req).PathOf(ino);
  // Size, mode and times are applied in that order, and the first failure replies with its errno,
  // leaving earlier changes in place; when fi is given, its open descriptor is truncated.
  if (set & FUSE_SET_ATTR_SIZE) {
    int r = fi ? ftruncate(static_cast<int>(fi->fh), attr->st_size) : truncate(path.c_str(), attr->st_size);
    if (r != 0) return void(fuse_reply_err(req, errno));
  }
  // st_mode also holds the file type, hence the mask down to permission bits.
  if ((set & FUSE_SET_ATTR_MODE) && chmod(path.c_str(), attr->st_mode & 07777) != 0)
    return void(fuse_reply_err(req, errno));
  // The times `tar x` sets on every file and folder.
  if (set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    // UTIME_OMIT leaves a time that was not asked for untouched, and AT_SYMLINK_NOFOLLOW sets a
    // symlink's own times.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (set & FUSE_SET_ATTR_ATIME) times[0] = (set & FUSE_SET_ATTR_ATIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_atim;
    if (set & FUSE_SET_ATTR_MTIME) times[1] = (set & FUSE_SET_ATTR_MTIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_mtim;
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return void(fuse_reply_err(req, errno));
  }
  GetAttr(req, ino, fi);
}

void Fsync(fuse_req_t req, fuse_ino_t, int dataOnly, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  fuse_reply_err(req, (dataOnly ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno);
}

// Writes go straight to the host file, so nothing is held here to flush.
void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void MakeDirectory(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const std::string path = Self(req).PathOf(parent) + "/" + name;
  if (mkdir(path.c_str(), mode) != 0) return void(fuse_reply_err(req, errno));
  fuse_entry_param e;
  // Registers the new folder's inode so that later requests on it find its path.
  if (!Self(req).Entry(path, &e)) return void(fuse_reply_err(req, errno));
  fuse_reply_entry(req, &e);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, unlink((Self(req).PathOf(parent) + "/" + name).c_str()) == 0 ? 0 : errno);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  DIR* dir = opendir(Self(req).PathOf(ino).c_str());
  if (!dir) return void(fuse_reply_err(req, errno));
  fi->fh = reinterpret_cast<uint64_t>(dir);
  fuse_reply_open(req, fi);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  std::string base = Self(req).PathOf(ino);
  // The reply is filled up to the kernel's size and sent even when empty, which ends the listing.
  std::vector<char> reply(size);
  size_t used = 0;
  // off is 0 on the first call and otherwise the telldir cookie of the last entry sent, so the
  // listing resumes after it.
  seekdir(dir, off);
  while (dirent* d = readdir(dir)) {
    fuse_entry_param e{};
    // Dot entries carry only the host's inode and a folder type, without a lookup.
    bool dot = d->d_name == std::string(".") || d->d_name == std::string("..");
    if (dot) e.attr.st_ino = d->d_ino, e.attr.st_mode = S_IFDIR;
    else if (!Self(req).Entry(base + "/" + d->d_name, &e)) continue;
    // fuse_add_direntry_plus returns the size the entry needs and adds it only when it fits; its
    // offset is the cookie after it, so an entry that did not fit is read again on the next call.
    size_t n = fuse_add_direntry_plus(req, reply.data() + used, size - used, d->d_name, &e, telldir(dir));
    if (n > size - used) break;  // (a sent entry's lookup is never forgotten: the table only grows)
    used += n;
  }
  fuse_reply_buf(req, reply.data(), used);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  closedir(reinterpret_cast<DIR*>(fi->fh));
  fuse_reply_err(req, 0);
}

}  // namespace

CPassthrough::CPassthrough(std::string source, bool directIo, unsigned threads, bool writable, bool zeroReads)
    : source_(std::move(source)), directIo_(directIo), threads_(threads), writable_(writable), zeroReads_(zeroReads) {
  // FUSE_ROOT_ID stands for `source`; every other inode gets its path from Entry.
  paths_[FUSE_ROOT_ID] = source_;
}

CPassthrough::~CPassthrough() { Stop(); }

bool CPassthrough::Start(const std::string& mountpoint) {
  std::string options = std::string(writable_ ? "rw" : "ro") + ",fsname=passthrough,subtype=bench";
  if (knobs_.MaxRead) options += ",max_read=" + std::to_string(knobs_.MaxRead);
  // A memfd of kZeroBytes zeros, made before any request can reach Read.
  if (knobs_.SpliceZeros && zeroFd_ < 0) {
    zeroFd_ = memfd_create("zeros", MFD_CLOEXEC);
    if (zeroFd_ < 0 || ftruncate(zeroFd_, static_cast<off_t>(kZeroBytes)) != 0) return false;
  }
  std::vector<std::string> argv = {"bench", "-o", options};
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
  fuse_lowlevel_ops ops{};
  // Runs when the kernel connects: limits left at 0 keep their defaults, and splice flags are
  // asked for only where the kernel offers them; SPLICE_WRITE lets Read's descriptor buffers reach
  // /dev/fuse by splice.
  ops.init = [](void* self, fuse_conn_info* conn) {
    const ReadKnobs& knobs = static_cast<CPassthrough*>(self)->Knobs();
    if (knobs.MaxRead) conn->max_read = knobs.MaxRead;
    if (knobs.MaxReadahead) conn->max_readahead = knobs.MaxReadahead;
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
    // Written data spliced from the kernel into the file.
    if (static_cast<CPassthrough*>(self)->Writable() && (conn->capable & FUSE_CAP_SPLICE_READ))
      conn->want |= FUSE_CAP_SPLICE_READ;
  };
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  ops.opendir = OpenDir;
  ops.readdirplus = ReadDirPlus;
  ops.releasedir = ReleaseDir;
  // The writing operations are registered only when writable; a read-only mount leaves them null.
  if (writable_) {
    ops.create = Create;
    ops.write_buf = WriteBuf;
    ops.setattr = SetAttr;
    ops.fsync = Fsync;
    ops.flush = Flush;
    ops.mkdir = MakeDirectory;
    ops.unlink = Unlink;
  }
  session_ = fuse_session_new(&args, &ops, sizeof ops, this);
  // On failure session_ is left for Stop, which the destructor calls, to destroy.
  if (!session_ || fuse_session_mount(session_, mountpoint.c_str()) != 0) return false;
  mounted_ = true;
  loop_ = std::thread([this] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, threads_);
    fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
  });
  // The window is the mount's own, set once it answers (a stat of the mount point).
  if (knobs_.BdiReadAheadKb) {
    struct stat st{};
    if (stat(mountpoint.c_str(), &st) != 0) return false;  // (Stop unmounts)
    // E.g. a mount whose st_dev is 0:53 writes /sys/class/bdi/0:53/read_ahead_kb.
    const std::string bdi = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                            std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    FILE* f = std::fopen(bdi.c_str(), "w");
    if (!f) return false;  // (Stop unmounts)
    const bool set = std::fprintf(f, "%u", knobs_.BdiReadAheadKb) > 0;
    if (std::fclose(f) != 0 || !set) return false;  // (Stop unmounts)
  }
  return true;
}

void CPassthrough::Stop() {
  // Exit first, then unmount, so the workers find the session ending once their read returns; the
  // session is destroyed only after the loop thread is joined, and the zero file is closed last.
  // Each step checks its own state, so a second call does nothing.
  if (mounted_) {
    fuse_session_exit(session_);
    fuse_session_unmount(session_);  // the loop's read of /dev/fuse ends
    mounted_ = false;
  }
  if (loop_.joinable()) loop_.join();
  if (session_) fuse_session_destroy(session_);
  session_ = nullptr;
  if (zeroFd_ >= 0) close(zeroFd_);
  zeroFd_ = -1;
}

std::string CPassthrough::PathOf(unsigned long ino) {
  // Worker threads call PathOf and Entry at the same time, so the map is locked.
  std::lock_guard<std::mutex> g(mu_);
  auto it = paths_.find(ino);
  return it == paths_.end() ? std::string() : it->second;
}

// The entry of `path`: its inode is the host's (plus one, past the root's).
bool CPassthrough::Entry(const std::string& path, void* entryParam) {
  auto* e = static_cast<fuse_entry_param*>(entryParam);
  *e = fuse_entry_param{};
  if (lstat(path.c_str(), &e->attr) != 0) return false;
  // E.g. host inode 41 becomes 42, which the kernel then uses for every request on the file.
  e->ino = e->attr.st_ino + 1;
  e->attr.st_ino = e->ino;
  e->attr_timeout = e->entry_timeout = 1.0;
  std::lock_guard<std::mutex> g(mu_);
  // A later path with the same inode, such as another hard link, replaces the earlier one.
  paths_[e->ino] = path;
  return true;
}

std::unique_ptr<CPassthrough> StartWritablePassthrough(const std::string& source, const std::string& mountpoint) {
  // Page cache (no direct I/O), four threads, writable; if Start fails, the destructor undoes the
  // partial mount as the pointer goes out of scope.
  auto passthrough = std::make_unique<CPassthrough>(source, false, 4, true);
  if (passthrough->Start(mountpoint)) return passthrough;
  std::fprintf(stderr, "%s: the passthrough did not mount at %s\n", program_invocation_short_name, mountpoint.c_str());
  return nullptr;
}

}  // namespace ostrel::bench
