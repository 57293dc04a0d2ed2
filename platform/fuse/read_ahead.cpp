#include "read_ahead.h"

#include "ostrel/clock.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>

namespace ostrel::fuse {

CReadAhead::CReadAhead(ReadAheadCalls calls, unsigned threads) : calls_(std::move(calls)) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), "read-ahead");
      Work(i);
    });
}

CReadAhead::~CReadAhead() { Stop(); }

void CReadAhead::Restart(Run& r) {
  Run fresh;
  fresh.Caller = r.Caller;
  fresh.Inode = r.Inode;
  fresh.Busy = r.Busy;
  fresh.Own = std::move(r.Own);
  r = std::move(fresh);
}

void CReadAhead::Served(uint64_t handle, pid_t caller, uint64_t inode, uint64_t offset, uint64_t length) {
  const uint64_t end = offset + length;
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_) return;
  Run& r = runs_[handle];
  r.Caller = caller;
  r.Inode = inode;
  if (writers_.count(inode)) {
    Restart(r);
    return;
  }
  // A request that touches what the run covers goes on with it (the
  // kernel's requests may come out of order); a page asked for far beyond,
  // or before the start, is a seek.
  const uint64_t reach = r.InOrder ? std::max(r.Asked, r.Stored) + kMarkerSpacing : r.Asked;
  if (!r.Seen || offset < r.From || offset > reach) {
    Restart(r);
    r.Seen = true;
    r.From = offset;
    r.Asked = r.Stored = end;
    return;
  }
  // The second request in order starts the storing.
  r.InOrder = true;
  r.Asked = std::max(r.Asked, end);
  r.Stored = std::max(r.Stored, end);
  cv_.notify_all();
}

void CReadAhead::Closed(uint64_t handle) {
  std::vector<uint64_t> owns;
  {
    std::unique_lock<std::mutex> g(mu_);
    auto it = runs_.find(handle);
    if (it == runs_.end()) return;
    // A store waits for pages that reads hold, served by other requests.
    if (it->second.Busy) ostrel::Clock::Blocking();
    cv_.wait(g, [&] { return it->second.Busy == 0; });
    owns = std::move(it->second.Own);
    runs_.erase(it);
  }
  for (uint64_t own : owns)
    if (own) calls_.Release(own);
}

void CReadAhead::WriterOpened(uint64_t inode) {
  std::unique_lock<std::mutex> g(mu_);
  writers_[inode]++;
  for (auto& [handle, r] : runs_)
    if (r.Inode == inode) Restart(r);
  auto storing = [&] {
    for (auto& [handle, r] : runs_)
      if (r.Inode == inode && r.Busy) return true;
    return false;
  };
  waitingWriters_++;
  if (storing()) ostrel::Clock::Blocking();
  cv_.wait(g, [&] { return !storing(); });
  waitingWriters_--;
}

int CReadAhead::WaitingWriters() {
  std::lock_guard<std::mutex> g(mu_);
  return waitingWriters_;
}

void CReadAhead::WriterClosed(uint64_t inode) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = writers_.find(inode);
  if (it != writers_.end() && --it->second == 0) writers_.erase(it);
}

void CReadAhead::WhileNothingIsStored(const std::function<void()>& tell) {
  {
    // No piece starts from here on, and none that has not read yet will
    // store: the stores in progress end, and the telling does not wait for
    // more.
    std::lock_guard<std::mutex> g(mu_);
    telling_++;
    epoch_++;
  }
  std::vector<uint64_t> owns;  // handles of the volume as it was
  {
    std::unique_lock<std::shared_mutex> none(storing_);
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [handle, r] : runs_) {
        for (uint64_t own : r.Own)
          if (own) owns.push_back(own);
        r.Own.clear();
        Restart(r);
      }
    }
    tell();
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    telling_--;
    // Only the storing threads wait for a telling to end, and the telling
    // started every run anew: they have work only when a reader's request
    // came meanwhile. Every change through the mount is told here, and
    // waking both for nothing cost each change two thread switches.
    uint64_t handle = 0, at = 0, size = 0;
    wake = !telling_ && StorableRun(&handle, &at, &size);
  }
  if (wake) cv_.notify_all();
  for (uint64_t own : owns) calls_.Release(own);
}

void CReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  std::vector<uint64_t> owns;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [handle, r] : runs_)
      for (uint64_t own : r.Own)
        if (own) owns.push_back(own);
    runs_.clear();
  }
  for (uint64_t own : owns) calls_.Release(own);
}

bool CReadAhead::NextPiece(const Run& r, uint64_t* at, uint64_t* size) {
  if (!r.InOrder || r.Ended || r.Stored >= r.Asked + kAhead) return false;
  *at = r.Stored;
  if (*at % kMarkerSpacing == 0) *at += kPage;  // the marker: the reader asks for it
  const uint64_t marker = (*at / kMarkerSpacing + 1) * kMarkerSpacing;
  *size = std::min(kPiece, marker - *at);
  return true;
}

bool CReadAhead::StorableRun(uint64_t* handle, uint64_t* at, uint64_t* size) {
  for (auto& [h, r] : runs_)
    if (!writers_.count(r.Inode) && NextPiece(r, at, size)) {
      *handle = h;
      return true;
    }
  return false;
}

void CReadAhead::Work(unsigned thread) {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    uint64_t handle = 0;
    uint64_t at = 0, size = 0;
    cv_.wait(g, [&] {
      if (stopping_) return true;
      if (telling_) return false;
      return StorableRun(&handle, &at, &size);
    });
    if (stopping_) return;
    Run& r = runs_.at(handle);  // kept while Busy (Closed waits)
    r.Busy++;
    r.Stored = at + size;  // taken: the next thread stores the piece after it
    const uint64_t epoch = epoch_;
    // A failure ends the run (the reader's requests go on alone); after a
    // change the run was started anew and is left as it is.
    if (!StoreOne(r, thread, at, size, g) && epoch == epoch_) r.InOrder = false;
    r.Busy--;
    cv_.notify_all();
  }
}

uint64_t CReadAhead::OwnHandle(Run& r, unsigned thread, std::unique_lock<std::mutex>& g) {
  if (r.Own.size() > thread && r.Own[thread]) return r.Own[thread];
  const pid_t caller = r.Caller;
  const uint64_t inode = r.Inode, epoch = epoch_;
  uint64_t own = 0;
  g.unlock();
  const int error = calls_.Open(caller, inode, &own);
  g.lock();
  if (error) return 0;
  if (epoch != epoch_) {  // opened on the volume as it was before a change
    g.unlock();
    calls_.Release(own);
    g.lock();
    return 0;
  }
  if (r.Own.size() <= thread) r.Own.resize(thread + 1);
  r.Own[thread] = own;
  return own;
}

bool CReadAhead::StoreOne(Run& r, unsigned thread, uint64_t at, uint64_t size, std::unique_lock<std::mutex>& g) {
  const uint64_t epoch = epoch_;
  const uint64_t own = OwnHandle(r, thread, g);
  if (!own || epoch != epoch_) return false;
  const uint64_t inode = r.Inode;
  g.unlock();
  size_t got = 0;
  int error = 0, stored = 0;
  {
    std::shared_lock<std::shared_mutex> storing(storing_);
    // Nothing read before the kernel was told of a change is stored after
    // it: the telling waits for this store, and a store after it reads anew.
    std::unique_lock<std::mutex> e(mu_);
    const bool current = epoch == epoch_;
    e.unlock();
    if (current)
      error = calls_.Read(own, at, size, [&](const char* data, size_t length) {
        got = length;
        if (length) stored = calls_.Store(inode, at, data, length);
      });
    else
      error = ESTALE;
  }
  g.lock();
  if (error || stored || epoch != epoch_) return false;
  if (got < size) r.Ended = true;
  return true;
}

}  // namespace ostrel::fuse
