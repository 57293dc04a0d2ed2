// Discs formatted by Plimsett and closed by Close, for every write-once
// profile: the disc and session state afterwards, the closed track's tail,
// the independent checker on the image, and what udfdump and 7z make of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "close_app.h"
#include "close_program_run.h"
#include "ostrel/ui/testing.h"
#include "plimsett_test_support.h"
#include "udf_tag.h"

namespace close_test {
namespace {

namespace ui = ostrel::ui::testing;
namespace mmc = ostrel::mmc;
using plimsett::testing::PlimsettDriveTest;
using plimsett::testing::RunInProcess;

constexpr uint32_t kPlimsettVat = 292;  // the VAT ICB Plimsett leaves last on a write-once volume

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

bool TagIsSound(const std::vector<uint8_t>& s) {
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + s[i]);
  const uint16_t length = Le16(s, 10);
  return sum == s[4] && length <= 2032 && udfcheck::Crc16Ccitt(s.data() + 16, length) == Le16(s, 8);
}

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string RunTool(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct ClosedDiscCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;  // of the blank disc
  uint32_t Capacity;
  const char* Label;  // the drive and revision choose layer jump and pseudo-overwrite
  const char* Version;
  uint16_t ProfileAfter;
};

void PrintTo(const ClosedDiscCase& c, std::ostream* os) { *os << c.Name; }

class CloseAfterPlimsett : public PlimsettDriveTest, public ::testing::WithParamInterface<ClosedDiscCase> {
 protected:
  void SetUp() override {
    PlimsettDriveTest::SetUp();
    ostrel::RegisterBuiltinResources(kCloseCatalog);
    ui::UseHeadless();
    ui::ResetMessageBoxes();
    // The DVD-R DL warning is answered Yes, the outcome OK.
    ui::SetAnswerPolicy([](const ui::MessageBoxRecord& box) {
      return (box.type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
    });
  }
  void TearDown() override { ui::ResetMessageBoxes(); }

  void Format(const ClosedDiscCase& c) {
    MakeDrive(c.Model);
    Insert(c.Profile, "blank", c.Capacity);
    auto out = RunInProcess({"E:", std::string("/L:") + c.Label, std::string("/V:") + c.Version}, "y\n");
    ASSERT_EQ(out.Exit, 0) << out.Text();
    // The format let the disc go (out through the helper device): back in.
    std::string error;
    ASSERT_TRUE(mmc::CloseTray('E', &error)) << error;
    const uint8_t tur[6] = {};
    for (int i = 0; i < 4; ++i) {
      mmc::ScsiRequest q{tur, 6, mmc::kDirNone, nullptr, 0};
      if ((mmc::ExecuteScsi('E', q).Sense[2] & 0x0F) != 6) break;
    }
  }
  void CloseInProcess() {
    ProgramRun run("E: -s");
    ASSERT_TRUE(run.Join());
    EXPECT_EQ(run.App().workerResult, 1);
    EXPECT_EQ(run.App().closeResult, 0u);
    ASSERT_FALSE(ui::MessageBoxes().empty());
    EXPECT_EQ(ui::MessageBoxes().back().text, "Finalize disc successful!");
  }
};

// How the outside tools fare with a closed disc of each kind.
enum class Reader { Udf, BridgeOnly };

TEST_P(CloseAfterPlimsett, EndsInTheStateOfItsKindAndReadsOutside) {
  const ClosedDiscCase& c = GetParam();
  Format(c);
  const mmc::DiscState before = DiscNow();
  ASSERT_FALSE(before.Tracks.empty());
  CloseInProcess();
  const mmc::DiscState after = DiscNow();
  EXPECT_EQ(after.Profile, c.ProfileAfter);

  uint32_t end = 0;  // one past the last written block
  udfcheck::CheckOptions options;
  if (c.ProfileAfter == 0x16) {
    // The format finished the layer-jump track and closed its session; the
    // next session is empty and stays as it is.
    EXPECT_EQ(after.Serialize(), before.Serialize()) << "nothing written";
    ASSERT_EQ(after.Tracks.size(), 2u);
    EXPECT_TRUE(after.Tracks[0].Closed);
    EXPECT_TRUE(after.Tracks[1].Blank());
    end = after.Tracks[0].End();
    options.VatBlock = kPlimsettVat;
  } else if (before.Pow) {
    // No VAT: the tail track is full, so nothing is padded; every reserved
    // track is closed and, with fewer than 512 blocks left, the disc too.
    EXPECT_EQ(after.Status, mmc::DiscStatus::Complete);
    EXPECT_TRUE(after.LastSessionClosed);
    EXPECT_EQ(after.SessionCount, 1u);
    ASSERT_EQ(after.Tracks.size(), before.Tracks.size());
    for (const auto& t : after.Tracks) EXPECT_TRUE(t.Closed) << "track " << t.Number;
    end = after.Capacity;
    EXPECT_EQ(Le16(ReadImage(end - 1), 0), udf::TAG_ANCHOR) << "the anchor closing the disc stays";
  } else {
    // The last track is padded from its next writable address with 257
    // sectors (the volume holds fewer than 300): 57 anchors, 198 VAT ICB
    // copies, 2 anchors; then track and session are closed, a next session
    // left open on the roomy disc.
    const uint32_t nwa = before.Tracks.back().Nwa;
    EXPECT_EQ(after.Status, mmc::DiscStatus::Incomplete);
    EXPECT_EQ(after.SessionCount, 2u);
    ASSERT_EQ(after.Tracks.size(), 2u);
    EXPECT_TRUE(after.Tracks[0].Closed);
    EXPECT_EQ(after.Tracks[0].Lra, int64_t(nwa + 256));
    EXPECT_TRUE(after.Tracks[1].Blank());
    const uint32_t offset = kPlimsettVat - udf::TagLocationOf(ReadImage(kPlimsettVat).data());
    for (uint32_t i = 0; i < 257; ++i) {
      const std::vector<uint8_t> s = ReadImage(nwa + i);
      const bool anchor = i < 57 || i >= 255;
      const uint16_t expected = anchor ? uint16_t{udf::TAG_ANCHOR} : udf::TagIdentifierOf(ReadImage(kPlimsettVat).data());
      ASSERT_EQ(udf::TagIdentifierOf(s.data()), expected) << "block " << nwa + i;
      EXPECT_TRUE(TagIsSound(s)) << "block " << nwa + i;
      EXPECT_EQ(udf::TagLocationOf(s.data()), anchor ? nwa + i : nwa + i - offset) << "block " << nwa + i;
      if (!anchor) {
        EXPECT_TRUE(IsVatIcb(s.data()));
      }
    }
    end = nwa + 257;
    options.VatBlock = end - 3;  // the last VAT ICB copy, before the two anchors
  }

  const std::string image = VolumeCopy(end);
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(image, options);
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.PartitionMaps, (std::vector<std::string>{"type1", before.Pow ? "metadata" : "virtual"}));

  // udfdump reads every kind. 7z has no virtual partitions: on a VAT disc it
  // lists the ISO 9660 bridge, and reads the UDF volume of the BD-R
  // pseudo-overwrite disc only.
  const std::string label = c.Label;
  if (HaveTool("udfdump")) {
    const std::string dump = RunTool("timeout 60 udfdump -b 2048 -t '" + image + "'");
    EXPECT_NE(dump.find(":" + label + ":"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Root dir dump"), std::string::npos) << dump;
  }
  if (HaveTool("7z")) {
    const std::string list = RunTool("timeout 60 7z l '" + image + "'");
    const Reader reader = before.Pow ? Reader::Udf : Reader::BridgeOnly;
    if (reader == Reader::Udf) {
      EXPECT_NE(list.find("Type = Udf"), std::string::npos) << list;
      EXPECT_NE(list.find("LogicalVolumeId: POW"), std::string::npos) << list;
    } else {
      EXPECT_NE(list.find("README.TXT"), std::string::npos) << list;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, CloseAfterPlimsett,
    ::testing::Values(ClosedDiscCase{"cdr_150", "cd-rw", 0x09, 20000, "ONCE", "1.50", 0x09},
                      ClosedDiscCase{"dvdr_250", "dvd-rw", 0x11, 20000, "ONCE", "2.50", 0x11},
                      ClosedDiscCase{"dvdplusr_200", "dvd-rw", 0x1B, 20000, "ONCE", "2.00", 0x1B},
                      ClosedDiscCase{"dvdplusr_dl_260", "dvd-rw", 0x2B, 40000, "ONCE", "2.60", 0x2B},
                      ClosedDiscCase{"dvdr_dl_sequential_200", "dvd-rw", 0x15, 40000, "ONCE", "2.00", 0x15},
                      ClosedDiscCase{"dvdr_dl_layer_jump_200", "dvd-r-dl", 0x15, 40000, "JUMP", "2.00", 0x16},
                      ClosedDiscCase{"bdr_srm_250", "bd", 0x41, 60000, "ONCE", "2.50", 0x41},
                      ClosedDiscCase{"bdr_pow_260", "bd-pow", 0x41, 120000, "POW", "2.60", 0x41}),
    [](const ::testing::TestParamInfo<ClosedDiscCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace close_test
