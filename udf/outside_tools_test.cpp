// Outside readers: udfdump (udfclient package) and 7-Zip read our images as
// black boxes. What each tool cannot read is recorded in the kinds table:
//  - udfdump reads a regular file as one session from block 0 with
//    "-b 2048"; it refuses write-once (VAT) images cut after their last
//    written block ("Disc size too small to put an UDF filingsystem on").
//  - 7z opens plain, metadata and pseudo-overwrite volumes but neither
//    sparable nor VAT volumes ("Cannot open the file as archive"). On every
//    UDF image file it opens, ours and newfs_udf's alike, it reports
//    "Headers Error" and data after the end of the archive (the end anchors).
//  - udfclient's writer finds no free space on our space-bitmap volumes:
//    it gives up when the first 32-block group is wholly used, as the
//    packet fix-up marks it. So no put/get round trip is run here.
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

}  // namespace
}  // namespace udf
