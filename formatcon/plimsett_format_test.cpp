// Plimsett formats each kind of rewritable disc; the disc then holds a sound
// UDF volume behind the bridge image.
#include <array>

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
  bool Mrw = false;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.Name; }

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buffer;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0;) out.append(buffer.data(), n);
  ::pclose(p);
  return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
  const std::string volume = VolumeCopy(blocks);
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(volume, options);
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
  EXPECT_EQ(disc.Mrw, c.Mrw);

  // Outside readers, where they read this kind of volume (7z opens no
  // sparable volume).
  if (HaveTool("udfdump")) {
    const std::string dump = RunCommand("timeout 60 udfdump -b 2048 -t '" + volume + "'");
    EXPECT_TRUE(Contains(dump, "contains logical volume  `PLIM TEST`")) << dump;
    EXPECT_TRUE(Contains(dump, "Root dir dump")) << dump;
    for (const char* bad : {"error", "Error", "bailing", "corrupt"}) EXPECT_FALSE(Contains(dump, bad)) << dump;
  }
  if (HaveTool("7z") && c.Maps != std::vector<std::string>{"sparable"}) {
    const std::string list = RunCommand("timeout 60 7z l '" + volume + "'");
    EXPECT_TRUE(Contains(list, "Type = Udf")) << list;
    EXPECT_TRUE(Contains(list, "VolumeId: PLIM TEST")) << list;
  }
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
        FormatCase{"cdrw_mrw_200", "cd-rw", 0x0A, "blank", 40000, Args({"/V:2.00", "/Q"}), "y\ny\n", kType1, 0x200, true},
        FormatCase{"dvdrw_quick_150", "dvd-rw", 0x14, "blank", 40000, Args({"/V:1.50", "/Q"}), "y\n", kSparable, 0x150},
        FormatCase{"dvdrw_full_260_mirror", "dvd-rw", 0x14, "blank", 80000, Args({"/V:2.60", "/F", "/M"}), "y\n", kMetadata, 0x260},
        FormatCase{"dvdplusrw_250", "dvd-rw-nomrw", 0x1A, "blank", 40000, Args({"/V:2.50", "/Q"}), "y\n", kMetadata, 0x250},
        FormatCase{"dvdplusrw_200", "dvd-rw-nomrw", 0x1A, "blank", 40000, Args({"/V:2.00"}), "y\n", kType1, 0x200},
        FormatCase{"dvdplusmrw_150", "dvd-rw", 0x1A, "blank", 80000, Args({"/V:1.50", "/F"}), "y\n", kType1, 0x150, true},
        FormatCase{"dvdram_quick_200", "dvd-rw", 0x12, "blank", 40000, Args({"/V:2.00", "/Q"}), "y\n", kType1, 0x200},
        FormatCase{"dvdram_full_260", "dvd-rw", 0x12, "blank", 40000, Args({"/V:2.60", "/F"}), "y\n", kMetadata, 0x260},
        FormatCase{"bdre_full_250", "bd", 0x43, "blank", 60000, Args({"/V:2.50", "/F"}), "y\n", kMetadata, 0x250},
        FormatCase{"bdre_quick_150", "bd", 0x43, "blank", 60000, Args({"/V:1.50", "/Q"}), "y\n", kType1, 0x150}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace plimsett::testing
