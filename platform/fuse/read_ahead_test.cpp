// Reading ahead into the kernel's cache, against a file of calls: what is
// stored where, the pages left for the reader to ask, the end of a run, and
// that nothing read before the kernel is told of a change lands after it.
#include "read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/testing/wait_for.h"

using ostrel::fuse::CReadAhead;
using ostrel::fuse::ReadAheadCalls;
using ostrel::testing::WaitFor;

namespace {

constexpr uint64_t kInode = 7;
constexpr uint64_t kReader = 1;
constexpr uint64_t kChunk = 128 << 10;  // the kernel's read-ahead requests

// A file of `size` bytes whose byte at `offset` is offset % 251, read through
// handles of its own, and the kernel's cache as a record of what was stored.
class FakeFile {
 public:
  explicit FakeFile(uint64_t size) : size_(size) {}

  ReadAheadCalls Calls() {
    return ReadAheadCalls{
        [this](pid_t, uint64_t inode, uint64_t* handle) {
          std::lock_guard<std::mutex> g(mu_);
          if (inode != kInode) return ENOENT;
          *handle = 100 + opened_++;
          open_++;
          return 0;
        },
        [this](uint64_t, uint64_t offset, size_t size, const std::function<void(const char*, size_t)>& deliver) {
          reads_++;
          if (gate_) gate_();
          const uint64_t n = offset >= size_ ? 0 : std::min<uint64_t>(size, size_ - offset);
          std::string bytes(n, '\0');
          for (uint64_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((offset + i) % 251);
          deliver(bytes.data(), n);
          return 0;
        },
        [this](uint64_t) {
          std::lock_guard<std::mutex> g(mu_);
          open_--;
        },
        [this](uint64_t inode, uint64_t offset, const char* data, size_t length) {
          std::lock_guard<std::mutex> g(mu_);
          EXPECT_EQ(kInode, inode);
          for (size_t i = 0; i < length; ++i)
            EXPECT_EQ(static_cast<char>((offset + i) % 251), data[i]) << "at " << offset + i;
          stored_[offset] = length;
          events_.push_back("store");
          return 0;
        }};
  }

  // The pieces stored: offset to length.
  std::map<uint64_t, uint64_t> Stored() {
    std::lock_guard<std::mutex> g(mu_);
    return stored_;
  }
  uint64_t StoredBytes() {
    uint64_t total = 0;
    for (auto [at, n] : Stored()) total += n;
    return total;
  }
  // Whether [from, to) was stored whole but for the pages at the markers.
  bool Covered(uint64_t from, uint64_t to) {
    for (auto [at, n] : Stored()) {
      if (from % CReadAhead::kMarkerSpacing == 0) from += CReadAhead::kPage;
      if (at <= from && from < at + n) from = at + n;
    }
    return from >= to;
  }
  // Whether the byte at `offset` was stored.
  bool Holds(uint64_t offset) {
    for (auto [at, n] : Stored())
      if (at <= offset && offset < at + n) return true;
    return false;
  }
  int Open() {
    std::lock_guard<std::mutex> g(mu_);
    return open_;
  }
  void Event(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(what);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

  // Each read waits at its start until *letGo, *inRead set meanwhile.
  void HoldReads(std::atomic<bool>* inRead, std::atomic<bool>* letGo) {
    gate_ = [inRead, letGo] {
      if (*letGo) return;
      *inRead = true;
      while (!*letGo) std::this_thread::yield();
    };
  }

  std::function<void()> gate_;  // runs at the start of each read
  std::atomic<int> reads_{0};

 private:
  uint64_t size_;
  std::mutex mu_;
  std::map<uint64_t, uint64_t> stored_;
  std::vector<std::string> events_;
  int opened_ = 0;
  int open_ = 0;
};

// Everything from the end of the reader's second request to the end of the
// file is stored, but the page at each marker, and nothing past the end.
TEST(StoreAheadTest, AFileReadInOrderIsStoredAheadButForAPageAtEachMarker) {
  const uint64_t size = 2 * CReadAhead::kMarkerSpacing + 5000;  // ends in a partial page
  FakeFile file(size);
  CReadAhead ahead(file.Calls(), 2);
  ahead.Served(kReader, 1, kInode, 0, kChunk);
  EXPECT_EQ(0u, file.StoredBytes()) << "one request is no run yet";
  ahead.Served(kReader, 1, kInode, kChunk, kChunk);
  const uint64_t expected = size - 2 * kChunk - 2 * CReadAhead::kPage;
  ASSERT_TRUE(WaitFor([&] { return file.StoredBytes() >= expected; })) << file.StoredBytes();
  ahead.Closed(kReader);
  EXPECT_EQ(expected, file.StoredBytes());
  EXPECT_TRUE(file.Covered(2 * kChunk, size));
  for (uint64_t marker : {CReadAhead::kMarkerSpacing, 2 * CReadAhead::kMarkerSpacing})
    for (uint64_t at : {marker, marker + CReadAhead::kPage - 1})
      EXPECT_FALSE(file.Holds(at)) << "the page at " << marker << " is the reader's to ask";
  for (auto [at, n] : file.Stored()) {
    EXPECT_LE(n, CReadAhead::kPiece);
    EXPECT_LE(at + n, size);
  }
  EXPECT_EQ(0, file.Open()) << "the storing's own handles closed with the reader's";
}

// Storing stops `kAhead` past the furthest page asked for, and goes on when
// the reader asks for the page at the next marker.
TEST(StoreAheadTest, StoringKeepsItsDistanceAheadOfTheReader) {
  FakeFile file(uint64_t{1} << 40);
  CReadAhead ahead(file.Calls(), 3);
  ahead.Served(kReader, 1, kInode, 0, kChunk);
  ahead.Served(kReader, 1, kInode, kChunk, kChunk);
  const uint64_t reach = 2 * kChunk + CReadAhead::kAhead;
  ASSERT_TRUE(WaitFor([&] { return file.Covered(2 * kChunk, reach - CReadAhead::kPiece); }));
  const uint64_t marker = CReadAhead::kMarkerSpacing;
  ahead.Served(kReader, 1, kInode, marker, CReadAhead::kPage);
  const uint64_t further = marker + CReadAhead::kPage + CReadAhead::kAhead;
  ASSERT_TRUE(WaitFor([&] { return file.Covered(reach, further - CReadAhead::kPiece - CReadAhead::kPage); }));
  ahead.Closed(kReader);
  uint64_t end = 0;
  for (auto [at, n] : file.Stored()) end = std::max(end, at + n);
  EXPECT_LE(end, further + CReadAhead::kPiece) << "stored far beyond the reader";
}

// A request that does not go on from the last one is a seek: no run, and
// none until two requests go in order again.
TEST(StoreAheadTest, RequestsOutOfOrderStoreNothing) {
  FakeFile file(uint64_t{1} << 30);
  CReadAhead ahead(file.Calls(), 1);
  const uint64_t offsets[] = {0, 300 * kChunk, 17 * kChunk, 900 * kChunk, 5 * kChunk};
  for (uint64_t at : offsets) ahead.Served(kReader, 1, kInode, at, kChunk);
  ahead.Served(kReader + 1, 1, kInode, 0, kChunk);  // another reader of the same file
  ahead.Served(kReader + 1, 1, kInode, 2 * kChunk, kChunk);
  ahead.Closed(kReader);
  ahead.Closed(kReader + 1);
  EXPECT_EQ(0, file.reads_.load());
  EXPECT_EQ(0u, file.StoredBytes());
}

// The kernel is told of a change while a piece is being read: the piece is
// stored before the telling, and nothing is stored after it until the
// reader starts a run again.
TEST(StoreAheadTest, NothingReadBeforeAChangeIsStoredAfterTheKernelIsTold) {
  FakeFile file(uint64_t{1} << 30);
  std::atomic<bool> inRead{false}, letGo{false};
  file.HoldReads(&inRead, &letGo);
  CReadAhead ahead(file.Calls(), 1);
  ahead.Served(kReader, 1, kInode, 0, kChunk);
  ahead.Served(kReader, 1, kInode, kChunk, kChunk);
  ASSERT_TRUE(WaitFor([&] { return inRead.load(); }));
  std::atomic<bool> telling{false};
  std::thread teller([&] {
    telling = true;
    ahead.WhileNothingIsStored([&] { file.Event("tell"); });
  });
  ASSERT_TRUE(WaitFor([&] { return telling.load(); }));
  letGo = true;
  teller.join();
  const std::vector<std::string> events = file.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ("tell", events.back()) << "a store came after the telling";
  const int reads = file.reads_;
  ahead.Served(kReader, 1, kInode, 2 * kChunk, kChunk);
  EXPECT_EQ(reads, file.reads_.load()) << "the run ended with the change";
  ahead.Served(kReader, 1, kInode, 3 * kChunk, kChunk);
  ASSERT_TRUE(WaitFor([&] { return file.Covered(4 * kChunk, 4 * kChunk + CReadAhead::kPiece); })) << "a new run";
  ahead.Stop();
  EXPECT_EQ(0, file.Open());
}

// A reader's requests that come in order while the kernel is told of a
// change start a run that stores once the telling is over (the end of a
// telling wakes the storing threads only when a run has a piece for them).
// Several rounds: a storing thread slow to run may find the telling over
// without being woken for it.
TEST(StoreAheadTest, ARunStartedDuringATellingStoresAfterIt) {
  FakeFile file(uint64_t{1} << 30);
  CReadAhead ahead(file.Calls(), 2);
  for (uint64_t round = 0; round < 16; ++round) {
    const uint64_t from = round * (CReadAhead::kAhead + CReadAhead::kMarkerSpacing);
    ahead.WhileNothingIsStored([&] {
      ahead.Served(kReader, 1, kInode, from, kChunk);
      ahead.Served(kReader, 1, kInode, from + kChunk, kChunk);
      file.Event("tell");
    });
    ASSERT_TRUE(WaitFor([&] { return file.Covered(from + 2 * kChunk, from + 2 * kChunk + CReadAhead::kPiece); }))
        << "round " << round;
  }
  EXPECT_EQ("tell", file.Events().front()) << "a store came during the telling";
  ahead.Stop();
  EXPECT_EQ(0, file.Open());
}

// A handle that writes the file opens while a piece is being read: the open
// waits for that store, and nothing is stored while the writer is open (the
// kernel sends a write from its cached pages, which a store would overwrite);
// once it closed, a run stores again.
TEST(StoreAheadTest, NothingIsStoredIntoAFileWhileAHandleMayWriteIt) {
  FakeFile file(uint64_t{1} << 30);
  std::atomic<bool> inRead{false}, letGo{false};
  file.HoldReads(&inRead, &letGo);
  CReadAhead ahead(file.Calls(), 2);
  ahead.Served(kReader, 1, kInode, 0, kChunk);
  ahead.Served(kReader, 1, kInode, kChunk, kChunk);
  ASSERT_TRUE(WaitFor([&] { return inRead.load(); }));
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    ahead.WriterOpened(kInode);
    file.Event("opened");
    opened = true;
  });
  // The store being read holds the open back.
  ASSERT_TRUE(WaitFor([&] { return ahead.WaitingWriters() == 1; }));
  EXPECT_FALSE(opened.load());
  letGo = true;
  writer.join();
  std::vector<std::string> events = file.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ("opened", events.back()) << "a store came after the writer's open returned";
  const int reads = file.reads_;
  for (uint64_t i = 2; i < 6; ++i) ahead.Served(kReader, 1, kInode, i * kChunk, kChunk);
  ahead.Served(kReader + 1, 1, kInode, 0, kChunk);
  ahead.Served(kReader + 1, 1, kInode, kChunk, kChunk);
  ahead.WriterClosed(kInode - 1);  // another file's writer changes nothing
  ahead.Stop();
  EXPECT_EQ(reads, file.reads_.load()) << "read ahead while a writer was open";
  EXPECT_EQ("opened", file.Events().back());

  CReadAhead again(file.Calls(), 1);
  again.WriterOpened(kInode);
  again.WriterClosed(kInode);
  again.Served(kReader, 1, kInode, 0, kChunk);
  again.Served(kReader, 1, kInode, kChunk, kChunk);
  ASSERT_TRUE(WaitFor([&] { return file.Covered(2 * kChunk, 2 * kChunk + CReadAhead::kPiece); }))
      << "no run once the writer closed";
  again.Stop();
}

}  // namespace
