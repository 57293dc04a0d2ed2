// KsoAspi, CTarnwick and the helper filter devices over the emulated drives.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "aspi/helper_filter.h"
#include "aspi/ksoaspi.h"
#include "aspi/tarnwick.h"
#include "helper_devices.h"
#include "mmc/mmc_profiles.h"
#include "mmc_test_support.h"
#include "ostrel/win32_files.h"

namespace ostrel::mmc::testing {
namespace {

class Aspi : public DriveFixture {
 protected:
  void SetUp() override {
    RemoveDrive('E', nullptr);
    RemoveDrive('F', nullptr);
    std::string err;
    ASSERT_TRUE(CreateDrive('E', "bd", 3, &err)) << err;
    ASSERT_TRUE(CreateDrive('F', "dvd-rw", -1, &err)) << err;
    Insert(::mmc::kProfileBdRe, "formatted", 80000);
  }
  AspiExecSrb Srb(std::initializer_list<uint8_t> cdb, uint8_t flags, void* data, uint32_t length, char letter = 'E') {
    return MakeSrb(cdb, flags, data, length, letter);
  }
  // TEST UNIT READY from another process: 0 good, 4 not ready, 9 other,
  // 255 when no child could be started or it did not end normally.
  uint8_t TurFromChild() {
    pid_t child = fork();
    if (child == 0) {
      AspiExecSrb s = Srb({0, 0, 0, 0, 0, 0}, 0, nullptr, 0);
      KsoAspiSendSrb(&s);
      _exit(s.Status == SS_COMP ? 0 : s.SenseArea[12] == 0x04 ? 4 : 9);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 255;
    return static_cast<uint8_t>(WEXITSTATUS(status));
  }
  // `fn` run in another process: its result (0-254), 255 when it did not run.
  template <class Fn>
  static uint8_t InChild(Fn fn) {
    pid_t child = fork();
    if (child == 0) _exit(fn());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 255;
    return static_cast<uint8_t>(WEXITSTATUS(status));
  }
  // The additional sense code REQUEST SENSE reports to this process.
  uint8_t RequestSenseAsc() { return In({0x03, 0, 0, 0, 18}, 18).Data[12]; }
  Reply ReadOutOfRange() { return In({0x28, 0, 0x10, 0, 0, 0, 0, 0, 1}, 2048); }
};

// A process that sets a block and then holds it until it is killed.
class CBlockHolder : public CHoldingChild {
 public:
  explicit CBlockHolder(uint8_t opcode)
      : CHoldingChild([opcode] { return CTarnwick(KsoAspiVolumeHandle('E', 1)).Block(opcode); }) {}
};

TEST_F(Aspi, SupportInfoAndRequestBlocks) {
  DWORD info = KsoAspiGetSupportInfo();
  EXPECT_EQ((info >> 8) & 0xFF, SS_COMP);
  EXPECT_EQ(info & 0xFF, 2u);
  uint8_t inquiry[96] = {};
  AspiExecSrb s = Srb({0x12, 0, 0, 0, 96, 0}, SRB_DIR_IN, inquiry, sizeof inquiry);
  EXPECT_EQ(KsoAspiSendSrb(&s), SS_COMP);
  EXPECT_EQ(s.Status, SS_COMP);
  EXPECT_EQ(inquiry[0], 0x05);
  AspiExecSrb bad = Srb({0, 0, 0, 0, 0, 0}, 0, nullptr, 0, 'Q');
  EXPECT_EQ(KsoAspiSendSrb(&bad), SS_INVALID_HA);
  AspiExecSrb posting = Srb({0, 0, 0, 0, 0, 0}, SRB_POSTING, nullptr, 0);
  EXPECT_EQ(KsoAspiSendSrb(&posting), SS_INVALID_SRB);
  // A check condition brings the drive's sense along.
  uint8_t block[2048];
  AspiExecSrb oob = Srb({0x28, 0, 0x10, 0, 0, 0, 0, 0, 1, 0}, SRB_DIR_IN, block, sizeof block);
  EXPECT_EQ(KsoAspiSendSrb(&oob), SS_ERR);
  EXPECT_EQ(oob.TargetStatus, STATUS_CHKCOND);
  EXPECT_EQ(oob.SenseArea[2], 0x05);
  EXPECT_EQ(oob.SenseArea[12], 0x21);
  // Two blocks asked for with room for one: refused, nothing copied.
  AspiExecSrb shortBuffer = Srb({0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0}, SRB_DIR_OUT, block, sizeof block);
  EXPECT_EQ(KsoAspiSendSrb(&shortBuffer), SS_INVALID_SRB);
}

TEST_F(Aspi, VolumeLockIsExclusiveAcrossProcesses) {
  HANDLE v = KsoAspiVolumeHandle('E', 1);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE w = KsoAspiVolumeHandle('E', 1);
    DWORD m = 0;
    BOOL locked = DeviceIoControl(w, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &m, nullptr);
    _exit(locked ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  KsoAspiVolumeHandle('E', 0);
  CDriveSession s('E');
  EXPECT_EQ(s.Drive().VolumeLocks, 1u);
  EXPECT_EQ(s.Drive().VolumeDismounts, 1u);
  EXPECT_EQ(s.Drive().VolumeUnlocks, 1u);
  EXPECT_EQ(KsoAspiVolumeHandle('Q', 1), INVALID_HANDLE_VALUE);
}

TEST_F(Aspi, BlocksKeepOthersOutAndDieWithTheirHolder) {
  HANDLE v = KsoAspiVolumeHandle('E', 1);
  {
    CTarnwick t(v);
    EXPECT_TRUE(t.Block(0x00));
  }
  EXPECT_EQ(Tur().Sense(), 0u);  // our own commands pass
  EXPECT_EQ(TurFromChild(), 4);  // others are kept out
  CTarnwick(v).Unblock(0x00);
  EXPECT_EQ(TurFromChild(), 0);

  // A holder that is killed leaves no block behind.
  CBlockHolder holder(0x00);
  ASSERT_TRUE(holder.Holding());
  EXPECT_EQ(Tur().Sense(), 0x020400u);
  holder.Kill();
  EXPECT_EQ(Tur().Sense(), 0u);
  {
    CDriveSession s('E');
    EXPECT_TRUE(s.Drive().Blocks.empty());
  }
  KsoAspiVolumeHandle('E', 0);
}

// Sense belongs to the process whose command caused it: a command refused by
// another's block never reached the drive and leaves none, and one process's
// commands neither read nor clear the sense another is about to ask for.
TEST_F(Aspi, PendingSenseBelongsToTheProcessThatCausedIt) {
  HANDLE v = KsoAspiVolumeHandle('E', 1);
  CTarnwick(v).Block(0x00);
  EXPECT_EQ(TurFromChild(), 4);
  EXPECT_EQ(RequestSenseAsc(), 0);  // not the child's "not ready"
  CTarnwick(v).Unblock(0x00);
  KsoAspiVolumeHandle('E', 0);

  ASSERT_EQ(ReadOutOfRange().Sense(), 0x052100u);
  EXPECT_EQ(InChild([this] { return RequestSenseAsc(); }), 0);      // ours is not the child's
  EXPECT_EQ(InChild([this] { return Tur().Sense() ? 1 : 0; }), 0);  // nor cleared by its commands
  EXPECT_EQ(RequestSenseAsc(), 0x21);
  EXPECT_EQ(RequestSenseAsc(), 0);  // read once
  // The child's own failure is there for its own REQUEST SENSE.
  EXPECT_EQ(InChild([this] { return ReadOutOfRange().Sense() ? RequestSenseAsc() : 0; }), 0x21);
  EXPECT_EQ(RequestSenseAsc(), 0);
}

TEST_F(Aspi, HelperDevicesServeTheirDrive) {
  KsoAspiGetSupportInfo();
  EXPECT_EQ(CreateFileA("\\\\.\\OstrelHLP4", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  for (const char* name : {"\\\\.\\OstrelHLP3", "\\\\.\\Global\\OstrelHLP3"}) {
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    char letter = 0;
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_HELPER_GET_LETTER, nullptr, 0, &letter, 1, &n, nullptr));
    EXPECT_EQ(letter, 'E');
    uint32_t status = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_HELPER_GET_STATUS, nullptr, 0, &status, 4, &n, nullptr));
    EXPECT_EQ(status & 1, 1u);
    CloseHandle(h);
  }
  HANDLE h = CreateFileA("\\\\.\\Global\\OstrelHLP3", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE v = KsoAspiVolumeHandle('E', 1);
  DWORD n = 0;
  DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr);
  uint32_t status = 1;
  DeviceIoControl(h, IOCTL_HELPER_GET_STATUS, nullptr, 0, &status, 4, &n, nullptr);
  EXPECT_EQ(status & 1, 0u);  // busy while a program holds the volume
  KsoAspiVolumeHandle('E', 0);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_HELPER_SIGNAL, const_cast<char*>("WRONG!"), 6, nullptr, 0, &n, nullptr));
  EXPECT_EQ(Tur().Sense(), 0u);
  In({0x1E, 0, 0, 0, 1}, 0);
  std::string word = HelperSignalWord();
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_HELPER_SIGNAL, word.data(), 6, nullptr, 0, &n, nullptr));
  EXPECT_EQ(Tur().Sense(), 0x023A02u);  // released and ejected
  ASSERT_TRUE(SetSetting("helper_signal_word", "KSO123"));
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_HELPER_SIGNAL, word.data(), 6, nullptr, 0, &n, nullptr));
  EXPECT_EQ(HelperSignalWord(), "KSO123");
  CloseHandle(h);
}

TEST_F(Aspi, EjectButtonHandsTheDiscToTheCloseWatcher) {
  KsoAspiGetSupportInfo();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "OstrelTestCloseE");
  ASSERT_NE(event, nullptr);
  HANDLE h = CreateFileA("\\\\.\\OstrelHLP3", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  uint32_t raw = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event));
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_HELPER_SET_CLOSE_EVENT, &raw, 4, nullptr, 0, &n, nullptr));
  ASSERT_TRUE(PressEjectButton('E', nullptr));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Tur().Sense(), 0u);  // the disc stays in
  CloseHandle(h);
  CloseHandle(event);
}

}  // namespace
}  // namespace ostrel::mmc::testing
