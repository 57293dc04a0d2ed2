// Linux drives through SG_IO, with a fake device node that an emulated drive
// answers: the drive map's routing, the exclusive session, and what the drive
// layer reports for each shape of the kernel's failures.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "SCSIDrv.h"
#include "aspi/helper_filter.h"
#include "aspi/ksoaspi.h"
#include "aspi/tarnwick.h"
#include "mmc/mmc_profiles.h"
#include "mmc_test_support.h"
#include "sg_shim.h"

namespace ostrel::mmc::testing {
namespace {

constexpr char kNode[] = "/dev/fake-sr0";
constexpr uint16_t kDidTimeOut = 0x03, kDidNoConnect = 0x01, kDidBusBusy = 0x02, kDriverTimeout = 0x06;

// Drive Q is the emulated drive behind the fake node; E is the node attached.
class SgDevice : public DriveFixture {
 protected:
  void SetUp() override {
    SetSgSystem(&shim_);
    letter_ = 'Q';
    Setup("bd", ::mmc::kProfileBdRe, "formatted", 80000);
    shim_.AddNode(kNode, 'Q');
    RemoveDrive('E', nullptr);
    std::string err;
    ASSERT_TRUE(ProbeDevice(kNode, &err)) << err;
    ASSERT_TRUE(AttachDevice('E', kNode, 3, &err)) << err;
    ASSERT_TRUE(drive_.InitAspi());
    drive_.SelectDevice('E');
  }
  void TearDown() override { SetSgSystem(nullptr); }
  AspiExecSrb Srb(std::initializer_list<uint8_t> cdb, uint8_t flags, void* data, uint32_t length) {
    return MakeSrb(cdb, flags, data, length, 'E');
  }
  DWORD Read10(uint32_t lba) {
    uint8_t cdb[10] = {0x28, 0, 0, 0, static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0, 1, 0};
    return drive_.SendCommand(cdb, 10, block_, sizeof block_, SRB_DIR_IN);
  }
  CSgShim shim_;
  CScsiDrv drive_;
  uint8_t block_[2048] = {};
};

// INQUIRY, reads and writes reach the node through the drive map, and what
// the drive layer sees is what the emulated drive behind it answers.
TEST_F(SgDevice, TheDriveMapSendsTheLetterToTheNode) {
  EXPECT_EQ(KsoAspiGetSupportInfo() & 0xFF, 2u);
  uint8_t inquiry[36] = {};
  AspiExecSrb s = Srb({0x12, 0, 0, 0, 36, 0}, SRB_DIR_IN, inquiry, 36);
  EXPECT_EQ(KsoAspiSendSrb(&s), SS_COMP);
  EXPECT_EQ(inquiry[0], 0x05);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 16), 2), "BD");
  const int before = shim_.Commands(kNode);
  std::vector<uint8_t> data(2048, 0x6B);
  uint8_t write[10] = {0x2A, 0, 0, 0, 0, 40, 0, 0, 1, 0};
  ASSERT_EQ(drive_.SendCommand(write, 10, data.data(), 2048, SRB_DIR_OUT), 0u);
  ASSERT_EQ(Read10(40), 0u);
  EXPECT_EQ(block_[0], 0x6B);
  EXPECT_EQ(block_[2047], 0x6B);
  EXPECT_EQ(shim_.Commands(kNode), before + 2);
  EXPECT_EQ(drive_.SendCommand(write, 10, data.data(), 2048, SRB_DIR_OUT), 0u);
  EXPECT_EQ(shim_.LastTimeoutMs(), 120000u);

  // Detached and made an emulated drive again, the letter leaves the node;
  // attached once more, it comes back to it.
  ASSERT_TRUE(RemoveDrive('E', nullptr));
  EXPECT_EQ(Read10(40), static_cast<DWORD>(SS_INVALID_HA));
  ASSERT_TRUE(CreateDrive('E', "cd-rw", -1, nullptr));
  EXPECT_EQ(drive_.TestUnitReady(), 0x00062900u);  // the new emulated drive's power-on
  EXPECT_EQ(shim_.Commands(kNode), before + 3);
  ASSERT_TRUE(RemoveDrive('E', nullptr));
  ASSERT_TRUE(AttachDevice('E', kNode, -1, nullptr));
  EXPECT_EQ(Read10(40), 0u);
  EXPECT_EQ(shim_.Commands(kNode), before + 4);
}

// A block set by another of the suite's processes holds a command back from
// the real drive, as on an emulated one; it never reaches the node.
TEST_F(SgDevice, BlocksOfOtherProcessesHoldCommandsBack) {
  CHoldingChild holder([] { return CTarnwick(KsoAspiVolumeHandle('E', 1)).Block(0x28); });
  ASSERT_TRUE(holder.Holding());
  const int before = shim_.Commands(kNode);
  EXPECT_EQ(Read10(0), 0x28020400u);
  EXPECT_EQ(shim_.Commands(kNode), before);
  EXPECT_EQ(drive_.TestUnitReady(), 0u);
  holder.Kill();
  EXPECT_EQ(Read10(0), 0u);  // the holder ended
}

// The exclusive session takes the node with O_EXCL and lets it go at the
// end; a disc the desktop mounted is left mounted, the lock refused and the
// helper filter reports the drive busy.
TEST_F(SgDevice, TheExclusiveSessionHoldsTheNodeUnlessItIsMounted) {
  HANDLE v = KsoAspiVolumeHandle('E', 1);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(shim_.HeldExclusively(kNode));
  EXPECT_EQ(Read10(0), 0u);  // through the exclusive descriptor
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_FALSE(shim_.HeldExclusively(kNode));
  ASSERT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  KsoAspiVolumeHandle('E', 0);  // the end of the session lets go too
  EXPECT_FALSE(shim_.HeldExclusively(kNode));

  shim_.SetMountPoint(kNode, "/media/user/DISC");
  v = KsoAspiVolumeHandle('E', 1);
  EXPECT_FALSE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_FALSE(shim_.HeldExclusively(kNode));
  HANDLE h = CreateFileA("\\\\.\\OstrelHLP3", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint32_t status = 1;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_HELPER_GET_STATUS, nullptr, 0, &status, 4, &n, nullptr));
  EXPECT_EQ(status & 1, 0u);
  shim_.SetMountPoint(kNode, "");
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_HELPER_GET_STATUS, nullptr, 0, &status, 4, &n, nullptr));
  EXPECT_EQ(status & 1, 1u);
  // The helper's signal ejects the real drive's disc.
  std::string word = HelperSignalWord();
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_HELPER_SIGNAL, word.data(), 6, nullptr, 0, &n, nullptr));
  letter_ = 'Q';
  EXPECT_EQ(Tur().Sense(), 0x023A02u);  // tray open
  CloseHandle(h);
  KsoAspiVolumeHandle('E', 0);
}

// The kernel's failure shapes and what the drive layer reports for each.
struct FailureCase {
  const char* Name;
  CSgShim::Answer Answer;
  int OpenErrno;       // the node cannot be opened with this instead
  uint8_t AspiStatus;  // the request status KsoAspi gives
  uint8_t HostStatus;
  DWORD Code;          // the drive layer's code for READ(10); 1: a failure that brought no sense
  int Sends;           // SG_IOs that reached the drive
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.Name; }

template <class Fn>
CSgShim::Answer Make(Fn set) {
  CSgShim::Answer a;
  set(a);
  return a;
}
CSgShim::Answer Host(uint16_t host) { return Make([&](CSgShim::Answer& a) { a.HostStatus = host; }); }

class SgFailures : public SgDevice, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SgFailures, ReachTheDriveLayerAsFailures) {
  const FailureCase& c = GetParam();
  if (c.OpenErrno) {
    shim_.FailOpen(kNode, c.OpenErrno);
    SetSgSystem(&shim_);  // forget the open descriptor
  } else {
    for (int i = 0; i < 8; ++i) shim_.QueueAnswer(kNode, c.Answer);
  }
  const int before = shim_.Commands(kNode);
  uint8_t buffer[2048];
  AspiExecSrb s = Srb({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SRB_DIR_IN, buffer, sizeof buffer);
  EXPECT_EQ(KsoAspiSendSrb(&s), c.AspiStatus);
  EXPECT_EQ(s.Status, c.AspiStatus);
  EXPECT_EQ(s.HostStatus, c.HostStatus);
  const DWORD code = Read10(0);
  if (c.Code == 1)
    EXPECT_EQ(code & 0x80000000u, 0x80000000u) << std::hex << code;  // the drive layer's own failure form
  else
    EXPECT_EQ(code, c.Code) << std::hex << code;
  EXPECT_EQ(shim_.Commands(kNode) - before, c.Sends);
}

CSgShim::Answer Sense(std::vector<uint8_t> sense) {
  return Make([&](CSgShim::Answer& a) { a.Status = STATUS_CHKCOND, a.DriverStatus = 0x08, a.Sense = sense; });
}
std::vector<uint8_t> Fixed(uint8_t byte2, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70, s[2] = byte2, s[7] = 10, s[12] = asc, s[13] = ascq;
  return s;
}
CSgShim::Answer Errno(int e) { return Make([&](CSgShim::Answer& a) { a.Errno = e; }); }
CSgShim::Answer Status(uint8_t status) { return Make([&](CSgShim::Answer& a) { a.Status = status; }); }
CSgShim::Answer Short(int resid) { return Make([&](CSgShim::Answer& a) { a.Resid = resid, a.RunOnDrive = true; }); }
CSgShim::Answer Driver(uint16_t driver) { return Make([&](CSgShim::Answer& a) { a.DriverStatus = driver; }); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, SgFailures,
    ::testing::Values(
        FailureCase{"medium_error_sense", Sense(Fixed(0x03, 0x11, 0x00)), 0, SS_ERR, 0, 0x28031100u, 0},
        FailureCase{"descriptor_format_sense", Sense({0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0}), 0, SS_ERR, 0, 0x28031100u, 0},
        FailureCase{"end_of_medium_bit_alone", Sense(Fixed(0x40, 0, 0)), 0, SS_ERR, 0, 0x28400000u, 0},
        FailureCase{"check_condition_without_sense", Status(STATUS_CHKCOND), 0, SS_ERR, 0, 1, 0},
        FailureCase{"host_time_out", Host(kDidTimeOut), 0, SS_ERR, HASTAT_TIMEOUT, 1, 0},
        FailureCase{"driver_time_out", Driver(kDriverTimeout), 0, SS_ERR, HASTAT_TIMEOUT, 1, 0},
        FailureCase{"host_no_connect", Host(kDidNoConnect), 0, SS_NO_DEVICE, 0, SS_NO_DEVICE, 0},
        FailureCase{"host_busy_five_times", Host(kDidBusBusy), 0, SS_ASPI_IS_BUSY, 0, SS_ASPI_IS_BUSY, 0},
        FailureCase{"target_busy", Status(STATUS_BUSY), 0, SS_ASPI_IS_BUSY, 0, SS_ASPI_IS_BUSY, 0},
        FailureCase{"short_read", Short(1024), 0, SS_ERR, HASTAT_DO_DU, 1, 2},
        FailureCase{"ioctl_enodev", Errno(ENODEV), 0, SS_NO_DEVICE, 0, SS_NO_DEVICE, 0},
        FailureCase{"ioctl_eperm", Errno(EPERM), 0, SS_NO_ASPI, 0, SS_NO_ASPI, 0},
        FailureCase{"ioctl_enomem", Errno(ENOMEM), 0, SS_INSUFFICIENT_RESOURCES, 0, SS_INSUFFICIENT_RESOURCES, 0},
        FailureCase{"ioctl_eintr", Errno(EINTR), 0, SS_ABORTED, 0, 1, 0},
        FailureCase{"open_enodev", {}, ENODEV, SS_NO_DEVICE, 0, SS_NO_DEVICE, 0},
        FailureCase{"open_eacces", {}, EACCES, SS_NO_ASPI, 0, SS_NO_ASPI, 0},
        FailureCase{"open_ebusy", {}, EBUSY, SS_ASPI_IS_BUSY, 0, SS_ASPI_IS_BUSY, 0}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.Name); });

// A busy answer is sent again, as the drive layer does on a busy status; a
// short answer to a command with an allocation length is no failure.
TEST_F(SgDevice, BusyIsSentAgainAndShortAllocationAnswersAreWhole) {
  shim_.QueueAnswer(kNode, Host(kDidBusBusy));
  shim_.QueueAnswer(kNode, Status(STATUS_BUSY));
  const int before = shim_.Commands(kNode);
  EXPECT_EQ(Read10(0), 0u);
  EXPECT_EQ(shim_.Commands(kNode), before + 1);
  uint8_t inquiry[96] = {};
  uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
  EXPECT_EQ(drive_.SendCommand(cdb, 6, inquiry, sizeof inquiry, SRB_DIR_IN), 0u);
  EXPECT_EQ(inquiry[0], 0x05);
}

// Why a node cannot be a drive, in words that say what to do.
TEST_F(SgDevice, ProbeSaysWhyANodeIsNoDrive) {
  struct Case {
    const char* Name;
    void (*Arrange)(CSgShim&);
    const char* Message;
  };
  const Case cases[] = {
      {"missing", [](CSgShim&) {}, "no such device node: /dev/fake-sr1"},
      {"permission", [](CSgShim& s) { s.FailOpen("/dev/fake-sr1", EACCES), s.SetOwnerGroup("cdrom"); },
       "permission denied opening /dev/fake-sr1: add your user to the group 'cdrom'"},
      {"busy", [](CSgShim& s) { s.FailOpen("/dev/fake-sr1", EBUSY); }, "held exclusively by another program"},
      {"no_device", [](CSgShim& s) { s.FailOpen("/dev/fake-sr1", ENXIO); }, "no device behind /dev/fake-sr1"},
      {"not_scsi", [](CSgShim& s) { s.SetNotScsi("/dev/fake-sr1"); }, "is not a SCSI device"},
      {"a_disk", [](CSgShim& s) { s.SetPeripheralType("/dev/fake-sr1", 0); },
       "is not an optical drive (its SCSI peripheral device type is 0)"},
  };
  for (const Case& c : cases) {
    CSgShim shim;
    if (std::string(c.Name) != "missing") shim.AddNode("/dev/fake-sr1", 'Q');
    c.Arrange(shim);
    SetSgSystem(&shim);
    std::string why;
    EXPECT_FALSE(ProbeDevice("/dev/fake-sr1", &why)) << c.Name;
    EXPECT_NE(why.find(c.Message), std::string::npos) << c.Name << ": " << why;
  }
  SetSgSystem(&shim_);
}

// The kernel's time-out: a long command without the immediate bit gets its
// worst case, with the bit the time until the drive takes it.
TEST(SgTimeout, FollowsTheCommandAndItsImmediateBit) {
  struct Case {
    std::vector<uint8_t> Cdb;
    std::vector<uint8_t> Data;
    uint32_t Ms;
  };
  const Case cases[] = {
      {{0x04, 0x11, 0, 0, 0, 0}, {0, 0x82, 0, 8}, 120000},
      {{0x04, 0x11, 0, 0, 0, 0}, {0, 0x80, 0, 8}, 4 * 3600000},
      {{0xA1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 120000},
      {{0xA1, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 2 * 3600000},
      {{0x5B, 0x01, 2, 0, 0, 0, 0, 0, 0, 0}, {}, 120000},
      {{0x5B, 0x00, 2, 0, 0, 0, 0, 0, 0, 0}, {}, 3600000},
      {{0x35, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 120000},
      {{0x35, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 1800000},
      {{0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, std::vector<uint8_t>(2048), 120000},
      {{0x12, 0, 0, 0, 36, 0}, {}, 30000},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = c.Data;
    ScsiRequest r{c.Cdb.data(), static_cast<uint8_t>(c.Cdb.size()), data.empty() ? kDirNone : kDirOut,
                  data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size())};
    EXPECT_EQ(SgTimeoutMs(r), c.Ms) << std::hex << int(c.Cdb[0]) << " " << int(c.Cdb[1]);
  }
}

}  // namespace
}  // namespace ostrel::mmc::testing
