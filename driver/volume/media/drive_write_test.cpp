// The drive write path per profile: a drive context probed over each kind of
// disc writes where the medium takes it (the next writable address on media
// written in tracks, whole packets elsewhere), the drive's gap after each
// synchronisation is the one the volume's gap routine predicts, and the
// quick grow of a restricted-overwrite DVD-RW comes once, before its first
// write, and nowhere else.
#include <algorithm>

#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf_media.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;
using namespace ostrel::mmc;

struct ProfileCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  const char* State;     // MakeDisc's state; "open": one track written in part, session open
  ULONG WriteFlag;       // UDF_DRIVE_FIXED_PACKETS or UDF_DRIVE_INCREMENTAL
  UDF_GAP_ROUTINE Gap;   // the routine the probe sets (none on overwritable media)
  int QuickGrows;        // FORMAT UNIT commands before the first write
  ULONG ExtraFlag = 0;   // a flag the profile adds
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.Name; }

std::vector<ProfileCase> ProfileCases() {
  using namespace mmc;
  return {
      {"cd_r", "cd-rw", kProfileCdR, "open", UDF_DRIVE_INCREMENTAL, UdfGapCd, 0},
      {"cd_rw_fixed_packets", "cd-rw-nomrw", kProfileCdRw, "formatted", UDF_DRIVE_FIXED_PACKETS, nullptr, 0},
      {"dvd_r", "dvd-rw", kProfileDvdR, "open", UDF_DRIVE_INCREMENTAL, UdfGapDvdMinus, 0},
      {"dvd_rw_restricted_overwrite", "dvd-rw", kProfileDvdRwRestrictedOverwrite, "blank", UDF_DRIVE_FIXED_PACKETS,
       nullptr, 1},
      {"dvd_rw_sequential", "dvd-rw", kProfileDvdRwSequential, "open", UDF_DRIVE_INCREMENTAL, UdfGapDvdMinus, 0},
      {"dvd_plus_r", "dvd-rw", kProfileDvdPlusR, "open", UDF_DRIVE_INCREMENTAL, UdfGapDvdPlus, 0},
      {"dvd_plus_rw", "dvd-rw", kProfileDvdPlusRw, "formatted", UDF_DRIVE_FIXED_PACKETS, nullptr, 0},
      {"dvd_ram", "dvd-rw", kProfileDvdRam, "blank", UDF_DRIVE_FIXED_PACKETS, nullptr, 0},
      {"bd_r_sequential", "bd", kProfileBdRSrm, "open", UDF_DRIVE_INCREMENTAL, UdfGapBd, 0},
      {"bd_r_pseudo_overwrite", "bd-pow", kProfileBdRSrm, "pow", UDF_DRIVE_INCREMENTAL, nullptr, 0,
       UDF_DRIVE_PSEUDO_OVERWRITE},
      {"bd_re", "bd", kProfileBdRe, "formatted", UDF_DRIVE_FIXED_PACKETS, nullptr, 0},
      {"mount_rainier", "cd-rw", kProfileCdRw, "mrw", UDF_DRIVE_FIXED_PACKETS, nullptr, 0, UDF_DRIVE_MRW_FEATURE},
  };
}

constexpr uint32_t kCapacity = 40000;
constexpr uint32_t kWritten = 1000;  // blocks recorded in an open track

class DriveWrite : public VolumeTest {
 public:
  void TearDown() override {
    if (drive_) {
      UdfFreeDriveContext(drive_);
      ExFreePoolWithTag(drive_, TAG("Udfs"));
    }
    if (vcb_) ExFreePoolWithTag(vcb_, TAG("Udfv"));
    VolumeTest::TearDown();
  }
  // A disc of the case in the drive, probed by a drive context with a
  // volume record of its own (nothing mounted: the drive path alone).
  void PutAndProbe(const ProfileCase& p) {
    {
      CDriveSession s(letter_);
      s.Drive().Model = p.Model;
      s.MarkDriveDirty();
    }
    bool open = std::string(p.State) == "open";
    DiscState d;
    std::string err;
    ASSERT_TRUE(MakeDisc(p.Profile, open ? "blank" : p.State, kCapacity, 0, d, &err)) << err;
    if (open || std::string(p.State) == "pow") {
      Track& t = d.Tracks[0];
      t.Nwa = kWritten;
      t.Lra = kWritten - 1;
      d.Status = DiscStatus::Incomplete;
    }
    ASSERT_TRUE(InsertDisc(letter_, d, "", &err)) << err;
    if (!cdrom_) {
      ASSERT_EQ(STATUS_SUCCESS, CdRomCreateClassDevice(letter_, 5, &cdrom_));
    }
    vcb_ = static_cast<PVCB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VolumeControlBlock), TAG("Udfv")));
    std::memset(static_cast<void*>(vcb_), 0, sizeof *vcb_);
    vcb_->SectorSize = 2048;
    drive_ = static_cast<PDRIVE_CONTEXT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriveContext), TAG("Udfs")));
    ASSERT_EQ(STATUS_SUCCESS, UdfInitDriveContext(drive_, cdrom_, vcb_));
    vcb_->DriveContext = drive_;
    NTSTATUS probed = UdfProbeDrive(vcb_, drive_);
    if (!NT_SUCCESS(probed)) {
      ExFreePoolWithTag(drive_, TAG("Udfs"));
      drive_ = nullptr;
    }
    ASSERT_EQ(STATUS_SUCCESS, probed);
  }
  std::vector<std::vector<UCHAR>> Trace() { return CdRomTakeTrace(cdrom_); }
  static ULONG Lba(const std::vector<UCHAR>& cdb) {
    return ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5];
  }

  PVCB vcb_ = nullptr;
  PDRIVE_CONTEXT drive_ = nullptr;
};

class ProfileWrite : public DriveWrite, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileWrite, WritesWhereTheMediumTakesThemAndPinsTheTrace) {
  const ProfileCase& p = GetParam();
  PutAndProbe(p);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(drive_->DriveFlags & UDF_DRIVE_CAN_WRITE) << std::hex << drive_->DriveFlags;
  EXPECT_TRUE(drive_->DriveFlags & p.WriteFlag) << std::hex << drive_->DriveFlags;
  EXPECT_EQ(p.ExtraFlag, drive_->DriveFlags & p.ExtraFlag) << std::hex << drive_->DriveFlags;
  EXPECT_EQ(p.Gap, vcb_->GapRoutine);
  const bool tracks = (drive_->DriveFlags & UDF_DRIVE_INCREMENTAL) != 0;
  const ULONG count = tracks ? 10 : drive_->PacketSize;
  std::vector<UCHAR> data(size_t(count) * 2048, 0x6B);
  Trace();
  std::vector<ULONG> written;
  for (int round = 0; round < 2; ++round) {
    ULONG at = tracks ? UdfGetNextWritableAddress(vcb_) : 2048 + round * count;
    ASSERT_NE(MAXULONG, at) << "round " << round;
    if (tracks && round == 0) {
      EXPECT_EQ(kWritten, at);
    }
    ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(nullptr, drive_, at, data.data(), count)) << "round " << round;
    EXPECT_EQ(1, vcb_->DriveCacheDirty);
    ASSERT_EQ(STATUS_SUCCESS, UdfSynchronizeCache(drive_));
    EXPECT_EQ(0, vcb_->DriveCacheDirty);
    written.push_back(at);
    if (!tracks) continue;
    // The drive used up the gap after the synchronisation: the next write
    // goes where the gap routine said it would.
    ASSERT_EQ(STATUS_SUCCESS, UdfRefreshTrackInfo(drive_));
    ULONG end = at + count;
    EXPECT_EQ(end + (p.Gap ? p.Gap(vcb_, end) : 0), UdfGetNextWritableAddress(vcb_)) << "round " << round;
  }
  int formats = 0;
  std::vector<ULONG> writes;
  for (const auto& cdb : Trace()) {
    if (cdb[0] == mmc::kFormatUnit) {
      EXPECT_TRUE(writes.empty()) << "the quick grow comes before the first write";
      ++formats;
    }
    if (cdb[0] == mmc::kWrite10) writes.push_back(Lba(cdb));
  }
  EXPECT_EQ(p.QuickGrows, formats);
  EXPECT_EQ(written, writes);
  // What was written reads back.
  std::vector<UCHAR> back(data.size());
  ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, written.back(), back.data(), count));
  EXPECT_EQ(data, back);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileWrite, ::testing::ValuesIn(ProfileCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The probe of a medium written with write parameters turns the drive's
// write cache on, sending the caching page back as long as the drive gave it.
class WriteCacheOn : public DriveWrite, public ::testing::WithParamInterface<ProfileCase> {};
TEST_P(WriteCacheOn, AfterTheProbe) {
  {
    CDriveSession s(letter_);
    s.Drive().WriteCache = false;
    s.MarkDriveDirty();
  }
  PutAndProbe(GetParam());
  if (HasFatalFailure()) return;
  CDriveSession s(letter_);
  EXPECT_TRUE(s.Drive().WriteCache);
}

INSTANTIATE_TEST_SUITE_P(Profiles, WriteCacheOn, ::testing::Values(ProfileCases()[0], ProfileCases()[2]),
                         [](const auto& info) { return std::string(info.param.Name); });

// BD-R pseudo-overwrite: the drive overwrites recorded blocks and appends
// at the track's next writable address, and refuses a write that does both
// at once. Such a write goes out as two commands, split at that address; the
// blocks read back as written.
TEST_F(DriveWrite, APseudoOverwriteThatRunsPastTheNextWritableAddressIsSplitThere) {
  PutAndProbe(ProfileCases()[9]);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(drive_->DriveFlags & UDF_DRIVE_PSEUDO_OVERWRITE);
  struct Step {
    ULONG At, Count;
    std::vector<std::pair<ULONG, ULONG>> Commands;  // WRITE(10)s: address, blocks
  };
  // The track is recorded up to kWritten - 1; each step moves its end on.
  const std::vector<Step> steps = {
      {kWritten - 1, 2, {{kWritten - 1, 1}, {kWritten, 1}}},
      {kWritten - 10, 5, {{kWritten - 10, 5}}},
      {kWritten + 1, 3, {{kWritten + 1, 3}}},
      {kWritten - 30, 40, {{kWritten - 30, 34}, {kWritten + 4, 6}}},
  };
  const ULONG first = kWritten - 40, end = kWritten + 10;
  std::vector<UCHAR> expected(size_t(end - first) * 2048);
  ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, first, expected.data(), kWritten - first));
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::vector<UCHAR> data(size_t(s.Count) * 2048);
    for (size_t b = 0; b < data.size(); ++b) data[b] = UCHAR(b / 2048 * 5 + i * 41 + 1);
    Trace();
    ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(nullptr, drive_, s.At, data.data(), s.Count)) << "step " << i;
    std::vector<std::pair<ULONG, ULONG>> commands;
    for (const auto& cdb : Trace())
      if (cdb[0] == mmc::kWrite10) commands.emplace_back(Lba(cdb), ULONG(cdb[7]) << 8 | cdb[8]);
    EXPECT_EQ(s.Commands, commands) << "step " << i;
    std::copy(data.begin(), data.end(), expected.begin() + ptrdiff_t(s.At - first) * 2048);
  }
  ASSERT_EQ(STATUS_SUCCESS, UdfSynchronizeCache(drive_));
  std::vector<UCHAR> back(expected.size());
  ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, first, back.data(), end - first));
  EXPECT_TRUE(expected == back);
}

// BD-R pseudo-overwrite: the blocks of a track past its next writable
// address are not recorded yet. A run that reaches them (a cache page of the
// metadata file) reads them as zeros and the recorded ones as they are.
TEST_F(DriveWrite, BlocksPastATracksNextWritableAddressReadAsZerosOnPseudoOverwrite) {
  PutAndProbe(ProfileCases()[9]);
  if (HasFatalFailure()) return;
  std::vector<UCHAR> data(2 * 2048, 0x5A);
  ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(nullptr, drive_, kWritten, data.data(), 2));
  ASSERT_EQ(STATUS_SUCCESS, UdfSynchronizeCache(drive_));
  std::vector<UCHAR> back(3 * 2048, 0xEE);
  ASSERT_EQ(STATUS_SUCCESS, UdfScsiRead10(drive_, kWritten + 1, back.data(), 3, FALSE));
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 2048, [](UCHAR b) { return b == 0x5A; }));
  EXPECT_TRUE(std::all_of(back.begin() + 2048, back.end(), [](UCHAR b) { return b == 0; }));
  for (BOOLEAN waitForSeek : {FALSE, TRUE}) {
    std::fill(back.begin(), back.end(), 0xEE);
    ASSERT_EQ(STATUS_SUCCESS, UdfScsiRead10(drive_, kWritten + 5, back.data(), 1, waitForSeek));
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 2048, [](UCHAR b) { return b == 0; }));
  }
}

// A DVD-RW in sequential recording is grown by writing at its next writable
// address: the format type of the quick grow is for restricted overwrite.
TEST_F(DriveWrite, ASequentialDvdRwIsNeverQuickGrown) {
  PutAndProbe({"dvd_rw_sequential", "dvd-rw", mmc::kProfileDvdRwSequential, "open", 0, nullptr, 0});
  if (HasFatalFailure()) return;
  // The last session holds data: the restricted-overwrite rule would arm it.
  EXPECT_FALSE(drive_->DriveFlags & UDF_DRIVE_SESSION_EMPTY);
  EXPECT_FALSE(drive_->DriveFlags & UDF_DRIVE_GROW_PENDING);
}

// The quick grow's wait for the drive is bounded; a drive that stays not
// ready fails the write with a time-out on the virtual clock.
TEST_F(DriveWrite, AQuickGrowTheDriveNeverFinishesTimesOut) {
  ostrel::VirtualClockScope clock(true);
  PutAndProbe(ProfileCases()[3]);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(drive_->DriveFlags & UDF_DRIVE_GROW_PENDING);
  {
    // The format is accepted and never ends: the drive answers "format in
    // progress" from then on.
    CDriveSession s(letter_);
    Fault f;
    f.Opcode = mmc::kFormatUnit;
    f.What = Fault::Kind::NeverFinish;
    s.Drive().Faults.push_back(f);
    s.MarkDriveDirty();
  }
  Trace();
  std::vector<UCHAR> data(16 * 2048, 1);
  uint64_t before = ostrel::Clock::Instance().NowMs();
  EXPECT_EQ(STATUS_IO_TIMEOUT, UdfScsiWrite10(nullptr, drive_, 2048, data.data(), 16));
  EXPECT_GE(ostrel::Clock::Instance().NowMs() - before, 299u * 1000);
  auto trace = Trace();
  EXPECT_EQ(0, std::count_if(trace.begin(), trace.end(), [](const auto& c) { return c[0] == mmc::kWrite10; }));
}

// A synchronisation that fails leaves the writes unsynchronised: no READ(10)
// may overtake them, and the read that synchronises first fails with it.
TEST_F(DriveWrite, AFailedSynchronisationKeepsTheCacheDirty) {
  ostrel::VirtualClockScope clock(true);
  PutAndProbe(ProfileCases()[6]);
  if (HasFatalFailure()) return;
  std::vector<UCHAR> data(16 * 2048, 2);
  ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(nullptr, drive_, 2048, data.data(), 16));
  InjectSense(mmc::kSynchronizeCache, 0x03, 0x0C, 0x00, 10);
  EXPECT_FALSE(NT_SUCCESS(UdfSynchronizeCache(drive_)));
  EXPECT_EQ(1, vcb_->DriveCacheDirty);
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, UdfScsiRead10(drive_, 2048, data.data(), 1, FALSE));
  EXPECT_FALSE(NT_SUCCESS(UdfReadDeviceBlocks(vcb_, 2048, data.data(), 1)));
  EXPECT_EQ(1, vcb_->DriveCacheDirty);
}

// READ(10) and WRITE(10) carry 32-bit addresses: the second layer of a
// dual-layer BD, above block 0x1000000, is written and read.
TEST_F(DriveWrite, BlocksAboveTheSixteenMillionthAreWrittenAndRead) {
  {
    CDriveSession s(letter_);
    s.Drive().Model = "bd";
    s.MarkDriveDirty();
  }
  DiscState d;
  std::string err;
  ASSERT_TRUE(MakeDisc(mmc::kProfileBdRe, "formatted", 0x1800000, 0, d, &err)) << err;
  ASSERT_TRUE(InsertDisc(letter_, d, "", &err)) << err;
  ASSERT_EQ(STATUS_SUCCESS, CdRomCreateClassDevice(letter_, 5, &cdrom_));
  vcb_ = static_cast<PVCB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VolumeControlBlock), TAG("Udfv")));
  std::memset(static_cast<void*>(vcb_), 0, sizeof *vcb_);
  drive_ = static_cast<PDRIVE_CONTEXT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriveContext), TAG("Udfs")));
  ASSERT_EQ(STATUS_SUCCESS, UdfInitDriveContext(drive_, cdrom_, vcb_));
  vcb_->DriveContext = drive_;
  ASSERT_EQ(STATUS_SUCCESS, UdfProbeDrive(vcb_, drive_));
  const ULONG high = 0x1000000 + 0x2000;
  std::vector<UCHAR> data(16 * 2048), back(data.size());
  for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 7);
  ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(nullptr, drive_, high, data.data(), 16));
  ASSERT_EQ(STATUS_SUCCESS, UdfReadDeviceBlocks(vcb_, high, back.data(), 16));
  EXPECT_EQ(data, back);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, UdfScsiWrite10(nullptr, drive_, 0xFFFFFFF8, data.data(), 16));
}

}  // namespace
