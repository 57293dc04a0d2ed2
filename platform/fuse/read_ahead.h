// Reading ahead of a program that reads a file in order, into the kernel's
// page cache. The kernel itself reads ahead of a FUSE file in requests of
// its read-ahead window (128 KiB), one round trip each; here the host stores
// the next megabytes of the file into the kernel's cache on a thread of its
// own (FUSE's store notification), so the reader finds them there and asks
// for nothing. Every `kMarkerSpacing` bytes one page is left out: the
// reader's request for that page tells how far it got, and the storing goes
// on `kAhead` bytes beyond it, so a reader that stops leaves no more than
// that behind. A read elsewhere than where the run goes on ends the run.
//
// The storing reads through a handle of its own (a store can wait for pages
// a reader's request holds, and that request for the reader's handle), and
// never while the kernel is told to drop what it keeps (`WhileNothingIsStored`):
// nothing read from a volume before a change is stored after the change was
// told. Nothing is stored into a file while a handle that writes it is open
// (`WriterOpened`): the kernel copies a write into its cached pages and
// unlocks them before it sends them, so a store landing in between would be
// the data the write sends. No libfuse types: the session passes the calls in.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace ostrel::fuse {

struct ReadAheadCalls {
  // A handle of the storing's own for `inode`, opened for `caller`; 0 or an errno.
  std::function<int(pid_t caller, uint64_t inode, uint64_t* handle)> Open;
  // As CNtBridge::Read: the bytes at `offset` to `deliver` (none at the end).
  std::function<int(uint64_t handle, uint64_t offset, size_t size,
                    const std::function<void(const char* data, size_t length)>& deliver)>
      Read;
  std::function<void(uint64_t handle)> Release;
  // Puts the bytes into the kernel's cache of `inode`; 0 or an errno.
  std::function<int(uint64_t inode, uint64_t offset, const char* data, size_t length)> Store;
};

class CReadAhead {
 public:
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kPiece = 1 << 20;          // bytes stored at a time
  static constexpr uint64_t kMarkerSpacing = 4 << 20;  // a page left for the reader to ask, every so many bytes
  static constexpr uint64_t kAhead = 16 << 20;         // stored beyond the last page the reader asked for

  // `threads` store side by side (pieces of one file or of several).
  CReadAhead(ReadAheadCalls calls, unsigned threads);
  ~CReadAhead();  // Stop

  // The reader's handle `handle` (of `inode`, opened by `caller`) was
  // served [offset, offset + length).
  void Served(uint64_t handle, pid_t caller, uint64_t inode, uint64_t offset, uint64_t length);
  // The reader's handle closes: its run ends (a store of it in progress
  // finishes first) and the storing's own handle is closed.
  void Closed(uint64_t handle);
  // A handle that may write `inode` opens: its runs end, and this returns
  // once no store of it is in progress; none starts until every such
  // handle closed (`WriterClosed`).
  void WriterOpened(uint64_t inode);
  void WriterClosed(uint64_t inode);
  // Writers' opens waiting for a store to end (for tests).
  int WaitingWriters();
  // Runs `tell` with no store in progress and none starting; every run ends.
  void WhileNothingIsStored(const std::function<void()>& tell);
  // Ends every run and the threads.
  void Stop();

 private:
  struct Run {
    bool Seen = false;     // a request of it was served since the last restart
    pid_t Caller = 0;
    uint64_t Inode = 0;
    uint64_t From = 0;     // where the run started: a request before it ends the run
    uint64_t Asked = 0;    // the furthest byte the reader asked for
    uint64_t Stored = 0;   // stored, being stored or asked for up to here
    bool InOrder = false;  // a second request went on with the first: the run is on
    bool Ended = false;    // the end of the file was stored
    int Busy = 0;          // threads storing a piece of it
    std::vector<uint64_t> Own;  // each thread's handle (0 before it is opened)
  };
  void Work(unsigned thread);
  // The next piece to store of `run`: [*at, *at + *size); FALSE when it has
  // stored far enough.
  static bool NextPiece(const Run& run, uint64_t* at, uint64_t* size);
  // Whether a storing thread has a piece to store now: the run's handle
  // and the piece (under mu_).
  bool StorableRun(uint64_t* handle, uint64_t* at, uint64_t* size);
  // Forgets where `run` was (a seek, or a change of the volume).
  static void Restart(Run& run);
  // The thread's handle for `run`, opened when it has none; 0 when it
  // cannot be opened (mu_ held by `g`, let go meanwhile).
  uint64_t OwnHandle(Run& run, unsigned thread, std::unique_lock<std::mutex>& g);
  // Stores [at, at + size) of `run`; FALSE when it failed or the volume
  // changed meanwhile (mu_ held by `g`, let go meanwhile).
  bool StoreOne(Run& run, unsigned thread, uint64_t at, uint64_t size, std::unique_lock<std::mutex>& g);

  ReadAheadCalls calls_;
  // Guards runs_, writers_, waitingWriters_, stopping_, epoch_, telling_ and every Run; never held
  // across a call out.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Run> runs_;  // by the reader's handle
  std::map<uint64_t, int> writers_;  // handles open for writing, by inode
  int waitingWriters_ = 0;
  bool stopping_ = false;
  uint64_t epoch_ = 0;  // counts the times the kernel was told to drop its cache
  int telling_ = 0;     // tellings waiting or running: no piece starts
  // Held shared by a store from its read to its store, exclusively while the
  // kernel is told to drop what it keeps. Taken with mu_ free.
  std::shared_mutex storing_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::fuse
