// Named mutexes and events shared by every process under the state root.
//
// Each object is a small file under <root>/objects whose pages every process
// maps. A process that holds a handle keeps a shared flock on the file; the
// object exists while any process holds such a lock, so it vanishes when its
// last holder closes it or dies. Creation and opening run under an exclusive
// flock of <root>/objects/.lock, so "create" is one step: whoever finds the
// object held learns ERROR_ALREADY_EXISTS.
//
// The state inside is guarded by a robust process-shared mutex, so a process
// killed while changing it does not leave it locked. A mutex owned by a
// process that died is granted to the next waiter as abandoned.
//
// Waits block, they do not poll: every change that may signal an object
// moves its `changes` word, a futex on the shared page. While a thread of
// this process blocks on the object, a relay thread sleeps on that futex and
// wakes the process's waiters when it moves; the death of a process that
// owns a mutex another waits for moves it too (a watcher on the owner's
// pidfd).
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "kernel_objects.h"
#include "ostrel/stateroot.h"
#include "ostrel/win32_sync.h"

namespace ostrel::detail {
namespace {

constexpr uint32_t kMagic = 0x4F534B4F;  // "OKSO"

struct SharedState {
  uint32_t magic;
  uint32_t type;  // ObjectType
  pthread_mutex_t lock;
  uint32_t manualReset;
  uint32_t signaled;
  int32_t ownerPid;
  uint32_t ownerTid;
  uint32_t count;
  uint32_t abandoned;
  uint32_t changes;  // futex word: moves on every change that may signal
};

// A mapping of the object's page of its own, for a thread that may outlive
// the handles (and the mapping) that started it.
SharedState* MapAgain(int fd) {
  void* mem = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return mem == MAP_FAILED ? nullptr : static_cast<SharedState*>(mem);
}

uint32_t Changes(SharedState* s) { return __atomic_load_n(&s->changes, __ATOMIC_ACQUIRE); }

// Tells every process's relay that the object may have changed.
void MarkChanged(SharedState* s) {
  __atomic_fetch_add(&s->changes, 1, __ATOMIC_RELEASE);
  syscall(SYS_futex, &s->changes, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps on the object's futex; wakes this process's waiters whenever it
// moves; ends once `stop` is set (and the futex moved to say so).
void RelayChanges(SharedState* s, uint32_t seen, std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    syscall(SYS_futex, &s->changes, FUTEX_WAIT, seen, nullptr, nullptr, 0);
    if (stop->load()) break;
    const uint32_t now = Changes(s);
    if (now != seen) {
      seen = now;
      NotifyWaitersOfOutsideChange();
    }
  }
  munmap(s, sizeof(SharedState));
}

// Waits until process `pid` ends (or `stopFd` is written), then tells the
// object's waiters, since a mutex it owned is now theirs.
void WatchOwnerDeath(SharedState* s, int pidFd, int stopFd) {
  pollfd fds[2] = {{pidFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[0].revents) MarkChanged(s);
  close(pidFd);
  munmap(s, sizeof(SharedState));
}

// One mapping per object per process, shared by all its handles.
struct Mapping {
  int fd = -1;
  SharedState* state = nullptr;
  std::string name;
  // The relay, started by the first wait that blocks; stopped when the last
  // handle goes.
  std::mutex relayMu;
  std::shared_ptr<std::atomic<bool>> relayStop;
  // Owners whose death is watched, and the eventfd that ends the watchers.
  std::set<int32_t> watchedOwners;
  int watchStopFd = -1;
};

class ObjectDirLock {
 public:
  ObjectDirLock() {
    fd_ = open((StateDir("objects") + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~ObjectDirLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Bytes of a name one file-name component holds in hex: "o-" and 2 x 120
// characters stay inside the 255 bytes a component may have.
constexpr size_t kNameBytesPerComponent = 120;

std::string Hex(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The object's file, created folders and all when `makeFolders`. Object
// names are case-sensitive; "Global\" and "Local\" share one namespace
// here (a single session). Hex keeps any name a safe file name; a name too
// long for one component (up to MAX_PATH bytes are allowed) continues in
// folders "d-<hex>", so every name keeps a file of its own.
std::string FileFor(const std::string& name, bool makeFolders) {
  std::string bare = name;
  if (bare.rfind("Global\\", 0) == 0) bare = bare.substr(7);
  else if (bare.rfind("Local\\", 0) == 0) bare = bare.substr(6);
  std::string path = StateDir("objects");
  size_t at = 0;
  for (; bare.size() - at > kNameBytesPerComponent; at += kNameBytesPerComponent) {
    path += "/d-" + Hex(bare.substr(at, kNameBytesPerComponent));
    if (makeFolders) mkdir(path.c_str(), 0700);
  }
  return path + "/o-" + Hex(bare.substr(at));
}

// After the file of a long name is removed: its folders go when empty.
void RemoveEmptyFolders(std::string path) {
  const std::string top = StateDir("objects");
  for (size_t slash; (slash = path.rfind('/')) != std::string::npos && slash > top.size();) {
    path.resize(slash);
    if (rmdir(path.c_str()) != 0) break;
  }
}

void LockState(SharedState* s) {
  if (pthread_mutex_lock(&s->lock) == EOWNERDEAD) pthread_mutex_consistent(&s->lock);
}

bool ProcessAlive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

class SharedObject : public KernelObject {
 public:
  SharedObject(ObjectType type, std::shared_ptr<Mapping> map) : KernelObject(type), map_(std::move(map)) {}
  bool IsShared() const override { return true; }
  std::string Name() const override { return map_->name; }
  SharedState* S() const { return map_->state; }

  void PrepareToBlock() override {
    Mapping& m = *map_;
    std::lock_guard<std::mutex> g(m.relayMu);
    if (m.relayStop) return;
    // What the relay has seen is read here, before the waiter looks at the
    // object: a change after this point wakes it.
    const uint32_t seen = Changes(m.state);
    SharedState* own = MapAgain(m.fd);
    if (!own) return;
    m.relayStop = std::make_shared<std::atomic<bool>>(false);
    std::thread(RelayChanges, own, seen, m.relayStop).detach();
  }

  bool IsSignaled(DWORD tid) override {
    SharedState* s = S();
    LockState(s);
    bool on = Signaled(s, tid);
    pthread_mutex_unlock(&s->lock);
    return on;
  }

  bool TryAcquire(DWORD tid, bool* abandoned) override {
    SharedState* s = S();
    LockState(s);
    bool got = Signaled(s, tid);
    if (got) {
      if (Type() == ObjectType::Event) {
        if (!s->manualReset) s->signaled = 0;
      } else {
        if (s->count && (s->ownerPid != getpid() || s->ownerTid != tid)) {
          // The owner died: hand it over as abandoned.
          s->count = 0;
          s->abandoned = 1;
        }
        if (abandoned && s->abandoned) *abandoned = true;
        s->abandoned = 0;
        s->ownerPid = getpid();
        s->ownerTid = tid;
        ++s->count;
      }
    }
    pthread_mutex_unlock(&s->lock);
    return got;
  }

 private:
  bool Signaled(SharedState* s, DWORD tid) const {
    if (Type() == ObjectType::Event) return s->signaled != 0;
    if (s->count == 0) return true;
    if (s->ownerPid == getpid()) return s->ownerTid == tid;
    if (!ProcessAlive(s->ownerPid)) return true;
    WatchOwner(s->ownerPid);
    return false;
  }
  // A mutex held by another process is granted when that process ends: its
  // end is watched once per owner.
  void WatchOwner(int32_t pid) const {
    Mapping& m = *map_;
    std::lock_guard<std::mutex> g(m.relayMu);
    if (!m.watchedOwners.insert(pid).second) return;
    if (m.watchStopFd < 0) m.watchStopFd = eventfd(0, EFD_CLOEXEC);
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    SharedState* own = pidFd >= 0 && m.watchStopFd >= 0 ? MapAgain(m.fd) : nullptr;
    if (!own) {
      if (pidFd >= 0) close(pidFd);
      m.watchedOwners.erase(pid);
      return;
    }
    std::thread(WatchOwnerDeath, own, pidFd, dup(m.watchStopFd)).detach();
  }
  std::shared_ptr<Mapping> map_;
};

std::mutex g_mapsMu;
std::map<std::string, std::weak_ptr<Mapping>>& Maps() {
  static auto* maps = new std::map<std::string, std::weak_ptr<Mapping>>();
  return *maps;
}

void Unmap(Mapping* m) {
  if (m->relayStop) {
    m->relayStop->store(true);
    MarkChanged(m->state);
  }
  if (m->watchStopFd >= 0) {
    uint64_t one = 1;
    if (write(m->watchStopFd, &one, sizeof one) < 0) {
    }
    close(m->watchStopFd);
  }
  if (m->state) munmap(m->state, sizeof(SharedState));
  if (m->fd >= 0) close(m->fd);  // drops our shared hold
  delete m;
}

}  // namespace

ObjectPtr CreateSharedObject(ObjectType type, const std::string& name, bool manualReset, bool initialState,
                             bool create, bool* existed, DWORD* error) {
  std::lock_guard<std::mutex> g(g_mapsMu);
  auto it = Maps().find(name);
  std::shared_ptr<Mapping> map = it == Maps().end() ? nullptr : it->second.lock();
  if (map) {
    *existed = true;
    if (map->state->type != static_cast<uint32_t>(type)) {
      *error = ERROR_INVALID_HANDLE;
      return nullptr;
    }
    return std::make_shared<SharedObject>(type, map);
  }

  ObjectDirLock dirLock;
  if (!dirLock.ok()) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  std::string path = FileFor(name, create);
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    *error = create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // Nobody holds it when an exclusive lock is to be had: the file is left
  // over from processes that are gone, and the object does not exist.
  bool live = flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!live && !create) {
    unlink(path.c_str());
    RemoveEmptyFolders(path);
    close(fd);
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (!live && (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(SharedState)) != 0)) {
    close(fd);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SharedState))) {
    close(fd);
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  void* mem = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    close(fd);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  auto* state = static_cast<SharedState*>(mem);
  if (!live) {
    std::memset(state, 0, sizeof *state);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&state->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    state->type = static_cast<uint32_t>(type);
    state->manualReset = manualReset;
    state->signaled = initialState;
    state->magic = kMagic;
  } else if (state->magic != kMagic || state->type != static_cast<uint32_t>(type)) {
    // A live object of another type under this name.
    munmap(mem, sizeof(SharedState));
    close(fd);
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  flock(fd, LOCK_SH);  // hold it (converts our exclusive probe when new)
  *existed = live;
  map = std::shared_ptr<Mapping>(new Mapping, Unmap);
  map->fd = fd, map->state = state, map->name = name;
  Maps()[name] = map;
  return std::make_shared<SharedObject>(type, map);
}

bool SharedSetEvent(const ObjectPtr& event, bool on) {
  auto* s = static_cast<SharedObject&>(*event).S();
  LockState(s);
  s->signaled = on;
  pthread_mutex_unlock(&s->lock);
  if (on) MarkChanged(s);
  NotifyWaitersOfOutsideChange();
  return true;
}

int SharedReleaseMutex(const ObjectPtr& mutex, DWORD tid) {
  auto* s = static_cast<SharedObject&>(*mutex).S();
  LockState(s);
  int result = 0;
  if (s->count && s->ownerPid == getpid() && s->ownerTid == tid) {
    result = --s->count == 0 ? 1 : 2;
    if (result == 1) s->ownerPid = 0, s->ownerTid = 0;
  }
  pthread_mutex_unlock(&s->lock);
  if (result == 1) MarkChanged(s);
  return result;
}

}  // namespace ostrel::detail
