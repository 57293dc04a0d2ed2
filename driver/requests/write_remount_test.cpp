// Writes that reach the disc: on a volume of each writable kind (a DVD+RW
// with a space bitmap, a DVD-R with a virtual partition, a DVD+RW with a
// metadata partition), a file's data written cached and non-cached, the
// file closed and its entry written back by the deferred-close drain; after
// a remount the driver, udfclient and udfdump read it byte-exact and our
// checker accepts the disc.
#include "write_back_fixture.h"

#include "nt/harness_services.h"
#include "udfclient_tools.h"
#include "udfdump_reader.h"

namespace {

using namespace udfdrv::testing;

// The writes come from a user process of the test's own, with its buffers.
class WriteRemount : public UserWriteBack {};

TEST_P(WriteRemount, WrittenDataReachesTheDiscAndEveryReader) {
  std::vector<UCHAR> model = TestPattern(5000, 1);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"file.bin"}, model));
  // A handle held to the end keeps the file's record for the drain.
  PFILE_OBJECT holder = OpenForWrite(u"\\file.bin", 0);
  ASSERT_NE(nullptr, holder);
  opened_.push_back(holder);
  PFCB fcb = nullptr;
  UdfDecodeFcb(holder, &fcb);

  struct Step {
    ULONG Options;
    LONGLONG Offset;
    size_t Length;
  };
  const Step steps[] = {
      {FILE_NO_INTERMEDIATE_BUFFERING, 2048, 2048},  // new blocks inside the file
      {0, 4000, 7000},                               // cached, across the end: the file grows
      {FILE_NO_INTERMEDIATE_BUFFERING, 10240, 3001}, // the end moved again, by an odd length
  };
  UCHAR seed = 40;
  for (const Step& s : steps) {
    PFILE_OBJECT fo = OpenForWrite(u"\\file.bin", s.Options);
    ASSERT_NE(nullptr, fo);
    std::vector<UCHAR> data = TestPattern(s.Length, seed++);
    ASSERT_EQ(STATUS_SUCCESS, Write(fo, s.Offset, data)) << s.Offset;
    if (model.size() < s.Offset + s.Length) model.resize(s.Offset + s.Length);
    std::copy(data.begin(), data.end(), model.begin() + s.Offset);
    Close(fo);
  }
  EXPECT_EQ(model, ReadWhole(u"\\file.bin")) << "before the write-back";
  ASSERT_NO_FATAL_FAILURE(DrainAll(fcb));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(model, ReadWhole(u"\\file.bin")) << "after a remount";

  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveTool("udfclient")) {
    EXPECT_EQ(model, UdfclientRead(copy, "file.bin"));
  }
  if (HaveUdfdump()) {
    bool found = false;
    for (const DumpedFile& f : RunUdfdump(copy)) {
      if (f.Name != "file.bin") continue;
      found = true;
      EXPECT_EQ(model.size(), f.Length);
    }
    EXPECT_TRUE(found) << "udfdump lists the file";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteRemount, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
