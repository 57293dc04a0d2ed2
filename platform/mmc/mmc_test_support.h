// A drive under test and raw CDBs sent to it (not through the suite's drive layer).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "aspi/aspi_srb.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"

namespace ostrel::mmc::testing {

// Carries what ExecuteScsi returned together with the data buffer it was given: the bytes read for
// In, the bytes sent for Out.
struct Reply {
  ScsiResult R;
  std::vector<uint8_t> Data;
  // key << 16 | asc << 8 | ascq, 0 for GOOD.
  uint32_t Sense() const {
    // A completed command counts as GOOD whatever the sense bytes hold. Otherwise the key keeps
    // only its low nibble, so key 2, ASC 0x3A, ASCQ 0 gives 0x023A00.
    if (R.AspiStatus == SS_COMP) return 0;
    return static_cast<uint32_t>(R.Sense[2] & 0x0F) << 16 | R.Sense[12] << 8 | R.Sense[13];
  }
  // Big-endian read without bounds checks, so Data must hold at least i + 4 bytes.
  uint32_t Be32At(size_t i) const {
    return uint32_t(Data[i]) << 24 | uint32_t(Data[i + 1]) << 16 | uint32_t(Data[i + 2]) << 8 | Data[i + 3];
  }
  uint16_t Be16At(size_t i) const { return static_cast<uint16_t>(Data[i] << 8 | Data[i + 1]); }
};

// An execute request block for KsoAspi.
inline AspiExecSrb MakeSrb(std::initializer_list<uint8_t> cdb, uint8_t flags, void* data, uint32_t length,
                           char letter = 'E') {
  // Value-initialised so every field not set below is zero; HostAdapter carries the drive letter
  // rather than an adapter number.
  AspiExecSrb s{};
  s.RequestCode = SC_EXEC_SCSI_CMD;
  s.HostAdapter = static_cast<uint8_t>(letter);
  s.Flags = flags;
  s.SenseLength = 18;
  s.DataLength = length;
  AspiSetDataPointer(s, data);
  std::copy(cdb.begin(), cdb.end(), s.Cdb);
  s.CdbLength = static_cast<uint8_t>(cdb.size());
  return s;
}

// A child process that does `setUp` and then holds what it took until it is
// killed, or until the test process ends (so it can never outlive a failed
// test and keep the test's output open). Holding() tells whether `setUp`
// succeeded.
class CHoldingChild {
 public:
  template <class Fn>
  explicit CHoldingChild(Fn setUp) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(hold, O_CLOEXEC) != 0) {
      close(ready[0]), close(ready[1]);
      return;
    }
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      close(ready[0]), close(hold[1]);
      char c = setUp() ? 'x' : '-';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    // Only the child keeps the write end: a child that ends before it
    // reports gives end-of-file here instead of a wait for ever.
    close(ready[1]), close(hold[0]);
    holdFd_ = hold[1];
    char c = 0;
    ssize_t n;
    while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    holding_ = pid_ > 0 && n == 1 && c == 'x';
  }
  ~CHoldingChild() { Kill(); }
  CHoldingChild(const CHoldingChild&) = delete;
  CHoldingChild& operator=(const CHoldingChild&) = delete;
  bool Holding() const { return holding_; }
  // Reaps the child after SIGKILL so no zombie is left. Fields are reset, so the destructor may
  // call this again harmlessly.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (holdFd_ >= 0) close(holdFd_);
    pid_ = -1, holdFd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int holdFd_ = -1;
  bool holding_ = false;
};

class DriveFixture : public ::testing::Test {
 protected:
  char letter_ = 'E';

  // Any drive left by an earlier test is removed first; a failure there is ignored.
  void MakeDrive(const std::string& model) {
    RemoveDrive(letter_, nullptr);
    std::string err;
    ASSERT_TRUE(CreateDrive(letter_, model, -2, &err)) << err;
  }
  void Insert(uint16_t profile, const std::string& state, uint32_t capacity = 0, uint32_t data = 0) {
    DiscState d;
    std::string err;
    ASSERT_TRUE(MakeDisc(profile, state, capacity, data, d, &err)) << err;
    ASSERT_TRUE(InsertDisc(letter_, d, "", &err)) << err;
    // Closing the tray on a disc queues a MEDIUM CHANGED unit attention, which is drained here so
    // the test's first command is not answered with it.
    SettleUnitAttention();
  }
  void Setup(const std::string& model, uint16_t profile, const std::string& state, uint32_t capacity = 0) {
    MakeDrive(model);
    Insert(profile, state, capacity);
  }
  void SettleUnitAttention() {
    // Each TEST UNIT READY pops at most one queued unit attention (key 6). The loop stops at the
    // first other answer or after four tries.
    for (int i = 0; i < 4 && Tur().Sense() >> 16 == 6; ++i) {
    }
  }
  Reply In(std::initializer_list<uint8_t> cdb, uint32_t length) {
    Reply r;
    r.Data.assign(length, 0);
    std::vector<uint8_t> c(cdb);
    // Pads the CDB with zeros to 6, 10 or 12 bytes, since the drive refuses lengths below 6; Tur's
    // single byte becomes six.
    c.resize(c.size() <= 6 ? 6 : c.size() <= 10 ? 10 : 12, 0);
    // A zero length goes out with no direction and a null pointer, as the data-phase check
    // requires.
    ScsiRequest q{c.data(), static_cast<uint8_t>(c.size()), length ? kDirIn : kDirNone, length ? r.Data.data() : nullptr, length};
    r.R = ExecuteScsi(letter_, q);
    return r;
  }
  Reply Out(std::initializer_list<uint8_t> cdb, std::vector<uint8_t> data) {
    Reply r;
    std::vector<uint8_t> c(cdb);
    c.resize(c.size() <= 6 ? 6 : c.size() <= 10 ? 10 : 12, 0);
    ScsiRequest q{c.data(), static_cast<uint8_t>(c.size()), kDirOut, data.data(), static_cast<uint32_t>(data.size())};
    r.R = ExecuteScsi(letter_, q);
    r.Data = std::move(data);
    return r;
  }
  static uint8_t B(uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); }
  Reply Tur() { return In({0x00}, 0); }
  // WRITE(10) puts the LBA big-endian in bytes 2-5 and the block count in bytes 7-8; 2048-byte
  // blocks, so 3 blocks send 6144 bytes of `fill`.
  Reply Write10(uint32_t lba, uint16_t blocks, uint8_t fill = 0xA5) {
    return Out({0x2A, 0, B(lba, 24), B(lba, 16), B(lba, 8), B(lba, 0), 0, B(blocks, 8), B(blocks, 0)},
               std::vector<uint8_t>(size_t(blocks) * 2048, fill));
  }
  Reply Read10(uint32_t lba, uint16_t blocks) {
    return In({0x28, 0, B(lba, 24), B(lba, 16), B(lba, 8), B(lba, 0), 0, B(blocks, 8), B(blocks, 0)}, blocks * 2048u);
  }
  Reply DiscInfo() { return In({0x51, 0, 0, 0, 0, 0, 0, 0, 34}, 34); }
  // In MMC, the value 1 in byte 1 makes bytes 2-5 a track number; 48 is the allocation length.
  Reply TrackInfo(uint32_t track) {
    return In({0x52, 1, B(track, 24), B(track, 16), B(track, 8), B(track, 0), 0, 0, 48}, 48);
  }
  // The immediate flag is bit 1 of byte 1, hence the value 2.
  Reply Sync(bool immediate = false) { return In({0x35, static_cast<uint8_t>(immediate ? 2 : 0)}, 0); }
  // Byte 2 selects what to close: 1 closes the track named in bytes 4-5, 2 (CloseSession) the
  // session.
  Reply CloseTrack(uint16_t track, bool immediate = false) {
    return In({0x5B, static_cast<uint8_t>(immediate), 1, 0, B(track, 8), B(track, 0)}, 0);
  }
  Reply CloseSession(bool immediate = false) { return In({0x5B, static_cast<uint8_t>(immediate), 2}, 0); }
  Reply Feature(uint16_t feature) { return In({0x46, 2, B(feature, 8), B(feature, 0), 0, 0, 0, 0, 16}, 16); }
  Reply Format(uint8_t type, uint32_t blocks, uint32_t param, bool immediate, uint8_t subtype = 0) {
    // The 4-byte header sets the immediate bit (0x02) when asked and gives the 8-byte descriptor
    // length. The descriptor holds the block count, the format type shifted left by 2 with the
    // subtype, and a 24-bit parameter.
    std::vector<uint8_t> list = {0, static_cast<uint8_t>(immediate ? 0x82 : 0x80), 0, 8, B(blocks, 24), B(blocks, 16),
                                 B(blocks, 8), B(blocks, 0), static_cast<uint8_t>(type << 2 | subtype), B(param, 16),
                                 B(param, 8), B(param, 0)};
    return Out({0x04, 0x11}, list);
  }
  // Read from the track information reply: next writable address at byte 12, free blocks at byte
  // 16.
  uint32_t Nwa(uint32_t track) { return TrackInfo(track).Be32At(12); }
  uint32_t FreeBlocks(uint32_t track) { return TrackInfo(track).Be32At(16); }
};

}  // namespace ostrel::mmc::testing
