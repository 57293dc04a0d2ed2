// Plimsett formats each kind of rewritable disc; the disc then holds a sound
// UDF volume behind the bridge image.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "outside_readers.h"
#include "plimsett_test_support.h"

namespace plimsett::testing {
namespace {

// One medium and run. Model and Profile choose the drive and the disc, and Input is the text typed
// at the prompts. Maps, Revision and Mrw are what the checker and the disc state must report
// afterwards.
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

// Lets the test framework print only the case's name in failure messages.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.Name; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PlimsettFormats : public PlimsettDriveTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PlimsettFormats, FormatsAndTheVolumeChecks) {
  const FormatCase& c = GetParam();
  // The drive must exist before a medium is inserted, and both come before the run.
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
  // A FormattedBlocks of zero means the whole Capacity is taken as the volume.
  const uint32_t blocks = disc.FormattedBlocks != 0 ? disc.FormattedBlocks : disc.Capacity;
  // The checker looks for BEA01 right at block 16, where the bridge keeps its
  // ISO 9660 descriptors; the recognition sequence is checked below.
  udfcheck::CheckOptions options;
  // The file path this returns is what every checker and outside tool below opens.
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
  // Revisions from 0x200 up expect NSR03 and lower ones NSR02: 0x150 gives NSR02 and 0x250 gives
  // NSR03.
  EXPECT_EQ(id(20), c.Revision >= 0x200 ? "NSR03" : "NSR02");
  EXPECT_EQ(id(21), "TEA01");
  EXPECT_EQ(disc.Mrw, c.Mrw);

  // The last argument says whether 7z is expected to open the volume; it is false only for a
  // sparable map.
  ExpectOutsideReadersOpen(volume, "PLIM TEST", c.Maps != std::vector<std::string>{"sparable"});
}

// Each case starts with the label split in two words, which the parser joins to "PLIM TEST", the
// identifier the checker expects.
std::vector<std::string> Args(std::initializer_list<const char*> a) {
  std::vector<std::string> v = {"/L:PLIM", "TEST"};
  v.insert(v.end(), a.begin(), a.end());
  return v;
}

const std::vector<std::string> kType1 = {"type1"}, kSparable = {"sparable"}, kMetadata = {"type1", "metadata"};

// Input holds one answer per question asked. The two "cd-rw" cases get two answers: with the first
// answered n the disc is expected without Mrw, and with y it is expected with Mrw. The last lambda
// names each instance after its case.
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
        // Too small for Mount Rainier's tables: a plain DVD+RW in a Mount Rainier writer.
        FormatCase{"dvdplusrw_small_in_mrw_writer", "dvd-rw", 0x1A, "blank", 20000, Args({"/V:2.00", "/Q"}), "y\n", kType1, 0x200},
        FormatCase{"dvdram_quick_200", "dvd-rw", 0x12, "blank", 40000, Args({"/V:2.00", "/Q"}), "y\n", kType1, 0x200},
        FormatCase{"dvdram_full_260", "dvd-rw", 0x12, "blank", 40000, Args({"/V:2.60", "/F"}), "y\n", kMetadata, 0x260},
        FormatCase{"bdre_full_250", "bd", 0x43, "blank", 60000, Args({"/V:2.50", "/F"}), "y\n", kMetadata, 0x250},
        FormatCase{"bdre_quick_150", "bd", 0x43, "blank", 60000, Args({"/V:1.50", "/Q"}), "y\n", kType1, 0x150}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.Name); });

// udfclient (another system's writer) writes into the volumes Plimsett
// makes: a folder and a 300,000-byte file, after which our checker, udfdump
// and 7z read the volume and the file comes back byte for byte.
struct RoundTripCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  uint32_t Capacity;
  std::vector<std::string> Args;
  // False for the sparable case only, matching the format table's note that 7z opens no sparable
  // volume.
  bool SevenZipReads;  // 7z opens no sparable volume
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.Name; }

class UdfclientRoundTrip : public PlimsettDriveTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(UdfclientRoundTrip, WritesAFolderAndAFileOthersReadBack) {
  // Skipped rather than failed when the outside tools are absent.
  if (!HaveTool("udfclient") || !HaveTool("udfdump")) GTEST_SKIP() << "udfclient is not installed";
  const RoundTripCase& c = GetParam();
  MakeDrive(c.Model);
  Insert(c.Profile, "blank", c.Capacity);
  std::vector<std::string> args = {"E:", "/L:RT"};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  ASSERT_EQ(RunInProcess(args, "y\n").Exit, 0);
  const ostrel::mmc::DiscState disc = DiscNow();
  const std::string volume = VolumeCopy(disc.FormattedBlocks != 0 ? disc.FormattedBlocks : disc.Capacity);

  const std::string dir = discDir_ + "/roundtrip";
  std::filesystem::create_directories(dir);
  // Each byte is derived from its index, so the content is not uniform and a misplaced block would
  // change the compared bytes.
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 2654435761u) >> 13);
  { std::ofstream(dir + "/f300k", std::ios::binary) << content; }
  // udfclient names the volume in its root listing; commands go to it.
  const std::string listing = RunTool("cd '" + dir + "' && printf 'ls\\nquit\\n' | timeout 60 udfclient -b 2048 '" + volume + "'");
  std::string name;
  std::istringstream words(listing);
  for (std::string w; words >> w;)
    if (w.find(":RT:") != std::string::npos) name = w;
  ASSERT_FALSE(name.empty()) << listing;
  // The second run enters the volume, makes "newdir" and copies f300k from the folder it runs in.
  const std::string written = RunTool("cd '" + dir + "' && printf 'cd " + name +
                                         "\\nmkdir newdir\\nput f300k\\nquit\\n' | timeout 60 udfclient -W -b 2048 '" + volume + "'");
  // "No space left" in the output means the file did not fit in the volume Plimsett made.
  EXPECT_FALSE(Contains(written, "No space left")) << written;

  // After the outside write, our checker must still accept the volume and list both new names in
  // the root.
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(volume, {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_NE(std::find(r.RootNames.begin(), r.RootNames.end(), "newdir"), r.RootNames.end()) << r.Summary();
  EXPECT_NE(std::find(r.RootNames.begin(), r.RootNames.end(), "f300k"), r.RootNames.end()) << r.Summary();
  const std::string dump = RunTool("timeout 60 udfdump -b 2048 -t '" + volume + "'");
  EXPECT_TRUE(Contains(dump, "f300k")) << dump;
  // The udfdump output must contain none of these words.
  for (const char* bad : {"error", "Error", "bailing", "corrupt"}) EXPECT_FALSE(Contains(dump, bad)) << dump;
  if (c.SevenZipReads && HaveTool("7z")) {
    // 7z extracts f300k to its standard output and cmp compares it with the original. "same" is
    // echoed only when cmp succeeds, so it proves the file came back byte for byte.
    EXPECT_EQ(RunTool("cd '" + dir + "' && timeout 60 7z e -so '" + volume + "' f300k 2>/dev/null | cmp - f300k && echo same"),
              "same\n");
  }
}

// The "dvd-rw" model with profile 0x14 gives a sparable map, as in the format table, so 7z is not
// run for it.
INSTANTIATE_TEST_SUITE_P(
    Media, UdfclientRoundTrip,
    ::testing::Values(RoundTripCase{"dvdplusrw_200", "dvd-rw-nomrw", 0x1A, 40000, {"/V:2.00"}, true},
                      RoundTripCase{"bdre_200", "bd", 0x43, 60000, {"/V:2.00", "/Q"}, true},
                      RoundTripCase{"dvdrw_200_sparable", "dvd-rw", 0x14, 40000, {"/V:2.00", "/Q"}, false}),
    [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace plimsett::testing
