// The host's heap advised for huge pages: the heap found in the process's
// maps however many pieces it is mapped as, and the advice taken by the
// kernel on the heap this process really has.
#include "heap_pages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace udfhost {
namespace {

TEST(HeapRange, SpansEveryPieceOfTheHeapAndNothingElse) {
  struct Case {
    const char* Name;
    std::string Maps;
    bool Found;
    uintptr_t Start, End;
  };
  const std::string lib = "7f0000000000-7f0000021000 r-xp 00000000 08:01 42   /usr/lib/libc.so.6\n";
  const Case cases[] = {
      {"one piece", lib + "5600000a0000-5600000c1000 rw-p 00000000 00:00 0      [heap]\n", true, 0x5600000a0000,
       0x5600000c1000},
      {"pieces after a fork",
       "5600000a0000-5600000c1000 rw-p 00000000 00:00 0 [heap]\n" + lib +
           "5600000c1000-560004200000 rw-p 00000000 00:00 0 [heap]\n"
           "560004200000-5600042c2000 rw-p 00000000 00:00 0 [heap]\n",
       true, 0x5600000a0000, 0x5600042c2000},
      {"no heap", lib + "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0  [stack]\n", false, 0, 0},
      {"a file named like it", "7f0000000000-7f0000001000 r--p 00000000 08:01 7  /tmp/[heap] x\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    uintptr_t start = 0, end = 0;
    EXPECT_EQ(HeapRange(c.Maps, &start, &end), c.Found) << c.Name;
    if (!c.Found) continue;
    EXPECT_EQ(start, c.Start) << c.Name;
    EXPECT_EQ(end, c.End) << c.Name;
  }
}

// Whether the mapping holding `at` is advised for huge pages ("hg").
bool AdvisedAt(uintptr_t at) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2)  // a mapping's first line
      inside = at >= from && at < to;
    else if (inside && line.rfind("VmFlags:", 0) == 0)
      return line.find(" hg") != std::string::npos;
  }
  return false;
}

TEST(HeapHugePages, TheHeapGrownAfterTheReserveIsAdvised) {
  ReserveHeapReach();
  // Small blocks come from the heap (never mapped on their own): enough of
  // them to make it grow, by the reach.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 512; ++i) blocks.emplace_back(new char[1024]);
  if (!AdviseHeapHugePages())
    GTEST_SKIP() << "no heap of the C library to advise here (another allocator, or a kernel without huge pages)";
  uintptr_t start = 0, end = 0;
  ASSERT_TRUE(OwnHeapRange(&start, &end));
  EXPECT_GE(end - start, kHeapReach) << "the heap grew by its reach";
  // The last whole huge page of the heap is advised; the heap's very start
  // (not a whole page) is not.
  EXPECT_TRUE(AdvisedAt((end & ~(kHugePage - 1)) - 1));
  if (start % kHugePage != 0) {
    EXPECT_FALSE(AdvisedAt(start));
  }
}

}  // namespace
}  // namespace udfhost
