// Outside readers: udfdump (udfclient package) and 7-Zip read our images as
// black boxes. What each tool cannot read is recorded in the kinds table:
//  - udfdump reads a regular file as one session from block 0 with
//    "-b 2048"; it refuses write-once (VAT) images cut after their last
//    written block ("Disc size too small to put an UDF filingsystem on").
//  - 7z opens plain, metadata and pseudo-overwrite volumes but neither
//    sparable nor VAT volumes ("Cannot open the file as archive"). On every
//    UDF image file it opens, ours and newfs_udf's alike, it reports
//    "Headers Error" and data after the end of the archive (the end anchors).
//  - udfclient's writer places File Entries only in the first 1/1024 of the
//    partition and answers "No space left on device" once those blocks are
//    used, however free the rest is: on newfs_udf's own 20,000-block volume
//    the 15th file is refused. Our space-bitmap volumes have their first
//    32 blocks used (bitmap, file set, root, and the group fix-up), so
//    udfclient takes no file into a partition under 33,792 blocks and
//    len/1024 - 32 files above it (UdfclientWriter below).
//  - udfclient opens volumes with a metadata partition (2.50, 2.60) read
//    only: "read-only support for Metadata partition".
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "udf_test_support.h"
#include "udfcheck.h"

namespace udf {
namespace {

struct CommandResult {
  int Status = -1;
  std::string Output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.Output.append(buf.data(), n);
  r.Status = ::pclose(p);
  return r;
}

bool HaveTool(const char* name) { return RunCommand(std::string("command -v ") + name).Status == 0; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct ToolKind {
  const char* Name;
  UdfBuildRequest Request;
  bool UdfdumpReads;
  bool SevenZipReads;
  const char* UdfdumpMapping;  // how udfdump describes partition map 0
  const char* UdfdumpStream;   // a stream udfdump lists, or null
};
// Test lists show the case by its name.
void PrintTo(const ToolKind& k, std::ostream* os) { *os << k.Name; }

std::vector<ToolKind> Kinds() {
  using namespace test;
  UdfBuildRequest mirror = RewritableRequest(3, 30000, false);
  mirror.FullMirror = true;
  return {
      {"plain150", RewritableRequest(0, 20000, false), true, true, "mapping 0 on 0 as direct", nullptr},
      {"plain200", RewritableRequest(1, 20000, false), true, true, "mapping 0 on 0 as direct", nullptr},
      {"sparable150", RewritableRequest(0, 20000, true), true, false, "mapping 0 on 0 as sparable", nullptr},
      {"sparable200", RewritableRequest(1, 20000, true), true, false, "mapping 0 on 0 as sparable",
       ":Streamdir/*UDF Non-Allocatable Space"},
      {"metadata250", RewritableRequest(2, 20000, false), true, true, "mapping 1 on 0 as metadata", nullptr},
      {"metadata260_mirror", mirror, true, true, "mapping 1 on 0 as metadata", nullptr},
      {"pow260", PseudoOverwriteRequest(40000), true, true, "mapping 1 on 0 as metadata", nullptr},
      {"vat150", WriteOnceRequest(0, 5000), false, false, nullptr, nullptr},
      {"vat200", WriteOnceRequest(1, 5000), false, false, nullptr, nullptr},
  };
}

class OutsideReaders : public ::testing::TestWithParam<ToolKind> {
 protected:
  void SetUp() override {
    ToolKind kind = GetParam();
    path = test::TempImagePath(std::string("tools-") + kind.Name);
    bool cut = (kind.Request.Flags & UDF_FLAG_VAT) != 0;
    test::CRecordingSink sink(path, cut ? CImageFileSink::FileLength::AfterLastWritten
                                        : CImageFileSink::FileLength::WholeVolume);
    ASSERT_EQ(BuildUdfVolume(kind.Request, sink), 0u);
    ASSERT_TRUE(udfcheck::CheckUdfImage(path, {}).Ok());
  }
  void TearDown() override { std::remove(path.c_str()); }
  std::string path;
};

TEST_P(OutsideReaders, Udfdump) {
  if (!HaveTool("udfdump")) GTEST_SKIP() << "udfdump (package udfclient) is not installed";
  ToolKind kind = GetParam();
  CommandResult r = RunCommand("timeout 60 udfdump -b 2048 -t '" + path + "'");
  if (!kind.UdfdumpReads) {
    EXPECT_TRUE(Contains(r.Output, "Disc size too small")) << r.Output;
    return;
  }
  EXPECT_TRUE(Contains(r.Output, "UDF sessions : Yes")) << r.Output;
  EXPECT_TRUE(Contains(r.Output, "Logical volume  `")) << r.Output;
  EXPECT_TRUE(Contains(r.Output, "`:`TESTVOL`:`TESTVOL`")) << r.Output;
  EXPECT_TRUE(Contains(r.Output, "contains logical volume  `TESTVOL`")) << r.Output;
  EXPECT_TRUE(Contains(r.Output, "by/for application `*KSO OstrelDisc'")) << r.Output;
  EXPECT_TRUE(Contains(r.Output, "marked closed")) << r.Output;
  EXPECT_TRUE(Contains(r.Output, kind.UdfdumpMapping)) << r.Output;
  EXPECT_TRUE(Contains(r.Output, "Root dir dump")) << r.Output;
  if (kind.UdfdumpStream != nullptr) {
    EXPECT_TRUE(Contains(r.Output, kind.UdfdumpStream)) << r.Output;
  }
  for (const char* bad : {"error", "Error", "CRC", "corrupt", "bailing"})
    EXPECT_FALSE(Contains(r.Output, bad)) << bad << "\n" << r.Output;
}

TEST_P(OutsideReaders, SevenZip) {
  if (!HaveTool("7z")) GTEST_SKIP() << "7z (package p7zip-full) is not installed";
  ToolKind kind = GetParam();
  CommandResult list = RunCommand("timeout 60 7z l '" + path + "'");
  if (!kind.SevenZipReads) {
    EXPECT_TRUE(Contains(list.Output, "Cannot open the file as archive")) << list.Output;
    return;
  }
  EXPECT_TRUE(Contains(list.Output, "Type = Udf")) << list.Output;
  EXPECT_TRUE(Contains(list.Output, "VolumeId: TESTVOL")) << list.Output;
  EXPECT_TRUE(Contains(list.Output, "  Id: TESTVOL")) << list.Output;
  EXPECT_TRUE(Contains(list.Output, "ApplicationId: *KSO OstrelDisc")) << list.Output;
  EXPECT_TRUE(Contains(list.Output, " 0 files")) << list.Output;
  // The only diagnostics are those 7z gives any UDF image file.
  size_t errors = list.Output.find("ERRORS:\n");
  ASSERT_NE(errors, std::string::npos) << list.Output;
  EXPECT_EQ(list.Output.substr(errors, 31), "ERRORS:\nHeaders Error\nWARNINGS:") << list.Output;
  CommandResult test = RunCommand("timeout 60 7z t '" + path + "'");
  EXPECT_FALSE(Contains(test.Output, "CRC Failed")) << test.Output;
  EXPECT_FALSE(Contains(test.Output, "Data Error")) << test.Output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutsideReaders, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

// udfclient's writer as a black box: how many small files it takes into a
// volume depends only on the free blocks in the first 1/1024 of the
// partition, on newfs_udf's volume as on ours; the files it took read back
// through udfclient and 7z, and our checker accepts the volume.
struct WriterCase {
  const char* Name;
  uint32_t Blocks;     // volume size
  bool Ours;           // built by us, else by newfs_udf
  int FilesThatFit;    // of kWriterFiles
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.Name; }
constexpr int kWriterFiles = 20;

class UdfclientWriter : public ::testing::TestWithParam<WriterCase> {
 protected:
  void TearDown() override {
    if (!dir.empty()) RunCommand("rm -rf '" + dir + "'");
  }
  std::string dir;
};

TEST_P(UdfclientWriter, TakesFilesOnlyWhileTheStartOfThePartitionHasRoom) {
  for (const char* tool : {"udfclient", "newfs_udf", "7z"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  const WriterCase& c = GetParam();
  dir = test::TempImagePath(std::string("udfclient-") + c.Name) + ".d";
  ASSERT_EQ(RunCommand("mkdir -p '" + dir + "/in' '" + dir + "/out'").Status, 0);
  const std::string image = dir + "/volume.img";
  if (c.Ours) {
    test::CRecordingSink sink(image, CImageFileSink::FileLength::WholeVolume);
    UdfBuildRequest request = test::RewritableRequest(1, c.Blocks, false);
    ASSERT_EQ(BuildUdfVolume(request, sink), 0u);
  } else {
    ASSERT_EQ(RunCommand("newfs_udf -b 2048 -s " + std::to_string(c.Blocks) + " -L TESTVOL '" + image + "'").Status, 0);
  }
  std::string puts, names;
  for (int i = 0; i < kWriterFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(RunCommand("printf 'file %d' " + std::to_string(i) + " > '" + dir + "/in/" + name + "'").Status, 0);
    puts += "put " + name + "\\n";
  }
  const std::string listing = RunCommand("printf 'ls\\nquit\\n' | timeout 60 udfclient -b 2048 '" + image + "'").Output;
  const size_t at = listing.find("Directory listing of /\n");
  ASSERT_NE(at, std::string::npos) << listing;
  const size_t end = listing.find('\n', at + 23);
  const std::string volume = listing.substr(listing.rfind(' ', end) + 1, end - listing.rfind(' ', end) - 1);
  const std::string written = RunCommand("cd '" + dir + "/in' && printf 'cd " + volume + "\\n" + puts +
                                         "quit\\n' | timeout 120 udfclient -W -b 2048 '" + image + "'").Output;
  int refused = 0;
  for (size_t p = 0; (p = written.find("No space left on device", p)) != std::string::npos; ++p) ++refused;
  EXPECT_EQ(kWriterFiles - refused, c.FilesThatFit) << written;

  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(image, {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(int(r.RootNames.size()), c.FilesThatFit) << r.Summary();
  RunCommand("timeout 60 7z x -y -o'" + dir + "/7z' '" + image + "'");
  for (int i = 0; i < c.FilesThatFit; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(RunCommand("cmp '" + dir + "/in/" + name + "' '" + dir + "/7z/" + name + "' && echo same").Output, "same\n") << name;
  }
  if (c.FilesThatFit > 0) {
    RunCommand("cd '" + dir + "/out' && printf 'cd " + volume + "\\nget f0\\nquit\\n' | timeout 60 udfclient -b 2048 '" + image + "'");
    EXPECT_EQ(RunCommand("cmp '" + dir + "/in/f0' '" + dir + "/out/f0' && echo same").Output, "same\n");
  }
}

// newfs_udf: 19,389 partition blocks, File Entries in blocks 0-17, 0-3 used.
// Ours: the first 32 blocks used; 19,456 and 39,456 partition blocks.
INSTANTIATE_TEST_SUITE_P(Volumes, UdfclientWriter,
                         ::testing::Values(WriterCase{"newfs_udf_20000", 20000, false, 14},
                                           WriterCase{"ours_20000", 20000, true, 0},
                                           WriterCase{"ours_40000", 40000, true, 6}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace udf
