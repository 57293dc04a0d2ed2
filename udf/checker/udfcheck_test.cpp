// The checker must catch real faults: each case builds a sound image, plants
// one fault (keeping tags valid where the fault is not the tag itself) and
// expects the checker to name it.
#include "udfcheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
    path = udf::test::TempImagePath(::testing::UnitTest::GetInstance()->current_test_info()->name());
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

}  // namespace
}  // namespace udfcheck
