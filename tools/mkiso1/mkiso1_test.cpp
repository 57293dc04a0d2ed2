// Checks the bridge image the build makes: the fields the relocation moves
// sit where the format programs look for them, and an ISO 9660 reader lists it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "ostrel/testing/child_process.h"

namespace {

// Reads the whole built image; if the file cannot be opened, the iterator pair is empty and the
// size check below fails.
std::vector<uint8_t> Iso1() {
  std::ifstream in(ostrel::testing::SuiteProgram("iso1"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both helpers read one half of an ISO 9660 both-byte-order field; the top byte is widened first
// so that shifting by 24 stays unsigned.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

TEST(BridgeImage, HoldsTheRelocatedStructuresWhereTheFormatExpectsThem) {
  auto image = Iso1();
  ASSERT_EQ(image.size(), 256u * 2048);
  // Primary tree at descriptor 16, Joliet tree at 17, each with its root directory and L/M path
  // tables.
  struct Tree {
    uint32_t descriptor, root, pathL, pathM;
  } trees[] = {{16, 23, 24, 25}, {17, 26, 27, 28}};
  for (auto& t : trees) {
    const uint8_t* vd = &image[t.descriptor * 2048];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vd + 1), 5), "CD001");
    // The root record starts at byte 156, and its extent is at +2 (little-endian, 158) and +6
    // (big-endian, 162).
    EXPECT_EQ(Le32(vd + 158), t.root);
    EXPECT_EQ(Be32(vd + 162), t.root);
    EXPECT_EQ(Le32(vd + 140), t.pathL);
    EXPECT_EQ(Be32(vd + 148), t.pathM);
    // A path table record keeps its extent at byte 2.
    EXPECT_EQ(Le32(&image[t.pathL * 2048 + 2]), t.root);
    EXPECT_EQ(Be32(&image[t.pathM * 2048 + 2]), t.root);
    // Directory records are walked by their length byte up to a zero length.
    const uint8_t* rec = &image[t.root * 2048];
    int records = 0;
    while (rec[0] != 0) {
      EXPECT_EQ(Le32(rec + 2), Be32(rec + 6));
      rec += rec[0];
      ++records;
    }
    // Self, parent and README.TXT.
    EXPECT_EQ(records, 3);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[19 * 2048 + 1]), 5), "BEA01");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[20 * 2048 + 1]), 5), "NSR02");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[21 * 2048 + 1]), 5), "TEA01");
}

TEST(BridgeImage, IsListedBy7z) {
  // No 7z on the machine skips the test rather than failing it.
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z is not installed";
  std::string command = "7z l '" + ostrel::testing::SuiteProgram("iso1") + "' 2>&1";
  // pclose is the deleter, so the pipe is closed on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe.get())) out += buf;
  EXPECT_NE(out.find("Type = Iso"), std::string::npos) << out;
  EXPECT_NE(out.find("README.TXT"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

}  // namespace
