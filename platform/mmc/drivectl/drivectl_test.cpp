// drivectl run as a separate process, as a user would run it, with each result
// checked through raw CDBs from the test process: the two processes see the
// same drive and disc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "aspi/ksoaspi.h"
#include "../mmc_test_support.h"
#include "ostrel/mmc/drive_model.h"
#include "ostrel/mmc/write_journal.h"
#include "ostrel/stateroot.h"
#include "ostrel/testing/child_process.h"

namespace ostrel::mmc::testing {
namespace {

struct CtlRun {
  int Exit = -1;
  std::string Out;  // standard output and standard error
};

// Runs drivectl through the shell only to join its two output streams (and
// to apply `limits`, shell commands run before it).
CtlRun RunTool(const char* program, const std::vector<std::string>& args, const std::string& limits = "") {
  std::string cmd = limits + "exec '" + ostrel::testing::SuiteProgram(program) + "'";
  for (auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  ostrel::testing::ChildProcess child("/bin/sh", {"-c", cmd});
  CtlRun r;
  // ReadLine gives "" both for an empty line and at the end; three in a row
  // end the output (the help has single empty lines only).
  for (int empty = 0; empty < 3;) {
    std::string line = child.ReadLine(20000);
    empty = line.empty() ? empty + 1 : 0;
    r.Out += line + "\n";
  }
  r.Exit = child.Wait();
  return r;
}

CtlRun Drivectl(const std::vector<std::string>& args, const std::string& limits = "") {
  return RunTool("drivectl", args, limits);
}

class DrivectlTool : public DriveFixture {
 protected:
  void SetUp() override {
    RemoveDrive('E', nullptr);
    CtlRun r = Drivectl({"create", "E", "bd-pow", "--helper", "2"});
    ASSERT_EQ(r.Exit, 0) << r.Out;
    ASSERT_EQ(Tur().Sense(), 0x062900u);  // power on
  }
  uint16_t CurrentProfile() { return In({0x46, 1, 0, 0, 0, 0, 0, 0, 8}, 8).Be16At(6); }
  bool FeatureCurrent(uint16_t feature) {
    Reply r = Feature(feature);
    return r.Be32At(0) >= 8 && r.Be16At(8) == feature && (r.Data[10] & 1);
  }
};

TEST_F(DrivectlTool, HelpDocumentsEveryCommandItAccepts) {
  CtlRun help = Drivectl({"--help"});
  ASSERT_EQ(help.Exit, 0);
  // The commands as the help lists them: two spaces, then a lower-case word.
  std::set<std::string> listed;
  std::istringstream in(help.Out);
  for (std::string line; std::getline(in, line);)
    if (line.size() > 3 && line.compare(0, 2, "  ") == 0 && std::islower(static_cast<unsigned char>(line[2])))
      listed.insert(line.substr(2, line.find(' ', 2) - 2));
  for (const char* cmd : {"list", "models", "create", "remove", "attach", "detach", "insert", "eject", "load", "press-eject", "image", "readout", "log",
                          "fault", "clear-faults", "powercut", "journal", "set", "setting"})
    EXPECT_TRUE(listed.count(cmd)) << cmd << " is not in the help";
  // Every listed command is one drivectl knows.
  for (const auto& cmd : listed) {
    CtlRun r = Drivectl({cmd});
    EXPECT_EQ(r.Out.find("unknown command"), std::string::npos) << cmd;
  }
  // Model names are explained as writers, every model and disc name with its words.
  EXPECT_NE(help.Out.find("dvd-rw is a DVD+/-RW writer"), std::string::npos) << help.Out;
  for (const auto& m : AllDriveModels())
    EXPECT_NE(help.Out.find(m.Name + " " + std::string(13 - m.Name.size(), ' ') + m.Description), std::string::npos)
        << m.Name;
  EXPECT_NE(help.Out.find("dvd+rw        0x1A DVD+RW\n"), std::string::npos) << help.Out;
  CtlRun unknown = Drivectl({"frobnicate", "E"});
  EXPECT_EQ(unknown.Exit, 1);
  EXPECT_NE(unknown.Out.find("unknown command"), std::string::npos);
  EXPECT_EQ(Drivectl({}).Exit, 2);  // usage on standard error
}

// An attached Linux drive is listed with what keeps it from being reached;
// the commands of emulated drives refuse it, and detach forgets it.
TEST_F(DrivectlTool, ListsAnAttachedDriveAndKeepsEmulatedCommandsOffIt) {
  std::string err;
  ASSERT_TRUE(AttachDevice('F', "/dev/null", 5, &err)) << err;  // as if the node had changed since
  CtlRun list = Drivectl({"list"});
  EXPECT_EQ(list.Exit, 1);
  EXPECT_NE(list.Out.find("F: Linux drive /dev/null, helper 5"), std::string::npos) << list.Out;
  EXPECT_NE(list.Out.find("cannot be reached: /dev/null is not a SCSI device"), std::string::npos) << list.Out;
  EXPECT_NE(list.Out.find("E: bd-pow"), std::string::npos) << list.Out;
  for (auto args : std::vector<std::vector<std::string>>{{"insert", "F", "bd-re"}, {"fault", "F", "28", "03/11/00"},
                                                          {"log", "F"}, {"eject", "F"}}) {
    CtlRun r = Drivectl(args);
    EXPECT_EQ(r.Exit, 1) << args[0];
    EXPECT_NE(r.Out.find("drive F: is the Linux drive /dev/null: '" + args[0] + "' works on emulated drives only"),
              std::string::npos) << r.Out;
  }
  ASSERT_EQ(Drivectl({"detach", "F"}).Exit, 0);
  EXPECT_FALSE(FindDrive('F'));
  EXPECT_TRUE(FindDrive('E'));
}

struct DiscCase {
  uint16_t Profile;
  const char* State;
};

// Every profile the drives emulate, in each state it can be made in.
const DiscCase kDiscs[] = {
    {0x08, "complete"},   {0x09, "blank"},    {0x09, "appendable"}, {0x09, "complete"},  {0x0A, "blank"},
    {0x0A, "complete"},   {0x0A, "formatted"}, {0x0A, "mrw"},       {0x10, "complete"},  {0x11, "blank"},
    {0x11, "appendable"}, {0x11, "complete"}, {0x12, "formatted"},  {0x13, "formatted"}, {0x14, "blank"},
    {0x14, "appendable"}, {0x14, "complete"}, {0x15, "blank"},      {0x15, "appendable"}, {0x15, "complete"},
    {0x16, "blank"},      {0x1A, "blank"},    {0x1A, "formatted"},  {0x1A, "mrw"},       {0x1B, "blank"},
    {0x1B, "appendable"}, {0x1B, "complete"}, {0x2A, "blank"},      {0x2A, "formatted"}, {0x2B, "blank"},
    {0x2B, "appendable"}, {0x2B, "complete"}, {0x40, "complete"},   {0x41, "blank"},     {0x41, "appendable"},
    {0x41, "complete"},   {0x41, "pow"},      {0x42, "blank"},      {0x42, "appendable"}, {0x42, "complete"},
    {0x43, "blank"},      {0x43, "formatted"},
};

TEST_F(DrivectlTool, InsertsADiscOfEveryProfileInItsStates) {
  std::set<uint16_t> profiles;
  for (const auto& c : kDiscs) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", c.Profile);
    SCOPED_TRACE(std::string(hex) + " " + c.State);
    profiles.insert(c.Profile);
    CtlRun r = Drivectl({"insert", "E", hex, c.State, "--blocks", "100000"});
    ASSERT_EQ(r.Exit, 0) << r.Out;
    EXPECT_EQ(Tur().Sense(), 0x062800u);  // the new disc is announced once
    EXPECT_EQ(Tur().Sense(), 0u);
    EXPECT_EQ(CurrentProfile(), c.Profile);
    std::string state = c.State;
    Reply di = DiscInfo();
    ASSERT_EQ(di.Sense(), 0u);
    bool randomAccess = c.Profile == 0x12 || c.Profile == 0x13 || c.Profile == 0x1A || c.Profile == 0x2A ||
                        c.Profile == 0x43;
    int status = state == "appendable" ? 1 : state == "complete" ? 2 : state == "blank" && !randomAccess ? 0 : -1;
    if (status >= 0) {
      EXPECT_EQ(di.Data[2] & 3, status);
    }
    if (state == "formatted" || state == "mrw") {
      EXPECT_EQ(In({0x23, 0, 0, 0, 0, 0, 0, 0, 12}, 12).Data[8] & 3, 2);  // formatted media
    }
    if (state == "mrw") {
      EXPECT_TRUE(FeatureCurrent(0x28));
    }
    if (state == "pow") {
      EXPECT_TRUE(FeatureCurrent(0x38));
    }
    if ((state != "blank" && state != "pow") || c.Profile == 0x12 || c.Profile == 0x13) {
      EXPECT_GT(In({0x25}, 8).Be32At(0), 0u);
    }

    CtlRun image = Drivectl({"image", "E"});
    ASSERT_EQ(image.Exit, 0);
    std::string path = image.Out.substr(0, image.Out.find('\n'));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    CDriveSession s('E');
    ASSERT_NE(s.Disc(), nullptr);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t(s.Disc()->Capacity) * 2048);
  }
  EXPECT_EQ(profiles.size(), 18u);
  EXPECT_EQ(Drivectl({"insert", "E", "0x99"}).Exit, 1);
  EXPECT_EQ(Drivectl({"insert", "E", "0x40", "blank"}).Exit, 1);  // a pressed disc is never blank
  CtlRun list = Drivectl({"list"});
  EXPECT_NE(list.Out.find("E: bd-pow"), std::string::npos) << list.Out;
  EXPECT_NE(list.Out.find("BD writer with BD-R pseudo-overwrite"), std::string::npos) << list.Out;
  EXPECT_NE(list.Out.find("disc: BD-RE (profile 0x43)"), std::string::npos) << list.Out;
}

// A power cut by drivectl and the replay of the drive's journal by
// drivereplay leave the same disc: cut at the journal's end (the cut the
// drive recorded there), and cut just before it the same way.
TEST_F(DrivectlTool, PowerCutAgreesWithTheReplayOfTheWholeJournal) {
  struct Case {
    std::vector<std::string> Insert;
    std::vector<std::string> Cut;
  };
  for (const Case& k : {Case{{"bd-re", "formatted"}, {"--subset", "5"}}, Case{{"bd-r", "blank"}, {"--torn", "3"}},
                        Case{{"bd-re", "formatted"}, {"--keep", "20"}}}) {
    SCOPED_TRACE(k.Insert[0] + " " + k.Cut[0]);
    std::vector<std::string> insert = {"insert", "E"};
    insert.insert(insert.end(), k.Insert.begin(), k.Insert.end());
    insert.insert(insert.end(), {"--blocks", "12000"});
    ASSERT_EQ(Drivectl(insert).Exit, 0);
    SettleUnitAttention();
    ASSERT_EQ(Drivectl({"set", "E", "journal", "1"}).Exit, 0);
    const bool random = k.Insert[0] == "bd-re";
    ASSERT_EQ(Write10(0, 32, 0x11).Sense(), 0u);
    ASSERT_EQ(Sync().Sense(), 0u);
    for (uint8_t fill = 0x21; fill < 0x25; ++fill) ASSERT_EQ(Write10(random ? 40 - fill : Nwa(1), 16, fill).Sense(), 0u);
    CtlRun path = Drivectl({"journal", "E"});
    ASSERT_EQ(path.Exit, 0) << path.Out;
    const std::string journal = path.Out.substr(0, path.Out.find('\n'));
    CtlRun points = RunTool("drivereplay", {journal, "points"});
    ASSERT_EQ(points.Exit, 0) << points.Out;
    // The last point is the whole journal.
    size_t length = 0;
    std::istringstream lines(points.Out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) length = std::stoul(line);
    const std::string beforeCut = std::to_string(length);

    std::vector<std::string> cut = {"powercut", "E"};
    cut.insert(cut.end(), k.Cut.begin(), k.Cut.end());
    CtlRun lost = Drivectl(cut);
    ASSERT_EQ(lost.Exit, 0) << lost.Out;
    std::string image, state;
    ASSERT_TRUE(ostrel::ReadWholeFile(journal.substr(0, journal.rfind('/')) + "/image", image));
    ASSERT_TRUE(ostrel::ReadWholeFile(journal.substr(0, journal.rfind('/')) + "/disc.state", state));
    for (const std::string& prefix : {beforeCut, std::to_string(std::stoul(beforeCut) + 1)}) {
      const std::string out = MmcRoot() + "/replayed-" + prefix;
      std::vector<std::string> replay = {journal, "cut", prefix, "--out", out};
      if (prefix == beforeCut) replay.insert(replay.end(), k.Cut.begin(), k.Cut.end());
      CtlRun r = RunTool("drivereplay", replay);
      ASSERT_EQ(r.Exit, 0) << r.Out;
      if (prefix == beforeCut) {
        EXPECT_EQ(r.Out, lost.Out);  // "N blocks lost"
      }
      std::string replayedImage, replayedState;
      ASSERT_TRUE(ostrel::ReadWholeFile(out + "/image", replayedImage));
      ASSERT_TRUE(ostrel::ReadWholeFile(out + "/disc.state", replayedState));
      replayedImage.resize(std::max(replayedImage.size(), image.size()), '\0');
      image.resize(replayedImage.size(), '\0');
      EXPECT_TRUE(replayedImage == image) << "prefix " << prefix;
      EXPECT_EQ(replayedState, state) << "prefix " << prefix;
    }
  }
}

TEST_F(DrivectlTool, EjectLoadLogFaultsAndPowerCut) {
  ASSERT_EQ(Drivectl({"insert", "E", "bd-re", "formatted"}).Exit, 0);
  SettleUnitAttention();

  // Tray: eject is refused while removal is prevented, unless forced.
  ASSERT_EQ(In({0x1E, 0, 0, 0, 1}, 0).Sense(), 0u);
  EXPECT_EQ(Drivectl({"eject", "E"}).Exit, 1);
  EXPECT_EQ(Tur().Sense(), 0u);
  ASSERT_EQ(In({0x1E, 0, 0, 0, 0}, 0).Sense(), 0u);
  ASSERT_EQ(Drivectl({"eject", "E:"}).Exit, 0);
  EXPECT_EQ(Tur().Sense(), 0x023A02u);  // tray open
  ASSERT_EQ(Drivectl({"load", "e"}).Exit, 0);
  EXPECT_EQ(Tur().Sense(), 0x062800u);
  EXPECT_EQ(Tur().Sense(), 0u);

  // The command log has this process's commands.
  ASSERT_EQ(In({0x12, 0, 0, 0, 36}, 36).Sense(), 0u);
  CtlRun log = Drivectl({"log", "E", "1"});
  ASSERT_EQ(log.Exit, 0);
  EXPECT_NE(log.Out.find("op=12 cdb=120000002400 len=36 status=01 sense=00/00/00"), std::string::npos) << log.Out;
  EXPECT_NE(log.Out.find("pid=" + std::to_string(getpid())), std::string::npos) << log.Out;

  // A sense fault on a block range, twice.
  ASSERT_EQ(Drivectl({"fault", "E", "28", "03/11/00", "--lba", "100-200", "--count", "2"}).Exit, 0);
  EXPECT_EQ(Read10(0, 1).Sense(), 0u);
  EXPECT_EQ(Read10(150, 1).Sense(), 0x031100u);
  EXPECT_EQ(Read10(99, 2).Sense(), 0x031100u);
  EXPECT_EQ(Read10(150, 1).Sense(), 0u);
  // An ASPI status fault reaches the caller of KsoAspi as the request status.
  ASSERT_EQ(Drivectl({"fault", "E", "00", "E5"}).Exit, 0);
  AspiExecSrb srb{};
  srb.RequestCode = SC_EXEC_SCSI_CMD;
  srb.HostAdapter = 'E';
  srb.SenseLength = 18;
  srb.CdbLength = 6;
  EXPECT_EQ(KsoAspiSendSrb(&srb), SS_ASPI_IS_BUSY);
  EXPECT_EQ(KsoAspiSendSrb(&srb), SS_COMP);
  // Faults for ever until cleared.
  ASSERT_EQ(Drivectl({"fault", "E", "any", "02/04/08", "--count", "-1"}).Exit, 0);
  EXPECT_EQ(Tur().Sense(), 0x020408u);
  EXPECT_EQ(Tur().Sense(), 0x020408u);
  ASSERT_EQ(Drivectl({"clear-faults", "E"}).Exit, 0);
  EXPECT_EQ(Tur().Sense(), 0u);
  for (auto bad : std::vector<std::vector<std::string>>{{"fault", "E", "zz", "03/11/00"},
                                                         {"fault", "E", "28", "7F"},
                                                         {"fault", "E", "28", "03/11/00", "--lba", "9-3"},
                                                         {"fault", "E", "28", "03/11/00", "--count", "0"},
                                                         {"fault", "E", "28"}})
    EXPECT_EQ(Drivectl(bad).Exit, 1) << bad[2] << " " << (bad.size() > 3 ? bad[3] : "");
  EXPECT_EQ(Read10(150, 1).Sense(), 0u);  // none of those was stored

  // A power cut loses what the write cache held.
  ASSERT_EQ(Write10(64, 16, 0x33).Sense(), 0u);
  CtlRun cut = Drivectl({"powercut", "E"});
  ASSERT_EQ(cut.Exit, 0);
  EXPECT_NE(cut.Out.find("16 blocks lost"), std::string::npos) << cut.Out;
  EXPECT_EQ(Tur().Sense(), 0x062900u);
  EXPECT_EQ(Read10(64, 1).Data[0], 0x00);

  // Another drive letter is another drive; a letter without one is refused.
  EXPECT_EQ(Drivectl({"eject", "Q"}).Exit, 1);
  EXPECT_EQ(Drivectl({"create", "E", "bd"}).Exit, 1);  // exists
  EXPECT_EQ(Drivectl({"create", "F", "no-such-model"}).Exit, 1);
  ASSERT_EQ(Drivectl({"remove", "E"}).Exit, 0);
  EXPECT_EQ(Tur().R.AspiStatus, SS_NO_DEVICE);
}

// The disc as READ finds it, written out for a checker: a BD-R in
// pseudo-overwrite whose overwritten cluster lies in the spare area, a
// BD-R in sequential recording up to its last recorded block, and a
// formatted BD-RE whole. The image file itself is not that on the first.
TEST_F(DrivectlTool, ReadoutWritesTheDiscAsReadFindsIt) {
  struct Case {
    const char* Disc;
    const char* State;
    uint8_t FormatType;  // 0x32: pseudo-overwrite; 0: none
    uint32_t Blocks;
    uint32_t Written;    // blocks written from 0
    bool ImageDiffers;
  };
  for (const Case& c : {Case{"bd-r", "blank", 0x32, 800000, 70, true}, Case{"bd-r", "blank", 0, 800000, 70, false},
                        Case{"bd-re", "formatted", 0, 4096, 70, false}}) {
    SCOPED_TRACE(std::string(c.Disc) + (c.FormatType ? " pow" : ""));
    ASSERT_EQ(Drivectl({"insert", "E", c.Disc, c.State, "--blocks", std::to_string(c.Blocks)}).Exit, 0);
    SettleUnitAttention();
    if (c.FormatType) {
      ASSERT_EQ(Format(c.FormatType, 800000 - 64, 64, false, 0).Sense(), 0u);
    }
    ASSERT_EQ(Write10(0, uint16_t(c.Written), 0x01).Sense(), 0u);
    if (c.FormatType) {
      ASSERT_EQ(Write10(40, 2, 0x02).Sense(), 0u);  // cluster 32-63 moves
    }
    const uint32_t readable = In({0x25}, 8).Be32At(0) + 1;
    EXPECT_EQ(readable, c.Disc == std::string("bd-r") ? c.Written : c.Blocks - BdDefaultSpare(c.Blocks));
    const Reply read = Read10(0, uint16_t(readable));
    ASSERT_EQ(read.Sense(), 0u);

    const std::string out = ostrel::StateRoot() + "/readout.img";
    CtlRun r = Drivectl({"readout", "E", out});
    ASSERT_EQ(r.Exit, 0) << r.Out;
    std::string written;
    ASSERT_TRUE(ostrel::ReadWholeFile(out, written));
    EXPECT_TRUE(written == std::string(read.Data.begin(), read.Data.end())) << "the readout differs from READ";
    CtlRun path = Drivectl({"image", "E"});
    std::string image(written.size(), '\0');
    const int fd = ::open(path.Out.substr(0, path.Out.find('\n')).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path.Out;
    EXPECT_EQ(::pread(fd, image.data(), image.size(), 0), ssize_t(image.size()));
    ::close(fd);
    EXPECT_EQ(c.ImageDiffers, image != written);
  }
  // No disc, no file to write: messages.
  ASSERT_EQ(Drivectl({"eject", "E", "--force"}).Exit, 0);
  ASSERT_EQ(Drivectl({"load", "E"}).Exit, 0);
  CtlRun none = Drivectl({"readout", "E"});
  EXPECT_EQ(none.Exit, 1);
  EXPECT_NE(none.Out.find("readout needs the file to write"), std::string::npos) << none.Out;
  CtlRun unwritable = Drivectl({"readout", "E", "/nonexistent/x.img"});
  EXPECT_EQ(unwritable.Exit, 1);
  EXPECT_NE(unwritable.Out.find("cannot create /nonexistent/x.img"), std::string::npos) << unwritable.Out;
}

// A disc's folder is the user's alone: one named with --at that others may
// write to is made private, one that is a link is refused; and an image that
// became a link (to a file of someone else's) is neither taken nor written.
TEST_F(DrivectlTool, DiscFoldersArePrivateAndImagesAreNeverReachedThroughALink) {
  namespace fs = std::filesystem;
  const std::string root = ostrel::StateRoot();
  const std::string shelf = root + "/shelf", elsewhere = root + "/elsewhere", victim = root + "/victim";
  fs::create_directories(shelf);
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chmod(shelf.c_str(), 0777), 0);
  ASSERT_TRUE(ostrel::AtomicWriteFile(victim, "precious"));
  auto victimIntact = [&] {
    std::string text;
    return ostrel::ReadWholeFile(victim, text) && text == "precious";
  };

  CtlRun at = Drivectl({"insert", "E", "bd-re", "formatted", "--blocks", "4096", "--at", shelf});
  ASSERT_EQ(at.Exit, 0) << at.Out;
  struct stat st {};
  ASSERT_EQ(::lstat(shelf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The image in the drive swapped for a link: another process's write fails.
  SettleUnitAttention();
  ASSERT_EQ(Write10(0, 1, 0x11).Sense(), 0u);
  fs::remove(shelf + "/image");
  fs::create_symlink(victim, shelf + "/image");
  const pid_t child = fork();
  if (child == 0) _exit(Write10(0, 1, 0x22).Sense() != 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write went through the link";
  EXPECT_TRUE(victimIntact());

  fs::create_directory_symlink(elsewhere, root + "/shelf-link");
  CtlRun linked = Drivectl({"insert", "E", "bd-re", "formatted", "--blocks", "4096", "--at", root + "/shelf-link"});
  EXPECT_EQ(linked.Exit, 1);
  EXPECT_NE(linked.Out.find("is not a private folder of this user"), std::string::npos) << linked.Out;
  EXPECT_FALSE(fs::exists(elsewhere + "/image"));

  // A recorded disc whose image is a link is not put in.
  ASSERT_TRUE(fs::copy_file(shelf + "/disc.state", elsewhere + "/disc.state"));
  fs::create_symlink(victim, elsewhere + "/image");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  std::string err;
  EXPECT_FALSE(InsertRecordedDisc('E', elsewhere, &err));
  EXPECT_NE(err.find("it is a link"), std::string::npos) << err;
  EXPECT_TRUE(victimIntact());
}

// Every failure is a message and a non-zero exit: a damaged drive, a state
// that cannot be stored, a number that is not one.
struct FailureCase {
  const char* Name;
  std::vector<std::string> Args;
  const char* Message;
  const char* Limits = "";
  bool RemoveLock = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.Name; }

class DrivectlFailures : public DrivectlTool, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DrivectlFailures, AreMessagesWithANonZeroExit) {
  const FailureCase& c = GetParam();
  ASSERT_EQ(Drivectl({"insert", "E", "bd-re"}).Exit, 0);
  if (c.RemoveLock) {
    ASSERT_EQ(::unlink((DriveDir('E') + "/lock").c_str()), 0);
  }
  const CtlRun r = Drivectl(c.Args, c.Limits);
  EXPECT_EQ(r.Exit, 1) << r.Out;
  EXPECT_NE(r.Out.find(c.Message), std::string::npos) << r.Out;
}

// Writes fail as on a full disk: no file may grow (the signal that would end
// the process is ignored, so the write returns an error).
constexpr const char* kFull = "trap '' XFSZ; ulimit -f 0; ";
constexpr const char* kDamaged = "is damaged: its lock file is missing";

INSTANTIATE_TEST_SUITE_P(
    Commands, DrivectlFailures,
    ::testing::Values(
        FailureCase{"set_without_lock", {"set", "E", "spinup-ms", "5"}, kDamaged, "", true},
        FailureCase{"fault_without_lock", {"fault", "E", "28", "03/11/00"}, kDamaged, "", true},
        FailureCase{"clear_faults_without_lock", {"clear-faults", "E"}, kDamaged, "", true},
        FailureCase{"image_without_lock", {"image", "E"}, kDamaged, "", true},
        FailureCase{"list_with_a_damaged_drive", {"list"}, "no drive E:", "", true},
        FailureCase{"set_on_a_full_root", {"set", "E", "spinup-ms", "5"}, "could not be stored", kFull},
        FailureCase{"fault_on_a_full_root", {"fault", "E", "28", "03/11/00"}, "could not be stored", kFull},
        FailureCase{"eject_on_a_full_root", {"eject", "E"}, "could not be stored", kFull},
        FailureCase{"attach_a_missing_node", {"attach", "F", "/dev/no-such-sr9"}, "no such device node: /dev/no-such-sr9"},
        FailureCase{"attach_a_node_that_is_no_scsi_device", {"attach", "F", "/dev/null"}, "/dev/null is not a SCSI device"},
        FailureCase{"attach_a_node_that_cannot_be_opened", {"attach", "F", "/"}, "cannot open /: Is a directory"},
        FailureCase{"attach_a_relative_path", {"attach", "F", "sr0"}, "give the device node as a full path"},
        FailureCase{"attach_a_taken_letter", {"attach", "E", "/dev/null"}, "drive E: already exists"},
        FailureCase{"detach_an_emulated_drive", {"detach", "E"}, "is emulated (drivectl remove deletes it)"},
        FailureCase{"negative_blocks", {"insert", "E", "bd-re", "--blocks", "-5"}, "--blocks wants a block count"},
        FailureCase{"blocks_not_a_number", {"insert", "E", "bd-re", "--blocks", "abc"}, "--blocks wants a block count"},
        FailureCase{"spinup_not_a_number", {"set", "E", "spinup-ms", "abc"}, "spinup-ms wants a number"},
        FailureCase{"log_flag_out_of_range", {"set", "E", "log", "2"}, "log wants 0 or 1"},
        FailureCase{"negative_log_lines", {"log", "E", "-5"}, "log wants a line count"},
        FailureCase{"helper_not_a_number", {"create", "F", "bd", "--helper", "x"}, "--helper wants an instance"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace ostrel::mmc::testing
