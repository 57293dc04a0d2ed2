// End to end: the Windows 9x UDF reader over the filter over a drive without
// Mount Rainier support mounts a defective Mount Rainier disc and reads every
// file as it was written; without the filter the same disc is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "mrw_disc.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/testing/child_process.h"
#include "reader.h"
#include "telvorax.h"
#include "tree_image.h"
#include "udf_test_support.h"

namespace pelkod {
namespace {

using namespace pelkod::testing;
using telvorax::testing::TreeEntry;

constexpr uint32_t kImageBlocks = 18000;

// Four root entries (readme.txt, big.bin, docs, empty.dat), which is the count ExpectEveryFile
// expects from the root listing; each file gets its own seed so that data swapped between files
// would not compare equal.
std::vector<TreeEntry> Tree() {
  std::vector<TreeEntry> t;
  auto file = [&](std::string path, size_t bytes, uint32_t seed) {
    TreeEntry e;
    e.Path = std::move(path);
    e.Data = telvorax::testing::Pattern(bytes, seed);
    t.push_back(e);
  };
  file("readme.txt", 1000, 1);
  file("big.bin", 1500000, 2);  // from near the partition's end down across block 17408
  TreeEntry d;
  d.Path = "docs";
  d.Directory = true;
  t.push_back(d);
  file("docs/a.doc", 70000, 3);
  file("docs/b.txt", 5000, 4);
  // A zero-byte file must read back as an empty vector.
  file("empty.dat", 0, 5);
  return t;
}

class ReaderOverFilter : public ::testing::Test {
 protected:
  // Builds the image and the defect list once for every test in the suite; each test then inserts
  // the same disc with its own capacity settings.
  static void SetUpTestSuite() {
    image = udf::test::TempImagePath("pelkod-e2e");
    ASSERT_TRUE(telvorax::testing::BuildImage(image, 0, kImageBlocks, false));
    telvorax::testing::TreeLayout layout;
    ASSERT_TRUE(telvorax::testing::PutTree(image, Tree(), &layout));
    // Defects on blocks that hold data: the anchor, and a spread of the
    // recorded blocks (pairs among them), each moved to the next spare of
    // its group; one entry whose status says it moves nothing.
    int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A block counts as recorded when any of its 2048 bytes is nonzero; a short read ends the scan
    // early.
    std::vector<uint32_t> recorded;
    std::vector<uint8_t> block(2048);
    for (uint32_t b = 0; b < kImageBlocks; ++b) {
      if (::pread(fd, block.data(), 2048, off_t(b) * 2048) != 2048) break;
      for (uint8_t x : block)
        if (x != 0) {
          recorded.push_back(b);
          break;
        }
    }
    ::close(fd);
    // Spares handed out so far in each group of 4352 blocks, so each defect in a group takes the
    // next spare; e.g. block 4400 is in group 1. With 18000 blocks only groups 0 to 4 are reached.
    uint32_t spareUsed[8] = {};
    auto defect = [&](uint32_t b, uint32_t status) {
      uint32_t group = b / 4352;
      // The status goes into bits 20-23 of the defective address.
      defects.push_back({b | status, ostrel::mmc::MrwRawSpareBlock(b, spareUsed[group]++)});
    };
    defect(256, 0);
    // The stride takes about 40 samples; e.g. 2000 recorded blocks give indices 7, 57, 107 and so
    // on. When the next recorded block is adjacent, it is made defective too, giving a pair of
    // consecutive defects.
    for (size_t i = 7; i < recorded.size(); i += recorded.size() / 40) {
      defect(recorded[i], 0);
      if (i + 1 < recorded.size() && recorded[i + 1] == recorded[i] + 1) defect(recorded[i + 1], 0);
    }
    // This entry's status bit leaves its block to the address formula rather than to its spare.
    defect(recorded[recorded.size() / 2 + 3], 1u << 20);
    ASSERT_GT(defects.size(), 40u);
  }
  static void TearDownTestSuite() { std::remove(image.c_str()); }

  // Only the capacity and whether READ CAPACITY counts the link blocks vary between tests; the
  // image and defects are shared.
  void Insert(uint32_t capacity, bool linkCapacity) {
    MrwDiscLayout layout;
    layout.Capacity = capacity;
    layout.LinkCapacity = linkCapacity;
    layout.Defects = defects;
    layout.Image = image;
    std::string err;
    ASSERT_TRUE(InsertMrwDisc(layout, &err)) << err;
  }
  // Loads the reader (over the filter when asked) and mounts F:.
  int Mount(bool filter) {
    telvorax::testing::ResetReader();
    if (filter) {
      dcb = StartFilter();
      // A filter that fails to start or whose media check fails counts as a failed mount.
      if (dcb == nullptr || MediaCheck(dcb) != IORS_SUCCESS) return -1;
    } else {
      // Without the filter, the VMM, IOS, IFS and filter globals are reset, so no state left by an
      // earlier filter remains.
      vxd::testing::ResetVmm();
      vxd::testing::ResetIos();
      vxd::testing::ResetIfs();
      ResetFilter();
    }
    vxd::testing::SetFreePageCount(3000);
    if (!vxd::VMM_LoadDynamicDevice(The_DDB)) return -1;
    if (!filter) {
      // The drive is configured directly as a non-ATAPI device, with no filter in its chain.
      ios::DeviceOptions o;
      o.BusType = 1;
      o.Atapi = false;
      dcb = ios::ConfigureDevice(kLetter, kDrive, o);
    }
    return ifs::MountDrive(dcb);
  }
  // The volume is disconnected only when a file system is attached to it, that is, after a mount
  // got that far.
  void TearDown() override {
    if (dcb != nullptr && dcb->DCB_vrp_ptr->VRP_fsd_entry != nullptr) {
      ioreq ir{};
      ifs::CallVolume(dcb->DCB_vrp_ptr, VFN_DISCONNECT, ir);
    }
    vxd::testing::RunAppyTimeQueue();
    telvorax::testing::ResetReader();
    StopFilter(dcb);
  }
  // Checks the root listing, then reads each file whole and compares it byte for byte with the
  // tree.
  void ExpectEveryFile() {
    VRP* vrp = dcb->DCB_vrp_ptr;
    std::vector<telvorax::testing::Listed> root;
    ASSERT_EQ(telvorax::testing::List(vrp, "/*", &root), 0);
    EXPECT_EQ(root.size(), 4u);
    for (auto& e : Tree()) {
      if (e.Directory) continue;
      std::vector<uint8_t> data;
      ASSERT_EQ(telvorax::testing::ReadWhole(vrp, "/" + e.Path, &data), 0) << e.Path;
      EXPECT_TRUE(data == e.Data) << e.Path << ": " << data.size() << " bytes";
    }
  }
  static inline std::string image;
  static inline std::vector<std::pair<uint32_t, uint32_t>> defects;
  DCB* dcb = nullptr;
};

// A 30000-block disc whose drive reports the readable end; the filter must have built a defect
// table at detection.
TEST_F(ReaderOverFilter, EveryFileReadsAsWritten) {
  Insert(30000, false);
  ASSERT_EQ(Mount(true), 0);
  EXPECT_NE(MrwDriveTable[kDrive].Table, nullptr);
  ExpectEveryFile();
}

TEST_F(ReaderOverFilter, ADriveThatCountsLinkBlocks) {
  Insert(94500, true);  // an 8 cm disc: READ CAPACITY converted
  ASSERT_EQ(Mount(true), 0);
  ExpectEveryFile();
}

// The same disc without the filter: the reader reports the volume gone instead of mounting it.
TEST_F(ReaderOverFilter, WithoutTheFilterTheDiscIsRefused) {
  Insert(30000, false);
  EXPECT_EQ(Mount(false), telvorax::ERR_VOLUME_GONE);
}

// Refused at open: read-write access to an existing file, and also a read-only open that may
// create a new file.
TEST_F(ReaderOverFilter, WritesAreRefusedAtTheFileSystem) {
  Insert(30000, false);
  ASSERT_EQ(Mount(true), 0);
  ioreq ir{};
  EXPECT_EQ(telvorax::testing::OpenFile(dcb->DCB_vrp_ptr, "/readme.txt", ACCESS_READWRITE, ACTION_OPENEXISTING, &ir), ERROR_WRITE_PROTECT);
  EXPECT_EQ(telvorax::testing::OpenFile(dcb->DCB_vrp_ptr, "/new.txt", ACCESS_READONLY, ACTION_OPENALWAYS, &ir), ERROR_WRITE_PROTECT);
}

TEST_F(ReaderOverFilter, TheReadersHostProgramReadsThroughTheFilter) {
  Insert(30000, false);
  const std::string program = std::string(std::getenv("OSTREL_BIN")) + "/telvorax";
  for (auto& e : Tree()) {
    if (e.Directory) continue;
    std::string out = udf::test::TempImagePath("pelkod-get");
    ostrel::testing::ChildProcess get(program, {"--mrw-filter", "F:", "get", e.Path, out});
    EXPECT_EQ(get.Wait(), 0) << e.Path;
    // One byte larger than the expected data, so an output that is too long shows up as a size
    // mismatch after the resize.
    std::vector<uint8_t> data(e.Data.size() + 1);
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr) << e.Path;
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    std::remove(out.c_str());
    EXPECT_TRUE(data == e.Data) << e.Path;
  }
  // Without the filter the program cannot mount the disc.
  ostrel::testing::ChildProcess plain(program, {"F:", "ls"});
  // The program exits with 1 when the mount fails.
  EXPECT_EQ(plain.Wait(), 1);
}

}  // namespace
}  // namespace pelkod
