// Sparing on the write path, on a sparable volume the console format program
// made on a DVD-RW, with a file written by udfclient: a packet the medium no
// longer takes moves to a spare, once per packet; the tables go back to the
// disc; the driver, remounted, reads what was written, and udfclient and
// udfdump still read the volume. The write errors a drive can answer end in retries, a spare or a
// failure the caller sees, on the virtual clock.
#include <cstddef>
#include <fstream>
#include <string>

#include <unistd.h>


#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf/udf_records.h"
#include "udf_mapping.h"
#include "udfclient_tools.h"
#include "udfdump_reader.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;
using namespace ostrel::mmc;

constexpr const char kMarker[] = "OSTRELBLK";
constexpr int kFileBlocks = 40;

class SparedVolume : public VolumeTest {
 public:
  void SetUp() override {
    VolumeTest::SetUp();
    if (HasFatalFailure()) return;
    if (!HaveTool("udfclient") || !HaveUdfdump()) GTEST_SKIP() << "udfclient is not installed";
    {
      CDriveSession s(letter_);
      s.Drive().Model = "dvd-rw";
      // The format's long operation ends at once on this instant drive.
      s.Drive().LongOpMs = 0;
      s.MarkDriveDirty();
    }
    DiscState d;
    std::string err;
    ASSERT_TRUE(MakeDisc(mmc::kProfileDvdRwSequential, "blank", 60000, 0, d, &err)) << err;
    ASSERT_TRUE(InsertDisc(letter_, d, "", &err)) << err;
    std::string out = Shell("printf 'y\\n' | timeout 120 " + std::string(std::getenv("OSTREL_BIN")) +
                            "/Plimsett K: /V:2.00 /L:SPARED /Q 2>&1; echo exit=$?");
    ASSERT_NE(std::string::npos, out.find("exit=0")) << out;
    ASSERT_TRUE(CloseTray(letter_, &err)) << err;
    {
      CDriveSession s(letter_);
      image_ = s.DiscDir() + "/image";
    }
    // A file of numbered blocks, put on the disc by udfclient.
    // A folder of this test process's own: the tests of this suite run side
    // by side, and each puts its own file.bin.
    dir_ = ::testing::TempDir() + "/spared-" + std::to_string(getpid());
    Shell("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'");
    host_ = dir_ + "/file.bin";
    std::ofstream f(host_, std::ios::binary);
    for (int i = 0; i < kFileBlocks; ++i) {
      std::string block(2048, char('a' + i % 26));
      std::snprintf(block.data(), 16, "%s%04d", kMarker, i);
      f.write(block.data(), block.size());
    }
    f.close();
    std::string put = UdfclientWrite(image_, "lcd " + dir_ + "\\nput file.bin");
    ASSERT_NE(MAXULONG, FileBlock(0)) << put;
    ASSERT_EQ(STATUS_SUCCESS, CdRomCreateClassDevice(letter_, 5, &cdrom_));
    MountAgain();
  }
  void TearDown() override {
    if (context_) FreeContext(context_);
    context_ = nullptr;
    image_.clear();  // the drive's own disc: not ours to remove
    if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
    VolumeTest::TearDown();
  }
  void MountAgain() {
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    ASSERT_TRUE(vcb_->PartitionTable->KindsPresent & UDF_KIND_SPARABLE);
    packet_ = UdfSparingPacketLength(vcb_);
    ASSERT_NE(0u, packet_);
    context_ = Context(vcb_);
  }
  void Unmount() {
    if (context_) FreeContext(context_);
    context_ = nullptr;
    Dismount();
  }
  // The device block holding block `n` of the file.
  ULONG FileBlock(int n) {
    char want[16];
    std::snprintf(want, sizeof want, "%s%04d", kMarker, n);
    std::ifstream in(image_, std::ios::binary);
    std::vector<char> b(2048);
    for (ULONG block = 0; in.read(b.data(), b.size()); ++block)
      if (std::memcmp(b.data(), want, std::strlen(want)) == 0) return block;
    return MAXULONG;
  }
  std::vector<UCHAR> Packet(ULONG start) {
    std::vector<UCHAR> b(size_t(packet_) * 2048);
    EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb_, start, packet_, b.data()));
    return b;
  }
  // Entries of the first sparing table copy that name `original` (a device
  // block, or a spare's mark); on disc an Original Location counts from the
  // sparable partition's start.
  int Entries(ULONG original) {
    PPARTITION_TABLE t = vcb_->PartitionTable;
    if (original != UDF_SPARE_FREE && original != UDF_SPARE_DEFECTIVE)
      for (USHORT i = 0; i < t->EntryCount; ++i)
        if (t->Entries[i].SparableMap) original -= t->Entries[i].Start;
    const UCHAR* copy = t->SparingCopies[0];
    USHORT n;
    std::memcpy(&n, copy + offsetof(udf::SparingTable, ReallocationTableLength), sizeof n);
    int found = 0;
    for (ULONG i = 0; i < n; ++i) {
      ULONG o;
      std::memcpy(&o, copy + sizeof(udf::SparingTable) + 8 * i, 4);
      found += o == original;
    }
    return found;
  }
  std::vector<ULONG> Writes() {
    std::vector<ULONG> out;
    for (const auto& cdb : CdRomTakeTrace(cdrom_))
      if (cdb[0] == mmc::kWrite10) out.push_back(ULONG(cdb[2]) << 24 | ULONG(cdb[3]) << 16 | ULONG(cdb[4]) << 8 | cdb[5]);
    return out;
  }
  void ClearFaults() {
    CDriveSession s(letter_);
    s.Drive().Faults.clear();
    s.MarkDriveDirty();
  }

  std::string dir_, host_;
  PVCB vcb_ = nullptr;
  PIRP_CONTEXT context_ = nullptr;
  ULONG packet_ = 0;
};

TEST_F(SparedVolume, NewContentOverAFailingPacketLandsInASpareTheRemountedDriverReads) {
  ostrel::VirtualClockScope clock(true);  // the driver's pauses between retries
  const ULONG block = FileBlock(5);
  ASSERT_NE(MAXULONG, block);
  const ULONG start = block - block % packet_;
  std::vector<UCHAR> data = Packet(start);
  const size_t at = size_t(block - start) * 2048;
  std::memset(data.data() + at, 'N', 2048);
  std::memcpy(data.data() + at, "NEWCONTENT", 10);
  InjectSense(mmc::kWrite10, 0x03, 0x0C, 0x00, -1, start, start + packet_ - 1);
  CdRomTakeTrace(cdrom_);
  ASSERT_EQ(STATUS_SUCCESS, UdfWritePhysicalBlocks(context_, vcb_, start, packet_, data.data()));
  const ULONG spare = UdfApplySparing(vcb_, start, nullptr);
  EXPECT_NE(start, spare);
  EXPECT_EQ((std::vector<ULONG>{start, start, spare}), Writes());  // the write, its retry, the spare
  EXPECT_EQ(1, Entries(start));
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_SPARING_CHANGED);
  ASSERT_EQ(STATUS_SUCCESS, UdfWriteSparingTables(context_, vcb_));
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_SPARING_CHANGED);
  // The driver, mounted afresh, reads the tables back from the disc.
  Unmount();
  MountAgain();
  EXPECT_EQ(spare, UdfApplySparing(vcb_, start, nullptr));
  EXPECT_EQ(data, Packet(start));
  Unmount();
  // Outside readers find the table and the new content.
  const std::string out = dir_ + "/out";
  Shell("rm -rf '" + out + "' && mkdir -p '" + out + "'");
  const std::string copy = out + "/file.bin";
  UdfclientWrite(image_, "lcd " + out + "\\nget file.bin");
  std::ifstream in(copy, std::ios::binary);
  std::vector<char> got(size_t(kFileBlocks) * 2048);
  ASSERT_TRUE(in.read(got.data(), got.size())) << "udfclient could not copy the file out";
  // udfclient follows the table to the spare: the new content.
  EXPECT_EQ(0, std::memcmp(got.data() + 5 * 2048, "NEWCONTENT", 10)) << "udfclient read the packet at its original place";
  EXPECT_EQ(0, std::memcmp(got.data() + 6 * 2048, "OSTRELBLK0006", 13));
  Shell("rm -rf '" + out + "'");
  auto files = RunUdfdump(image_);
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const DumpedFile& f) {
    return f.Name == "file.bin" && f.Length == kFileBlocks * 2048ull;
  }));
}

TEST_F(SparedVolume, APacketSparedBeforeKeepsOneEntryWhenItsSpareFails) {
  ostrel::VirtualClockScope clock(true);  // the driver's pauses between retries
  const ULONG start = FileBlock(0) - FileBlock(0) % packet_;
  std::vector<UCHAR> data = Packet(start);
  InjectSense(mmc::kWrite10, 0x03, 0x0C, 0x00, -1, start, start + packet_ - 1);
  ASSERT_EQ(STATUS_SUCCESS, UdfWritePhysicalBlocks(context_, vcb_, start, packet_, data.data()));
  const ULONG first = UdfApplySparing(vcb_, start, nullptr);
  // The spare fails in its turn: the packet moves on, the spare is given up.
  InjectSense(mmc::kWrite10, 0x03, 0x0C, 0x00, -1, first, first + packet_ - 1);
  std::memcpy(data.data(), "SECONDWRITE", 11);
  ASSERT_EQ(STATUS_SUCCESS, UdfWritePhysicalBlocks(context_, vcb_, start, packet_, data.data()));
  const ULONG second = UdfApplySparing(vcb_, start, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(1, Entries(start));
  EXPECT_EQ(0, Entries(first));
  EXPECT_EQ(1, Entries(UDF_SPARE_DEFECTIVE));
  EXPECT_EQ(data, Packet(start));
}

TEST_F(SparedVolume, ATableWriteBackThatFailsSaysSoAndTriesAgain) {
  ostrel::VirtualClockScope clock(true);  // the driver's pauses between retries
  const ULONG start = FileBlock(0) - FileBlock(0) % packet_;
  ULONG remaining = packet_;
  ASSERT_NE(MAXULONG, UdfRemapToSpare(context_, start, &remaining));
  EXPECT_EQ(0u, remaining);
  PPARTITION_TABLE t = vcb_->PartitionTable;
  ASSERT_GE(t->SparingCopyCount, 2u);
  const UCHAR* map = nullptr;
  for (USHORT i = 0; i < t->EntryCount && !map; ++i) map = t->Entries[i].SparableMap;
  ULONG location;
  std::memcpy(&location, map + offsetof(udf::SparablePartitionMap, LocationsOfSparingTables), 4);
  // The first copy's packet does not take the write; the second copy's does.
  InjectSense(mmc::kWrite10, 0x03, 0x0C, 0x00, -1, location, location);
  EXPECT_FALSE(NT_SUCCESS(UdfWriteSparingTables(context_, vcb_)));
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_SPARING_CHANGED);
  ClearFaults();
  EXPECT_EQ(STATUS_SUCCESS, UdfWriteSparingTables(context_, vcb_));
  EXPECT_FALSE(vcb_->VcbState & VCB_STATE_SPARING_CHANGED);
}

struct SenseCase {
  const char* Name;
  UCHAR Key, Asc, Ascq;
  int Remaining;
  bool Succeeds;
  bool Spared;
  size_t WritesAtThePacket;  // 0: not pinned (bounded re-sends)
};

TEST_F(SparedVolume, EveryWriteErrorEndsInRetriesASpareOrAFailure) {
  ostrel::VirtualClockScope clock(true);
  const SenseCase cases[] = {
      {"write error once: the retry writes it", 0x03, 0x0C, 0x00, 1, true, false, 2},
      {"write error for ever: a spare", 0x03, 0x0C, 0x00, -1, true, true, 2},
      {"long write in progress for ever", 0x02, 0x04, 0x08, -1, false, false, 600},
      {"hardware not ready for ever", 0x04, 0x04, 0x00, -1, false, false, 600},
      {"tracking servo for ever: bounded re-sends, then a spare", 0x03, 0x09, 0x01, -1, true, true, 0},
      {"invalid address: no spare for a refused command", 0x05, 0x21, 0x02, -1, false, false, 2},
      // Each send that meets the reset is sent once more (it never ran).
      {"a reset: no spare, the caller sees it", 0x06, 0x29, 0x00, -1, false, false, 4},
  };
  ULONG start = FileBlock(0) - FileBlock(0) % packet_;
  std::vector<UCHAR> data(size_t(packet_) * 2048, 0x33);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    start += packet_;
    ClearFaults();
    InjectSense(mmc::kWrite10, c.Key, c.Asc, c.Ascq, c.Remaining, start, start + packet_ - 1);
    CdRomTakeTrace(cdrom_);
    NTSTATUS status = UdfScsiWrite10(context_, vcb_->DriveContext, start, data.data(), packet_);
    EXPECT_EQ(c.Succeeds, NT_SUCCESS(status)) << std::hex << status;
    EXPECT_EQ(c.Spared, UdfApplySparing(vcb_, start, nullptr) != start);
    auto writes = Writes();
    size_t atPacket = std::count(writes.begin(), writes.end(), start);
    if (c.WritesAtThePacket) EXPECT_EQ(c.WritesAtThePacket, atPacket);
    else EXPECT_LT(atPacket, 100u);
  }
  ClearFaults();
}

}  // namespace
