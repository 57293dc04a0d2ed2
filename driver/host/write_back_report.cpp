/*
 * Runs a thread that rewrites one line per drive letter under the host's state directory: files
 * still waiting for write-back and the drive's command count. It writes once at start, then again
 * about every 500 ms of the suite's clock. The destructor sets stop_, wakes and joins the thread,
 * then removes the file. WriteBackReport reads that file back.
 */
#include "write_back_report.h"

#include <cstdio>

#include "driver_lifetime.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/stateroot.h"

namespace udfhost {

namespace {

std::string ReportPath(char letter) { return ostrel::StateDir("udfhost") + "/" + letter + ".left"; }

constexpr uint64_t kEveryMs = 500;

}  // namespace

CWriteBackReport::CWriteBackReport(char letter) : letter_(letter) {
  thread_ = std::thread([this] {
    auto& clock = ostrel::Clock::Instance();
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      // The lock is dropped while Tell opens the drive session, so the destructor can set stop_
      // meanwhile.
      l.unlock();
      Tell();
      l.lock();
      // The wait ends early once stop_ is set, so the destructor never waits out a whole period.
      clock.WaitUntil(l, cv_, clock.NowMs() + kEveryMs, [this] { return stop_; });
    }
  });
}

CWriteBackReport::~CWriteBackReport() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::remove(ReportPath(letter_).c_str());
}

void CWriteBackReport::Tell() {
  unsigned long long commands = 0;
  {
    ostrel::mmc::CDriveSession drive(letter_);
    // A session that is not valid leaves the count at 0.
    if (drive.Valid()) commands = drive.Drive().CommandCount;
  }
  char line[128];
  std::snprintf(line, sizeof line, "%lu files to write back, %llu drive commands", static_cast<unsigned long>(UdfHostWriteBacksLeft()),
                commands);
  ostrel::AtomicWriteFile(ReportPath(letter_), line);
}

std::string WriteBackReport(char letter) {
  std::string line;
  ostrel::ReadWholeFile(ReportPath(letter), line);
  return line;
}

}  // namespace udfhost
