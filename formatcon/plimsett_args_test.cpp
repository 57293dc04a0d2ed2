// Plimsett's argument table: what each command line takes, prints and ends with.
#include <gtest/gtest.h>

#include "plimsett_strings.h"
#include "plimsett_test_support.h"

namespace plimsett::testing {
namespace {

// One command line and its outcome: Taken is the return value and Lines is the output in order.
// The option fields are compared only when Taken is true.
struct ParseCase {
  std::vector<std::string> Args;
  bool Taken;
  std::vector<std::string> Lines;  // every line printed
  std::string Volume = "";
  std::string Label = "";
  int Revision = 0;
  bool Full = false;
  bool Mirror = false;
};

// The usage text as lines, matching what PrintUsage writes, one line per entry.
std::vector<std::string> Usage() { return std::vector<std::string>(std::begin(kUsage), std::end(kUsage)); }
// Takes `a` by value, so the caller's vector is left unchanged; the lines in `b` are appended
// after it.
std::vector<std::string> Plus(std::vector<std::string> a, std::initializer_list<std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PlimsettArguments, Table) {
  const std::vector<ParseCase> cases = {
      {{"E", "/L:My", "Disc", "/F"}, true, {}, "E:", "My Disc", 0, true, false},
      {{"e:", "/v:2.60", "/q", "/m", "/M"}, true, {}, "e:", "", 3, false, true},
      {{"E:", "/L:", "/V:2.00"}, true, {}, "E:", " ", 1, false, false},
      {{"E:", "/l:A", "B", "C", "/F"}, true, {}, "E:", "A B C", 0, true, false},
      {{"E:", "/V:2.5"}, false, {"Invalid parameter - /V:2.5"}},
      {{"E:", "/V:2.00", "/V:2.50"}, false, {"Invalid parameter - /V:2.50"}},
      {{"E:", "/F", "/Q"}, false, {"Invalid parameter - /Q"}},
      {{"E:", "/L:a", "/L:b"}, false, {"Invalid parameter - /L:b"}},
      {{"E:", "/X"}, false, {"Invalid parameter - /X"}},
      {{"E:", "/f", "/F"}, false, {"Invalid parameter - /F"}},
      {{"EE"}, false, Plus(Usage(), {"", "Invalid drive specification."})},
      {{"1:"}, false, Plus(Usage(), {"", "Invalid drive specification."})},
      {{"E:\\"}, false, Usage()},
      {{"/?"}, false, Usage()},
      {{"/h"}, false, Usage()},
      {{"E:", "/H"}, false, Usage()},
  };
  for (const ParseCase& c : cases) {
    // Names each case by its first two arguments in failure messages.
    SCOPED_TRACE(c.Args.front() + (c.Args.size() > 1 ? " " + c.Args[1] : ""));
    char* out = nullptr;
    size_t size = 0;
    // Standard output and standard error both go to this stream, so every line counts, whichever
    // stream it went to. The buffer and size are read only after fclose.
    FILE* f = open_memstream(&out, &size);
    CConsole console(stdin, f, f);
    PlimsettOptions options;
    std::vector<const char*> argv;
    for (const auto& a : c.Args) argv.push_back(a.c_str());
    EXPECT_EQ(ParseFormatArguments(static_cast<int>(argv.size()), argv.data(), options, console), c.Taken);
    std::fclose(f);
    std::vector<std::string> lines;
    std::istringstream text(std::string(out, size));
    // The text is copied into the istringstream before the buffer is freed.
    std::free(out);
    // Each Line call ends one line, so Line("") shows as an empty entry, as in the invalid-drive
    // cases.
    for (std::string l; std::getline(text, l);) lines.push_back(l);
    EXPECT_EQ(lines, c.Lines);
    // A refused run may leave options half set, so only its printed lines are compared.
    if (!c.Taken) continue;
    EXPECT_EQ(options.Volume, c.Volume);
    EXPECT_EQ(options.Format.Label, c.Label);
    EXPECT_EQ(options.Format.RevisionIndex, c.Revision);
    EXPECT_EQ(options.Format.FullFormat, c.Full);
    EXPECT_EQ(options.Format.FullMirror, c.Mirror);
  }
}

// An empty command line and a refused switch both end the run before the drive with exit 0. Only
// the plain "E:" run reaches the drive, and it ends with 1.
TEST(PlimsettArguments, UsageAndInvalidArgumentsEndWithZeroWithoutTouchingADrive) {
  // No drive exists in this test's state root: a run that reached the drive
  // would end with "No recorder." and 1.
  RunOutput none = RunInProcess({}, "");
  EXPECT_EQ(none.Exit, 0);
  EXPECT_EQ(none.Lines, Usage());
  RunOutput bad = RunInProcess({"E:", "/V:2.5"}, "");
  EXPECT_EQ(bad.Exit, 0);
  EXPECT_EQ(bad.Lines, std::vector<std::string>{"Invalid parameter - /V:2.5"});
  RunOutput noDrive = RunInProcess({"E:"}, "");
  EXPECT_EQ(noDrive.Exit, 1);
  EXPECT_EQ(noDrive.Lines, std::vector<std::string>{"No recorder."});
}

// A label is checked in the user's locale before the drive is touched: a
// locale of plain ASCII takes it as UTF-8, and what a disc cannot hold whole
// is refused with its reason.
TEST(PlimsettArguments, ALabelIsTakenInTheLocaleOrRefusedWithItsReason) {
  // Kept so LC_ALL can be put back at the end; an unset variable and an empty one are both
  // restored as unset.
  const std::string saved = std::getenv("LC_ALL") != nullptr ? std::getenv("LC_ALL") : "";
  setenv("LC_ALL", "C", 1);
  const std::string accented = "/L:Caf\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80";  // "Café€中😀"
  RunOutput taken = RunInProcess({"E:", "/V:2.50", accented}, "");
  EXPECT_EQ(taken.Lines, std::vector<std::string>{"No recorder."});  // went on to look for the drive
  // The label's two words are joined with a space in the refusal line, followed by the not-text
  // reason; the parser stops the run, so it exits with 0.
  RunOutput latin1 = RunInProcess({"E:", "/L:\xE9t\xE9", "2"}, "");
  EXPECT_EQ(latin1.Exit, 0);
  EXPECT_EQ(latin1.Lines, (std::vector<std::string>{"Invalid parameter - /L:\xE9t\xE9 2", kLabelNotText}));
  // A 127-character label is refused as too long, with the switch shown in its lower-case form as
  // typed.
  RunOutput longer = RunInProcess({"E:", "/l:" + std::string(127, 'A')}, "");
  EXPECT_EQ(longer.Exit, 0);
  EXPECT_EQ(longer.Lines, (std::vector<std::string>{"Invalid parameter - /l:" + std::string(127, 'A'), kLabelTooLong}));
  if (saved.empty()) unsetenv("LC_ALL");
  else setenv("LC_ALL", saved.c_str(), 1);
}

}  // namespace
}  // namespace plimsett::testing
