// The small helpers.
#include "Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ostrel/stateroot.h"

namespace {

// The masks assume a power-of-two alignment: 33 at 16 rounds up to 48 and down to 32, and 2047 at
// 2048 rounds down to 0.
TEST(Utils, RoundingTable) {
  const struct { uint32_t Value, Alignment, Up, Down; } cases[] = {
      {0, 32, 0, 0}, {1, 32, 32, 0}, {32, 32, 32, 32}, {33, 16, 48, 32}, {2047, 2048, 2048, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(RoundUp(c.Value, c.Alignment), c.Up) << c.Value;
    EXPECT_EQ(RoundDown(c.Value, c.Alignment), c.Down) << c.Value;
  }
}

TEST(Utils, TextHelpers) {
  EXPECT_EQ(Trim(" \t label \r\n"), "label");
  EXPECT_EQ(Trim(" \t "), "");
  std::string token;
  // The double blank after "/L:Disc" makes the second call return an empty token.
  const std::string line = "/L:Disc  /V:2.50\t/Q";
  size_t at = NextToken(line, 0, token);
  EXPECT_EQ(token, "/L:Disc");
  at = NextToken(line, at, token);
  EXPECT_EQ(token, "");  // the second blank
  at = NextToken(line, at, token);
  EXPECT_EQ(token, "/V:2.50");
  at = NextToken(line, at, token);
  EXPECT_EQ(token, "/Q");
  EXPECT_EQ(at, line.size());
  EXPECT_EQ(FileExtension("setup.tar.gz"), ".gz");
  EXPECT_EQ(FileExtension("iso1"), "");
  EXPECT_EQ(DirectoryPart("C:\\Ostrel/bin\\Close.exe"), "C:\\Ostrel/bin\\");
  EXPECT_EQ(DirectoryPart("Close.exe"), "");
  EXPECT_EQ(FileTitle("C:\\x\\Close.exe", true), "Close.exe");
  EXPECT_EQ(FileTitle("C:\\x\\Close.exe", false), "Close");
  // The expected result is the NT-family one.
  EXPECT_EQ(SystemFolder("C:\\WINDOWS"), "C:\\WINDOWS\\System32\\");
}

TEST(Utils, DoubleByteCharacters) {
  // 0x81 leads a two-byte character and 0x80 does not, since the lead test is strictly above 0x80.
  const char text[] = {'A', static_cast<char>(0x81), 0x40, static_cast<char>(0x80), 0};
  const char* p = text;
  EXPECT_EQ(PeekDbcsChar(p), 'A');
  EXPECT_EQ(ReadDbcsChar(p), 'A');
  EXPECT_EQ(ReadDbcsChar(p), 0x8140);  // 0x81 leads
  EXPECT_EQ(ReadDbcsChar(p), 0x80);    // 0x80 does not
  EXPECT_EQ(ReadDbcsChar(p), 0);
  char out[8] = {};
  char* q = out;
  PutDbcsChar(q, 0x8140);
  PutDbcsChar(q, 'z');
  EXPECT_EQ(q - out, 3);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x81);
  EXPECT_EQ(out[2], 'z');
}

TEST(Utils, VersionTripleFromIni) {
  const std::string path = ostrel::StateDir("utils") + "/version.ini";
  // The [Other] section is skipped, names match regardless of case, and 300 is cut to a byte.
  std::ofstream(path) << "[Other]\nVersion=9 9 9\n[Ostrel]\nVersion = 2\t5  300\nEmpty=\n";
  EXPECT_EQ(ReadVersionTriple(path, "ostrel", "version", 7), (300u & 0xFF) << 16 | 5u << 8 | 2u);
  EXPECT_EQ(ReadVersionTriple(path, "Ostrel", "Empty", 7), 7u);
  EXPECT_EQ(ReadVersionTriple(path, "Ostrel", "Missing", 7), 7u);
}

TEST(Utils, DirectoryRemovalDoesNotFollowLinks) {
  namespace fs = std::filesystem;
  const fs::path root = ostrel::StateDir("utils-tree");
  const fs::path keep = root / "outside";
  const fs::path tree = root / "tree";
  fs::create_directories(keep);
  std::ofstream(keep / "precious") << "x";
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "file") << "y";
  // The tree holds a link to a folder outside it; removal must delete the link and leave the file
  // behind it. The last check expects false for a library that does not exist.
  fs::create_directory_symlink(keep, tree / "link");
  EXPECT_TRUE(RemoveDirectoryTree(tree.string()));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(keep / "precious"));
  EXPECT_FALSE(RegisterServer((root / "none.so").string(), true));
}

}  // namespace
