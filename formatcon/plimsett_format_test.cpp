// Plimsett formats each kind of rewritable disc; the disc then holds a sound
// UDF volume behind the bridge image.
#include "plimsett_test_support.h"

namespace plimsett::testing {
namespace {

struct FormatCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  const char* State;
  uint32_t Capacity;
  std::vector<std::string> Args;  // after the volume
  std::string Input;
  std::vector<std::string> Maps;
  uint16_t Revision;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.Name; }

class PlimsettFormats : public PlimsettDriveTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PlimsettFormats, FormatsAndTheVolumeChecks) {
  const FormatCase& c = GetParam();
  MakeDrive(c.Model);
  Insert(c.Profile, c.State, c.Capacity);
  std::vector<std::string> args = {"E:"};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  RunOutput out = RunInProcess(args, c.Input);
  ASSERT_EQ(out.Exit, 0) << out.Text();
  EXPECT_TRUE(out.Has("Format complete.")) << out.Text();
  EXPECT_TRUE(out.Has("Start formatting."));

  ostrel::mmc::DiscState disc = DiscNow();
  ASSERT_TRUE(disc.Formatted);
  const uint32_t blocks = disc.FormattedBlocks != 0 ? disc.FormattedBlocks : disc.Capacity;
  // The checker looks for BEA01 right at block 16, where the bridge keeps its
  // ISO 9660 descriptors; the recognition sequence is checked below.
  udfcheck::CheckOptions options;
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(blocks), options);
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.PartitionMaps, c.Maps);
  EXPECT_EQ(r.Revision, c.Revision);
  EXPECT_EQ(r.LogicalVolumeIdentifier, "PLIM TEST");

  // The bridge: ISO 9660 primary descriptor at 16 and the NSR digit by revision.
  auto id = [&](uint32_t block) { return std::string(reinterpret_cast<char*>(ReadImage(block).data()) + 1, 5); };
  EXPECT_EQ(id(16), "CD001");
  EXPECT_EQ(id(19), "BEA01");
  EXPECT_EQ(id(20), c.Revision >= 0x200 ? "NSR03" : "NSR02");
  EXPECT_EQ(id(21), "TEA01");
}

std::vector<std::string> Args(std::initializer_list<const char*> a) {
  std::vector<std::string> v = {"/L:PLIM", "TEST"};
  v.insert(v.end(), a.begin(), a.end());
  return v;
}

const std::vector<std::string> kType1 = {"type1"}, kSparable = {"sparable"}, kMetadata = {"type1", "metadata"};

INSTANTIATE_TEST_SUITE_P(
    Profiles, PlimsettFormats,
    ::testing::Values(
        FormatCase{"cdrw_quick_250", "cd-rw", 0x0A, "blank", 20000, Args({"/V:2.50", "/Q"}), "n\ny\n", kMetadata, 0x250},
        FormatCase{"cdrw_full_150", "cd-rw-nomrw", 0x0A, "blank", 20000, Args({"/V:1.50", "/F"}), "y\n", kType1, 0x150},
        FormatCase{"cdrw_mrw_200", "cd-rw", 0x0A, "blank", 40000, Args({"/V:2.00", "/Q"}), "y\ny\n", kType1, 0x200},
        FormatCase{"dvdrw_quick_150", "dvd-rw", 0x14, "blank", 40000, Args({"/V:1.50", "/Q"}), "y\n", kSparable, 0x150},
        FormatCase{"dvdrw_full_260_mirror", "dvd-rw", 0x14, "blank", 80000, Args({"/V:2.60", "/F", "/M"}), "y\n", kMetadata, 0x260},
        FormatCase{"dvdplusrw_250", "dvd-rw-nomrw", 0x1A, "blank", 40000, Args({"/V:2.50", "/Q"}), "y\n", kMetadata, 0x250},
        FormatCase{"dvdplusrw_200", "dvd-rw-nomrw", 0x1A, "blank", 40000, Args({"/V:2.00"}), "y\n", kType1, 0x200},
        FormatCase{"dvdplusmrw_150", "dvd-rw", 0x1A, "blank", 80000, Args({"/V:1.50", "/F"}), "y\n", kType1, 0x150},
        FormatCase{"dvdram_quick_200", "dvd-rw", 0x12, "blank", 40000, Args({"/V:2.00", "/Q"}), "y\n", kType1, 0x200},
        FormatCase{"dvdram_full_260", "dvd-rw", 0x12, "blank", 40000, Args({"/V:2.60", "/F"}), "y\n", kMetadata, 0x260},
        FormatCase{"bdre_full_250", "bd", 0x43, "blank", 60000, Args({"/V:2.50", "/F"}), "y\n", kMetadata, 0x250},
        FormatCase{"bdre_quick_150", "bd", 0x43, "blank", 60000, Args({"/V:1.50", "/Q"}), "y\n", kType1, 0x150}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace plimsett::testing
