// Plimsett's admission, confirmation and failing runs on an emulated drive.
#include "plimsett_test_support.h"

#include "drive_session.h"
#include "ostrel/volume_channel_server.h"

namespace plimsett::testing {
namespace {

using ostrel::mmc::Fault;

// Builds one drive fault. It covers commands of `opcode` whose blocks lie in [first, last], and
// the defaults cover every block. Those commands are answered with the given sense key, ASC and
// ASCQ. Every fault built here has Remaining set to -1.
Fault SenseFault(int opcode, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t first = 0, uint32_t last = UINT32_MAX) {
  Fault f;
  f.Opcode = opcode;
  f.Key = key;
  f.Asc = asc;
  f.Ascq = ascq;
  f.FirstLba = first;
  f.LastLba = last;
  f.Remaining = -1;
  return f;
}

class PlimsettRun : public PlimsettDriveTest {
 protected:
  // Counts the commands of `opcode` in the drive's log.
  int Commands(uint8_t opcode) {
    // The log is read afresh on each call, so the count covers every command the drive has logged
    // up to that call.
    std::ifstream log(ostrel::mmc::FlushedCommandLog(letter_));
    char op[8];
    // The opcode is written as two upper-case hex digits, so 0x2A is looked for as "op=2A".
    std::snprintf(op, sizeof op, "op=%02X", opcode);
    int n = 0;
    // A line adds one when it holds the text, however many times the text appears in it.
    for (std::string l; std::getline(log, l);) n += l.find(op) != std::string::npos;
    return n;
  }
};

// One admission outcome: the drive model, the disc, the arguments, and the last printed line and
// exit code these must give.
struct AdmissionCase {
  const char* Name;
  const char* Model;
  uint16_t Profile;  // 0: no disc
  const char* State;
  std::vector<std::string> Args;
  std::string Line;  // the last line printed
  int Exit;
};

// Every case ends before anything is written. Either a check refuses the drive or disc, or the
// answer at the question is no.
TEST_F(PlimsettRun, AdmissionTable) {
  const std::vector<AdmissionCase> cases = {
      {"cd-r with data", "cd-rw", 0x09, "appendable", {"E:"}, "Disc is read-only or write protected.", 2},
      {"dvd-r with data", "dvd-rw", 0x11, "complete", {"E:"}, "Disc is read-only or write protected.", 2},
      {"dvd-rom", "dvd-rw", 0x10, "complete", {"E:"}, "Disc is read-only or write protected.", 2},
      // No track a second layer-jump volume would fit in.
      {"layer-jump dvd-r dl with a volume", "dvd-r-dl", 0x16, "appendable", {"E:"}, "Disc is read-only or write protected.", 2},
      {"no disc", "dvd-rw", 0, "", {"E:"}, "Disc not present.", 2},
      {"not a writer", "rom", 0x10, "complete", {"E:"}, "No recorder.", 1},
      {"other letter", "dvd-rw", 0x1A, "blank", {"F:"}, "F:drive can't be formatted.", 1},
      {"answer n", "dvd-rw", 0x1A, "blank", {"E:"}, "Proceed with format(Y/N)?", 0},
  };
  // Each case rebuilds the drive with MakeDrive, so no disc or fault carries over from the case
  // before.
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeDrive(c.Model);
    // A profile of 0 inserts no disc, which gives "Disc not present."
    if (c.Profile != 0) Insert(c.Profile, c.State, 40000);
    // "maybe" is neither yes nor no, so a case that reaches the question is asked twice and ends
    // on the repeated prompt with exit 0. Cases refused earlier never read this input.
    RunOutput out = RunInProcess(c.Args, "maybe\nn\n");
    EXPECT_EQ(out.Exit, c.Exit) << out.Text();
    ASSERT_FALSE(out.Lines.empty());
    EXPECT_EQ(out.Lines.back(), c.Line);
    // Nothing was written, blanked or formatted.
    EXPECT_EQ(Commands(0x2A) + Commands(0x04) + Commands(0xA1), 0);
  }
}

// "x" is not an answer, and the capital "N" is taken as no.
TEST_F(PlimsettRun, AnsweringNoLeavesTheDiscAlone) {
  MakeDrive("dvd-rw");
  Insert(0x1A, "blank", 40000);
  RunOutput out = RunInProcess({"E:"}, "x\nN\n");
  EXPECT_EQ(out.Exit, 0);
  // The question is asked again after an answer that is neither yes nor no.
  EXPECT_EQ(std::count(out.Lines.begin(), out.Lines.end(), "Proceed with format(Y/N)?"), 2);
  // The disc's state file is expected to record no format.
  EXPECT_FALSE(DiscNow().Formatted);
  EXPECT_EQ(Commands(0x1E), 0);  // the drive was never taken
}

// With empty input, the MRW question of this cd-rw model is taken as no. The warning and question
// are then shown once, and the run ends with 0 instead of asking again.
TEST_F(PlimsettRun, EndOfInputAtAPromptIsNoAnswerAndNeverLoops) {
  MakeDrive("cd-rw");
  Insert(0x0A, "blank", 20000);
  RunOutput out = RunInProcess({"E:"}, "");
  EXPECT_EQ(out.Exit, 0);
  EXPECT_EQ(out.Lines, (std::vector<std::string>{"This drive supports MRW, Do you want to format this disc with MRW (Y/N)?",
                                                  "Warning! All data on disc will be lost.", "Proceed with format(Y/N)?"}));
  EXPECT_FALSE(DiscNow().Formatted);
}

// The fault hits opcode 0x00, the six-zero-byte command that Insert also sends. It is added before
// the run, so the admission check fails and "Drive is not ready." is the only line, with exit 2.
TEST_F(PlimsettRun, ADrivePastItsWorkIsRefusedBeforeTheQuestion) {
  MakeDrive("dvd-rw");
  Insert(0x1A, "blank", 40000);
  AddFault(SenseFault(0x00, 2, 0x04, 0x01));
  RunOutput out = RunInProcess({"E:"}, "y\n");
  EXPECT_EQ(out.Exit, 2);
  EXPECT_EQ(out.Lines, std::vector<std::string>{"Drive is not ready."});
}

// One failing run: a fault added at the question, the line it must end with, and whether the disc
// state must then record a format.
struct InjectedCase {
  const char* Name;
  Fault Injected;
  std::string Line;
  bool Formatted;
};

// Every case ends with exit 3. A read failure in the verify step prints the engine's Verify.Block.
// The write fault at block 300 is expected to print sector 288, while the read fault at 256 prints
// 256. The other cases print "Write error!".
TEST_F(PlimsettRun, InjectedDriveErrorsEndWithTheirMessageAndThree) {
  const std::vector<InjectedCase> cases = {
      {"format refused", SenseFault(0x04, 5, 0x26, 0x00), "Write error!", false},
      {"write error in the volume", SenseFault(0x2A, 3, 0x0C, 0x00, 300, 300), "Verify sector 288 fail", true},
      {"write error in the bridge", SenseFault(0x2A, 3, 0x0C, 0x00, 20, 20), "Write error!", true},
      {"read error in the volume", SenseFault(0x28, 3, 0x11, 0x00, 256, 256), "Verify sector 256 fail", true},
      {"not ready for ever", SenseFault(0x00, 2, 0x04, 0x01), "Write error!", true},
  };
  for (const InjectedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeDrive("dvd-rw-nomrw");
    Insert(0x1A, "blank", 40000);
    // The faults begin once the program asks its question.
    RunOutput out = RunInProcess({"E:", "/V:2.00"}, "y\n", [&] { AddFault(c.Injected); });
    EXPECT_EQ(out.Exit, 3) << out.Text();
    ASSERT_FALSE(out.Lines.empty());
    EXPECT_EQ(out.Lines.back(), c.Line) << out.Text();
    EXPECT_FALSE(out.Has("Format complete."));
    EXPECT_EQ(DiscNow().Formatted, c.Formatted);
    EXPECT_EQ(Commands(0x1E), 2);  // the session ended: removal allowed again
  }
}

// A driver host whose volume device channel answers every open of a
// volume with one status.
class VolumeOpenAnswer : public ostrel::volchannel::IChannelHandler {
 public:
  // The status is fixed for the host's whole life.
  explicit VolumeOpenAnswer(uint32_t status) : status_(status) {}
  // The handler hands itself back as the handle and returns the same status for every volume name
  // and process.
  uint32_t Open(const std::string&, pid_t, std::shared_ptr<ostrel::volchannel::IPeerLink>, void** handle) override {
    *handle = this;
    return status_;
  }
  // Every control request succeeds, with no output written.
  uint32_t Control(void*, uint32_t, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override {
    return ostrel::volchannel::kStatusSuccess;
  }
  void Close(void*) override {}

 private:
  uint32_t status_;
};

// An open refused with insufficient resources or access denied ends with exit 2. The printed text
// carries the refusal's number (1450 or 5), and the disc is left alone. A host that has no such
// device lets the run go on to "Format complete.".
TEST_F(PlimsettRun, AMountedVolumeItCannotReachIsNotFormattedFromUnderItsFileSystem) {
  struct Case {
    const char* Name;
    uint32_t Status;
    int Exit;
    const char* Line;
  } const cases[] = {
      {"every place of the host taken", ostrel::volchannel::kStatusInsufficientResources, 2,
       "The disc is mounted and its volume cannot be locked (error 1450); the disc was not changed. Unmount it and "
       "try again."},
      {"refused", ostrel::volchannel::kStatusAccessDenied, 2,
       "The disc is mounted and its volume cannot be locked (error 5); the disc was not changed. Unmount it and try "
       "again."},
      {"a host that serves no volume of the drive", ostrel::volchannel::kStatusNoSuchDevice, 0, "Format complete."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    VolumeOpenAnswer answer(c.Status);
    // A fresh host is started for each case and stopped right after that case's run.
    ostrel::volchannel::CChannelServer host(answer);
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    MakeDrive("dvd-rw-nomrw");
    Insert(0x1A, "blank", 40000);
    RunOutput out = RunInProcess({"E:", "/V:2.00"}, "y\n");
    host.Stop();
    EXPECT_EQ(out.Exit, c.Exit) << out.Text();
    ASSERT_FALSE(out.Lines.empty());
    EXPECT_EQ(out.Lines.back(), c.Line);
    // The disc is expected to be formatted only in the case that exits with 0.
    EXPECT_EQ(DiscNow().Formatted, c.Exit == 0);
    EXPECT_EQ(Commands(0x1E), 2);  // removal allowed again
    if (c.Exit != 0) {
      // The refused cases sent no write or format command.
      EXPECT_EQ(Commands(0x2A) + Commands(0x04), 0);
    }
    // After each run, the drive letter is expected to be free again.
    EXPECT_TRUE(IsDriveFree('E'));
  }
}

TEST_F(PlimsettRun, ACdRwFormattedByThisProgramCarriesNoSparingTables) {
  MakeDrive("cd-rw-nomrw");
  Insert(0x0A, "blank", 20000);
  // The /L value is the volume label.
  RunOutput out = RunInProcess({"E:", "/V:1.50", "/L:NOSPARE"}, "y\n");
  ASSERT_EQ(out.Exit, 0) << out.Text();
  // Only the formatted blocks are checked, as READ returns them, and the checker must find a
  // single type1 partition map.
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(DiscNow().FormattedBlocks), {});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ(r.PartitionMaps, std::vector<std::string>{"type1"});
}

TEST_F(PlimsettRun, WithoutTheBridgeImageTheVolumeCarriesItsOwnRecognitionSequence) {
  // The registered install folder does not exist, so no bridge image can be found. RequireVrs then
  // demands the recognition sequence from the volume itself.
  RegisterInstallFolder(std::string(std::getenv("OSTREL_ROOT")) + "/no-such-folder/");
  MakeDrive("dvd-rw-nomrw");
  Insert(0x1A, "blank", 40000);
  RunOutput out = RunInProcess({"E:", "/V:2.00", "/L:NOBRIDGE"}, "y\n");
  ASSERT_EQ(out.Exit, 0) << out.Text();
  udfcheck::CheckOptions options;
  options.RequireVrs = true;
  udfcheck::CheckResult r = udfcheck::CheckUdfImage(VolumeCopy(DiscNow().FormattedBlocks), options);
  EXPECT_TRUE(r.Ok()) << r.Summary();
}

// A run without /L on this rewritable disc gets the "ST " label built from the local time.
TEST_F(PlimsettRun, DefaultLabelFollowsTheLocalTime) {
  MakeDrive("dvd-rw-nomrw");
  Insert(0x1A, "blank", 40000);
  RunOutput out = RunInProcess({"E:"}, "y\n");
  ASSERT_EQ(out.Exit, 0) << out.Text();
  SYSTEMTIME t;
  GetLocalTime(&t);
  char prefix[32];
  // Only the month and day are compared, because the hour, minute and second may have moved
  // between the run and this call. For example, month 3 and day 7 give "Volume label is:ST 307-".
  std::snprintf(prefix, sizeof prefix, "Volume label is:ST %d%02d-", t.wMonth, t.wDay);
  bool found = false;
  // rfind with position 0 matches only at the start, which makes this a starts-with test.
  for (const auto& l : out.Lines) found = found || l.rfind(prefix, 0) == 0;
  EXPECT_TRUE(found) << out.Text();
}

}  // namespace
}  // namespace plimsett::testing
