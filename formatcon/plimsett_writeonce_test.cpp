// Plimsett formats each kind of write-once disc: the drive's tracks and
// sessions afterwards, the volume behind the bridge and, where the volume is
// finalized, its track tail.
#include <cstdlib>
#include <filesystem>

#include "outside_readers.h"
#include "plimsett_test_support.h"

namespace plimsett::testing {
namespace {

constexpr uint32_t kVatOffset = 292;  // S+256 anchor, 2 x 16 sequence blocks, 1 integrity block, FSD, root, VAT

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct WriteOnceCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  uint32_t Capacity;
  const char* Version;
  uint16_t Revision;
  uint16_t ProfileAfter;
};

void PrintTo(const WriteOnceCase& c, std::ostream* os) { *os << c.Name; }

class PlimsettWriteOnce : public PlimsettDriveTest, public ::testing::WithParamInterface<WriteOnceCase> {};

// A write-once volume stays open: the bridge, the anchor, the sequences, the
// open integrity descriptor and the VAT as the last written block of an open
// track.
TEST_P(PlimsettWriteOnce, LeavesAnOpenTrackEndingWithTheVat) {
  const WriteOnceCase& c = GetParam();
  MakeDrive(c.Model);
  Insert(c.Profile, "blank", c.Capacity);
  RunOutput out = RunInProcess({"E:", "/L:ONCE", std::string("/V:") + c.Version}, "y\n");
  ASSERT_EQ(out.Exit, 0) << out.Text();
  EXPECT_TRUE(out.Has("Format complete.")) << out.Text();

  ostrel::mmc::DiscState disc = DiscNow();
  EXPECT_EQ(disc.Profile, c.ProfileAfter);
  EXPECT_EQ(disc.Status, ostrel::mmc::DiscStatus::Incomplete);
  ASSERT_FALSE(disc.Tracks.empty());
  const ostrel::mmc::Track& track = disc.Tracks.front();
  EXPECT_FALSE(track.Closed);
  EXPECT_EQ(track.Start, 0u);
  EXPECT_EQ(track.Lra, int64_t(kVatOffset));

  EXPECT_EQ(std::string(reinterpret_cast<char*>(ReadImage(16).data()) + 1, 5), "CD001");
  EXPECT_EQ(Le16(ReadImage(256), 0), 2);  // anchor
  const std::vector<uint8_t> lvid = ReadImage(273);
  EXPECT_EQ(Le16(lvid, 0), 9);
  EXPECT_EQ(Le32(lvid, 28), 0u) << "integrity descriptor not open";
  const std::vector<uint8_t> vat = ReadImage(kVatOffset);
  EXPECT_EQ(vat[27], c.Revision >= 0x200 ? 248 : 0) << "file type of the VAT";

  udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(kVatOffset + 1), {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.PartitionMaps, (std::vector<std::string>{"type1", "virtual"}));
  EXPECT_EQ(r.Revision, c.Revision);
  EXPECT_EQ(r.LogicalVolumeIdentifier, "ONCE");
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, PlimsettWriteOnce,
    ::testing::Values(WriteOnceCase{"cdr_150", "cd-rw", 0x09, 20000, "1.50", 0x150, 0x09},
                      WriteOnceCase{"cdr_200", "cd-rw", 0x09, 20000, "2.00", 0x200, 0x09},
                      WriteOnceCase{"dvdr_250", "dvd-rw", 0x11, 20000, "2.50", 0x250, 0x11},
                      WriteOnceCase{"dvdplusr_150", "dvd-rw", 0x1B, 20000, "1.50", 0x150, 0x1B},
                      WriteOnceCase{"dvdplusr_dl_260", "dvd-rw", 0x2B, 40000, "2.60", 0x260, 0x2B},
                      WriteOnceCase{"dvdr_dl_sequential_200", "dvd-rw", 0x15, 40000, "2.00", 0x200, 0x15},
                      WriteOnceCase{"bdr_srm_250", "bd", 0x41, 60000, "2.50", 0x250, 0x41}),
    [](const ::testing::TestParamInfo<WriteOnceCase>& i) { return std::string(i.param.Name); });

// Without the bridge image the bridge area still carries the recognition
// sequence: nothing can be written behind it on a write-once disc.
TEST_F(PlimsettDriveTest, WriteOnceWithoutTheBridgeImageStillGetsItsRecognitionSequence) {
  const std::string empty = std::string(std::getenv("OSTREL_ROOT")) + "/no-bridge/";
  std::filesystem::create_directories(empty);
  RegisterInstallFolder(empty);
  MakeDrive("cd-rw");
  Insert(0x09, "blank", 20000);
  RunOutput out = RunInProcess({"E:", "/L:ONCE", "/V:2.00"}, "y\n");
  ASSERT_EQ(out.Exit, 0) << out.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ReadImage(16).data()) + 1, 5), "BEA01");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ReadImage(17).data()) + 1, 5), "NSR03");
  udfcheck::CheckOptions options;
  options.RequireVrs = true;
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(kVatOffset + 1), options);
  EXPECT_TRUE(r.Ok()) << r.Summary();
}

// A DVD-R DL in a drive with layer-jump recording: the first track is
// reserved, the volume written into it and the track finalized with its
// tail of anchors and VAT copies; track and session are closed.
TEST_F(PlimsettDriveTest, DualLayerLayerJumpFinalizesTheReservedTrack) {
  MakeDrive("dvd-r-dl");
  Insert(0x15, "blank", 40000);
  RunOutput out = RunInProcess({"E:", "/L:JUMP", "/V:2.00"}, "y\n");
  ASSERT_EQ(out.Exit, 0) << out.Text();

  ostrel::mmc::DiscState disc = DiscNow();
  EXPECT_EQ(disc.Profile, 0x16);
  ASSERT_GE(disc.Tracks.size(), 1u);
  const ostrel::mmc::Track& track = disc.Tracks.front();
  EXPECT_EQ(track.Start, 0u);
  EXPECT_EQ(track.Size, 0x3900u);
  EXPECT_TRUE(track.Closed);
  EXPECT_EQ(disc.SessionCount, 2u) << "the session of the volume is closed";
  EXPECT_EQ(track.Lra, int64_t(0x3900 - 1));

  // The last 256 blocks: 16 anchors, 224 VAT copies, 16 anchors, each tagged
  // where it lies (the VAT copies in partition blocks).
  const uint32_t end = 0x3900;
  const std::vector<uint8_t> tail = ReadImage(end - 256, 256);
  auto tag = [&](uint32_t i) { return std::vector<uint8_t>(tail.begin() + i * 2048, tail.begin() + (i + 1) * 2048); };
  const uint32_t partitionStart = 290;
  for (uint32_t i = 0; i < 256; ++i) {
    const std::vector<uint8_t> b = tag(i);
    const bool anchor = i < 16 || i >= 240;
    ASSERT_EQ(Le16(b, 0), anchor ? 2 : 266) << "block " << end - 256 + i;
    EXPECT_EQ(Le32(b, 12), anchor ? end - 256 + i : end - 256 + i - partitionStart);
  }
  EXPECT_EQ(Le16(ReadImage(end - 257), 0), 0) << "zeros before the tail";

  udfcheck::CheckOptions options;
  options.VatBlock = kVatOffset;
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(end), options);
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.PartitionMaps, (std::vector<std::string>{"type1", "virtual"}));
}

// A BD-R in a drive with pseudo-overwrite: tracks at 512, 33280 and 66048,
// the metadata file at 33280, and a 288-block tail of anchors closing the
// disc's end, each tagged with its own block.
TEST_F(PlimsettDriveTest, BdRPseudoOverwriteReservesTracksAndAnchorsTheEnd) {
  MakeDrive("bd-pow");
  Insert(0x41, "blank", 120000);
  RunOutput out = RunInProcess({"E:", "/L:POW", "/V:2.60"}, "y\n");
  ASSERT_EQ(out.Exit, 0) << out.Text();

  ostrel::mmc::DiscState disc = DiscNow();
  ASSERT_TRUE(disc.Pow);
  std::vector<uint32_t> starts;
  for (const auto& t : disc.Tracks) starts.push_back(t.Start);
  const uint32_t end = disc.Capacity;
  const uint32_t tail = (end - 288) / 32 * 32;
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 512, 33280, 66048, tail}));
  EXPECT_TRUE(disc.Tracks[0].Closed) << "the full first track is closed";
  EXPECT_EQ(disc.Tracks[2].Lra, int64_t(33281)) << "file set and root at the start of the metadata file";
  for (uint32_t b = tail; b < end; ++b) {
    const std::vector<uint8_t> block = ReadImage(b);
    ASSERT_EQ(Le16(block, 0), 2) << b;
    ASSERT_EQ(Le32(block, 12), b);
  }

  const std::string image = VolumeCopy(end);
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(image, {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.PartitionMaps, (std::vector<std::string>{"type1", "metadata"}));
  EXPECT_EQ(r.Revision, 0x260);
  ExpectOutsideReadersOpen(image, "POW", true);
}

// A BD-R with too little room is refused before the question.
TEST_F(PlimsettDriveTest, BdRWithTooLittleRoomIsRefused) {
  struct Case {
    const char* Model;
    uint32_t Capacity;
  };
  for (Case c : {Case{"bd", 30000}, Case{"bd-pow", 90000}, Case{"bd-pow", 98304}}) {
    MakeDrive(c.Model);
    Insert(0x41, "blank", c.Capacity);
    RunOutput out = RunInProcess({"E:", "/V:2.60"}, "y\n");
    EXPECT_EQ(out.Exit, 2) << c.Model << "\n" << out.Text();
    EXPECT_TRUE(out.Has("Disc is read-only or write protected.")) << out.Text();
    EXPECT_FALSE(out.Has("Start formatting."));
  }
}

}  // namespace
}  // namespace plimsett::testing
