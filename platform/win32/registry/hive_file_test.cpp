/*
 * Tests the hive file format end to end. SampleTree builds a small hive with nested, volatile,
 * restricted and mixed-case keys. The round-trip test writes it, parses it back and compares
 * bytes. The refusal tests either alter the tree into one the parser must reject or damage the
 * bytes directly. Reseal repairs the header after body edits so those cases reach the body parser
 * instead of stopping at the checksums.
 */
#include "hive_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ostrel::reg {
namespace {

HiveTree SampleTree() {
  HiveTree tree;
  tree.Reset("MACHINE", "boot-1");
  RegKeyNode* software = tree.AddChild(tree.root.get(), "SOFTWARE", false);
  RegKeyNode* suite = tree.AddChild(tree.AddChild(software, "Tolvane", false), "Ostrel Disc", false);
  // The data keeps its trailing NUL as an 11-byte string, showing that strings are stored by
  // length rather than up to a terminator.
  suite->values.push_back({"Directory", REG_SZ, std::string("C:\\Ostrel\\\0", 11)});
  suite->values.push_back({"Flags", REG_DWORD, std::string("\x01\x00\x00\x00", 4)});
  RegKeyNode* run = tree.AddChild(tree.root.get(), "Run", true);
  tree.AddChild(run, "Inner", true)->values.push_back({"", REG_BINARY, "xyz"});
  // Set after Inner was added, so Inner keeps the default limit it inherited at creation and only
  // Run is restricted.
  run->allowed = KEY_READ;
  return tree;
}

// Fixes the header's length and checksums after the body was changed, so the
// parser itself meets the bad body.
void Reseal(std::string& bytes) {
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  uint64_t length = bytes.size() - kHiveHeaderSize;
  // The 64-bit body length goes in as two 32-bit halves, at offsets 32 and 36.
  put32(32, static_cast<uint32_t>(length));
  put32(36, static_cast<uint32_t>(length >> 32));
  put32(40, Crc32(bytes.data() + kHiveHeaderSize, length));
  // Must come last: the header CRC covers bytes 0-43, including the length and body CRC just
  // rewritten.
  put32(44, Crc32(bytes.data(), 44));
}

TEST(HiveFile, RoundTripKeepsKeysValuesFlagsAndLimits) {
  HiveTree tree = SampleTree();
  tree.generation = 7;
  tree.nonce = 0x1122334455667788ULL;
  HiveTree back;
  ASSERT_EQ(ParseHive(SerializeHive(tree), back), "");
  EXPECT_EQ(back.name, "MACHINE");
  EXPECT_EQ(back.bootId, "boot-1");
  EXPECT_EQ(back.generation, 7u);
  EXPECT_EQ(back.nonce, 0x1122334455667788ULL);
  // Lookups in other letter cases show children are keyed by folded name, while the stored name
  // keeps its case.
  RegKeyNode* suite = back.root->FindChild("software")->FindChild("TOLVANE")->FindChild("ostrel disc");
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(suite->name, "Ostrel Disc");
  ASSERT_EQ(suite->values.size(), 2u);
  EXPECT_EQ(suite->values[0].data, std::string("C:\\Ostrel\\\0", 11));
  RegKeyNode* run = back.root->FindChild("Run");
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(run->isVolatile);
  EXPECT_EQ(run->allowed, static_cast<DWORD>(KEY_READ));
  EXPECT_EQ(back.Find(run->id), run);
  // Byte-for-byte equality shows that nothing, including ids, flags, limits and nextId, was lost
  // or reordered.
  EXPECT_EQ(SerializeHive(back), SerializeHive(tree));
}

TEST(HiveFile, BadBodiesAreRefusedWithAReason) {
  struct Case {
    const char* what;
    void (*build)(HiveTree& tree);
    const char* reason;
  };
  // Each case builds a tree that HiveTree itself allows but the parser must refuse with the given
  // reason; for example, id 1 already belongs to the root, so giving it to Run repeats it.
  const Case cases[] = {
      {"stable key under a volatile key",
       [](HiveTree& t) { t.AddChild(t.root->FindChild("Run"), "Stable", false); }, "stable key under a volatile key"},
      {"keys nested too deep",
       [](HiveTree& t) {
         RegKeyNode* k = t.root.get();
         // Adds kMaxKeyDepth + 1 nested keys under the root, so the deepest sits at depth 513, one
         // past the limit.
         for (size_t i = 0; i <= kMaxKeyDepth; ++i) k = t.AddChild(k, "k", false);
       },
       "keys nested too deep"},
      {"key name with a backslash", [](HiveTree& t) { t.AddChild(t.root.get(), "a\\b", false); }, "bad key name"},
      {"two values of one name",
       [](HiveTree& t) { t.root->values = {{"v", REG_SZ, ""}, {"V", REG_SZ, ""}}; }, "bad value name"},
      {"key id reused", [](HiveTree& t) { t.root->FindChild("Run")->id = 1; }, "bad key id"},
  };
  for (const Case& c : cases) {
    HiveTree tree = SampleTree();
    c.build(tree);
    HiveTree out;
    EXPECT_EQ(ParseHive(SerializeHive(tree), out), c.reason) << c.what;
  }
}

TEST(HiveFile, RandomlyMangledBodiesNeverCrashTheParser) {
  const std::string good = SerializeHive(SampleTree());
  // A fixed seed gives the same mangled inputs on every run.
  std::mt19937 random(99);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    switch (round % 3) {
      case 0:  // overwrite a few bytes, often with large length fields
        for (int i = 0; i < 1 + static_cast<int>(random() % 4); ++i) {
          size_t at = kHiveHeaderSize + random() % (bytes.size() - kHiveHeaderSize);
          // Half the writes are 0xFF, so length fields often become huge and the reader must
          // refuse them.
          bytes[at] = static_cast<char>(random() % 2 ? 0xFF : random() & 0xFF);
        }
        break;
      case 1:  // cut the body short
        bytes.resize(kHiveHeaderSize + random() % (bytes.size() - kHiveHeaderSize));
        break;
      default:  // insert a byte
        bytes.insert(kHiveHeaderSize + random() % (bytes.size() - kHiveHeaderSize), 1,
                     static_cast<char>(random() & 0xFF));
        break;
    }
    // Without resealing, nearly every case would stop at the body checksum and never reach the
    // parser.
    Reseal(bytes);
    HiveTree tree;
    std::string err = ParseHive(bytes, tree);
    if (!err.empty()) {
      ++refused;
      continue;
    }
    // Whatever parses is a consistent tree that writes and reads back the same.
    HiveTree again;
    ASSERT_EQ(ParseHive(SerializeHive(tree), again), "");
    // An accepted body must still be a tree that writes and reads back unchanged.
    EXPECT_EQ(SerializeHive(again), SerializeHive(tree));
  }
  // Surviving is not enough: most mangled bodies must also be refused.
  EXPECT_GT(refused, 2000);
}

TEST(HiveFile, HeaderChecksCatchForeignAndDamagedFiles) {
  const std::string good = SerializeHive(SampleTree());
  HiveTree tree;
  std::string bytes = good;
  bytes[kHiveHeaderSize + 5] ^= 1;
  EXPECT_EQ(ParseHive(bytes, tree), "body checksum mismatch");
  bytes = good;
  // Byte 17 lies inside the generation field, which only the header CRC covers.
  bytes[17] ^= 1;
  EXPECT_EQ(ParseHive(bytes, tree), "header checksum mismatch");
  // One byte short of the header's body length; the length is compared before the body CRC.
  EXPECT_EQ(ParseHive(good.substr(0, good.size() - 1), tree), "file length does not match its header");
  EXPECT_EQ(ParseHive("REGEDIT4\r\n" + good, tree), "not a hive file");
  EXPECT_EQ(ParseHive("", tree), "file shorter than its header");
}

}  // namespace
}  // namespace ostrel::reg
