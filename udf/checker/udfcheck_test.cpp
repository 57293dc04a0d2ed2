// The checker must catch real faults: each case builds a sound image, plants
// one fault (keeping tags valid where the fault is not the tag itself) and
// expects the checker to name it.
#include "udfcheck.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/testing/child_process.h"
#include "udf_test_support.h"

namespace udfcheck {
namespace {

class CImageFile {
 public:
  explicit CImageFile(std::string path) : m_Path(std::move(path)) {}
  std::vector<uint8_t> Read(uint64_t block, uint32_t blocks = 1) {
    std::vector<uint8_t> b(2048 * blocks);
    int fd = ::open(m_Path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, b.data(), b.size(), off_t(block * 2048)), ssize_t(b.size()));
    ::close(fd);
    return b;
  }
  void Write(uint64_t block, const std::vector<uint8_t>& b) {
    int fd = ::open(m_Path.c_str(), O_RDWR);
    EXPECT_EQ(::pwrite(fd, b.data(), b.size(), off_t(block * 2048)), ssize_t(b.size()));
    ::close(fd);
  }
  // Changes a descriptor and, unless told otherwise, makes its tag valid again.
  void Patch(uint64_t block, const std::function<void(uint8_t*)>& edit, bool retag = true, uint32_t blocks = 1) {
    std::vector<uint8_t> b = Read(block, blocks);
    edit(b.data());
    if (retag) {
      uint16_t length = uint16_t(b[10] | (b[11] << 8));
      EXPECT_LE(length + 16u, b.size());
      uint16_t crc = Crc16Ccitt(b.data() + 16, length);
      b[8] = uint8_t(crc);
      b[9] = uint8_t(crc >> 8);
      uint8_t sum = 0;
      for (int i = 0; i < 16; ++i)
        if (i != 4) sum = uint8_t(sum + b[i]);
      b[4] = sum;
    }
    Write(block, b);
  }

 private:
  std::string m_Path;
};

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool Mentions(const CheckResult& r, const std::string& text) {
  for (const std::string& e : r.Errors)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

class Checker : public ::testing::Test {
 protected:
  // Builds a volume; returns the partition's first block.
  uint32_t Make(udf::UdfBuildRequest request, bool cut = false) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    path = udf::test::TempImagePath(name);
    udf::test::CRecordingSink sink(path, cut ? udf::CImageFileSink::FileLength::AfterLastWritten
                                            : udf::CImageFileSink::FileLength::WholeVolume);
    EXPECT_EQ(udf::BuildUdfVolume(request, sink), 0u);
    uint32_t partition = 0;
    for (const auto& e : sink.Extents)
      if (e.Type == udf::EXT_PSPACE && partition == 0) partition = e.Start;
    CheckResult sound = CheckUdfImage(path, {});
    EXPECT_TRUE(sound.Ok()) << sound.Summary();
    return partition;
  }
  void TearDown() override { std::remove(path.c_str()); }
  std::string path;
};

TEST(Crc, EcmaExampleAndCheckValue) {
  const uint8_t ecma[] = {0x70, 0x6A, 0x77};
  EXPECT_EQ(Crc16Ccitt(ecma, 3), 0x3299);
  EXPECT_EQ(Crc16Ccitt(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
}

TEST_F(Checker, FindsBrokenTags) {
  uint32_t p = Make(udf::test::RewritableRequest(0, 20000, false));
  CImageFile image(path);
  image.Patch(p + 2, [](uint8_t* b) { b[100] ^= 1; }, false);  // FSD body: CRC no longer matches
  image.Patch(288, [](uint8_t* b) { b[12] ^= 1; });            // PVD location
  image.Patch(352, [](uint8_t* b) { b[24 + 1] = 'X'; });       // reserve PVD's volume identifier
  image.Patch(256, [](uint8_t* b) { b[2] = 3; });              // anchor version in a 1.50 volume
  CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(Mentions(r, "FSD: descriptor CRC wrong")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "tag location 289, expected 288")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "reserve copy of descriptor 1 differs")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "anchor at 256: descriptor version 3, expected 2")) << r.Summary();
  EXPECT_EQ(r.Errors.size(), 4u) << r.Summary();
}

TEST_F(Checker, AcceptsIso9660DescriptorsBeforeTheRecognitionSequence) {
  Make(udf::test::RewritableRequest(0, 20000, false));
  CImageFile image(path);
  std::vector<uint8_t> bea = image.Read(16), nsr = image.Read(17), tea = image.Read(18);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(bea.data() + 1), 5), "BEA01");
  // A bridge: primary and supplementary descriptors and the set terminator.
  for (uint8_t type : {1, 2, 255}) {
    std::vector<uint8_t> iso(2048, 0);
    iso[0] = type;
    std::memcpy(iso.data() + 1, "CD001", 5);
    iso[6] = 1;
    image.Write(type == 255 ? 18 : 15 + type, iso);
  }
  image.Write(19, bea);
  image.Write(20, nsr);
  image.Write(21, tea);
  CheckOptions options;
  options.RequireVrs = true;
  CheckResult r = CheckUdfImage(path, options);
  EXPECT_TRUE(r.Ok()) << r.Summary();

  std::vector<uint8_t> other(2048, 0);
  std::memcpy(other.data() + 1, "XYZ01", 5);
  image.Write(16, other);
  r = CheckUdfImage(path, options);
  EXPECT_TRUE(Mentions(r, "no BEA01")) << r.Summary();
}

TEST_F(Checker, FindsFreeSpaceTheBitmapDisagreesWith) {
  uint32_t p = Make(udf::test::RewritableRequest(1, 20000, false));
  CImageFile image(path);
  image.Patch(320, [](uint8_t* b) { Put32(b + 80, Get32(b + 80) + 5); });  // LVID free space
  // Mark the root directory's block free in the bitmap.
  image.Patch(p, [](uint8_t* b) { b[24] |= 0x08; }, true, 2);
  CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(Mentions(r, "LVID free space")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "partition block 3 in use but marked free")) << r.Summary();
}

TEST_F(Checker, FindsUnmarkedMetadataExtentsAndADifferingMirror) {
  udf::UdfBuildRequest request = udf::test::RewritableRequest(2, 20000, false);
  request.FullMirror = true;
  uint32_t p = Make(request);
  CImageFile image(path);
  // The metadata file starts at partition block 32: mark its first 8 blocks free.
  image.Patch(p, [](uint8_t* b) { b[24 + 4] = 0xFF; }, true, 2);
  // The root directory (metadata block 1) changes in the metadata file only.
  image.Patch(p + 32 + 1, [](uint8_t* b) { b[40] ^= 1; });
  CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(Mentions(r, "metadata file entry data: partition block 32 in use but marked free")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "mirror differs from the metadata file at metadata block 1")) << r.Summary();
}

// Only the blocks the metadata bitmap gives out must agree: a free block of
// the metadata file (here 200) may hold a new entry its mirror has not yet.
TEST_F(Checker, AMirrorThatDiffersInAFreeMetadataBlockOnly) {
  udf::UdfBuildRequest request = udf::test::RewritableRequest(2, 20000, false);
  request.FullMirror = true;
  for (const uint32_t metadataBlock : {200u, 1u}) {
    SCOPED_TRACE(metadataBlock);
    uint32_t p = Make(request);
    CImageFile image(path);
    image.Patch(p + 32 + metadataBlock, [](uint8_t* b) { b[40] ^= 1; });
    CheckResult r = CheckUdfImage(path, {});
    EXPECT_EQ(metadataBlock == 1, Mentions(r, "mirror differs from the metadata file")) << r.Summary();
  }
}

TEST_F(Checker, FindsVatFaults) {
  uint32_t p = Make(udf::test::WriteOnceRequest(1, 5000), true);
  CImageFile image(path);
  // Unused entry 0 (maps onto the file set descriptor) and a fixed label.
  image.Patch(p + 2, [](uint8_t* b) {
    size_t data = 216 + Get32(b + 208);
    Put32(b + data + 160, 0);
    b[data + 5] = 'X';
  });
  CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(Mentions(r, "VAT entry 2 maps a block another entry maps")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "VAT header logical volume identifier differs")) << r.Summary();
}

TEST_F(Checker, FindsLinkCountUniqueIdAndCountFaults) {
  uint32_t p = Make(udf::test::RewritableRequest(0, 20000, true));
  CImageFile image(path);
  // Root at 3 and the non-allocatable space file at 4 (bitmap 0-1, FSD 2).
  image.Patch(p + 3, [](uint8_t* b) { b[48] = 2; });            // root link count
  image.Patch(p + 4, [](uint8_t* b) { Put32(b + 160, 7); });    // unique ID below 16
  uint32_t lvid = 0;
  for (uint32_t block = 288; block < 400 && lvid == 0; ++block)
    if (image.Read(block)[0] == 9) lvid = block;
  ASSERT_NE(lvid, 0u);
  image.Patch(lvid, [](uint8_t* b) {
    uint32_t partitions = Get32(b + 72);
    Put32(b + 80 + 8 * partitions + 32, 4);  // number of files
  });
  CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(Mentions(r, "link count 2, 1 identifiers refer to it")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "unique ID 7 below 16")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "records unique ID 16, the entry has 7")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "LVID number of files 4, the tree has 1")) << r.Summary();
}

TEST_F(Checker, FindsSparingAndPartitionMapFaults) {
  Make(udf::test::RewritableRequest(0, 20000, true));
  CImageFile image(path);
  // Second sparing table (at 416) maps its first packet elsewhere.
  image.Patch(416, [](uint8_t* b) { Put32(b + 60, Get32(b + 60) + 32); });
  // Main LVD: packet length 16 in a 1.50 sparable map.
  image.Patch(289, [](uint8_t* b) { b[440 + 40] = 16; });
  CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(Mentions(r, "differs from the first sparing table")) << r.Summary();
  EXPECT_TRUE(Mentions(r, "packet length must be 32 before UDF 2.50")) << r.Summary();
}

// The command line: help is help, not an image name; mistakes are usage errors.
TEST(UdfcheckTool, AnswersHelpAndRejectsMistakenCommandLines) {
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* FirstLine;  // of standard output
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: udfcheck IMAGE [--start N] [--vrs] [--vat-block N]"},
      {{"some.img", "-h"}, 0, "usage: udfcheck IMAGE [--start N] [--vrs] [--vat-block N]"},
      {{}, 2, ""},
      {{"some.img", "--frobnicate"}, 2, ""},
      {{"one.img", "two.img"}, 2, ""},
      {{"/nonexistent/disc.img"}, 1, "UDF revision 0000, label \"\", 0 files, 0 directories"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.Args) line += a + " ";
    SCOPED_TRACE(line);
    ostrel::testing::ChildProcess tool(ostrel::testing::SuiteProgram("udfcheck"), c.Args);
    EXPECT_EQ(tool.ReadLine(), c.FirstLine);
    EXPECT_EQ(tool.Wait(), c.Exit);
  }
}

// The first block in [from, to) whose tag identifier is `id`.
uint32_t FindTag(CImageFile& image, uint16_t id, uint32_t from, uint32_t to) {
  for (uint32_t b = from; b < to; ++b) {
    std::vector<uint8_t> d = image.Read(b);
    if (uint16_t(d[0] | d[1] << 8) == id) return b;
  }
  ADD_FAILURE() << "no descriptor " << id;
  return from;
}

// --- Sound volumes other systems leave -------------------------------------

// A chain of directories as deep as a mount makes them (each holding the
// next, 2,000 levels below the root) is sound at any depth.
TEST_F(Checker, AcceptsADirectoryTreeOfAnyDepth) {
  constexpr uint32_t kLevels = 2000, kFirst = 1000;  // partition blocks kFirst.. hold the chain
  const uint32_t p = Make(udf::test::RewritableRequest(0, 20000, false));
  CImageFile image(path);
  const std::vector<uint8_t> root = image.Read(p + 3);
  const uint32_t fixed = 176, lea = Get32(root.data() + fixed - 8), lad = Get32(root.data() + fixed - 4);
  ASSERT_EQ(root[34] & 7, 3);  // embedded identifiers
  ASSERT_EQ(lad, 40u);         // the parent entry alone
  const uint32_t lvid = FindTag(image, 9, 288, 400);
  const uint64_t firstUnique = [&] {
    uint64_t v;
    std::memcpy(&v, image.Read(lvid).data() + 40, 8);
    return v;
  }();
  // An identifier of the root's parent-entry form, naming `target`.
  auto fid = [&](uint32_t location, uint32_t target, uint32_t unique, bool parent) {
    std::vector<uint8_t> f(root.begin() + fixed + lea, root.begin() + fixed + lea + 38);
    f[18] = parent ? 0x0A : 0x02;
    Put32(f.data() + 24, target);
    Put32(f.data() + 32, unique);
    if (!parent) f[19] = 2, f.push_back(8), f.push_back('d');
    f.resize((f.size() + 3) & ~size_t(3), 0);
    Put32(f.data() + 12, location);
    const uint16_t length = uint16_t(f.size() - 16), crc = Crc16Ccitt(f.data() + 16, length);
    f[10] = uint8_t(length), f[11] = uint8_t(length >> 8), f[8] = uint8_t(crc), f[9] = uint8_t(crc >> 8);
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
      if (i != 4) sum = uint8_t(sum + f[i]);
    f[4] = sum;
    return f;
  };
  // The entry of a directory at `block` holding `fids`.
  auto directory = [&](uint32_t block, uint64_t unique, uint16_t links, const std::vector<uint8_t>& fids) {
    std::vector<uint8_t> e(root.begin(), root.begin() + fixed + lea);
    e.resize(2048, 0);
    std::memcpy(e.data() + fixed + lea, fids.data(), fids.size());
    Put32(e.data() + 12, block);
    e[48] = uint8_t(links), e[49] = uint8_t(links >> 8);
    const uint64_t size = fids.size();
    std::memcpy(e.data() + 56, &size, 8);
    std::memcpy(e.data() + 160, &unique, 8);
    Put32(e.data() + fixed - 4, uint32_t(fids.size()));
    const uint32_t crcLength = fixed + lea + uint32_t(fids.size()) - 16;
    e[10] = uint8_t(crcLength), e[11] = uint8_t(crcLength >> 8);
    image.Write(p + block, e);
    image.Patch(p + block, [](uint8_t*) {});
  };
  auto unique = [&](uint32_t level) { return uint32_t(firstUnique + level); };
  auto joined = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  directory(3, 0, 2, joined(fid(3, 3, 0, true), fid(3, kFirst, unique(0), false)));
  for (uint32_t level = 0; level < kLevels; ++level) {
    const uint32_t block = kFirst + level, parent = level == 0 ? 3 : block - 1;
    std::vector<uint8_t> fids = fid(block, parent, level == 0 ? 0 : unique(level - 1), true);
    if (level + 1 < kLevels) fids = joined(fids, fid(block, block + 1, unique(level + 1), false));
    directory(block, unique(level), level + 1 < kLevels ? 2 : 1, fids);
  }
  image.Patch(p, [&](uint8_t* b) {
    for (uint32_t i = kFirst; i < kFirst + kLevels; ++i) b[24 + i / 8] &= uint8_t(~(1u << (i % 8)));
  }, true, 2);
  image.Patch(lvid, [&](uint8_t* b) {
    const uint32_t partitions = Get32(b + 72);
    Put32(b + 80, Get32(b + 80) - kLevels);  // free space
    Put32(b + 80 + 8 * partitions + 36, Get32(b + 80 + 8 * partitions + 36) + kLevels);  // directories
    const uint64_t next = firstUnique + kLevels;
    std::memcpy(b + 40, &next, 8);
  });
  const CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.Directories, kLevels + 1);
  EXPECT_EQ(r.RootNames, std::vector<std::string>{"d"});
}

// A closed write-once disc has anchor copies and padding behind its VAT: a
// reader finds the VAT back from the last recorded block.
TEST_F(Checker, FindsTheVatBehindAnchorCopiesAsAReaderDoes) {
  Make(udf::test::WriteOnceRequest(1, 5000), true);
  CImageFile image(path);
  const uint64_t end = std::filesystem::file_size(path) / 2048;
  image.Write(end + 15, std::vector<uint8_t>(2048, 0));
  image.Write(end + 16, image.Read(256));
  image.Patch(end + 16, [&](uint8_t* b) { Put32(b + 12, uint32_t(end + 16)); });
  const CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
}

// An unfinished disc's image is as long as the disc, its tail blank: blocks
// of zeros, then a hole. The search starts below both, and above a hole
// inside the recorded blocks: a table recorded after a gap is the one read.
TEST_F(Checker, FindsTheLastVatAboveABlankTail) {
  const uint32_t p = Make(udf::test::WriteOnceRequest(1, 5000), true);
  CImageFile image(path);
  const uint64_t end = std::filesystem::file_size(path) / 2048;
  const uint64_t later = end + 100;
  image.Write(later, image.Read(p + 2));
  image.Patch(later, [&](uint8_t* b) {
    Put32(b + 12, uint32_t(later - p));
    Put32(b + 216 + Get32(b + 208) + 160, 0);  // entry 0 maps onto the file set descriptor
  });
  image.Write(later + 1, std::vector<uint8_t>(64 * 2048, 0));
  std::filesystem::resize_file(path, (later + 200000) * 2048);
  const CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(Mentions(r, "VAT entry 2 maps a block another entry maps")) << r.Summary();
}

// A recording cut before its table: more data recorded above the last
// table than a close puts behind one (here 600 blocks) leaves it the table
// a reader finds all the same.
TEST_F(Checker, FindsTheLastVatBelowTheDataOfACutRecording) {
  for (const int revision : {0, 1}) {
    SCOPED_TRACE(revision);
    Make(udf::test::WriteOnceRequest(revision, 5000), true);
    CImageFile image(path);
    const uint64_t end = std::filesystem::file_size(path) / 2048;
    image.Write(end, std::vector<uint8_t>(600 * 2048, 0xA5));
    const CheckResult r = CheckUdfImage(path, {});
    EXPECT_TRUE(r.Ok()) << r.Summary();
  }
}

// A cut inside the last copy of a table's entry leaves its first bytes
// recorded and the rest blank: that copy is no table, and the reader takes
// the sound one below it.
TEST_F(Checker, PassesOverATornCopyOfTheVatEntry) {
  for (const int revision : {0, 1}) {
    SCOPED_TRACE(revision);
    const uint32_t p = Make(udf::test::WriteOnceRequest(revision, 5000), true);
    CImageFile image(path);
    const uint64_t end = std::filesystem::file_size(path) / 2048;
    image.Write(end, image.Read(p + 2));
    image.Patch(end, [&](uint8_t* b) { Put32(b + 12, uint32_t(end - p)); });
    image.Patch(end, [](uint8_t* b) { std::memset(b + 176, 0, 2048 - 176); }, false);
    const CheckResult r = CheckUdfImage(path, {});
    EXPECT_TRUE(r.Ok()) << r.Summary();
    ASSERT_EQ(1u, r.Warnings.size());
    EXPECT_NE(std::string::npos, r.Warnings[0].find("torn")) << r.Warnings[0];
  }
}

// Another system that wrote to the volume recorded a new integrity
// descriptor behind the first: the last one holds.
TEST_F(Checker, TakesTheLastIntegrityDescriptorOfTheSequence) {
  Make(udf::test::RewritableRequest(1, 20000, false));
  CImageFile image(path);
  const uint32_t lvid = FindTag(image, 9, 320, 352);
  image.Write(lvid + 1, image.Read(lvid));
  image.Patch(lvid + 1, [&](uint8_t* b) { Put32(b + 12, lvid + 1); });
  image.Patch(lvid, [](uint8_t* b) { Put32(b + 80, Get32(b + 80) + 5); });  // the older free space
  const CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
}

// Long allocation descriptors name their partition; the checker follows
// them as it follows short ones.
TEST_F(Checker, FollowsLongAllocationDescriptors) {
  const uint32_t p = Make(udf::test::RewritableRequest(1, 20000, false));
  CImageFile image(path);
  // The root's identifiers move out of its entry into block 40 of the
  // partition, named by one long descriptor.
  std::vector<uint8_t> entry = image.Read(p + 3);
  const uint32_t fixed = entry[0] == 10 ? 216 : 176;
  const uint32_t lea = Get32(entry.data() + fixed - 8), lad = Get32(entry.data() + fixed - 4);
  ASSERT_EQ(entry[34] & 7, 3);  // embedded
  std::vector<uint8_t> data(2048, 0);
  std::memcpy(data.data(), entry.data() + fixed + lea, lad);
  for (uint32_t at = 0; at < lad;) {  // the identifiers' tag locations
    uint8_t* f = data.data() + at;
    Put32(f + 12, 40);
    at += (38 + (f[36] | f[37] << 8) + f[19] + 3) & ~3u;
  }
  image.Write(p + 40, data);
  image.Patch(p + 40, [](uint8_t*) {});
  image.Patch(p + 3, [&](uint8_t* b) {
    b[34] = uint8_t((b[34] & 0xF8) | 1);
    std::memset(b + fixed + lea, 0, lad);
    Put32(b + fixed - 4, 16);
    Put32(b + fixed + lea, lad);
    Put32(b + fixed + lea + 4, 40);
    b[10] = uint8_t((fixed + lea + 16 - 16)), b[11] = uint8_t((fixed + lea + 16 - 16) >> 8);
  });
  image.Patch(p, [](uint8_t* b) { b[24 + 5] &= uint8_t(~1); }, true, 2);  // block 40 in use
  const CheckResult r = CheckUdfImage(path, {});
  EXPECT_FALSE(Mentions(r, "allocation type not handled")) << r.Summary();
  EXPECT_EQ(r.Directories, 1u) << r.Summary();
}

// A block two extents name has two owners: the root's data moved onto a
// block the volume already uses for something else (one byte of it, so
// that the identifiers it cannot hold cost two errors, not a hundred).
TEST_F(Checker, FindsBlocksClaimedTwice) {
  struct Case {
    const char* What;
    int Revision;
    uint32_t RootAt;  // the root's entry, from the partition's first block
    uint32_t Onto;    // the block its one short descriptor then names
    const char* Expected;
  } cases[] = {
      {"onto the file set descriptor", 1, 3, 2, "partition block 2 is claimed twice"},
      {"onto the space bitmap", 1, 3, 0, "partition block 0 is claimed twice"},
      {"onto its own entry", 1, 3, 3, "partition block 3 is claimed twice"},
      // The metadata file starts at partition block 32; the root is its
      // block 1, the file set descriptor its block 0.
      {"onto the file set descriptor in the metadata partition", 2, 32 + 1, 0, "metadata block 0 is claimed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const uint32_t p = Make(udf::test::RewritableRequest(c.Revision, 20000, false));
    CImageFile image(path);
    image.Patch(p + c.RootAt, [&](uint8_t* b) {
      const uint32_t fixed = b[0] == 10 ? 216 : 176;
      const uint32_t lea = Get32(b + fixed - 8);
      b[34] &= 0xF8;  // short descriptors
      std::memset(b + fixed + lea, 0, Get32(b + fixed - 4));
      Put32(b + fixed - 4, 8);
      Put32(b + fixed + lea, 1);
      Put32(b + fixed + lea + 4, c.Onto);
      Put32(b + 56, 1);  // information length to match
      if (fixed == 216) Put32(b + 64, 1);
      const uint16_t crcLength = uint16_t(fixed + lea + 8 - 16);
      b[10] = uint8_t(crcLength), b[11] = uint8_t(crcLength >> 8);
    });
    const CheckResult r = CheckUdfImage(path, {});
    EXPECT_TRUE(Mentions(r, c.Expected)) << r.Summary();
  }
}

// --- Hostile images ---------------------------------------------------------
// Each case plants one crafted field in a sound volume (tags re-sealed, as a
// field-aware mutator does). The checker must name the fault, and finish in
// bounded memory and time: it runs first in a child process whose data size
// is capped, then here for its report.

// Whether the check of `path` ends normally with at most `extraBytes` more
// data memory than this process has now, within a generous time bound.
bool ChecksWithinBounds(const std::string& path, uint64_t extraBytes) {
  uint64_t dataNow = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmData:", 7) == 0) dataNow = std::strtoull(line + 7, nullptr, 10) * 1024;
    std::fclose(f);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{dataNow + extraBytes, dataNow + extraBytes};
    ::setrlimit(RLIMIT_DATA, &limit);
    ::alarm(30);
    CheckUdfImage(path, {});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct HostileCase {
  const char* Name;
  int Revision;  // of a rewritable volume without sparing
  // Plants the fault; p is the partition's first block.
  std::function<void(CImageFile&, uint32_t p)> Plant;
  const char* Expected;  // in the report; null: the volume is still sound
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }

// Both copies of a volume descriptor, so the reserve copy does not differ.
void PatchBothCopies(CImageFile& image, uint16_t id, const std::function<void(uint8_t*)>& edit) {
  image.Patch(FindTag(image, id, 288, 320), edit);
  image.Patch(FindTag(image, id, 352, 384), edit);
}

constexpr size_t kMap2 = 440 + 6;  // the metadata map, after the type 1 map

class HostileImages : public Checker, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileImages, AreReportedInBoundedMemory) {
  const HostileCase& c = GetParam();
  const uint32_t p = Make(udf::test::RewritableRequest(c.Revision, 20000, false));
  CImageFile image(path);
  c.Plant(image, p);
  EXPECT_TRUE(ChecksWithinBounds(path, 256ull << 20)) << "the check crashed or ran out of bounds";
  const CheckResult r = CheckUdfImage(path, {});
  if (c.Expected == nullptr) EXPECT_TRUE(r.Ok()) << r.Summary();
  else EXPECT_TRUE(Mentions(r, c.Expected)) << r.Summary();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, HostileImages,
    ::testing::Values(
        HostileCase{"metadata_allocation_unit_zero", 2,
                    [](CImageFile& i, uint32_t) { PatchBothCopies(i, 6, [](uint8_t* b) { Put32(b + kMap2 + 52, 0); }); },
                    "allocation unit size zero"},
        HostileCase{"metadata_allocation_unit_wrapping_to_zero", 2,
                    [](CImageFile& i, uint32_t) {
                      PatchBothCopies(i, 6, [](uint8_t* b) { Put32(b + kMap2 + 52, 0x200000); });
                    },
                    nullptr},
        HostileCase{"metadata_alignment_unit_zero", 2,
                    [](CImageFile& i, uint32_t) {
                      PatchBothCopies(i, 6, [](uint8_t* b) { b[kMap2 + 56] = 0, b[kMap2 + 57] = 0; });
                    },
                    "alignment unit size zero"},
        HostileCase{"map_of_no_length_counted_four_billion_times", 0,
                    [](CImageFile& i, uint32_t) {
                      PatchBothCopies(i, 6, [](uint8_t* b) { Put32(b + 268, 0xFFFFFFFF), b[441] = 0; });
                    },
                    "map length 0 too short"},
        HostileCase{"map_table_shorter_than_its_map", 0,
                    [](CImageFile& i, uint32_t) { PatchBothCopies(i, 6, [](uint8_t* b) { Put32(b + 264, 2); }); },
                    "partition map table shorter than its maps"},
        HostileCase{"map_table_length_wrapping_the_descriptor_length", 0,
                    [](CImageFile& i, uint32_t) {
                      PatchBothCopies(i, 6, [](uint8_t* b) { Put32(b + 264, 0xFFFFFF00); });
                    },
                    "longer than a block"},
        HostileCase{"space_bitmap_bits_beyond_its_bytes", 0,
                    [](CImageFile& i, uint32_t p) { i.Patch(p, [](uint8_t* b) { Put32(b + 16, 0xFFFFFFF0); }, true, 2); },
                    "space bitmap has 4294967280 bits"},
        HostileCase{"space_bitmap_extent_of_a_gigabyte", 0,
                    [](CImageFile& i, uint32_t) {
                      PatchBothCopies(i, 5, [](uint8_t* b) { Put32(b + 56 + 8, 0x3FFFFFFF); });
                    },
                    "lies beyond the image"},
        HostileCase{"directory_extent_of_a_gigabyte", 0,
                    [](CImageFile& i, uint32_t p) {
                      // The root's identifiers, embedded, become one short
                      // descriptor of 2^30 bytes.
                      i.Patch(p + 3, [](uint8_t* b) {
                        b[34] &= 0xF8;
                        Put32(b + 176 + Get32(b + 168), 0x3FFFFFFF);
                        Put32(b + 176 + Get32(b + 168) + 4, 4);
                        Put32(b + 56, 0x3FFFFFFF);  // information length to match
                      });
                    },
                    "lies outside its partition"}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.Name); });

// Labels in 16-bit CS0 are UTF-16: a surrogate pair is one character, shown
// as four bytes of UTF-8; a surrogate without its partner as U+FFFD.
TEST_F(Checker, ShowsLabelsBeyondSixteenBitsAsValidUtf8) {
  Make(udf::test::RewritableRequest(0, 20000, false));
  CImageFile image(path);
  auto label = [](uint8_t* d, size_t size, std::vector<uint8_t> units) {
    std::memset(d, 0, size);
    d[0] = 16;
    std::memcpy(d + 1, units.data(), units.size());
    d[size - 1] = uint8_t(1 + units.size());
  };
  PatchBothCopies(image, 6, [&](uint8_t* b) { label(b + 84, 128, {0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00}); });
  PatchBothCopies(image, 1, [&](uint8_t* b) { label(b + 24, 32, {0xDE, 0x00, 0x00, 'B'}); });
  const CheckResult r = CheckUdfImage(path, {});
  EXPECT_EQ(r.LogicalVolumeIdentifier, "A\xF0\x9F\x98\x80");
  EXPECT_EQ(r.VolumeIdentifier, "\xEF\xBF\xBD" "B");
}

// A root directory of 200 extents of 2^30 bytes each, in a partition that
// claims far more blocks than its bitmap and the image hold: each extent costs
// an error or two (not one per block), and the report is capped with a count
// of what it left out.
TEST_F(Checker, OversizedExtentsCostAnErrorEachAndTheReportIsCapped) {
  const uint32_t p = Make(udf::test::RewritableRequest(0, 20000, false));
  CImageFile image(path);
  PatchBothCopies(image, 5, [](uint8_t* b) { Put32(b + 192, 0x7FFFFFF0); });  // partition length
  constexpr uint32_t kExtents = 200;
  image.Patch(p + 3, [](uint8_t* b) {
    const uint32_t lea = Get32(b + 168), lad = kExtents * 8;
    b[34] &= 0xF8;  // short descriptors
    Put32(b + 172, lad);
    for (uint32_t k = 0; k < kExtents; ++k) {
      Put32(b + 176 + lea + 8 * k, 0x3FFFFFFF);
      Put32(b + 176 + lea + 8 * k + 4, 30000);  // inside the partition, beyond the image
    }
    const uint16_t crcLength = uint16_t(176 + lea + lad - 16);
    b[10] = uint8_t(crcLength), b[11] = uint8_t(crcLength >> 8);
  });
  EXPECT_TRUE(ChecksWithinBounds(path, 256ull << 20)) << "the check crashed or ran out of bounds";
  const CheckResult r = CheckUdfImage(path, {});
  EXPECT_EQ(r.Errors.size(), kMaxErrors);
  EXPECT_GT(r.ErrorsLeftOut, 0u);
  // Each extent names the blocks of the one before it too: its cross-link
  // is one of its errors.
  EXPECT_LT(r.Errors.size() + r.ErrorsLeftOut, 4 * kExtents) << "at most a few errors per extent";
  EXPECT_NE(r.Summary().find(std::to_string(r.ErrorsLeftOut) + " more errors left out"), std::string::npos);
}

// A find of the mutation run (tools/udfcheck_fuzz) on a sparable volume
// udfclient had written to: a sparable map whose packet length is 0 made the
// check of the sparing table's entries divide by it.
TEST_F(Checker, SparableMapWithoutAPacketLengthIsReportedNotDividedBy) {
  Make(udf::test::RewritableRequest(1, 20000, true));
  CImageFile image(path);
  PatchBothCopies(image, 6, [](uint8_t* b) { b[440 + 40] = 0, b[440 + 41] = 0; });
  EXPECT_TRUE(ChecksWithinBounds(path, 256ull << 20)) << "the check crashed or ran out of bounds";
  const CheckResult r = CheckUdfImage(path, {});
  EXPECT_TRUE(Mentions(r, "packet length not 16 or 32")) << r.Summary();
}

}  // namespace
}  // namespace udfcheck
