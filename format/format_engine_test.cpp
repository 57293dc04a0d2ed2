// The engine's steps on an emulated drive: failures that must end a run,
// bounded waits, the surface scan, packet writing and the bridge image.
#include "format_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_image.h"
#include "format_run.h"
#include "mmc_test_support.h"
#include "ostrel/clock.h"
#include "udf/image.h"

namespace {

using ostrel::mmc::Fault;

// Builds an emulated-drive Fault from one opcode and sense triple; left at their defaults the
// block range runs from 0 to UINT32_MAX and Remaining is -1, which is how the tests that pass no
// range or count use it.
Fault SenseFault(int opcode, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t first = 0, uint32_t last = UINT32_MAX,
                 int remaining = -1) {
  Fault f;
  f.Opcode = opcode;
  f.Key = key;
  f.Asc = asc;
  f.Ascq = ascq;
  f.FirstLba = first;
  f.LastLba = last;
  f.Remaining = remaining;
  return f;
}

// One WRITE(10) as read back from the command log: its starting block and its block count.
struct Write {
  uint32_t Lba;
  uint32_t Blocks;
};

// Each test sets up the emulated drive with Prepare before it builds an engine; the bounded-wait
// test measures its waits on ostrel::Clock while clock_ is in scope.
class EngineTest : public ostrel::mmc::testing::DriveFixture {
 protected:
  ostrel::VirtualClockScope clock_;
  CScsiDrv drive_;
  FormatOptions options_;

  // Also restarts log reading at offset 0 and sets LongOpMs to 0 on the emulated drive; each
  // change to the drive goes through a CDriveSession on letter_ followed by MarkDriveDirty, as in
  // AddFault.
  void Prepare(const std::string& model, uint16_t profile, uint32_t capacity, const std::string& state = "blank") {
    Setup(model, profile, state, capacity);
    logFrom_ = 0;
    ASSERT_TRUE(drive_.InitAspi());
    drive_.SelectDevice('E');
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().LongOpMs = 0;
    s.MarkDriveDirty();
  }
  // Each call appends to the drive's Faults, so several can be armed before one step runs.
  void AddFault(const Fault& f) {
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().Faults.push_back(f);
    s.MarkDriveDirty();
  }
  std::string Log() const { return ostrel::mmc::FlushedCommandLog(letter_); }
  // The drive keeps its log open: later reads start where the log ends now.
  void ClearLog() { logFrom_ = std::filesystem::exists(Log()) ? std::filesystem::file_size(Log()) : 0; }
  // Opens the log at logFrom_, so Writes and Count see only the commands after the last ClearLog,
  // or the whole log after Prepare.
  std::ifstream OpenLog() {
    std::ifstream log(Log());
    log.seekg(static_cast<std::streamoff>(logFrom_));
    return log;
  }
  uintmax_t logFrom_ = 0;
  // Takes the 20 hex digits of each logged WRITE(10) CDB: digits 4-11 are bytes 2-5, the LBA, and
  // digits 14-17 are bytes 7-8, the transfer length; "2A000000012000002000" gives block 288 and 32
  // blocks.
  std::vector<Write> Writes() {
    std::vector<Write> out;
    std::ifstream log = OpenLog();
    for (std::string l; std::getline(log, l);) {
      const size_t at = l.find("op=2A cdb=");
      if (at == std::string::npos) continue;
      const std::string cdb = l.substr(at + 10, 20);
      out.push_back({static_cast<uint32_t>(std::stoul(cdb.substr(4, 8), nullptr, 16)),
                     static_cast<uint32_t>(std::stoul(cdb.substr(14, 4), nullptr, 16))});
    }
    return out;
  }
  // Counts the log lines that hold "op=" plus the opcode, one per line, from logFrom_ on.
  int Count(const std::string& opcode) {
    std::ifstream log = OpenLog();
    int n = 0;
    for (std::string l; std::getline(log, l);) n += l.find("op=" + opcode) != std::string::npos;
    return n;
  }
  // Copies the installed iso1 from OSTREL_BIN into OSTREL_ROOT, replacing an earlier copy, so a
  // test can hand the engine a template whose bytes it checks afterwards.
  std::string TemplateCopy() {
    const std::string path = std::string(std::getenv("OSTREL_ROOT")) + "/iso1";
    std::filesystem::copy_file(std::string(std::getenv("OSTREL_BIN")) + "/iso1", path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  // Returns the whole file as bytes; a file that cannot be opened gives an empty vector.
  static std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// --- Failures that must end the run -------------------------------------------------------

TEST_F(EngineTest, AFailedBlankEndsThePreparation) {
  // On an appendable CD-RW with a full format, PrepareMedia reaches BLANK (0xA1), and its sense
  // comes back as the step's code instead of being passed over.
  Prepare("cd-rw", 0x0A, 20000, "appendable");
  options_.FullFormat = true;
  CFormatEngine engine(drive_, options_, EngineVariant::Console());
  AddFault(SenseFault(0xA1, 3, 0x0C, 0x00));
  EXPECT_EQ(engine.PrepareMedia(), SenseError(0xA1, 3, 0x0C, 0x00));
}

// The Dialog variant's empty-disc shortcut makes PrepareMedia return 0 on this blank disc, so the
// refused FORMAT UNIT (0x04) first shows in FormatMedia.
TEST_F(EngineTest, ARefusedFormatUnitEndsTheFormat) {
  Prepare("dvd-rw", 0x12, 20000);
  options_.FullFormat = true;
  CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
  AddFault(SenseFault(0x04, 5, 0x26, 0x00));
  engine.State().Profile = 0x12;
  ASSERT_EQ(engine.PrepareMedia(), 0u);
  EXPECT_EQ(engine.FormatMedia(), SenseError(0x04, 5, 0x26, 0x00));
  EXPECT_EQ(Count("04"), 2);  // with and without the immediate bit
}

// The fault is added after the format, so only FinalizeMedia meets the failing CLOSE TRACK/SESSION
// (0x5B).
TEST_F(EngineTest, AFailedSessionCloseEndsTheFinalizing) {
  Prepare("dvd-rw", 0x14, 20000);
  CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
  ASSERT_EQ(engine.PrepareMedia(), 0u);
  ASSERT_EQ(engine.FormatMedia(), 0u);
  AddFault(SenseFault(0x5B, 3, 0x0C, 0x00));
  EXPECT_EQ(engine.FinalizeMedia(), SenseError(0x5B, 3, 0x0C, 0x00));
}

// Every READ DISC INFORMATION (0x51) answers not ready; the Console variant's retry makes 600
// attempts with 599 pauses of 1000 ms, so about 599000 ms pass, and the bounds leave one second
// either way.
TEST_F(EngineTest, ADriveThatNeverBecomesReadyEndsTheWaitsInBoundedTime) {
  Prepare("dvd-rw", 0x1A, 20000);
  CFormatEngine engine(drive_, options_, EngineVariant::Console());
  AddFault(SenseFault(0x51, 2, 0x04, 0x01));
  const uint64_t before = ostrel::Clock::Instance().NowMs();
  EXPECT_EQ(engine.PrepareMedia(), SenseError(0x51, 2, 0x04, 0x01));
  const uint64_t waited = ostrel::Clock::Instance().NowMs() - before;
  EXPECT_GE(waited, 599u * 1000);
  EXPECT_LE(waited, 601u * 1000);
}

// --- Writing the volume ------------------------------------------------------------------------

TEST_F(EngineTest, AWriteErrorIsAFailureWithoutVerifyAndCountsInTheVerifyWithIt) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "no verify");
    Prepare("dvd-rw-nomrw", 0x1A, 20000);
    options_.Verify = verify;
    options_.RevisionIndex = 1;
    CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
    ASSERT_EQ(engine.PrepareMedia(), 0u);
    ASSERT_EQ(engine.FormatMedia(), 0u);
    // Block 300 alone fails to write; without Verify its sense ends BuildVolume, with it
    // BuildVolume goes on and VerifyAfterFormat reports a read failure at 288, which is 300
    // rounded down to a multiple of 32 (9 × 32).
    AddFault(SenseFault(0x2A, 3, 0x0C, 0x00, 300, 300));
    const DWORD build = engine.BuildVolume();
    if (!verify) {
      EXPECT_EQ(build, SenseError(0x2A, 3, 0x0C, 0x00));
      continue;
    }
    EXPECT_EQ(build, 0u);
    EXPECT_EQ(engine.VerifyAfterFormat(), SenseError(0x2A, 3, 0x0C, 0x00));
    EXPECT_EQ(engine.State().Verify.Kind, VerifyError::kReadFailure);
    EXPECT_EQ(engine.State().Verify.Block, 288u);
  }
}

// A flush the drive answers with a reset has lost what the cache held: it is
// not tried again as if nothing had happened. Blocks that read back other
// than written fail the verification where a read failure would.
TEST_F(EngineTest, AResetAtTheFlushAndBlocksThatReadBackChangedFailTheRun) {
  Prepare("dvd-rw-nomrw", 0x1A, 20000);
  options_.RevisionIndex = 1;
  CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
  ASSERT_EQ(engine.PrepareMedia(), 0u);
  ASSERT_EQ(engine.FormatMedia(), 0u);
  ASSERT_EQ(engine.BuildVolume(), 0u);
  // The unit attention (6/29/00) is given once, at SYNCHRONIZE CACHE (0x35); it is not a not-ready
  // code, so it is not tried again and comes back from FinalizeMedia.
  AddFault(SenseFault(0x35, 6, 0x29, 0x00, 0, UINT32_MAX, 1));
  EXPECT_EQ(engine.FinalizeMedia(), SenseError(0x35, 6, 0x29, 0x00));
  EXPECT_EQ(drive_.ResetsSeen(), 1u);

  const std::vector<RecordedRange> recorded = engine.State().Recorded;
  ASSERT_FALSE(recorded.empty());
  const RecordedRange& first = recorded.front();
  // The changed block is Start + 1, yet the expected Verify.Block is the range's Start, with the
  // miscompare code.
  ASSERT_EQ(Write10(first.Start + 1, 1).Sense(), 0u);  // a block other than written
  EXPECT_EQ(engine.VerifyAfterFormat(), kErrVerifyMiscompare);
  EXPECT_EQ(engine.State().Verify.Kind, VerifyError::kReadFailure);
  EXPECT_EQ(engine.State().Verify.Block, first.Start);
}

// The whole run fails when the drive was reset in it, even where the step
// that met the reset went on: here a scan read, which only marks a defect.
TEST_F(EngineTest, AResetMetByAnyStepFailsTheRun) {
  Prepare("dvd-rw", 0x12, 20000);
  options_.RevisionIndex = 1;
  CFormatEngine engine(drive_, options_, EngineVariant::Console());
  // The observer arms a one-time reset on READ(10) from block 2000 only as the Scan step begins,
  // so earlier steps never meet it; RunFormatSteps then sees ResetsSeen change and records
  // kErrDriveWasReset against Scan.
  struct Observer : IFormatRunObserver {
    std::function<void()> AtScan;
    void BeforeStep(FormatStep step) override {
      if (step == FormatStep::Scan) AtScan();
    }
  } observer;
  observer.AtScan = [this] { AddFault(SenseFault(0x28, 6, 0x29, 0x00, 2000, UINT32_MAX, 1)); };
  engine.SetTemplatePath(TemplateCopy());
  const FormatRunResult result = RunFormatSteps(engine, observer);
  EXPECT_EQ(result.Code, kErrDriveWasReset);
  EXPECT_EQ(result.FailedStep, FormatStep::Scan);
  EXPECT_EQ(drive_.ResetsSeen(), 1u);
}

// With fixed packets every WRITE(10) must be 32 blocks at a multiple of 32; with variable ones
// each stays at 64 blocks or fewer; in both, no write starts below block 256.
TEST_F(EngineTest, FixedPacketsAreWholeAlignedPacketsAndVariableRunsStayWithin64) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    Prepare("dvd-rw-nomrw", 0x1A, 20000);
    options_.RevisionIndex = 2;
    CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
    ASSERT_EQ(engine.PrepareMedia(), 0u);
    ASSERT_EQ(engine.FormatMedia(), 0u);
    engine.State().FixedPackets = fixed;
    engine.State().RunFlags |= udf::UDF_FLAG_BRIDGE;
    // Clearing the log after the format leaves only BuildVolume's writes to parse.
    ClearLog();
    ASSERT_EQ(engine.BuildVolume(), 0u);
    const std::vector<Write> writes = Writes();
    ASSERT_FALSE(writes.empty());
    for (const Write& w : writes) {
      EXPECT_GE(w.Lba, 256u) << "the bridge area is left alone";
      if (fixed) {
        EXPECT_EQ(w.Lba % 32, 0u) << w.Lba;
        EXPECT_EQ(w.Blocks, 32u) << w.Lba;
      } else {
        EXPECT_LE(w.Blocks, 64u);
      }
    }
    // Verification ranges cover exactly what was written (the drive object
    // sends at most 64 KiB per command).
    uint64_t written = 0, recorded = 0;
    for (const Write& w : writes) written += w.Blocks;
    // Recorded ranges count bytes; dividing by 2048 gives blocks to sum against the logged writes.
    for (const RecordedRange& r : engine.State().Recorded) recorded += r.Bytes / 2048;
    EXPECT_EQ(recorded, written);
  }
}

// --- Surface scan ------------------------------------------------------------------------------

TEST_F(EngineTest, ScanMergesDefectsAndFailsOnlyWhenBothFirstAnchorsAreBad) {
  // Each bad offset becomes a read fault over 32 blocks, from offset to offset + 31.
  struct Case {
    std::vector<uint32_t> Bad;  // offsets of unreadable pieces
    std::vector<DefectRange> Defects;
    DWORD Result;
  };
  // Adjacent pieces at 64, 96 and 128 merge into one 96-block defect from 64; a bad 256 alone is
  // one 32-block defect and no failure; 256 and 512 together stay two defects and fail the scan.
  const std::vector<Case> cases = {
      {{64, 96, 128}, {{64, 96}}, 0},
      {{256}, {{256, 32}}, 0},
      {{256, 512}, {{256, 32}, {512, 32}}, kErrScanAnchorsUnreadable},
      {{}, {}, 0},
  };
  for (const Case& c : cases) {
    Prepare("dvd-rw", 0x12, 20000);
    CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
    for (uint32_t offset : c.Bad) AddFault(SenseFault(0x28, 3, 0x11, 0x00, offset, offset + 31));
    ClearLog();
    EXPECT_EQ(engine.ScanSurface(), c.Result);
    EXPECT_EQ(engine.State().Defects, c.Defects);
    // Each scan issues 100 READ(10) commands whatever the bad pieces, so an unreadable piece is
    // read only once.
    EXPECT_EQ(Count("28"), 100);
  }
  // A drive that refuses every read otherwise gives an empty list and no failure.
  Prepare("dvd-rw", 0x12, 20000);
  CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
  AddFault(SenseFault(0x28, 2, 0x04, 0x01));
  ClearLog();
  EXPECT_EQ(engine.ScanSurface(), 0u);
  EXPECT_TRUE(engine.State().Defects.empty());
  // A not-ready answer on every read doubles that count to 200 yet leaves no defect.
  EXPECT_EQ(Count("28"), 200);
}

// --- Bridge image ------------------------------------------------------------------------------

TEST_F(EngineTest, TheInstalledTemplateIsNeverChangedAndNoCopyIsLeftBehind) {
  // TMPDIR points at an empty folder under OSTREL_ROOT, so any temporary copy that
  // WriteIsoTemplate leaves shows up in the is_empty check.
  const std::string tmp = std::string(std::getenv("OSTREL_ROOT")) + "/tmp";
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string iso1 = TemplateCopy();
  const std::vector<uint8_t> before = FileBytes(iso1);
  for (uint32_t start : {0u, 5000u}) {
    Prepare("dvd-rw", 0x12, 20000);
    options_.RevisionIndex = 1;
    CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
    engine.SetTemplatePath(iso1);
    engine.State().Start = start;
    engine.State().FixedPackets = false;
    ASSERT_EQ(drive_.ReadDiscInfo(engine.State().Disc), 0u);
    ASSERT_EQ(engine.WriteIsoTemplate(), 0u);
    EXPECT_FALSE(engine.State().BridgeTemplateMissing);
    EXPECT_EQ(FileBytes(iso1), before);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    // On the disc: the NSR digit of the revision, the root relocated.
    std::vector<uint8_t> nsr = Read10(start + 20, 1).Data, pvd = Read10(start + 16, 1).Data;
    // With revision index 1 the NSR digit at start + 20 is '3'; bytes 158-159 of the primary
    // volume descriptor at start + 16 are the low half of the root directory's little-endian
    // location, start + 23.
    EXPECT_EQ(nsr[5], '3');
    EXPECT_EQ(uint32_t(pvd[158] | pvd[159] << 8), start + 23);
  }
  // Restores TMPDIR for the tests that follow.
  unsetenv("TMPDIR");
}

TEST_F(EngineTest, WithoutTheTemplateTheBridgeAreaIsZerosWithTheRecognitionSequence) {
  Prepare("dvd-rw", 0x12, 20000);
  CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
  // A path under a folder that does not exist leaves the template unreadable, so WriteIsoTemplate
  // still succeeds but sets BridgeTemplateMissing.
  engine.SetTemplatePath(std::string(std::getenv("OSTREL_ROOT")) + "/none/iso1");
  ASSERT_EQ(drive_.ReadDiscInfo(engine.State().Disc), 0u);
  ClearLog();
  ASSERT_EQ(engine.WriteIsoTemplate(), 0u);
  EXPECT_TRUE(engine.State().BridgeTemplateMissing);
  uint32_t blocks = 0;
  for (const Write& w : Writes()) blocks += w.Blocks;
  // All 256 blocks of the bridge area are written even without the template.
  EXPECT_EQ(blocks, 256u);
  const uint32_t s = engine.State().Start;
  const char* ids[3] = {"BEA01", "NSR02", "TEA01"};
  // Sectors S + 16 to S + 18 each hold a volume structure descriptor with its identifier in bytes
  // 1-5 and version 1 in byte 6; S + 20 is all zeros.
  for (uint32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> d = Read10(s + 16 + i, 1).Data;
    ASSERT_EQ(d.size(), 2048u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 1), 5), ids[i]);
    EXPECT_EQ(d[6], 1);
  }
  EXPECT_EQ(Read10(s + 20, 1).Data, std::vector<uint8_t>(2048, 0));
}

// The installed template is 256 sectors of 2048 bytes; sectors 16 to 28 are relocated by 5000 in
// place, and each ISO 9660 location is checked in its little-endian copy, its big-endian copy or
// both.
TEST(BridgeRelocation, LocationsMoveInBothByteOrdersAndWalksStayInTheSector) {
  std::vector<uint8_t> image = [] {
    std::ifstream in(std::string(std::getenv("OSTREL_BIN")) + "/iso1", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  ASSERT_EQ(image.size(), 256u * 2048);
  auto le = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
  auto be = [](const uint8_t* p) { return uint32_t(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]); };
  uint8_t* root = image.data() + 23 * 2048;
  // The root directory record's extent before relocation, from offset 2 of sector 23.
  const uint32_t firstExtent = le(root + 2);
  for (uint32_t n = 16; n <= 28; ++n) RelocateBridgeSector(image.data() + n * 2048, n, 5000, 0);
  EXPECT_EQ(le(root + 2), firstExtent + 5000);
  EXPECT_EQ(be(root + 6), firstExtent + 5000);
  const uint8_t* pvd = image.data() + 16 * 2048;
  // The primary volume descriptor's root location (158/162) becomes 5023, its L path table (140)
  // 5024 and its M path table (148) 5025; the first record of each path table points to 5023 at
  // offset 2.
  EXPECT_EQ(le(pvd + 158), 5023u);
  EXPECT_EQ(be(pvd + 162), 5023u);
  EXPECT_EQ(le(pvd + 140), 5024u);
  EXPECT_EQ(be(pvd + 148), 5025u);
  EXPECT_EQ(le(image.data() + 24 * 2048 + 2), 5023u);
  EXPECT_EQ(be(image.data() + 25 * 2048 + 2), 5023u);
  // With 0 as the last argument the NSR digit in sector 20 stays '2'.
  EXPECT_EQ(image[20 * 2048 + 5], '2');

  // Records are walked by their length up to the end of the sector; one
  // that would reach past it ends the walk untouched.
  std::vector<uint8_t> walk(2048 + 64, 0xEE);
  std::fill(walk.begin(), walk.begin() + 2048, 0);
  // 59 records of 34 bytes fill offsets 0 to 2005, each with its index at offset 2 to be moved by
  // 10.
  for (uint32_t i = 0; i < 59; ++i) {
    walk[34 * i] = 34;
    walk[34 * i + 2] = static_cast<uint8_t>(i);
  }
  // This record claims 60 bytes, which would end at 2066, past the sector, so the walk stops there
  // and its 99 stays; the 64 bytes of 0xEE after the sector show nothing past 2048 is touched.
  walk[2006] = 60;
  walk[2006 + 2] = 99;
  RelocateBridgeSector(walk.data(), 26, 10, 0);
  for (uint32_t i = 0; i < 59; ++i) EXPECT_EQ(walk[34 * i + 2], i + 10);
  EXPECT_EQ(walk[2006 + 2], 99);
  EXPECT_EQ(std::vector<uint8_t>(walk.begin() + 2048, walk.end()), std::vector<uint8_t>(64, 0xEE));
}

}  // namespace
