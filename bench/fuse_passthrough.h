// The most any FUSE file system reaches here: a minimal libfuse low-level
// passthrough serving a folder of the host's disk, for the benchmarks that
// measure the mount against it. Read-only, or writable (create, write,
// setattr of the size, mode and times, mkdir, unlink, fsync) for the copy benchmarks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct fuse_session;

namespace ostrel::bench {

// FUSE's own settings for reads through the kernel's page cache, each left
// as libfuse and the kernel set it when 0 or FALSE.
struct ReadKnobs {
  unsigned MaxRead = 0;         // largest read request: `-o max_read` and the connection's max_read
  unsigned MaxReadahead = 0;    // the connection's max_readahead
  bool SpliceZeros = false;     // zero replies spliced from a file of zeros (moved where the kernel can)
  bool KeepCache = false;       // FOPEN_KEEP_CACHE: pages kept from one open to the next
  unsigned BdiReadAheadKb = 0;  // the mount's read-ahead window in /sys/class/bdi (root only)
};

class CPassthrough {
 public:
  // `directIo`: each read and write one round trip past the page cache;
  // `threads`: the session's worker threads; `zeroReads`: reads answered
  // with zeros from memory, reading nothing (a server that costs nothing
  // but its replies: the bound of the kernel's side).
  CPassthrough(std::string source, bool directIo, unsigned threads, bool writable = false, bool zeroReads = false);
  ~CPassthrough();
  void SetReadKnobs(const ReadKnobs& knobs) { knobs_ = knobs; }
  const ReadKnobs& Knobs() const { return knobs_; }
  bool Start(const std::string& mountpoint);
  void Stop();

  // For the low-level operations (the session's user data).
  std::string PathOf(unsigned long ino);
  bool Entry(const std::string& path, void* entryParam);
  bool DirectIo() const { return directIo_; }
  bool Writable() const { return writable_; }
  bool ZeroReads() const { return zeroReads_; }
  int ZeroFd() const { return zeroFd_; }

 private:
  std::string source_;
  bool directIo_;
  unsigned threads_;
  bool writable_;
  bool zeroReads_;
  ReadKnobs knobs_;
  int zeroFd_ = -1;  // the file of zeros replies are spliced from
  fuse_session* session_ = nullptr;
  bool mounted_ = false;
  std::thread loop_;
  std::mutex mu_;
  std::map<unsigned long, std::string> paths_;
};

// The writable passthrough serving `source` as the mount serves files:
// through the page cache, on four threads (the host's own count); started
// at `mountpoint`, or null (said on standard error) when it did not mount.
std::unique_ptr<CPassthrough> StartWritablePassthrough(const std::string& source, const std::string& mountpoint);

}  // namespace ostrel::bench
