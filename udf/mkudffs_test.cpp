// Whole builds of every kind of volume, checked by the independent checker.
#include "mkudffs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

#include "udf_test_support.h"
#include "udfcheck.h"

namespace udf {
namespace {

// Reads one whole block at block times kBlockSize. A failed open or short read is reported as a
// test failure and leaves zeros in the returned block.
std::vector<uint8_t> ReadBlock(const std::string& path, uint64_t block) {
  std::vector<uint8_t> b(kBlockSize);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, b.data(), b.size(), off_t(block * kBlockSize)), ssize_t(b.size()));
  ::close(fd);
  return b;
}

// Little-endian 16-bit read that does not depend on the host's byte order.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// Reads four bytes in host order, so it decodes the on-disc little-endian fields only on a
// little-endian host.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// One matrix case: its display name, the request to build, and the partition map names the checker
// must report, in order.
struct Kind {
  const char* Name;
  UdfBuildRequest Request;
  std::vector<std::string> Maps;
};
// Test lists show the case by its name.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.Name; }

// Takes the request by value so each case edits its own copy; lambdas without captures convert to
// the function pointer.
UdfBuildRequest With(UdfBuildRequest r, void (*edit)(UdfBuildRequest&)) {
  edit(r);
  return r;
}

// Covers each revision index across plain, sparable, metadata, VAT and pseudo-overwrite volumes.
// Start blocks, defects, a background format status and packet length 16 are added as variations,
// with raw flag values where a case needs them.
std::vector<Kind> Matrix() {
  using test::PseudoOverwriteRequest;
  using test::RewritableRequest;
  using test::WriteOnceRequest;
  std::vector<std::string> t1 = {"type1"}, sp = {"sparable"}, vat = {"type1", "virtual"}, md = {"type1", "metadata"};
  return {
      {"plain150", RewritableRequest(0, 20000, false), t1},
      {"plain200", RewritableRequest(1, 20000, false), t1},
      {"plain200_start_1000", With(RewritableRequest(1, 20000, false), [](UdfBuildRequest& r) { r.StartBlock = 1000; }), t1},
      {"plain150_bridge", With(RewritableRequest(0, 20000, false), [](UdfBuildRequest& r) { r.Flags |= 0x400; }), t1},
      {"plain200_defects", With(RewritableRequest(1, 40000, false), [](UdfBuildRequest& r) { r.Defects = {{3000, 40}, {39000, 1}}; }), t1},
      {"plain200_background", With(RewritableRequest(1, 20000, false), [](UdfBuildRequest& r) { r.BackgroundFormatStatus = 2; }), t1},
      {"sparable150", RewritableRequest(0, 20000, true), sp},
      {"sparable200", RewritableRequest(1, 20000, true), sp},
      {"sparable200_dvdrw", With(RewritableRequest(1, 20000, true), [](UdfBuildRequest& r) { r.Flags |= 0x4400; r.MountRainier = true; }), sp},
      {"sparable250_packet16", With(RewritableRequest(2, 20000, false), [](UdfBuildRequest& r) { r.Flags = (r.Flags & ~0x2000u) | 0x8000; r.PacketLength = 16; }), sp},
      {"metadata250", RewritableRequest(2, 20000, false), md},
      {"metadata260_mirror", With(RewritableRequest(3, 20000, false), [](UdfBuildRequest& r) { r.FullMirror = true; }), md},
      {"metadata250_mirror_packet16", With(RewritableRequest(2, 30000, false), [](UdfBuildRequest& r) { r.FullMirror = true; r.PacketLength = 16; }), md},
      {"metadata260_big_bitmap", With(RewritableRequest(3, 40000, false), [](UdfBuildRequest& r) { r.MetadataFileSize = 16384; }), md},
      {"metadata250_bridge_start_500", With(RewritableRequest(2, 20000, false), [](UdfBuildRequest& r) { r.Flags |= 0x400; r.StartBlock = 500; }), md},
      {"vat150", WriteOnceRequest(0, 5000), vat},
      {"vat200", WriteOnceRequest(1, 5000), vat},
      {"vat250", WriteOnceRequest(2, 5000), vat},
      {"vat260_bridge_start_3000", With(WriteOnceRequest(3, 5000), [](UdfBuildRequest& r) { r.Flags |= 0x400; r.StartBlock = 3000; }), vat},
      {"pow260", PseudoOverwriteRequest(40000), md},
      {"pow260_mirror", With(PseudoOverwriteRequest(40000), [](UdfBuildRequest& r) { r.FullMirror = true; }), md},
  };
}

class EveryKind : public ::testing::TestWithParam<Kind> {};

TEST_P(EveryKind, PassesTheIndependentChecker) {
  Kind kind = GetParam();
  // VAT builds are written only up to the last written block; all others as the whole volume.
  bool writeOnce = (kind.Request.Flags & UDF_FLAG_VAT) != 0;
  std::string path = test::TempImagePath(kind.Name);
  test::CRecordingSink sink(path, writeOnce ? CImageFileSink::FileLength::AfterLastWritten
                                            : CImageFileSink::FileLength::WholeVolume);
  // Kept for the checker, which must be told where the session begins.
  uint32_t start = kind.Request.StartBlock;
  ASSERT_EQ(BuildUdfVolume(kind.Request, sink), 0u);
  // The recording sink counted pool chunks while writing, so the pool was still alive inside
  // WriteVolumeImage and was released once BuildUdfVolume returned.
  EXPECT_GT(sink.PoolChunks, 0u);
  EXPECT_EQ(BuilderMemPool().ChunkCount(), 0u) << "the pool is released whole after the build";
  // Every descriptor has a block of its own: a second write of a block
  // (such as a terminating descriptor put behind the one-block integrity
  // sequence of a write-once build, where the reserve sequence begins)
  // would fail on write-once media.
  EXPECT_EQ(sink.BlocksWrittenTwice(), std::vector<uint32_t>{});

  udfcheck::CheckOptions options;
  options.SessionStart = start;
  // Without the bridge flag a recognition sequence follows the reserved area, and only then does
  // the checker require one.
  options.RequireVrs = (kind.Request.Flags & UDF_FLAG_BRIDGE) == 0;
  udfcheck::CheckResult result = udfcheck::CheckUdfImage(path, options);
  EXPECT_TRUE(result.Ok()) << result.Summary();
  EXPECT_EQ(result.PartitionMaps, kind.Maps);
  EXPECT_EQ(result.LogicalVolumeIdentifier, "TESTVOL");
  EXPECT_EQ(result.VolumeIdentifier, "TESTVOL");
  EXPECT_EQ(result.Directories, 1u);
  bool endAnchors = (sink.Flags & UDF_FLAG_NO_END_ANCHORS) == 0;
  // The last anchor sits on the last extent exactly when end anchors were written; with
  // UDF_FLAG_NO_END_ANCHORS it must not.
  EXPECT_EQ(result.AnchorBlocks.back() == sink.Extents.back().Start, endAnchors);
  std::remove(path.c_str());
}

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Matrix, EveryKind, ::testing::ValuesIn(Matrix()),
                         [](const auto& info) { return std::string(info.param.Name); });

class Build : public ::testing::Test {
 protected:
  // Each run writes to the same file, named after the running test, and replaces the sink. A test
  // may therefore build several times and inspect the latest image.
  uint32_t Run(UdfBuildRequest request, CImageFileSink::FileLength length = CImageFileSink::FileLength::WholeVolume) {
    path = test::TempImagePath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    sink = std::make_unique<test::CRecordingSink>(path, length);
    return BuildUdfVolume(request, *sink);
  }
  void TearDown() override { std::remove(path.c_str()); }
  udfcheck::CheckResult Check(uint32_t start = 0) {
    udfcheck::CheckOptions o;
    o.SessionStart = start;
    return udfcheck::CheckUdfImage(path, o);
  }
  // Partition block of the image's partition descriptor (main sequence, block 2).
  uint32_t PartitionStartOnDisc() {
    // Returns the start of the first partition-space extent, or 0 when the layout has none.
    for (const auto& e : sink->Extents)
      if (e.Type == EXT_PSPACE) return e.Start;
    return 0;
  }
  std::string path;
  std::unique_ptr<test::CRecordingSink> sink;
};

TEST_F(Build, VatEntriesAndHeaderByRevision) {
  ASSERT_EQ(Run(test::WriteOnceRequest(0, 5000), CImageFileSink::FileLength::AfterLastWritten), 0u);
  // The second build below reuses p, relying on the same size and start to give the same partition
  // start.
  uint32_t p = PartitionStartOnDisc();
  auto vat = ReadBlock(path, p + 2);  // FSD at 0, root at 1, the VAT's entry at 2
  EXPECT_EQ(U16(vat, 0), TAG_FE);
  // Data begins after the 176-byte entry header plus the extended attribute length read at 168.
  // Three entries are expected, mapping blocks 0, 1 and 2 to themselves.
  size_t data = 176 + U32(vat, 168);
  EXPECT_EQ(U32(vat, 172), 3 * 4 + 36u);
  EXPECT_EQ(U32(vat, data), 0u);
  EXPECT_EQ(U32(vat, data + 4), 1u);
  EXPECT_EQ(U32(vat, data + 8), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vat.data() + data + 13)), "*UDF Virtual Alloc Tbl");
  // A one-block integrity sequence and a 16-block reserve sequence precede the partition, as in
  // the layout test, where they sit at 1273 and 1274 before the partition at 1290.
  auto lvid = ReadBlock(path, p - 17);
  EXPECT_EQ(lvid[0], TAG_LVID);
  EXPECT_EQ(U32(lvid, 28), 0u) << "a write-once volume's integrity stays open";
  EXPECT_TRUE(Check().Ok());

  UdfBuildRequest r = test::WriteOnceRequest(1, 5000);
  r.Label = "MYDISC";
  ASSERT_EQ(Run(r, CImageFileSink::FileLength::AfterLastWritten), 0u);
  vat = ReadBlock(path, p + 2);
  // From revision index 1 the VAT sits in an extended file entry with a 216-byte header, whose
  // extended attribute length is read at 208.
  EXPECT_EQ(U16(vat, 0), TAG_EFE);
  EXPECT_EQ(vat[16 + 11], 248);
  data = 216 + U32(vat, 208);
  EXPECT_EQ(vat[data], 152);
  // The label, not a fixed text: from UDF 2.00 readers take it from here.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vat.data() + data + 5), 6), "MYDISC");
  EXPECT_EQ(U32(vat, data + 132), 0xFFFFFFFFu);  // no previous VAT
  EXPECT_EQ(vat[data + 144], 0x01);              // revisions stay 0x0201
  EXPECT_EQ(vat[data + 145], 0x02);
  // After the header come the entries, again mapping 0 and 1 to themselves; the third is unused
  // and all ones.
  EXPECT_EQ(U32(vat, data + 152), 0u);
  EXPECT_EQ(U32(vat, data + 156), 1u);
  EXPECT_EQ(U32(vat, data + 160), 0xFFFFFFFFu) << "unused entries map nothing";
  udfcheck::CheckResult result = Check();
  EXPECT_TRUE(result.Ok()) << result.Summary();
}

TEST_F(Build, SparableRootHoldsTheNonAllocatableSpaceFileAtRevision150) {
  ASSERT_EQ(Run(test::RewritableRequest(0, 20000, true)), 0u);
  udfcheck::CheckResult result = Check();
  ASSERT_TRUE(result.Ok()) << result.Summary();
  // At revision index 0 the non-allocatable space file is a named file in the root. At index 1 it
  // is a stream instead, and the root lists nothing.
  EXPECT_EQ(result.RootNames, (std::vector<std::string>{"Non-Allocatable Space"}));
  EXPECT_EQ(result.Files, 1u);
  EXPECT_EQ(result.Directories, 1u);
  uint32_t p = PartitionStartOnDisc();
  auto root = ReadBlock(path, p + 3);  // bitmap at 0-1, FSD at 2, root at 3
  EXPECT_EQ(U16(root, 0), TAG_FE);
  EXPECT_EQ(U32(root, 160), 0u);
  auto nas = ReadBlock(path, p + 4);
  EXPECT_EQ(U32(nas, 160), 16u);
  EXPECT_EQ(nas[16 + 18] & 7, 0) << "no data, short allocation";

  ASSERT_EQ(Run(test::RewritableRequest(1, 20000, true)), 0u);
  result = Check();
  ASSERT_TRUE(result.Ok()) << result.Summary();
  EXPECT_TRUE(result.RootNames.empty());
  EXPECT_EQ(result.StreamNames, (std::vector<std::string>{"*UDF Non-Allocatable Space"}));
  EXPECT_EQ(result.Files, 0u);
}

TEST_F(Build, SparingTablesFollowThePacketLength) {
  struct Case {
    int Revision;
    uint32_t Packet, Entries, Spacing;
  } cases[] = {{2, 16, 64, 16}, {1, 16, 32, 32}, {0, 32, 32, 32}};
  for (const Case& c : cases) {
    // Traced: revision index 1 is below 2.50, so PrepareVolumeImage forces the sparable packet to
    // 32 despite the request's 16, giving 32 entries spaced 32 apart. Only revision index 2 keeps
    // 16, with 64 entries.
    UdfBuildRequest r = test::RewritableRequest(c.Revision, 20000, true);
    r.Flags = (r.Flags & ~0x2000u) | 0x8000;
    r.PacketLength = c.Packet;
    ASSERT_EQ(Run(r), 0u);
    uint32_t table = 0, space = 0;
    for (const auto& e : sink->Extents) {
      // table takes the first sparing table's block; space ends with the start of the last
      // sparing-space extent.
      if (e.Type == EXT_STABLE && table == 0) table = e.Start;
      if (e.Type == EXT_SSPACE) space = e.Start;
    }
    auto b = ReadBlock(path, table);
    EXPECT_EQ(b[48] | (b[49] << 8), int(c.Entries)) << "revision index " << c.Revision;
    // The first entry's original location is all ones and its mapped location is the start of the
    // sparing space; the second entry maps one spacing further on.
    EXPECT_EQ(U32(b, 56), 0xFFFFFFFFu);
    EXPECT_EQ(U32(b, 60), space);
    EXPECT_EQ(U32(b, 68), space + c.Spacing);
    EXPECT_TRUE(Check().Ok()) << Check().Summary();
  }
}

TEST_F(Build, MetadataFilesAreAllocatedInThePartitionBitmap) {
  UdfBuildRequest r = test::RewritableRequest(2, 300000, false);
  r.FullMirror = true;
  ASSERT_EQ(Run(r), 0u);
  udfcheck::CheckResult result = Check();
  ASSERT_TRUE(result.Ok()) << result.Summary();
  std::vector<uint32_t> meta;
  for (const auto& e : sink->Extents)
    if (e.Type == EXT_MSPACE) meta.push_back(e.Start - PartitionStartOnDisc());
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0], 64u) << "bitmap 0-18, entries 19-21, 16 blocks on, aligned to 32";
  EXPECT_EQ(meta[1], 200000u) << "the mirror starts at 2/3 of the size, aligned";
  // Free space: the partition less the bitmap, the three file entries, the two
  // 2048-block metadata extents and the rest of the first 32-block group.
  uint32_t partition = 0;
  // Metadata extents count as part of the partition they sit in.
  for (const auto& e : sink->Extents)
    if (e.Type == EXT_PSPACE || e.Type == EXT_MSPACE) partition += e.Blocks;
  EXPECT_EQ(result.FreeBlocks, partition - 32 - 2 * 2048);
}

TEST_F(Build, PseudoOverwriteUsesTheGivenMetadataPlace) {
  UdfBuildRequest r = test::PseudoOverwriteRequest(0x18000);
  r.MetadataFileStart = 33280;
  r.MetadataFileSize = 0x8000;
  ASSERT_EQ(Run(r), 0u);
  udfcheck::CheckResult result = Check();
  EXPECT_TRUE(result.Ok()) << result.Summary();
  // The format run reserves the metadata track at an absolute block; inside
  // the partition that start is not a multiple of the alignment unit.
  EXPECT_EQ(result.Warnings, (std::vector<std::string>{"metadata file extent not aligned to the alignment unit"}));
  bool found = false;
  for (const auto& e : sink->Extents)
    if (e.Type == EXT_MSPACE) found = e.Start == 33280 && e.Blocks == 0x8000;
  EXPECT_TRUE(found);
  // The partition descriptor is the third block of the main sequence, which starts at 257.
  auto pd = ReadBlock(path, 257 + 2);
  EXPECT_EQ(pd[0], TAG_PD);
  EXPECT_EQ(U32(pd, 184), 0u);
  // Free: the partition less the two metadata file entries and the
  // metadata file, whose first blocks hold the file set and the root.
  uint32_t lvidAt = 0;
  for (const auto& e : sink->Extents)
    if (e.Type == EXT_LVID) lvidAt = e.Start;
  auto lvid = ReadBlock(path, lvidAt);
  ASSERT_EQ(lvid[0], TAG_LVID);
  // With L the partition length at byte 192 of the descriptor, the expected free count is L - 2 -
  // 32768.
  EXPECT_EQ(U32(lvid, 80), U32(pd, 192) - 2 - 0x8000);
}

TEST_F(Build, HighByteLabelIsSixteenBitInAllFourFields) {
  UdfBuildRequest r = test::RewritableRequest(1, 20000, false);
  r.Label = "Daten\xC3\xA9";  // in the locale's character set
  const char* saved = std::getenv("LC_ALL");
  const std::string previous = saved != nullptr ? saved : "";
  // The label is converted from the locale's character set, so the locale is fixed to UTF-8 for
  // the build and restored before any assertion can end the test.
  setenv("LC_ALL", "C.UTF-8", 1);
  const uint32_t built = Run(r);
  if (saved != nullptr) setenv("LC_ALL", previous.c_str(), 1);
  else unsetenv("LC_ALL");
  ASSERT_EQ(built, 0u);
  udfcheck::CheckResult result = Check();
  ASSERT_TRUE(result.Ok()) << result.Summary();
  EXPECT_EQ(result.VolumeIdentifier, "Daten\xC3\xA9");
  EXPECT_EQ(result.LogicalVolumeIdentifier, "Daten\xC3\xA9");
  auto pvd = ReadBlock(path, 288);  // no bridge: PVDS still at 288
  EXPECT_EQ(pvd[0], TAG_PVD);
  // 16 marks the 16-bit encoding; the length byte 13 is byte 0 plus six characters of two bytes
  // each.
  EXPECT_EQ(pvd[24], 16);
  EXPECT_EQ(pvd[24 + 31], 13);
}

// A label the logical volume identifier cannot hold whole fails the build
// before anything is written: never an empty or cut label in its place.
TEST_F(Build, ALabelTheDiscCannotHoldWholeWritesNothing) {
  const char* saved = std::getenv("LC_ALL");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("LC_ALL", "C.UTF-8", 1);
  // 127 characters are more than the 126 a 128-byte dstring holds once byte 0 and the length byte
  // are taken. The second label is not well-formed UTF-8.
  for (const std::string& label : {std::string(127, 'A'), std::string("\xE9t\xE9")}) {
    UdfBuildRequest r = test::RewritableRequest(1, 20000, false);
    r.Label = label;
    EXPECT_NE(Run(r), 0u) << label;
    // Run replaced the sink, so this checks that this particular build wrote nothing.
    EXPECT_TRUE(sink->Runs().empty()) << label;
  }
  if (saved != nullptr) setenv("LC_ALL", previous.c_str(), 1);
  else unsetenv("LC_ALL");
}

TEST_F(Build, SpaceBitmapTakesTheBlocksItNeeds) {
  // Partition blocks and bitmap blocks: 24 + 2024 bytes fill one block exactly.
  struct Case {
    uint32_t Size, Partition, BitmapBlocks;
  } cases[] = {{16833, 16192, 1}, {16865, 16224, 2}};
  for (const Case& c : cases) {
    ASSERT_EQ(Run(test::RewritableRequest(0, c.Size, false)), 0u);
    uint32_t blocks = 0;
    for (const auto& e : sink->Extents)
      if (e.Type == EXT_PSPACE) blocks = e.Blocks;
    ASSERT_EQ(blocks, c.Partition);
    auto pd = ReadBlock(path, 288 + 2);
    EXPECT_EQ(U32(pd, 56 + 8), c.BitmapBlocks * kBlockSize);
    // The file set descriptor follows the bitmap at the start of the partition.
    auto fsd = ReadBlock(path, PartitionStartOnDisc() + c.BitmapBlocks);
    EXPECT_EQ(U16(fsd, 0), TAG_FSD);
    EXPECT_TRUE(Check().Ok()) << Check().Summary();
  }
}

TEST_F(Build, FailureReleasesThePoolAndReportsTheLayoutLine) {
  UdfBuildRequest r = test::RewritableRequest(0, 100000, false);
  r.Defects = {{50000, 10}};
  // The same split-by-defect volume the layout test rejects, now failing through BuildUdfVolume.
  EXPECT_EQ(Run(r), 0x8008016Fu);
  EXPECT_EQ(BuilderMemPool().ChunkCount(), 0u);
  r = test::RewritableRequest(0, 20000, false);
  // Outside the 0 to 3 range, so PrepareVolumeImage fails before layout, and the pool is still
  // released.
  r.RevisionIndex = 7;
  EXPECT_NE(Run(r), 0u);
  EXPECT_EQ(BuilderMemPool().ChunkCount(), 0u);
}

TEST_F(Build, MountRainierMarksThePartitionDescriptor) {
  UdfBuildRequest r = test::RewritableRequest(0, 20000, true);
  r.MountRainier = true;
  ASSERT_EQ(Run(r), 0u);
  auto pd = ReadBlock(path, 288 + 2);
  // PrepareVolumeImage copies this mark into the partition descriptor's implementation use field,
  // found at byte 228 of the block.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pd.data() + 228), 8), "MRW DISC");
}

}  // namespace
}  // namespace udf
