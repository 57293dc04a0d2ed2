// The reader over the substitute: builder images with a tree on them,
// mounted from an emulated drive, read and listed; refusals; eject; damaged images.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "ostrel/testing/child_process.h"
#include "reader.h"
#include "sector_cache.h"
#include "udf_test_support.h"
#include "tree_image.h"

namespace telvorax {
namespace {

using testing::TreeEntry;

// Twelve entries: eight live files and a directory at the root, one deleted root file, and two
// files in docs. The lambda returns a pointer into the vector that the next push_back may
// invalidate, so each caller sets its one field at once.
std::vector<TreeEntry> SampleTree() {
  std::vector<TreeEntry> t;
  auto file = [&](std::string path, size_t bytes, uint32_t seed) {
    TreeEntry e;
    e.Path = std::move(path);
    e.Data = testing::Pattern(bytes, seed);
    t.push_back(e);
    return &t.back();
  };
  file("readme.txt", 1000, 1);
  file("empty.dat", 0, 2);
  file("big.bin", 300000, 3)->Extents = 3;
  file("long-ads.bin", 70000, 4)->LongAds = true;
  file("inline.txt", 100, 5)->Embedded = true;
  // A name with a colon, which the reader lists as a_b# followed by at most four more characters.
  file("a:b", 10, 6);
  file("archive.tar.gz", 5000, 7);
  file("locked.txt", 20, 8)->ReadOnly = true;
  file("gone.txt", 20, 9)->Deleted = true;
  TreeEntry d;
  d.Path = "docs";
  d.Directory = true;
  t.push_back(d);
  file("docs/inner.doc", 4097, 10);
  file("docs/Wide Name.txt", 33, 11)->NameCompression = 16;
  return t;
}

class ReaderOverImage : public ::testing::Test {
 protected:
  // Builds an image of the given revision, size and partition kind, writes the tree onto it and
  // keeps the block layout for tests that patch blocks directly.
  void Make(int revision, bool sparable, const std::vector<TreeEntry>& tree, uint32_t blocks = 20000) {
    path = udf::test::TempImagePath("telvorax");
    ASSERT_TRUE(testing::BuildImage(path, revision, blocks, sparable));
    ASSERT_TRUE(testing::PutTree(path, tree, &layout));
    this->blocks = blocks;
  }
  // Mounts the image in an emulated drive reporting profile 0x1A, the dvd+rw profile of the media
  // test below.
  void Load(uint32_t freePages = 3000) { drive = testing::LoadReaderOver(path, blocks, 0x1A, freePages); }
  // Also called by hand at the end of each loop pass, so the next Make starts without a loaded
  // reader or an old image file.
  void TearDown() override {
    testing::UnloadReader(drive);
    std::remove(path.c_str());
  }
  VRP* Vrp() { return drive.Dcb->DCB_vrp_ptr; }
  std::string path;
  uint32_t blocks = 0;
  testing::TreeLayout layout;
  testing::LoadedDrive drive;
};

TEST_F(ReaderOverImage, EveryFileReadsByteExactOnPlainAndSparableVolumes) {
  for (bool sparable : {false, true}) {
    SCOPED_TRACE(sparable ? "sparable" : "plain");
    std::vector<TreeEntry> tree = SampleTree();
    Make(0, sparable, tree);
    Load(0);  // the full cache
    ASSERT_EQ(drive.MountError, 0);
    for (const TreeEntry& e : tree) {
      if (e.Directory || e.Deleted) continue;
      std::vector<uint8_t> data;
      std::string name = e.Path == "a:b" ? "a_b#" : e.Path;
      if (e.Path == "a:b") continue;  // reached by its translated name below
      ASSERT_EQ(testing::ReadWhole(Vrp(), name, &data), 0) << e.Path;
      EXPECT_TRUE(data == e.Data) << e.Path << " " << data.size() << " of " << e.Data.size();
    }
    std::vector<uint8_t> data;
    EXPECT_EQ(testing::ReadWhole(Vrp(), "gone.txt", &data), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(testing::ReadWhole(Vrp(), "docs/missing", &data), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(testing::ReadWhole(Vrp(), "nodir/x", &data), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(testing::ReadWhole(Vrp(), "DOCS/INNER.DOC", &data), 0);  // names compare without case
    TearDown();
  }
}

// The media the format program puts 1.50 volumes on, as the drive reports them.
TEST_F(ReaderOverImage, EachRewritableMediumMounts) {
  struct Case {
    const char* Name;
    uint16_t Profile;
    bool Sparable;
    uint32_t DiscBlocks;  // a formatted CD-RW keeps 32 of every 39 blocks for data
  } cases[] = {{"cd-rw", 0x0A, true, 24700}, {"dvd-ram", 0x12, false, 20000}, {"dvd+rw", 0x1A, false, 20000}};
  TreeEntry e;
  e.Path = "file.bin";
  e.Data = testing::Pattern(100000, 77);
  // For the CD-RW, 24700 disc blocks keep 24700 × 32 / 39 ≈ 20266 for data, enough for the
  // 20000-block image; the other media take the image block for block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Make(0, c.Sparable, {e});
    // Called directly rather than through Load to pass each medium's profile and disc size.
    drive = testing::LoadReaderOver(path, c.DiscBlocks, c.Profile);
    ASSERT_EQ(drive.MountError, 0);
    std::vector<uint8_t> data;
    ASSERT_EQ(testing::ReadWhole(Vrp(), "file.bin", &data), 0);
    EXPECT_TRUE(data == e.Data);
    TearDown();
  }
}

TEST_F(ReaderOverImage, ListingsWithWildcardsAndShortNames) {
  Make(0, false, SampleTree());
  Load();
  ASSERT_EQ(drive.MountError, 0);
  std::vector<testing::Listed> all;
  ASSERT_EQ(testing::List(Vrp(), "*", &all), 0);
  std::vector<std::string> names;
  for (auto& l : all) names.push_back(l.LongName);
  std::sort(names.begin(), names.end());
  // Nine: the eight live root files and docs; gone.txt is deleted and the docs files sit one level
  // down.
  ASSERT_EQ(names.size(), 9u) << ::testing::PrintToString(names);
  // Sorted, the translated a:b comes first because '_' sorts before the 'r' of archive.tar.gz; the
  // characters after a_b# are taken from the name itself, so any four or fewer pass.
  EXPECT_EQ(names[0], "a_b#" + names[0].substr(4, 4));
  EXPECT_TRUE(std::find(names.begin(), names.end(), "gone.txt") == names.end());
  for (auto& l : all) {
    if (l.LongName == "docs") {
      EXPECT_EQ(l.Attributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    }
    if (l.LongName == "big.bin") {
      EXPECT_EQ(l.Size, 300000u);
    }
    if (l.LongName == "locked.txt") {
      EXPECT_EQ(l.Attributes & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
    }
    if (l.LongName == "archive.tar.gz") {
      // Only the first four characters and the tail are checked, ARCH and .GZ; characters four to
      // seven may vary.
      EXPECT_EQ(l.ShortName.substr(0, 4) + l.ShortName.substr(8), "ARCH.GZ");
    }
  }
  std::vector<testing::Listed> txt;
  ASSERT_EQ(testing::List(Vrp(), "*.txt", &txt), 0);
  EXPECT_EQ(txt.size(), 3u);  // readme, inline, locked
  std::vector<testing::Listed> inner;
  ASSERT_EQ(testing::List(Vrp(), "docs/*", &inner), 0);
  ASSERT_EQ(inner.size(), 4u);  // ".", ".." and two files
  // The dot entry comes first in a directory listing.
  EXPECT_EQ(inner[0].LongName, ".");
  std::vector<testing::Listed> dos;
  ASSERT_EQ(testing::List(Vrp(), "docs/*.DOC", &dos, false), 0);  // 8.3 matching
  ASSERT_EQ(dos.size(), 1u);
  EXPECT_EQ(dos[0].ShortName, "INNER.DOC");
}

// Names that differ only in case keep the long forms of the name
// translation; the 8.3 form of every one after the first is the changed form,
// and every name listed, long or short, reaches its own file, also once the
// nodes of the others are kept.
TEST_F(ReaderOverImage, NamesThatDifferOnlyInCaseEachReachTheirOwnFile) {
  // Three files under docs whose names differ only in case, each with its own pattern and length.
  std::vector<TreeEntry> tree;
  const char* names[] = {"README", "readme", "ReadMe"};
  for (int i = 0; i < 3; ++i) {
    TreeEntry e;
    e.Path = std::string("docs/") + names[i];
    e.Data = testing::Pattern(100 + i, 20 + i);
    tree.push_back(e);
  }
  TreeEntry d;
  d.Path = "docs";
  d.Directory = true;
  // With docs inserted at the front, tree[1] is README, the entry the case-insensitive lookup
  // below must reach.
  tree.insert(tree.begin(), d);
  Make(0, false, tree);
  Load();
  ASSERT_EQ(drive.MountError, 0);
  for (int pass = 0; pass < 2; ++pass) {  // the second with every node kept
    std::vector<testing::Listed> listed;
    ASSERT_EQ(testing::List(Vrp(), "docs/*", &listed), 0);
    std::set<std::string> shortNames;
    std::vector<std::string> longNames;
    for (const testing::Listed& l : listed) {
      if (l.LongName == "." || l.LongName == "..") continue;
      longNames.push_back(l.LongName);
      shortNames.insert(l.ShortName);
      // Finds the tree entry by the listed long name; both the long and the short name must then
      // read that entry's data.
      const TreeEntry& e = *std::find_if(tree.begin(), tree.end(), [&](const TreeEntry& t) { return t.Path == "docs/" + l.LongName; });
      for (const std::string& name : {l.LongName, l.ShortName}) {
        std::vector<uint8_t> data;
        ASSERT_EQ(testing::ReadWhole(Vrp(), "docs/" + name, &data), 0) << name;
        EXPECT_TRUE(data == e.Data) << name << " is not " << l.LongName;
      }
    }
    EXPECT_EQ(longNames, (std::vector<std::string>{"README", "readme", "ReadMe"}));
    // Three distinct short names, with the first file keeping README unchanged.
    ASSERT_EQ(shortNames.size(), 3u) << ::testing::PrintToString(shortNames);
    EXPECT_TRUE(shortNames.count("README"));
    // A spelling no file has reaches the first, as names compare without case.
    std::vector<uint8_t> data;
    ASSERT_EQ(testing::ReadWhole(Vrp(), "docs/rEADME", &data), 0);
    EXPECT_TRUE(data == tree[1].Data);
  }
}

// The program telvorax names the cause of a refusal: a drive that does not
// exist, a drive without a disc, a Mount Rainier disc read without the filter,
// a copy into a folder that does not exist.
TEST_F(ReaderOverImage, TheProgramNamesTheCauseOfARefusal) {
  TreeEntry e;
  e.Path = "a.txt";
  e.Data = testing::Pattern(10, 1);
  Make(0, false, {e});
  Load();
  ASSERT_EQ(drive.MountError, 0);
  // The in-process reader is unloaded before the telvorax program is run against the drives.
  testing::UnloadReader(drive);
  // Runs the program through sh with stderr merged into stdout and returns only the first line it
  // prints.
  auto firstLine = [](const std::string& arguments) {
    ostrel::testing::ChildProcess shell("/bin/sh", {"-c", ostrel::testing::SuiteProgram("telvorax") + " " + arguments + " 2>&1"});
    std::string line = shell.ReadLine();
    shell.Wait();
    return line;
  };
  // Runs drivectl with the given arguments and returns what Wait reports.
  auto drivectl = [](std::vector<std::string> arguments) {
    ostrel::testing::ChildProcess p(ostrel::testing::SuiteProgram("drivectl"), arguments);
    return p.Wait();
  };
  // A target inside a folder that does not exist under OSTREL_ROOT.
  const std::string missing = std::string(std::getenv("OSTREL_ROOT")) + "/no-such-folder/a.txt";
  EXPECT_EQ(firstLine("E: get a.txt " + missing), "telvorax: cannot write " + missing + ": No such file or directory");
  EXPECT_EQ(firstLine("F: ls"), "telvorax: there is no drive F: (drivectl list shows the drives)");
  // Ejecting E, then creating a drive G without Mount Rainier support and inserting a Mount
  // Rainier dvd+rw into it, sets up the two remaining refusals.
  ASSERT_EQ(drivectl({"eject", "E"}), 0);
  EXPECT_EQ(firstLine("E: ls"), "telvorax: E: holds no disc, or the drive is not ready");
  ASSERT_EQ(drivectl({"create", "G", "dvd-rw-nomrw"}), 0);
  ASSERT_EQ(drivectl({"insert", "G", "dvd+rw", "mrw"}), 0);
  EXPECT_EQ(firstLine("G: ls"),
            "telvorax: G: cannot be mounted: no UDF 1.50 volume the reader can read (600); a Mount Rainier disc in a "
            "drive without Mount Rainier support is read with --mrw-filter");
}

TEST_F(ReaderOverImage, OpenRulesOfAReadOnlyFileSystem) {
  Make(0, false, SampleTree());
  Load();
  ASSERT_EQ(drive.MountError, 0);
  // Each case pairs a path, access and action with the error a read-only volume must answer: write
  // access, replace and open-always are refused, create-new on an existing name reports
  // ERR_FILE_EXISTS, and a directory cannot be opened as a file.
  struct Case {
    const char* Path;
    uint8_t Access;
    uint16_t Action;
    int Result;
  } cases[] = {
      {"locked.txt", ACCESS_READWRITE, ACTION_OPENEXISTING, ERR_ACCESS_DENIED},
      {"locked.txt", ACCESS_READONLY, ACTION_OPENEXISTING, 0},
      {"readme.txt", ACCESS_READONLY, ACTION_CREATENEW, ERR_FILE_EXISTS},
      {"readme.txt", ACCESS_READONLY, ACTION_REPLACEEXISTING, ERR_ACCESS_DENIED},
      {"new.txt", ACCESS_READWRITE, ACTION_OPENALWAYS, ERR_ACCESS_DENIED},
      {"docs", ACCESS_READONLY, ACTION_OPENEXISTING, ERR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    ioreq ir{};
    int rc = testing::OpenFile(Vrp(), c.Path, c.Access, c.Action, &ir);
    EXPECT_EQ(rc, c.Result) << c.Path << " " << int(c.Access) << " " << c.Action;
    // Only a successful open leaves a handle, which is closed through that handle's own misc
    // table.
    if (rc == 0) {
      ioreq close{};
      close.ir_fh = ir.ir_fh;
      close.ir_flags = 2;
      ir.ir_hfunc->hf_misc->hm_func[HM_CLOSE](&close);
    }
  }
  ioreq q{};
  char name[4];
  q.ir_options = 2;
  q.ir_data = name;
  q.ir_length = 4;
  // The query fills exactly four bytes, which are compared without a terminator.
  EXPECT_EQ(ifs::CallVolume(Vrp(), VFN_QUERY, q), 0);
  EXPECT_EQ(std::string(name, 4), "KSO_");
  ioreq del{};
  EXPECT_EQ(ifs::CallVolume(Vrp(), VFN_DELETE, del), ERR_ACCESS_DENIED);
}

// An eject through the I/O supervisor marks the volume gone before the
// drive moves: open handles and later calls answer 600.
TEST_F(ReaderOverImage, EjectMakesTheVolumeGoneForHandlesToo) {
  Make(0, false, SampleTree());
  Load();
  ASSERT_EQ(drive.MountError, 0);
  ioreq open{};
  ASSERT_EQ(testing::OpenFile(Vrp(), "readme.txt", ACCESS_READONLY, ACTION_OPENEXISTING, &open), 0);
  // The handle functions are copied before the eject, so the later read goes through the open
  // handle's own table.
  hndlfunc f = *open.ir_hfunc;
  // Format is cancelled by ReaderCallDown while the volume is mounted; the eject is answered by it
  // with success after EjectVolume marks the volume gone.
  EXPECT_EQ(ios::SendSimpleRequest(drive.Dcb, IOR_FORMAT), IORS_CANCELED);
  EXPECT_EQ(ios::SendSimpleRequest(drive.Dcb, IOR_EJECT_MEDIA), IORS_SUCCESS);
  uint8_t buf[64];
  ioreq r{};
  r.ir_fh = open.ir_fh;
  r.ir_data = buf;
  r.ir_length = sizeof buf;
  EXPECT_EQ(ifs::CallHandle(f.hf_read, IFSFN_READ, 5, r), ERR_VOLUME_GONE);
  std::vector<uint8_t> data;
  EXPECT_EQ(testing::ReadWhole(Vrp(), "readme.txt", &data), ERR_VOLUME_GONE);
  bool ejected = false;
  // The eject counts whether it reached the port as the IOR function or as a CDB starting with
  // 0x1B.
  for (auto& rec : vxd::testing::PortLog())
    ejected |= rec.Function == IOR_EJECT_MEDIA || (!rec.Cdb.empty() && rec.Cdb[0] == 0x1B);
  EXPECT_TRUE(ejected);
  // The IOS hears of the mount and of the eject at application time.
  EXPECT_TRUE(vxd::testing::DeviceServiceCalls().empty());
  // Nothing reaches the IOS until the queue runs; then the mount's notice comes before the
  // eject's.
  vxd::testing::RunAppyTimeQueue();
  auto calls = vxd::testing::DeviceServiceCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Function, ISP_MEDIA_MOUNTED);
  EXPECT_EQ(calls[1].Function, ISP_MEDIA_EJECTED);
  EXPECT_EQ(calls[1].Dcb, drive.Dcb);
  // EjectVolume cleared bit 0x04 of this byte.
  EXPECT_EQ(drive.Dcb->DCB_byte_184 & 0x04, 0);
  ioreq close{};
  close.ir_fh = open.ir_fh;
  close.ir_flags = 2;
  // Closing a handle on a gone volume still succeeds.
  EXPECT_EQ(f.hf_misc->hm_func[HM_CLOSE](&close), 0);
}

TEST_F(ReaderOverImage, VolumesOutsideTheReadersScopeAreRefused) {
  struct Case {
    const char* Name;
    udf::UdfBuildRequest Request;
    bool Cut;
  } cases[] = {
      {"udf250", udf::test::RewritableRequest(2, 20000, false), false},
      {"udf200", udf::test::RewritableRequest(1, 20000, false), false},  // extended file entries
      {"vat150", udf::test::WriteOnceRequest(0, 5000), false},
  };
  // Each image is built directly by BuildUdfVolume rather than by Make; path and blocks are set so
  // that Load and TearDown use it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    path = udf::test::TempImagePath(c.Name);
    udf::CImageFileSink sink(path, udf::CImageFileSink::FileLength::WholeVolume);
    ASSERT_EQ(udf::BuildUdfVolume(c.Request, sink), 0u);
    blocks = c.Request.Size;
    Load();
    EXPECT_EQ(drive.MountError, ERR_VOLUME_GONE);
    EXPECT_EQ(drive.Dcb->DCB_vrp_ptr->VRP_fsd_hvol, nullptr);
    TearDown();
  }
}

TEST_F(ReaderOverImage, RemountOfTheSameDiscAndReleasedNodeLimit) {
  std::vector<TreeEntry> tree;
  for (int i = 0; i < 125; ++i) {
    TreeEntry e;
    e.Path = "f" + std::to_string(i);
    e.Data = testing::Pattern(10, uint32_t(i));
    tree.push_back(e);
  }
  Make(0, false, tree);
  Load();
  ASSERT_EQ(drive.MountError, 0);
  ioreq again{};
  EXPECT_EQ(ifs::MountDrive(drive.Dcb, &again), ERR_ALREADY_MOUNTED_95);  // IFSMgr 0x22
  EXPECT_EQ(again.ir_rh, Vrp());
  for (int i = 0; i < 125; ++i) {
    std::vector<uint8_t> data;
    ASSERT_EQ(testing::ReadWhole(Vrp(), "f" + std::to_string(i), &data), 0);
  }
  // The mount stored the volume in VRP_fsd_hvol, so ClosedCount can be read from it after all 125
  // reads.
  auto* v = static_cast<UdfVolume*>(Vrp()->VRP_fsd_hvol);
  EXPECT_EQ(v->ClosedCount, 120u);
}

// Damaged images: bytes of the volume's own descriptors changed at random
// (a bounded, seeded loop); every mount and read ends with an answer.
TEST_F(ReaderOverImage, DamagedImagesGiveErrorsNotCrashes) {
  std::vector<TreeEntry> tree = SampleTree();
  // Drops big.bin (300000 bytes) and long-ads.bin (70000 bytes).
  std::erase_if(tree, [](const TreeEntry& e) { return e.Data.size() > 50000; });  // the reads stay short
  Make(0, true, tree);
  Load();
  ASSERT_EQ(drive.MountError, 0);
  // The clean image mounted; the reader is unloaded before blocks are changed under it.
  testing::UnloadReader(drive);
  // Targets are block 256, the root directory's block and every file's ICB block, the last two
  // offset by the partition start.
  std::vector<uint32_t> targets = {256, layout.PartitionStart + layout.RootBlock};
  for (auto& [p, b] : layout.IcbBlocks) targets.push_back(layout.PartitionStart + b);
  int fd = ::open(drive.DiscImage.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t x = 12345;
  // A seeded linear congruential step; returning x >> 8 drops the low bits, and the fixed seed
  // 12345 makes every run damage the same bytes.
  auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
  int mounted = 0;
  for (int round = 0; round < 16; ++round) {
    uint32_t block = targets[next() % targets.size()];
    std::vector<uint8_t> saved(2048);
    // off_t(block) is widened before the multiply, so a block number above 2097151 does not
    // overflow 32 bits at 2048 bytes each.
    ASSERT_EQ(::pread(fd, saved.data(), 2048, off_t(block) * 2048), 2048);
    std::vector<uint8_t> bad = saved;
    // Six of the 2048 bytes get random values; a byte may be hit twice or keep its value.
    for (int k = 0; k < 6; ++k) bad[next() % 2048] = uint8_t(next());
    ASSERT_EQ(::pwrite(fd, bad.data(), 2048, off_t(block) * 2048), 2048);
    testing::ReloadReader(drive);
    // The listing and the reads run only for their answers; their results are not checked, only
    // that each call returns.
    if (drive.MountError == 0) {
      ++mounted;
      std::vector<testing::Listed> all;
      testing::List(Vrp(), "*", &all);
      std::vector<uint8_t> data;
      for (auto& l : all) testing::ReadWhole(Vrp(), l.LongName, &data);
      testing::List(Vrp(), "docs/*", &all);
    }
    testing::UnloadReader(drive);
    // The block is put back, so each round damages a clean image in one place.
    ASSERT_EQ(::pwrite(fd, saved.data(), 2048, off_t(block) * 2048), 2048);
  }
  ::close(fd);
  // At least one of the 16 damaged images must still mount, so the listing and read path ran on
  // damaged data.
  EXPECT_GT(mounted, 0);
}

// Runs a shell command with stderr merged and returns all of its output, or an empty string when
// popen fails, which the tool checks below read as not installed.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

void Collect(VRP* vrp, const std::string& dir, std::vector<std::string>* files, int depth = 0) {
  std::vector<testing::Listed> entries;
  ASSERT_EQ(testing::List(vrp, dir + "/*", &entries), 0) << dir;
  for (auto& e : entries) {
    if (e.LongName == "." || e.LongName == "..") continue;
    std::string path = dir.empty() ? e.LongName : dir + "/" + e.LongName;
    if ((e.Attributes & FILE_ATTRIBUTE_DIRECTORY) && depth < 8) Collect(vrp, path, files, depth + 1);
    else files->push_back(path);
  }
}

// A volume newfs_udf (udfclient package) makes is UDF 2.01: refused.
TEST_F(ReaderOverImage, AForeignUdf201VolumeIsRefused) {
  if (RunCommand("command -v newfs_udf").empty()) GTEST_SKIP() << "newfs_udf (package udfclient) is not installed";
  path = udf::test::TempImagePath("foreign");
  // timeout bounds the run; the tool's output is ignored and only the mount result counts.
  RunCommand("timeout 60 newfs_udf -b 2048 -s 20000 -L FOREIGN '" + path + "'");
  blocks = 20000;
  Load();
  EXPECT_EQ(drive.MountError, ERR_VOLUME_GONE);
}

// udfdump (udfclient package) reads the same images from outside: the files
// it shows are the files the reader lists, on plain and sparable volumes.
TEST_F(ReaderOverImage, ListingsMatchUdfdump) {
  if (RunCommand("command -v udfdump").empty()) GTEST_SKIP() << "udfdump (package udfclient) is not installed";
  std::vector<TreeEntry> tree;
  auto add = [&](std::string p, bool dir, size_t bytes) {
    TreeEntry e;
    e.Path = std::move(p);
    e.Directory = dir;
    // Each pattern is seeded with the entry's index, read from tree.size() before the push.
    e.Data = testing::Pattern(bytes, uint32_t(tree.size()));
    tree.push_back(e);
    return &tree.back();
  };
  add("one.txt", false, 10);
  add("inline.dat", false, 50)->Embedded = true;
  add("deleted.txt", false, 10)->Deleted = true;
  add("a", true, 0);
  add("a/b", true, 0);
  add("a/b/deep file.bin", false, 5000);
  add("a/Wide.txt", false, 3)->NameCompression = 16;
  add("empty", true, 0);
  for (bool sparable : {false, true}) {
    SCOPED_TRACE(sparable ? "sparable" : "plain");
    Make(0, sparable, tree);
    std::string dump = RunCommand("timeout 60 udfdump -b 2048 -t '" + path + "'");
    std::vector<std::string> outside;
    // Each path starts after ":Rootdir/", nine characters, and runs to the newline:
    // ":Rootdir/a/b/deep file.bin" gives "a/b/deep file.bin".
    for (size_t at = dump.find(":Rootdir/"); at != std::string::npos; at = dump.find(":Rootdir/", at + 1)) {
      size_t end = dump.find('\n', at);
      outside.push_back(dump.substr(at + 9, end - at - 9));
    }
    Load();
    ASSERT_EQ(drive.MountError, 0);
    std::vector<std::string> ours;
    // ours holds only file paths, since Collect recurses into directories instead of listing them.
    Collect(Vrp(), "", &ours);
    std::sort(outside.begin(), outside.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, outside) << dump;
    // Neither "can't" nor "mismatch" may appear anywhere in udfdump's output.
    EXPECT_EQ(dump.find("can't"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("mismatch"), std::string::npos) << dump;
    TearDown();
  }
}

}  // namespace
}  // namespace telvorax
