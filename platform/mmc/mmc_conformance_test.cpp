// Raw-CDB conformance of the emulated drive against the MMC tables.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <unistd.h>

#include "mmc/mmc_profiles.h"
#include "mmc/mmc_opcodes.h"
#include "mmc_test_support.h"
#include "ostrel/clock.h"

namespace ostrel::mmc::testing {
namespace {

using namespace ::mmc;

class Conformance : public DriveFixture {};

// Another initiator: a child process that runs `serve` on each word the
// test sends and answers with what it returns; End (or the destructor) ends
// it and waits for it.
class OtherInitiator {
 public:
  explicit OtherInitiator(const std::function<char(char)>& serve) {
    if (pipe(up_) != 0 || pipe(down_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      for (char word; read(down_[0], &word, 1) == 1 && word != 'q';) {
        const char answer = serve(word);
        (void)!write(up_[1], &answer, 1);
      }
      _exit(0);
    }
  }
  ~OtherInitiator() {
    End();
    for (int fd : {up_[0], up_[1], down_[0], down_[1]})
      if (fd >= 0) close(fd);
  }
  char Ask(char word) {
    char answer = 0;
    return pid_ > 0 && write(down_[1], &word, 1) == 1 && read(up_[0], &answer, 1) == 1 ? answer : 0;
  }
  void End() {
    if (pid_ <= 0) return;
    (void)!write(down_[1], "q", 1);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int up_[2] = {-1, -1}, down_[2] = {-1, -1};  // child to test, test to child
  pid_t pid_ = -1;
};

TEST_F(Conformance, PowerOnAndMediumChangeAreReportedOnceAsUnitAttention) {
  MakeDrive("dvd-rw");
  DiscState d;
  ASSERT_TRUE(MakeDisc(kProfileDvdR, "blank", 0, 0, d, nullptr));
  ASSERT_TRUE(InsertDisc(letter_, d, "", nullptr));
  EXPECT_EQ(In({0x12, 0, 0, 0, 96}, 96).Sense(), 0u);  // INQUIRY neither reports nor clears it
  EXPECT_EQ(Tur().Sense(), 0x062900u);
  EXPECT_EQ(Tur().Sense(), 0x062800u);
  EXPECT_EQ(Tur().Sense(), 0u);
  // Tray open: no medium; closed again: a new medium change.
  ASSERT_TRUE(OpenTray(letter_, false, nullptr));
  EXPECT_EQ(Tur().Sense(), 0x023A02u);
  ASSERT_TRUE(CloseTray(letter_, nullptr));
  auto event = In({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8}, 8);
  EXPECT_EQ(event.Data[4], 2);     // new media
  EXPECT_EQ(event.Data[5], 0x02);  // present, tray closed
  EXPECT_EQ(Tur().Sense(), 0x062800u);
  EXPECT_EQ(In({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8}, 8).Data[4], 0);  // reported once
}

// REQUEST SENSE tells the drive's current condition: becoming ready, no
// medium (tray open or closed), else the sense of the command just before it
// (once, and only right after it), else none.
TEST_F(Conformance, RequestSenseReportsTheCurrentCondition) {
  VirtualClockScope clock(false);
  auto requestSense = [&] {
    Reply r = In({0x03, 0, 0, 0, 18}, 18);
    EXPECT_EQ(r.Sense(), 0u);  // REQUEST SENSE itself succeeds
    return uint32_t(r.Data[2] & 0x0F) << 16 | r.Data[12] << 8 | r.Data[13];
  };
  MakeDrive("dvd-rw");
  {
    CDriveSession s(letter_);
    s.Drive().SpinUpMs = 5000;
    s.MarkDriveDirty();
  }
  EXPECT_EQ(requestSense(), 0x062900u);  // a pending unit attention first
  EXPECT_EQ(requestSense(), 0x023A01u);  // no medium, tray closed
  ASSERT_TRUE(OpenTray(letter_, false, nullptr));
  EXPECT_EQ(requestSense(), 0x023A02u);
  DiscState d;
  ASSERT_TRUE(MakeDisc(kProfileDvdRam, "blank", 20000, 0, d, nullptr));
  ASSERT_TRUE(InsertDisc(letter_, d, "", nullptr));
  EXPECT_EQ(requestSense(), 0x062800u);
  EXPECT_EQ(requestSense(), 0x020401u);  // becoming ready
  Clock::Instance().Advance(5000);
  EXPECT_EQ(requestSense(), 0u);
  EXPECT_EQ(Read10(30000, 1).Sense(), 0x052100u);
  EXPECT_EQ(requestSense(), 0x052100u);  // the failed command's sense
  EXPECT_EQ(requestSense(), 0u);         // given once
  EXPECT_EQ(Read10(30000, 1).Sense(), 0x052100u);
  EXPECT_EQ(Tur().Sense(), 0u);
  EXPECT_EQ(requestSense(), 0u);  // another command came between
}

// A prevent-removal lock goes with the process that set it, as the host lets
// it go when that process's handle closes; a live holder keeps it.
TEST_F(Conformance, APreventLockOfAProcessThatEndedIsReleased) {
  Setup("dvd-rw", kProfileDvdRam, "blank", 20000);
  OtherInitiator holder([&](char) { return In({0x1E, 0, 0, 0, 1}, 0).Sense() == 0 ? 'p' : 'x'; });
  ASSERT_EQ(holder.Ask('p'), 'p');
  std::string err;
  EXPECT_FALSE(OpenTray(letter_, false, &err));  // the holder lives
  EXPECT_EQ(In({0x1B, 0, 0, 0, 2}, 0).Sense(), 0x055302u);
  holder.End();
  EXPECT_TRUE(OpenTray(letter_, false, &err)) << err;
}

// The lock is kept per initiator (each process is one): the medium stays
// locked while any initiator prevents, an initiator's ALLOW lets go of its
// own lock only, and the lock lifts after the last ALLOW.
TEST_F(Conformance, MediumRemovalStaysPreventedWhileAnyInitiatorPreventsIt) {
  Setup("dvd-rw", kProfileDvdRam, "blank", 20000);
  // The other initiator prevents ('p') or allows ('a'); '0' when it went well.
  OtherInitiator other([&](char word) {
    return In({0x1E, 0, 0, 0, uint8_t(word == 'p' ? 1 : 0)}, 0).Sense() == 0 ? '0' : 'x';
  });
  auto locked = [&] { return In({0x1B, 0, 0, 0, 2}, 0).Sense() == 0x055302u; };  // eject refused
  std::string err;
  ASSERT_EQ(In({0x1E, 0, 0, 0, 1}, 0).Sense(), 0u);  // this process prevents
  ASSERT_EQ(other.Ask('p'), '0');                    // and so does the other
  ASSERT_EQ(other.Ask('a'), '0');
  EXPECT_TRUE(locked()) << "the other's ALLOW leaves this process's lock";
  EXPECT_FALSE(OpenTray(letter_, false, &err));
  ASSERT_EQ(other.Ask('p'), '0');
  ASSERT_EQ(In({0x1E, 0, 0, 0, 0}, 0).Sense(), 0u);  // this process allows
  EXPECT_TRUE(locked()) << "the other still prevents";
  ASSERT_EQ(In({0x1E, 0, 0, 0, 0}, 0).Sense(), 0u);  // a second ALLOW changes nothing
  EXPECT_TRUE(locked());
  ASSERT_EQ(other.Ask('a'), '0');
  EXPECT_FALSE(locked()) << "the last ALLOW lifts the lock (the tray opened)";
}

TEST_F(Conformance, UnknownCommandsAndReadOnlyDrivesRefuse) {
  Setup("rom", kProfileDvdRom, "complete");
  EXPECT_EQ(In({0xE7}, 0).Sense(), 0x052000u);
  EXPECT_EQ(Write10(0, 1).Sense(), 0x052000u);
  EXPECT_EQ(In({0x46, 0, 0, 0, 0, 0, 0, 0, 8}, 8).Be16At(6), kProfileDvdRom);
  EXPECT_EQ(Read10(0, 1).Sense(), 0u);
  EXPECT_EQ(Read10(5000, 1).Sense(), 0x052100u);
}

// Sequential recording per profile: blank disc, writes only at the next
// writable address, the gap a cache synchronisation uses up, closing.
struct SequentialCase {
  uint16_t Profile;
  const char* Model;
  uint32_t GapAfter10;  // blocks consumed by SYNCHRONIZE CACHE after 10 written blocks
};
void PrintTo(const SequentialCase& c, std::ostream* os) { *os << "profile " << std::hex << c.Profile << " in " << c.Model; }

class Sequential : public DriveFixture, public ::testing::WithParamInterface<SequentialCase> {};

TEST_P(Sequential, WritesOnlyAtNextWritableAddressAndClosesTracksAndSessions) {
  const auto& p = GetParam();
  Setup(p.Model, p.Profile, "blank", 200000);
  auto di = DiscInfo();
  ASSERT_EQ(di.Sense(), 0u);
  EXPECT_EQ(di.Data[2] & 0x03, 0);          // empty disc
  EXPECT_EQ((di.Data[2] >> 2) & 0x03, 0);   // empty last session
  auto ti = TrackInfo(1);
  EXPECT_EQ(ti.Data[6] & 0x40, 0x40);       // blank
  EXPECT_EQ(ti.Data[7] & 0x01, 0x01);       // NWA valid
  EXPECT_EQ(ti.Be32At(12), 0u);
  uint32_t free0 = ti.Be32At(16);

  EXPECT_EQ(Write10(32, 1).Sense(), 0x052102u);  // not at the NWA
  EXPECT_EQ(Read10(0, 1).Sense(), 0x052100u);    // nothing recorded yet
  ASSERT_EQ(Write10(0, 10).Sense(), 0u);
  EXPECT_EQ(Nwa(1), 10u);
  EXPECT_EQ(Write10(0, 1).Sense(), 0x052102u);   // no overwrite
  EXPECT_EQ(Read10(0, 10).Data[100], 0xA5);
  di = DiscInfo();
  EXPECT_EQ(di.Data[2] & 0x03, 1);          // incomplete
  EXPECT_EQ((di.Data[2] >> 2) & 0x03, 1);   // incomplete session
  ASSERT_EQ(Sync().Sense(), 0u);
  EXPECT_EQ(Nwa(1), 10 + p.GapAfter10);
  EXPECT_EQ(FreeBlocks(1), free0 - 10 - p.GapAfter10);
  ti = TrackInfo(1);
  EXPECT_EQ(ti.Data[7] & 0x02, 0x02);       // LRA valid
  EXPECT_EQ(ti.Be32At(28), 9u);

  ASSERT_EQ(CloseTrack(1).Sense(), 0u);
  ti = TrackInfo(1);
  EXPECT_EQ(ti.Data[7] & 0x01, 0);          // closed: no NWA
  EXPECT_EQ(ti.Be32At(24), 10 + p.GapAfter10);
  EXPECT_EQ(CloseTrack(1).Sense(), 0x052400u);
  auto t2 = TrackInfo(2);
  ASSERT_EQ(t2.Sense(), 0u);
  EXPECT_EQ(t2.Be32At(8), 10 + p.GapAfter10);
  EXPECT_EQ(CloseSession().Sense(), 0u);
  di = DiscInfo();
  EXPECT_EQ(di.Data[4], 2);                 // a new, empty session follows
  EXPECT_EQ(di.Data[2] & 0x03, 1);
  EXPECT_EQ((di.Data[2] >> 2) & 0x03, 0);
  auto toc = In({0x43, 0, 0, 0, 0, 0, 1, 0x03, 0x24}, 804);
  ASSERT_EQ(toc.Sense(), 0u);
  EXPECT_EQ(toc.Data[3], 1);                // last track in the TOC
  EXPECT_EQ(In({0x5B, 0, 5}, 0).Sense(), 0x052400u);  // nothing to finalize in the empty session
  uint32_t next = TrackInfo(di.Data[6]).Be32At(8);
  ASSERT_EQ(Write10(next, 16).Sense(), 0u);
  ASSERT_EQ(In({0x5B, 0, 5}, 0).Sense(), 0u);
  EXPECT_EQ(DiscInfo().Data[2] & 0x03, 2);  // complete
  EXPECT_EQ(Write10(next + 64, 1).Sense(), 0x052102u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, Sequential,
                         ::testing::Values(SequentialCase{kProfileCdR, "cd-rw", 7},
                                           SequentialCase{kProfileCdRw, "cd-rw", 7},
                                           SequentialCase{kProfileDvdR, "dvd-rw", 22},
                                           SequentialCase{kProfileDvdRwSequential, "dvd-rw", 22},
                                           SequentialCase{kProfileDvdRDlSequential, "dvd-r-dl", 22},
                                           SequentialCase{kProfileDvdPlusR, "dvd-rw", 6},
                                           SequentialCase{kProfileDvdPlusRDl, "dvd-rw", 6},
                                           SequentialCase{kProfileBdRSrm, "bd", 22}),
                         // Named by profile: the default name prints the case's bytes, pointer included,
                         // so it would change from build to build.
                         [](const ::testing::TestParamInfo<SequentialCase>& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "profile_%02X", info.param.Profile);
                           return std::string(name);
                         });

TEST_F(Conformance, ReservedTracksSplitTheInvisibleTrack) {
  Setup("dvd-rw", kProfileDvdR, "blank", 100000);
  ASSERT_EQ(In({0x53, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 0).Sense(), 0u);  // 256 blocks
  auto t1 = TrackInfo(1);
  EXPECT_EQ(t1.Data[6] & 0x80, 0x80);
  EXPECT_EQ(t1.Be32At(24), 256u);
  EXPECT_EQ(TrackInfo(2).Be32At(8), 256u);
  ASSERT_EQ(Write10(0, 120).Sense(), 0u);
  ASSERT_EQ(CloseTrack(1).Sense(), 0u);     // the drive pads the reserved track
  EXPECT_EQ(TrackInfo(1).Be32At(24), 256u);
  EXPECT_EQ(In({0x53, 1, 0, 0, 0x40, 0, 0, 0, 0}, 0).Sense(), 0x052400u);  // by address: BD-R and layer jump only
}

TEST_F(Conformance, RandomAccessMediaOverwriteAnywhereInTheFormattedArea) {
  for (uint16_t profile : {kProfileDvdRam, kProfileBdRe}) {
    Setup("bd", profile, "formatted", 80000);
    uint32_t last = In({0x25}, 8).Be32At(0);
    ASSERT_EQ(Write10(100, 16, 0x11).Sense(), 0u);
    ASSERT_EQ(Write10(100, 16, 0x22).Sense(), 0u);
    EXPECT_EQ(Read10(100, 16).Data[2048 * 15], 0x22);
    EXPECT_EQ(Read10(50, 1).Data[0], 0x00);
    EXPECT_EQ(Write10(last, 2).Sense(), 0x052100u);
    EXPECT_EQ(Feature(kFeatureRandomWritable).Data[10] & 1, 1);
  }
}

TEST_F(Conformance, FixedPacketCdRwRefusesPartialPackets) {
  Setup("cd-rw", kProfileCdRw, "formatted", 100000);
  ASSERT_EQ(SelectWriteParameters(0, 32), 0u);
  auto ti = TrackInfo(1);
  EXPECT_EQ(ti.Data[6] & 0x30, 0x30);
  EXPECT_EQ(ti.Be32At(20), 32u);
  EXPECT_EQ(Write10(32, 32).Sense(), 0u);
  EXPECT_EQ(Write10(33, 32).Sense(), 0x052102u);
  EXPECT_EQ(Write10(64, 16).Sense(), 0x052400u);
}

// WRITE follows the write parameters page where the medium is recorded in
// tracks: the write type must be one the medium takes (session-at-once waits
// for a cue sheet, disc-at-once for a reservation), the data block type one
// of 2048 bytes, and a track already recorded is appended to as it was begun.
// Elsewhere the page does not matter.
struct WriteParametersCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  const char* State;
  uint8_t WriteType;
  uint32_t Packet;     // fixed packet size, 0 variable
  uint8_t BlockType;
  uint16_t Blocks;     // written at the next writable address (block 0 when formatted)
  uint32_t Sense;
};
void PrintTo(const WriteParametersCase& c, std::ostream* os) { *os << c.Name; }

class WriteParameters : public DriveFixture, public ::testing::WithParamInterface<WriteParametersCase> {};

TEST_P(WriteParameters, DecideWhetherWriteGoesAhead) {
  const WriteParametersCase& p = GetParam();
  Setup(p.Model, p.Profile, p.State, 100000);
  ASSERT_EQ(SelectWriteParameters(p.WriteType, p.Packet, p.BlockType), 0u);
  const uint32_t nwa = std::string(p.State) == "formatted" ? 0 : Nwa(1);
  EXPECT_EQ(Write10(nwa, p.Blocks).Sense(), p.Sense);
  if (p.Sense != 0 && std::string(p.State) == "blank") {
    EXPECT_EQ(Nwa(1), nwa);  // nothing recorded
  }
}

INSTANTIATE_TEST_SUITE_P(
    Media, WriteParameters,
    ::testing::Values(
        WriteParametersCase{"cdr_packet", "cd-rw", kProfileCdR, "blank", 0, 0, 8, 10, 0},
        WriteParametersCase{"cdr_track_at_once_mode2", "cd-rw", kProfileCdR, "blank", 1, 0, 10, 10, 0},
        WriteParametersCase{"cdr_session_at_once_without_cue_sheet", "cd-rw", kProfileCdR, "blank", 2, 0, 8, 10,
                            0x052C00},
        WriteParametersCase{"cdr_raw", "cd-rw", kProfileCdR, "blank", 3, 0, 8, 10, 0x056400},
        WriteParametersCase{"cdr_raw_block_type", "cd-rw", kProfileCdR, "blank", 1, 0, 0, 10, 0x056400},
        WriteParametersCase{"cdrw_fixed_packets", "cd-rw", kProfileCdRw, "blank", 0, 32, 8, 64, 0},
        WriteParametersCase{"cdrw_part_of_a_fixed_packet", "cd-rw", kProfileCdRw, "blank", 0, 32, 8, 16, 0x052400},
        WriteParametersCase{"formatted_cdrw_variable_packets", "cd-rw-nomrw", kProfileCdRw, "formatted", 0, 0, 8, 32,
                            0x056400},
        WriteParametersCase{"formatted_cdrw_other_packet_size", "cd-rw-nomrw", kProfileCdRw, "formatted", 0, 16, 8,
                            32, 0x056401},
        WriteParametersCase{"formatted_cdrw_its_packets", "cd-rw-nomrw", kProfileCdRw, "formatted", 0, 32, 10, 32, 0},
        WriteParametersCase{"dvdr_incremental", "dvd-rw", kProfileDvdR, "blank", 0, 0, 8, 16, 0},
        WriteParametersCase{"dvdr_track_at_once", "dvd-rw", kProfileDvdR, "blank", 1, 0, 8, 16, 0x056400},
        WriteParametersCase{"dvdr_disc_at_once_unreserved", "dvd-rw", kProfileDvdR, "blank", 2, 0, 8, 16, 0x052C00},
        WriteParametersCase{"dvdr_layer_jump_on_one_layer", "dvd-r-dl", kProfileDvdR, "blank", 4, 0, 8, 16,
                            0x056400},
        WriteParametersCase{"dvdrw_sequential_track_at_once", "dvd-rw", kProfileDvdRwSequential, "blank", 1, 0, 8,
                            16, 0x056400},
        WriteParametersCase{"dvdplusr_ignores_the_page", "dvd-rw", kProfileDvdPlusR, "blank", 2, 0, 8, 16, 0},
        WriteParametersCase{"bdre_ignores_the_page", "bd", kProfileBdRe, "formatted", 3, 0, 0, 32, 0}),
    [](const ::testing::TestParamInfo<WriteParametersCase>& i) { return std::string(i.param.Name); });

// A blank CD track takes the recording its first write was made with, and
// reports it; appending another way is refused.
TEST_F(Conformance, CdTrackKeepsTheRecordingItWasBegunWith) {
  Setup("cd-rw", kProfileCdR, "blank", 100000);
  ASSERT_EQ(SelectWriteParameters(1, 0, 10), 0u);
  ASSERT_EQ(Write10(0, 10).Sense(), 0u);
  Reply ti = TrackInfo(1);
  EXPECT_EQ(ti.Data[6] & 0x3F, 0x02);  // neither packet nor fixed packets; data mode 2
  ASSERT_EQ(SelectWriteParameters(0, 0, 10), 0u);
  EXPECT_EQ(Write10(10, 10).Sense(), 0x056400u);
  ASSERT_EQ(SelectWriteParameters(1, 0, 10), 0u);
  EXPECT_EQ(Write10(10, 10).Sense(), 0u);

  Setup("cd-rw", kProfileCdRw, "blank", 100000);
  ASSERT_EQ(SelectWriteParameters(0, 32), 0u);
  ASSERT_EQ(Write10(0, 32).Sense(), 0u);
  ti = TrackInfo(1);
  EXPECT_EQ(ti.Data[6] & 0x30, 0x30);  // packet, fixed packets
  EXPECT_EQ(ti.Be32At(20), 32u);
  ASSERT_EQ(SelectWriteParameters(0, 16), 0u);
  EXPECT_EQ(Write10(32, 16).Sense(), 0x056401u);
  ASSERT_EQ(Sync().Sense(), 0u);
  EXPECT_EQ(Nwa(1), 32u);  // fixed packets leave no run-out behind a synchronisation
}

// The CD writing features claim what WRITE takes: track-at-once with data
// block types 8 and 10, no test write (the page refuses it), and no
// session-at-once, for which the drive would need a cue sheet.
TEST_F(Conformance, CdWritingFeaturesClaimWhatWriteTakes) {
  Setup("cd-rw", kProfileCdR, "blank", 100000);
  Reply tao = Feature(kFeatureCdTrackAtOnce);
  ASSERT_EQ(tao.Be16At(8), kFeatureCdTrackAtOnce);
  EXPECT_EQ(tao.Data[12] & 0x04, 0);     // test write
  EXPECT_EQ(tao.Be16At(14), 0x0500);     // data block types
  EXPECT_EQ(Feature(kFeatureCdMastering).Be32At(0), 4u);  // header only: not listed
  Reply page = In({0x5A, 0, 0x05, 0, 0, 0, 0, 0, 64}, 64);
  std::vector<uint8_t> sel(page.Data.begin(), page.Data.begin() + 8 + 0x34);
  sel[0] = sel[1] = 0;
  sel[8 + 2] |= 0x10;
  EXPECT_EQ(Out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(sel.size())}, sel).Sense(), 0x052600u);
}

// Disc-at-once on DVD-R records into the track reserved for it.
TEST_F(Conformance, DvdRDiscAtOnceWritesAReservedTrack) {
  Setup("dvd-rw", kProfileDvdR, "blank", 100000);
  ASSERT_EQ(SelectWriteParameters(2), 0u);
  ASSERT_EQ(In({0x53, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 0).Sense(), 0u);  // 256 blocks
  EXPECT_EQ(Write10(0, 16).Sense(), 0u);
}

TEST_F(Conformance, ImmediateFormatReportsProgressUntilDone) {
  VirtualClockScope clock(false);
  Setup("bd", kProfileBdRe, "blank", 100000);
  auto caps = In({0x23, 0, 0, 0, 0, 0, 0, 1, 0}, 256);
  EXPECT_EQ(caps.Data[8] & 3, 1);  // unformatted
  EXPECT_EQ(Write10(0, 1).Sense(), 0x053010u);
  size_t at = 12;
  while (at + 8 <= 4u + caps.Data[3] && caps.Data[at + 4] >> 2 != 0x30) at += 8;
  ASSERT_LT(at + 8, 4u + caps.Data[3] + 1);
  ASSERT_EQ(Format(0x30, caps.Be32At(at), caps.Be32At(at + 4) & 0xFFFFFF, true, 2).Sense(), 0u);
  auto tur = Tur();
  EXPECT_EQ(tur.Sense(), 0x020404u);
  EXPECT_EQ(tur.R.Sense[15] & 0x80, 0x80);
  Clock::Instance().Advance(1000);
  auto sense = In({0x03, 0, 0, 0, 18}, 18);
  EXPECT_EQ(sense.Sense(), 0u);  // REQUEST SENSE itself succeeds
  EXPECT_EQ(sense.Data[2], 2);
  EXPECT_EQ(sense.Data[12], 0x04);
  uint16_t progress = sense.Be16At(16);
  EXPECT_GT(progress, 0);
  EXPECT_EQ(Read10(0, 1).Sense(), 0x020404u);
  Clock::Instance().Advance(5000);
  EXPECT_EQ(Tur().Sense(), 0u);
  EXPECT_EQ(In({0x03, 0, 0, 0, 18}, 18).Data[2], 0);
  caps = In({0x23, 0, 0, 0, 0, 0, 0, 1, 0}, 256);
  EXPECT_EQ(caps.Data[8] & 3, 2);  // formatted
  EXPECT_EQ(Write10(0, 32).Sense(), 0u);
}

TEST_F(Conformance, BlankingRewritableMediaReturnsThemToBlank) {
  VirtualClockScope clock(false);
  Setup("dvd-rw", kProfileCdRw, "appendable", 100000);
  EXPECT_EQ(DiscInfo().Data[2] & 0x13, 0x11);  // erasable, incomplete
  ASSERT_EQ(In({0xA1, 0x11}, 0).Sense(), 0u);   // minimal, immediate
  EXPECT_EQ(Tur().Sense(), 0x020407u);
  Clock::Instance().Advance(10000);
  EXPECT_EQ(Tur().Sense(), 0u);
  EXPECT_EQ(DiscInfo().Data[2] & 0x03, 0);
  EXPECT_EQ(Read10(0, 1).Sense(), 0x052100u);
  Setup("dvd-rw", kProfileDvdR, "appendable", 100000);
  EXPECT_EQ(In({0xA1, 0x10}, 0).Sense() >> 16, 5u);  // write-once media cannot be blanked
}

TEST_F(Conformance, DvdRwQuickFormatSwitchesToRestrictedOverwrite) {
  Setup("dvd-rw", kProfileDvdRwSequential, "blank", 100000);
  ASSERT_EQ(Format(0x15, 100000, 16, false).Sense(), 0u);
  EXPECT_EQ(In({0x46, 0, 0, 0, 0, 0, 0, 0, 8}, 8).Be16At(6), kProfileDvdRwRestrictedOverwrite);
  EXPECT_EQ(Write10(16, 16).Sense(), 0u);
  EXPECT_EQ(Write10(8, 16).Sense(), 0x052102u);
}

// The parameter list header gives the descriptor's length, 8 for every
// format code; a drive refuses a list that says otherwise.
TEST_F(Conformance, FormatListWithoutItsDescriptorLengthIsRefused) {
  Setup("cd-rw", kProfileCdRw, "blank", 20000);
  auto code7 = [&](uint8_t length) {
    return Out({0x04, 0x17}, {0, 0x02, 0, length, 0, 0, 0, 0, 0, 0, 0x3E, 0x80}).Sense();  // 16000 blocks
  };
  EXPECT_EQ(code7(0), 0x051A00u);
  EXPECT_EQ(Format(0x10, 16000, 32, false).Sense(), 0u);
  EXPECT_EQ(Out({0x04, 0x11}, {0, 0x80, 0, 0, 0, 0, 0x3E, 0x80, 0x10 << 2, 0, 0, 32}).Sense(), 0x051A00u);
  EXPECT_EQ(code7(8), 0u);
}

TEST_F(Conformance, DvdPlusRwBackgroundFormatRunsAndStops) {
  VirtualClockScope clock(false);
  Setup("dvd-rw", kProfileDvdPlusRw, "blank", 100000);
  ASSERT_EQ(Format(0x26, 0xFFFFFFFF, 0, false).Sense(), 0u);
  EXPECT_EQ(DiscInfo().Data[7] & 3, 2);  // running
  EXPECT_EQ(Write10(0, 16).Sense(), 0u);
  ASSERT_EQ(In({0x5B, 0, 0}, 0).Sense(), 0u);
  EXPECT_EQ(DiscInfo().Data[7] & 3, 1);  // stopped
  ASSERT_EQ(Format(0x26, 0, 1, false).Sense(), 0u);
  Clock::Instance().Advance(120000);
  EXPECT_EQ(DiscInfo().Data[7] & 3, 3);  // complete
}

// The speed model (at 8x DVD a 16-block command takes 2.888 ms of the
// drive's time, a 64-block one 11.552 ms) charges each command against the
// one deadline the drive is busy until. The virtual clock counts whole
// milliseconds, and a command completes at the first one not before its
// time.
class SpeedModel : public Conformance {
 protected:
  static constexpr double kUsPerBlock = 2048.0 * 1e6 / (11080.0 * 1024);  // 8x DVD
  static uint64_t CeilMs(double us) { return static_cast<uint64_t>(std::ceil(us / 1000 - 1e-9)); }

  void SetUp() override {
    Conformance::SetUp();
    Setup("bd", kProfileBdRe, "formatted", 80000);
    CDriveSession s(letter_);
    s.Drive().Speed = "8x-dvd";
    s.MarkDriveDirty();
  }
  // Lets the drive go idle, then times `run` on the clock.
  uint64_t TimeFromIdle(const std::function<void()>& run) {
    Clock::Instance().Advance(1000);
    const uint64_t before = Clock::Instance().NowMs();
    run();
    return Clock::Instance().NowMs() - before;
  }
  Reply WriteFua(uint32_t lba, uint16_t blocks) {
    return Out({0x2A, 0x08, B(lba, 24), B(lba, 16), B(lba, 8), B(lba, 0), 0, B(blocks, 8), B(blocks, 0)},
               std::vector<uint8_t>(size_t(blocks) * 2048, 0x5A));
  }
};

// Back-to-back cached writes: each waits only for the one before it, so
// the last completes after N - 1 commands' time, and the synchronisation
// after it once the N-th is written; however the blocks are cut into
// commands and however late each sleep ends, the drive keeps its speed.
TEST_F(SpeedModel, BackToBackWritesTakeTheirBlocksTimeAndSyncWaitsForTheLast) {
  VirtualClockScope clock;
  struct Case {
    uint16_t Blocks;
    int Commands;
  };
  for (const Case& c : {Case{16, 100}, Case{64, 25}}) {
    Clock::Instance().Advance(1000);
    const uint64_t before = Clock::Instance().NowMs();
    for (int i = 0; i < c.Commands; ++i) ASSERT_EQ(Write10(uint32_t(i) * c.Blocks, c.Blocks).Sense(), 0u);
    const uint64_t written = Clock::Instance().NowMs() - before;
    ASSERT_EQ(Sync().Sense(), 0u);
    const uint64_t synced = Clock::Instance().NowMs() - before;
    const double each = c.Blocks * kUsPerBlock;
    EXPECT_EQ(written, CeilMs((c.Commands - 1) * each)) << c.Blocks << "-block writes";
    EXPECT_EQ(synced, CeilMs(c.Commands * each)) << c.Blocks << "-block writes";
  }
}

// When each command completes, from an idle drive and from one still
// writing a 64-block cached write it took just before.
TEST_F(SpeedModel, EachCommandCompletesWhenTheDriveIsDoneWithIt) {
  VirtualClockScope clock;
  const double t16 = 16 * kUsPerBlock, t64 = 64 * kUsPerBlock;
  struct Case {
    const char* What;
    bool AfterWrite;
    std::function<uint32_t()> Command;
    uint64_t Ms;
  };
  const Case cases[] = {
      {"cached write", false, [&] { return Write10(0, 16).Sense(); }, 0},
      {"FUA write", false, [&] { return WriteFua(0, 16).Sense(); }, CeilMs(t16)},
      {"read", false, [&] { return Read10(0, 16).Sense(); }, CeilMs(t16)},
      {"sync of an idle drive", false, [&] { return Sync().Sense(); }, 0},
      {"cached write", true, [&] { return Write10(64, 16).Sense(); }, CeilMs(t64)},
      {"FUA write", true, [&] { return WriteFua(64, 16).Sense(); }, CeilMs(t64 + t16)},
      {"read", true, [&] { return Read10(64, 16).Sense(); }, CeilMs(t64 + t16)},
      {"sync", true, [&] { return Sync().Sense(); }, CeilMs(t64)},
      {"immediate sync", true, [&] { return Sync(true).Sense(); }, 0},
      {"TEST UNIT READY", true, [&] { return Tur().Sense(); }, 0},
  };
  for (const Case& c : cases) {
    const uint64_t took = TimeFromIdle([&] {
      if (c.AfterWrite) {
        ASSERT_EQ(Write10(0, 64).Sense(), 0u);
      }
      ASSERT_EQ(c.Command(), 0u);
    });
    EXPECT_EQ(took, c.Ms) << c.What << (c.AfterWrite ? " after a write" : "");
    Clock::Instance().Advance(5000);  // an immediate sync leaves a long operation: let it end
  }
}

// An idle drive banks no time: after a gap the deadline starts from the
// command that comes, and writes go no faster than the drive's speed. A
// wall clock set back while the drive was busy leaves it idle, not busy
// for the hour the clock went back.
TEST_F(SpeedModel, AnIdleGapStartsANewDeadline) {
  VirtualClockScope clock;
  const double t16 = 16 * kUsPerBlock;
  for (bool setBack : {false, true}) {
    ASSERT_EQ(Write10(0, 64).Sense(), 0u);
    if (setBack) {
      Clock::Instance().SetWallMicros(Clock::Instance().WallMicros() - 3600 * int64_t(1000000));
      CDriveSession s(letter_);  // the drive's readiness is kept in wall time too: it has long been ready
      s.Drive().ReadyAtMs = 0;
      s.MarkDriveDirty();
    } else {
      Clock::Instance().Advance(50);
    }
    const uint64_t before = Clock::Instance().NowMs();
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(Write10(i * 16, 16).Sense(), 0u);
    ASSERT_EQ(Sync().Sense(), 0u);
    EXPECT_EQ(Clock::Instance().NowMs() - before, CeilMs(10 * t16)) << (setBack ? "wall clock set back" : "gap");
    Clock::Instance().Advance(1000);
  }
}

TEST_F(Conformance, PersistentWriteProtectionStaysWithTheDisc) {
  Setup("bd", kProfileBdRe, "formatted", 80000);
  std::vector<uint8_t> on = {0, 6, 0, 0, 0x02, 0, 0, 0};
  ASSERT_EQ(Out({0xBF, 1, 0, 0, 0, 0, 0, 0xC0, 0, 8}, on).Sense(), 0u);
  EXPECT_EQ(Write10(0, 16).Sense(), 0x072704u);
  EXPECT_EQ(In({0x1E, 0, 0, 0, 1}, 0).Sense(), 0u);
  EXPECT_EQ(In({0x1B, 0, 0, 0, 2}, 0).Sense(), 0x055302u);  // eject refused while prevented
  EXPECT_EQ(In({0x1E, 0, 0, 0, 0}, 0).Sense(), 0u);
  EXPECT_EQ(In({0x1B, 0, 0, 0, 2}, 0).Sense(), 0u);
  EXPECT_EQ(Tur().Sense(), 0x023A02u);
  EXPECT_EQ(In({0x1B, 0, 0, 0, 3}, 0).Sense(), 0u);
  SettleUnitAttention();
  auto status = In({0xAD, 1, 0, 0, 0, 0, 0, 0xC0, 0, 8}, 8);
  ASSERT_EQ(status.Sense(), 0u);
  EXPECT_EQ(status.Data[4] & 0x02, 0x02);
  auto list = In({0xAD, 1, 0, 0, 0, 0, 0, 0xFF, 4, 0}, 1024);
  bool sendable = false;
  for (size_t i = 4; i + 4 <= 4u + list.Be16At(0) - 2; i += 4)
    if (list.Data[i] == 0xC0) sendable = list.Data[i + 1] & 0x80;
  EXPECT_TRUE(sendable);
}

// On sequential media the kept half of a torn write is recorded: it reads,
// and the next writable address lies past it.
TEST_F(Conformance, PowerCutLosesWhatTheWriteCacheHeld) {
  for (bool tear : {false, true}) {
    Setup("dvd-rw", kProfileDvdPlusR, "blank", 100000);
    ASSERT_EQ(Write10(0, 16, 0x11).Sense(), 0u);
    ASSERT_EQ(Sync().Sense(), 0u);
    ASSERT_EQ(Write10(16, 16, 0x22).Sense(), 0u);
    EXPECT_EQ(PowerCut(letter_, tear, nullptr), tear ? 8 : 16);
    EXPECT_EQ(Tur().Sense(), 0x062900u);
    EXPECT_EQ(Nwa(1), tear ? 24u : 16u);
    EXPECT_EQ(Read10(0, 1).Data[0], 0x11);
    if (tear) {
      EXPECT_EQ(Read10(23, 1).Data[0], 0x22);
    }
    EXPECT_EQ(Read10(tear ? 24 : 16, 1).Sense(), 0x052100u);
  }
}

// Blocks written again and again, by this process and by another, come back
// with their content at the last synchronisation; a torn last packet keeps
// its first half.
TEST_F(Conformance, PowerCutRestoresRewrittenBlocksToTheLastSync) {
  for (bool tear : {false, true}) {
    Setup("bd", kProfileBdRe, "formatted", 80000);
    ASSERT_EQ(Write10(0, 32, 0x11).Sense(), 0u);
    ASSERT_EQ(Sync().Sense(), 0u);
    ASSERT_EQ(Write10(0, 32, 0x22).Sense(), 0u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<uint8_t> data(2048 * 32, 0x33);
      uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 32, 0};
      ScsiRequest q{cdb, 10, kDirOut, data.data(), static_cast<uint32_t>(data.size())};
      _exit(ExecuteScsi(letter_, q).AspiStatus == SS_COMP ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(Write10(16, 32, 0x44).Sense(), 0u);
    EXPECT_EQ(PowerCut(letter_, tear, nullptr), tear ? 32 : 48) << tear;
    SettleUnitAttention();
    auto r = Read10(0, 48);
    EXPECT_EQ(r.Data[0], 0x11) << tear;
    EXPECT_EQ(r.Data[15 * 2048], 0x11) << tear;
    EXPECT_EQ(r.Data[16 * 2048], tear ? 0x44 : 0x11) << tear;
    EXPECT_EQ(r.Data[31 * 2048 + 2047], tear ? 0x44 : 0x11) << tear;
    EXPECT_EQ(r.Data[32 * 2048], 0x00) << tear;
    EXPECT_EQ(r.Data[47 * 2048], 0x00) << tear;
  }
}

// One write after a synchronisation over blocks never written and blocks
// that hold data, in either order: a power cut gives back zeros and the data.
TEST_F(Conformance, PowerCutRestoresNeverWrittenBlocksAsZeros) {
  struct Case {
    uint32_t SyncedFirst, SyncedCount;  // written and synchronised
    uint32_t LostFirst, LostCount;      // written after, then lost
  };
  for (const Case& k : {Case{0, 16, 8, 40}, Case{24, 16, 0, 40}, Case{0, 0, 3, 9}}) {
    Setup("bd", kProfileBdRe, "formatted", 80000);
    if (k.SyncedCount) {
      ASSERT_EQ(Write10(k.SyncedFirst, k.SyncedCount, 0x11).Sense(), 0u);
    }
    ASSERT_EQ(Sync().Sense(), 0u);
    ASSERT_EQ(Write10(k.LostFirst, k.LostCount, 0x22).Sense(), 0u);
    EXPECT_EQ(PowerCut(letter_, false, nullptr), static_cast<int>(k.LostCount)) << k.LostFirst;
    SettleUnitAttention();
    auto r = Read10(0, 64);
    ASSERT_EQ(r.Sense(), 0u);
    for (uint32_t b = 0; b < 64; ++b) {
      const bool synced = b >= k.SyncedFirst && b < k.SyncedFirst + k.SyncedCount;
      const uint8_t want = synced ? 0x11 : 0x00;
      EXPECT_EQ(r.Data[b * 2048], want) << "block " << b << " case " << k.LostFirst;
      EXPECT_EQ(r.Data[b * 2048 + 2047], want) << "block " << b << " case " << k.LostFirst;
    }
  }
}

// Each process keeps its parsed copy of the drive between commands; a change
// made by another process is seen by the very next command, however quickly
// the changes follow each other.
TEST_F(Conformance, ChangesByAnotherProcessAreSeenAtOnce) {
  Setup("bd", kProfileBdRe, "formatted", 80000);
  for (uint8_t retries = 1; retries <= 60; ++retries) {
    ASSERT_EQ(In({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 20}, 20).Sense(), 0u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<uint8_t> sel = {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x0A, 0xC0, retries, 0, 0, 0, 0, retries, 0, 0, 0};
      uint8_t cdb[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 20, 0};
      ScsiRequest q{cdb, 10, kDirOut, sel.data(), 20};
      _exit(ExecuteScsi(letter_, q).AspiStatus == SS_COMP ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(In({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 20}, 20).Data[8 + 3], retries);
  }
}

// A drive removed and made again under the same letter is a new drive to a
// process that knew the old one.
TEST_F(Conformance, ARemovedDriveIsGoneAndItsSuccessorIsNew) {
  Setup("bd", kProfileBdRe, "formatted", 80000);
  ASSERT_EQ(Tur().Sense(), 0u);
  ASSERT_TRUE(RemoveDrive(letter_, nullptr));
  EXPECT_EQ(Tur().R.AspiStatus, SS_NO_DEVICE);
  ASSERT_TRUE(CreateDrive(letter_, "cd-rw", -1, nullptr));
  EXPECT_EQ(Tur().Sense(), 0x062900u);  // power on
  EXPECT_EQ(Tur().Sense(), 0x023A01u);  // no disc, tray closed
  auto inquiry = In({0x12, 0, 0, 0, 36}, 36);
  EXPECT_EQ(std::string(inquiry.Data.begin() + 16, inquiry.Data.begin() + 21), "CD-RW");
}

// FUA: the blocks are on the medium when the write completes. Random-access
// media record them out of turn; sequential media record the cache before
// them first.
TEST_F(Conformance, AWriteWithFuaReachesTheMediumBeforeItCompletes) {
  auto fuaWrite = [&](uint32_t lba, uint8_t fill) {
    return Out({0x2A, 0x08, 0, 0, B(lba, 8), B(lba, 0), 0, 0, 16}, std::vector<uint8_t>(16 * 2048, fill)).Sense();
  };
  Setup("bd", kProfileBdRe, "formatted", 80000);
  ASSERT_EQ(Write10(0, 16, 0x11).Sense(), 0u);
  ASSERT_EQ(fuaWrite(16, 0x22), 0u);
  ASSERT_EQ(Write10(32, 16, 0x33).Sense(), 0u);
  EXPECT_EQ(PowerCut(letter_, false, nullptr), 32);
  SettleUnitAttention();
  auto r = Read10(0, 48);
  EXPECT_EQ(r.Data[0], 0x00);
  EXPECT_EQ(r.Data[16 * 2048], 0x22);
  EXPECT_EQ(r.Data[31 * 2048 + 2047], 0x22);
  EXPECT_EQ(r.Data[32 * 2048], 0x00);

  Setup("dvd-rw", kProfileDvdPlusR, "blank", 100000);
  ASSERT_EQ(Write10(0, 16, 0x11).Sense(), 0u);
  ASSERT_EQ(fuaWrite(16, 0x22), 0u);
  EXPECT_EQ(PowerCut(letter_, false, nullptr), 0);
  SettleUnitAttention();
  EXPECT_EQ(Nwa(1), 32u);
  EXPECT_EQ(Read10(0, 1).Data[0], 0x11);
  EXPECT_EQ(Read10(31, 1).Data[0], 0x22);
}

// A drive set to refuse them finds blocks its cache holds unrecorded until
// a synchronisation records them; by default they read back.
TEST_F(Conformance, ReadsOfUnsynchronisedBlocksAreRefusedWhenTheDriveIsSetSo) {
  for (bool refuse : {false, true}) {
    Setup("dvd-rw", kProfileDvdPlusR, "blank", 100000);
    {
      CDriveSession s(letter_);
      s.Drive().RefuseUnsyncedReads = refuse;
      s.MarkDriveDirty();
    }
    ASSERT_EQ(Write10(0, 16, 0x11).Sense(), 0u);
    ASSERT_EQ(Sync().Sense(), 0u);
    ASSERT_EQ(Write10(16, 16, 0x22).Sense(), 0u);
    EXPECT_EQ(Read10(0, 16).Sense(), 0u) << refuse;
    EXPECT_EQ(Read10(8, 16).Sense(), refuse ? 0x052100u : 0u) << refuse;
    ASSERT_EQ(Sync().Sense(), 0u);
    auto r = Read10(16, 1);
    ASSERT_EQ(r.Sense(), 0u) << refuse;
    EXPECT_EQ(r.Data[0], 0x22);
  }
}

// A SYNCHRONIZE CACHE that fails with a deferred write error: the blocks the
// drive had acknowledged never reached the medium, and the next
// synchronisation does not bring them back.
TEST_F(Conformance, ASynchronisationThatFailsLosesTheCachedBlocks) {
  for (uint16_t profile : {kProfileBdRe, kProfileBdRSrm}) {
    Setup("bd", profile, profile == kProfileBdRe ? "formatted" : "blank", 80000);
    ASSERT_EQ(Write10(0, 32, 0x11).Sense(), 0u);
    ASSERT_EQ(Sync().Sense(), 0u);
    const uint32_t next = profile == kProfileBdRe ? 0 : Nwa(1);
    ASSERT_EQ(Write10(next, 32, 0x22).Sense(), 0u);
    {
      CDriveSession s(letter_);
      Fault f;
      f.Opcode = 0x35;
      f.Key = 0x03, f.Asc = 0x0C, f.Ascq = 0x00;
      f.LosesCache = true;
      s.Drive().Faults.push_back(f);
      s.MarkDriveDirty();
    }
    auto failed = Sync();
    EXPECT_EQ(failed.Sense(), 0x030C00u) << profile;
    EXPECT_EQ(failed.R.Sense[0], 0x71) << "a deferred error";
    EXPECT_EQ(Sync().Sense(), 0u);
    if (profile == kProfileBdRe) {
      EXPECT_EQ(Read10(0, 1).Data[0], 0x11);
    } else {
      EXPECT_EQ(Nwa(1), next);
      EXPECT_EQ(Read10(next, 1).Sense(), 0x052100u);
    }
  }
}

TEST_F(Conformance, WriteCacheOffMakesWritesDurable) {
  Setup("bd", kProfileBdRe, "formatted", 80000);
  auto page = In({0x5A, 0, 0x08, 0, 0, 0, 0, 0, 64}, 64);
  ASSERT_EQ(page.Data[8 + 2] & 0x04, 0x04);
  std::vector<uint8_t> sel(page.Data.begin(), page.Data.begin() + 20);
  sel[0] = sel[1] = 0;
  sel[8 + 2] = 0;
  ASSERT_EQ(Out({0x55, 0x10, 0, 0, 0, 0, 0, 0, 20}, sel).Sense(), 0u);
  ASSERT_EQ(Write10(64, 16, 0x33).Sense(), 0u);
  PowerCut(letter_, false, nullptr);
  SettleUnitAttention();
  EXPECT_EQ(Read10(64, 1).Data[0], 0x33);
}

TEST_F(Conformance, InjectedFaultsHitTheirCommandAndRange) {
  Setup("bd", kProfileBdRe, "formatted", 80000);
  {
    CDriveSession s(letter_);
    Fault f;
    f.Opcode = 0x28, f.FirstLba = 100, f.LastLba = 199, f.Remaining = 2, f.Key = 3, f.Asc = 0x11;
    s.Drive().Faults.push_back(f);
    Fault busy;
    busy.Opcode = 0x00, busy.Remaining = 1, busy.What = Fault::Kind::AspiStatus, busy.Status = 0xE5;
    s.Drive().Faults.push_back(busy);
    s.MarkDriveDirty();
  }
  EXPECT_EQ(Read10(0, 16).Sense(), 0u);
  EXPECT_EQ(Read10(96, 16).Sense(), 0x031100u);
  EXPECT_EQ(Read10(150, 1).Sense(), 0x031100u);
  EXPECT_EQ(Read10(150, 1).Sense(), 0u);
  EXPECT_EQ(Tur().R.AspiStatus, 0xE5);
  EXPECT_EQ(Tur().R.AspiStatus, SS_COMP);
}

TEST_F(Conformance, ABufferShorterThanTheTransferIsRefused) {
  Setup("bd", kProfileBdRe, "formatted", 80000);
  std::vector<uint8_t> small(2048, 0x44);
  uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  ScsiRequest q{cdb, 10, kDirOut, small.data(), 2048};
  EXPECT_EQ(ExecuteScsi(letter_, q).AspiStatus, SS_INVALID_SRB);
  uint8_t inquiry[6] = {0x12, 0, 0, 0, 0xFF, 0};
  std::vector<uint8_t> tiny(8, 0);
  ScsiRequest iq{inquiry, 6, kDirIn, tiny.data(), 8};
  auto r = ExecuteScsi(letter_, iq);
  EXPECT_EQ(r.AspiStatus, SS_COMP);
  EXPECT_EQ(r.Transferred, 8u);
}

TEST_F(Conformance, LayerJumpRecordingOnDualLayerDvdR) {
  Setup("dvd-r-dl", kProfileDvdRDlSequential, "blank", 200000);
  ASSERT_EQ(SelectWriteParameters(4), 0u);
  EXPECT_EQ(In({0x46, 0, 0, 0, 0, 0, 0, 0, 8}, 8).Be16At(6), kProfileDvdRDlLayerJump);
  EXPECT_EQ(In({0xAD, 0, 0, 0, 0, 0, 0, 0x20, 0, 12}, 12).Be32At(8), 100000u);
  ASSERT_EQ(In({0x53, 1, 0, 0, 0x39, 0x00}, 0).Sense(), 0u);
  EXPECT_EQ(TrackInfo(2).Be32At(8), 0x3900u);
  EXPECT_EQ(TrackInfo(1).Data[5] >> 6, 2);
  std::vector<uint8_t> lj = {0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0xFF};
  EXPECT_EQ(Out({0xBF, 0, 0, 0, 0, 0, 0, 0x23, 0, 12}, lj).Sense(), 0u);
  lj[11] = 0xFE;
  EXPECT_EQ(Out({0xBF, 0, 0, 0, 0, 0, 0, 0x23, 0, 12}, lj).Sense(), 0x052600u);
}

// The incremental writing feature admits address reservation exactly where
// RESERVE TRACK by address is taken: on a layer-jump DVD-R DL.
TEST_F(Conformance, IncrementalWritingFeatureAdmitsTheReservationsTaken) {
  for (const char* model : {"dvd-r-dl", "dvd-rw"}) {
    SCOPED_TRACE(model);
    Setup(model, kProfileDvdRDlSequential, "blank", 200000);
    Reply f = Feature(kFeatureIncrementalStreamingWritable);
    ASSERT_EQ(f.Be16At(8), kFeatureIncrementalStreamingWritable);
    EXPECT_EQ(f.Be16At(12), 0x0500);  // data block types 8 and 10, those WRITE takes
    const bool admitted = (f.Data[14] & 0x02) != 0;
    SelectWriteParameters(4);  // layer jump, where the drive records it
    EXPECT_EQ(In({0x53, 1, 0, 0, 0x39, 0x00}, 0).Sense() == 0, admitted);
  }
}

// A CD still open for a session tells where that session's lead-in starts
// and where the lead-out may start at the latest; a complete one neither.
TEST_F(Conformance, CdDiscInformationGivesLeadInAndLastLeadOut) {
  auto msf = [](int64_t lba) {
    const int64_t f = lba + 150;
    return uint32_t(f / 4500) << 16 | uint32_t(f / 75 % 60) << 8 | uint32_t(f % 75);
  };
  for (const char* state : {"blank", "appendable", "complete"}) {
    SCOPED_TRACE(state);
    Setup("cd-rw", kProfileCdR, state, 100000);
    Reply di = DiscInfo();
    ASSERT_EQ(di.Sense(), 0u);
    const std::string s = state;
    const uint32_t sessionStart = TrackInfo(di.Data[5]).Be32At(8);
    const uint32_t leadIn = s == "complete" ? 0x00FFFFFF : s == "blank" ? 0x00611A42  // 97:26:66, the medium's
                                                                        : msf(sessionStart - 150 - 4500);
    EXPECT_EQ(di.Be32At(16), leadIn);
    EXPECT_EQ(di.Be32At(20), s == "complete" ? 0x00FFFFFFu : msf(100000));
  }
}

// The physical format information names the DVD's book and its layers.
TEST_F(Conformance, DvdPhysicalFormatNamesBookAndLayers) {
  struct Case {
    uint16_t Profile;
    uint8_t Book;
    uint8_t Layers;  // count - 1 (bits 6-5), track path (bit 4), type: embossed 1, recordable 2, rewritable 4
  };
  for (const Case& c : {Case{kProfileDvdRom, 0, 0x01}, Case{kProfileDvdR, 2, 0x02}, Case{kProfileDvdRam, 1, 0x04},
                        Case{kProfileDvdRwSequential, 3, 0x04}, Case{kProfileDvdPlusRw, 9, 0x04},
                        Case{kProfileDvdPlusR, 10, 0x02}, Case{kProfileDvdRDlSequential, 2, 0x32},
                        Case{kProfileDvdPlusRwDl, 13, 0x34}, Case{kProfileDvdPlusRDl, 14, 0x32}}) {
    SCOPED_TRACE(c.Profile);
    Setup("dvd-r-dl", c.Profile, c.Profile == kProfileDvdRom ? "complete" : "blank", 200000);
    Reply pf = In({0xAD, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x04}, 2052);
    ASSERT_EQ(pf.Sense(), 0u);
    EXPECT_EQ(pf.Data[4] >> 4, c.Book);
    EXPECT_EQ(pf.Data[6], c.Layers);
  }
}

// A slot-loading drive has no tray to report: with no medium it answers
// 02/3A/00, and says so in its loading mechanism.
TEST_F(Conformance, ASlotLoadingDriveReportsNoMediumWithoutATray) {
  Setup("dvd-slot", kProfileDvdRam, "formatted", 20000);
  EXPECT_EQ(Tur().Sense(), 0u);
  EXPECT_EQ(In({0x1B, 0, 0, 0, 0x02}, 0).Sense(), 0u);  // eject
  EXPECT_EQ(Tur().Sense(), 0x023A00u);
  Reply rs = In({0x03, 0, 0, 0, 18}, 18);
  EXPECT_EQ(uint32_t(rs.Data[2] & 0x0F) << 16 | rs.Data[12] << 8 | rs.Data[13], 0x023A00u);
  EXPECT_EQ(In({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8}, 8).Data[5], 0);  // neither present nor open
  EXPECT_EQ(In({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 64}, 64).Data[8 + 6] >> 5, 0);  // caddy or slot
  EXPECT_EQ(Feature(kFeatureRemovableMedium).Data[12] >> 5, 0);
  MakeDrive("dvd-rw");
  SettleUnitAttention();
  EXPECT_EQ(In({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 64}, 64).Data[8 + 6] >> 5, 1);  // tray
}

TEST_F(Conformance, BdRPseudoOverwriteAcceptsOverwritesOfRecordedBlocks) {
  Setup("bd-pow", kProfileBdRSrm, "blank", 800000);
  EXPECT_EQ(Feature(kFeatureBdRPseudoOverwrite).Data[10] & 1, 0);
  ASSERT_EQ(Format(0x32, 800000 - 49984, 49984, false, 0).Sense(), 0u);
  EXPECT_EQ(Feature(kFeatureBdRPseudoOverwrite).Data[10] & 1, 1);
  ASSERT_EQ(In({0x53, 1, 0, 0, 0x02, 0x00}, 0).Sense(), 0u);  // reserve at 512
  EXPECT_EQ(TrackInfo(2).Be32At(8), 512u);
  ASSERT_EQ(Write10(0, 64, 0x01).Sense(), 0u);
  EXPECT_EQ(Write10(0, 32, 0x02).Sense(), 0u);
  EXPECT_EQ(Read10(0, 1).Data[0], 0x02);
  EXPECT_EQ(Write10(200, 32).Sense(), 0x052102u);  // beyond the NWA
  Setup("bd", kProfileBdRSrm, "blank", 800000);
  EXPECT_EQ(Format(0x32, 800000 - 49984, 49984, false, 0).Sense(), 0x052600u);  // no POW in this drive
}

// A pseudo-overwrite records each overwritten cluster anew in the spare
// area: the logical blocks read the new data, the old cluster keeps the old
// (the medium is write-once), and with the spare used up the drive answers
// NO DEFECT SPARE LOCATION AVAILABLE and records nothing. The spare area
// information (READ DISC STRUCTURE 0Ah, BD) tells what is left beforehand.
TEST_F(Conformance, BdRPseudoOverwriteRemapsIntoTheSpareAreaUntilItRunsOut) {
  Setup("bd-pow", kProfileBdRSrm, "blank", 800000);
  ASSERT_EQ(Format(0x32, 800000 - 64, 64, false, 0).Sense(), 0u);  // two spare clusters
  auto spare = [&] { return In({0xAD, ::mmc::kMediaTypeBd, 0, 0, 0, 0, 0, ::mmc::kStructBdSpareAreaInformation, 0, 16, 0, 0}, 16); };
  EXPECT_EQ(spare().Be32At(8), 64u);   // free
  EXPECT_EQ(spare().Be32At(12), 64u);  // allocated
  ASSERT_EQ(Write10(0, 64, 0x01).Sense(), 0u);
  EXPECT_EQ(spare().Be32At(8), 64u);  // appends take no spare
  ASSERT_EQ(Write10(8, 4, 0x02).Sense(), 0u);
  EXPECT_EQ(spare().Be32At(8), 32u);
  ASSERT_EQ(Write10(10, 4, 0x03).Sense(), 0u);  // the same cluster again: a second replacement
  EXPECT_EQ(spare().Be32At(8), 0u);
  auto r = Read10(0, 64);
  ASSERT_EQ(r.Sense(), 0u);
  for (uint32_t b = 0; b < 64; ++b) {
    const uint8_t want = b >= 10 && b < 14 ? 0x03 : b >= 8 && b < 10 ? 0x02 : 0x01;
    EXPECT_EQ(r.Data[b * 2048], want) << b;
    EXPECT_EQ(r.Data[b * 2048 + 2047], want) << b;
  }
  EXPECT_EQ(Write10(40, 1, 0x04).Sense(), 0x033200u);
  EXPECT_EQ(Read10(40, 1).Data[0], 0x01);
  std::string dir;
  {
    CDriveSession s(letter_);
    dir = s.DiscDir();
  }
  const int fd = open((dir + "/image").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t first = 0;
  EXPECT_EQ(pread(fd, &first, 1, 8 * 2048), 1);
  close(fd);
  EXPECT_EQ(first, 0x01);  // the first recording stays where it was
}

// The cluster that holds a track's next writable address, once overwritten,
// lives in the spare area with its unrecorded tail. An append there that
// runs on into the next cluster records each block where its reads look:
// the moved cluster's blocks in the replacement, the rest in place; the
// spare cluster after the replacement is not touched.
TEST_F(Conformance, BdRPseudoOverwriteAppendsAcrossAMovedClusterWhereReadsFindThem) {
  Setup("bd-pow", kProfileBdRSrm, "blank", 800000);
  ASSERT_EQ(Format(0x32, 800000 - 96, 96, false, 0).Sense(), 0u);  // three spare clusters
  ASSERT_EQ(Write10(0, 40, 0x01).Sense(), 0u);  // the next writable address mid-cluster
  ASSERT_EQ(Write10(35, 1, 0x02).Sense(), 0u);  // cluster 32-63 moved
  ASSERT_EQ(Write10(40, 30, 0x03).Sense(), 0u);  // 40-63 in the replacement, 64-69 in place
  ASSERT_EQ(Write10(70, 1, 0x05).Sense(), 0u);
  ASSERT_EQ(Write10(65, 1, 0x06).Sense(), 0u);  // cluster 64-95 moved: the next spare cluster
  ASSERT_EQ(Sync().Sense(), 0u);
  auto r = Read10(0, 71);
  ASSERT_EQ(r.Sense(), 0u);
  for (uint32_t b = 0; b < 71; ++b) {
    const uint8_t want = b == 35 ? 0x02 : b == 65 ? 0x06 : b == 70 ? 0x05 : b >= 40 ? 0x03 : 0x01;
    EXPECT_EQ(r.Data[b * 2048], want) << b;
    EXPECT_EQ(r.Data[b * 2048 + 2047], want) << b;
  }
}

TEST_F(Conformance, MountRainierDiscInADriveWithoutMountRainier) {
  MakeDrive("cd-rw");
  DiscState mrw;
  ASSERT_TRUE(MakeDisc(kProfileCdRw, "mrw", 0, 0, mrw, nullptr));
  std::string shelf = MmcRoot() + "/shelf-mrw";
  ASSERT_TRUE(InsertDisc(letter_, mrw, shelf, nullptr));
  SettleUnitAttention();
  EXPECT_EQ(Feature(kFeatureMrw).Data[10] & 1, 1);
  ASSERT_EQ(Write10(0, 32, 0x5A).Sense(), 0u);
  ASSERT_EQ(Sync().Sense(), 0u);
  MakeDrive("cd-rw-nomrw");
  {
    CDriveSession s(letter_);
    s.Drive().DiscDir = shelf;
    s.MarkDriveDirty();
  }
  SettleUnitAttention();
  EXPECT_EQ(Feature(kFeatureMrw).Be32At(0), 4u);  // the drive does not know the feature
  uint32_t last = In({0x25}, 8).Be32At(0);
  auto sip = Read10(last - 31, 1);
  ASSERT_EQ(sip.Sense(), 0u);
  EXPECT_EQ(std::string(sip.Data.begin(), sip.Data.begin() + 3), "SIP");
  EXPECT_EQ(Read10(1280, 1).Data[0], 0x5A);  // user block 0
  EXPECT_EQ(Write10(1280, 32).Sense() >> 16, 5u);
  auto di = DiscInfo();
  EXPECT_EQ(di.Data[2] & 3, 2);
  EXPECT_EQ(TrackInfo(1).Be32At(20), 32u);
}

// READ TOC/PMA/ATIP formats 2 to 5: the Full TOC of the complete sessions,
// the PMA of the open session and the ATIP of recordable CDs; none of them on
// DVD or BD.
TEST_F(Conformance, FullTocPmaAtipAndCdText) {
  Setup("cd-rw", kProfileCdR, "appendable", 200000);
  auto toc = [&](uint8_t format, uint8_t number = 0) {
    return In({0x43, 0x02, format, 0, 0, 0, number, 0x04, 0x00}, 1024);
  };
  Reply full = toc(2);
  ASSERT_EQ(full.Sense(), 0u);
  ASSERT_EQ(full.Be16At(0), 2u + 5 * 11);  // A0, A1, A2, track 1 and B0
  EXPECT_EQ(full.Data[2], 1);
  EXPECT_EQ(full.Data[3], 1);
  const uint8_t* e = full.Data.data() + 4;
  EXPECT_EQ(e[3], 0xA0);
  EXPECT_EQ(e[8], 1);  // first track
  EXPECT_EQ(e[11 + 3], 0xA1);
  EXPECT_EQ(e[11 + 8], 1);  // last track
  EXPECT_EQ(e[22 + 3], 0xA2);
  uint32_t leadOut = (e[22 + 8] * 60u + e[22 + 9]) * 75u + e[22 + 10] - 150;
  EXPECT_EQ(leadOut, TrackInfo(1).Be32At(8) + TrackInfo(1).Be32At(24));
  EXPECT_EQ(e[33 + 3], 1);  // track 1 at 00:02:00
  EXPECT_EQ(e[33 + 8], 0);
  EXPECT_EQ(e[33 + 9], 2);
  EXPECT_EQ(e[33 + 10], 0);
  EXPECT_EQ(e[44 + 1] >> 4, 5);  // B0: where the next session may start
  EXPECT_EQ(e[44 + 3], 0xB0);
  uint32_t next = (e[44 + 4] * 60u + e[44 + 5]) * 75u + e[44 + 6] - 150;
  EXPECT_EQ(next, TrackInfo(2).Be32At(8));
  EXPECT_EQ(toc(2, 2).Sense(), 0x052400u);  // no second complete session

  // The PMA lists the open session's tracks once they are written.
  EXPECT_EQ(toc(3).Be16At(0), 2u);
  uint32_t nwa = Nwa(2);
  ASSERT_EQ(Write10(nwa, 32).Sense(), 0u);
  ASSERT_EQ(CloseTrack(2).Sense(), 0u);
  Reply pma = toc(3);
  ASSERT_EQ(pma.Be16At(0), 2u + 11);
  EXPECT_EQ(pma.Data[4 + 3], 2);
  EXPECT_EQ((pma.Data[4 + 8] * 60u + pma.Data[4 + 9]) * 75u + pma.Data[4 + 10] - 150, nwa);

  Reply atip = toc(4);
  ASSERT_EQ(atip.Sense(), 0u);
  EXPECT_EQ(atip.Be16At(0), 26u);
  EXPECT_EQ(atip.Data[6] & 0xC0, 0x80);  // CD-R
  EXPECT_EQ(toc(5).Be16At(0), 2u);       // no CD-TEXT
  EXPECT_EQ(toc(6).Sense(), 0x052400u);

  Insert(kProfileCdRw, "blank", 200000);
  EXPECT_EQ(toc(4).Data[6] & 0xC0, 0xC0);  // CD-RW, blank or not
  EXPECT_EQ(toc(2).Sense(), 0x052400u);    // nothing recorded yet
  Insert(kProfileCdRom, "complete", 200000);
  EXPECT_EQ(toc(0).Be16At(0), 2u + 2 * 8);  // a pressed disc has its TOC: track 1 and the lead-out
  EXPECT_EQ(toc(2).Sense(), 0u);
  EXPECT_EQ(toc(3).Sense(), 0x052400u);  // a pressed CD has neither PMA nor ATIP
  EXPECT_EQ(toc(4).Sense(), 0x052400u);
  Setup("bd", kProfileDvdPlusR, "complete", 200000);
  for (uint8_t format : {2, 3, 4, 5}) EXPECT_EQ(toc(format).Sense(), 0x052400u) << int(format);
  EXPECT_EQ(toc(0).Sense(), 0u);
}

TEST_F(Conformance, TwoProcessesSeeTheSameDriveAndDisc) {
  Setup("bd", kProfileBdRe, "formatted", 80000);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ScsiResult r;
    std::vector<uint8_t> data(2048 * 16, 0x77);
    uint8_t cdb[10] = {0x2A, 0, 0, 0, 0x10, 0, 0, 0, 16, 0};
    ScsiRequest q{cdb, 10, kDirOut, data.data(), static_cast<uint32_t>(data.size())};
    r = ExecuteScsi(letter_, q);
    _exit(r.AspiStatus == SS_COMP ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read10(0x1000, 16).Data[2048 * 16 - 1], 0x77);
}

}  // namespace
}  // namespace ostrel::mmc::testing
