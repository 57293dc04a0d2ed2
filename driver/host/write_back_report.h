// How far the end of a drive's mount has come, told by its host to the
// program that waits for it (ostrel-udf -u): one line, rewritten every half
// second while the host lets the drive go, that changes as long as anything
// moves: the files whose entries still wait for their write-back, and the
// commands the drive has taken.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace udfhost {

class CWriteBackReport {
 public:
  explicit CWriteBackReport(char letter);
  // Stops telling; the line goes.
  ~CWriteBackReport();
  CWriteBackReport(const CWriteBackReport&) = delete;
  CWriteBackReport& operator=(const CWriteBackReport&) = delete;

 private:
  void Tell();
  char letter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The line the host of `letter` tells now ("" when it tells nothing).
std::string WriteBackReport(char letter);

}  // namespace udfhost
