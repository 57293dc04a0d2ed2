// drivereplay: cuts an emulated drive's write journal (write_journal.h).
#include <cstdio>
#include <string>
#include <vector>

#include "drive/drive_letter.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/mmc/write_journal.h"

using namespace ostrel::mmc;

namespace {

// Printed before kPowerCutOptionsHelp, which main writes straight after it, so the CUT: heading
// ends this text and the power-cut options fill it in.
const char kHelp[] =
    "usage: drivereplay JOURNAL COMMAND [ARGS]\n"
    "\n"
    "Replays the write journal of an emulated drive's disc (drivectl set LETTER journal 1\n"
    "keeps one; drivectl journal LETTER prints where). A prefix is a number of records\n"
    "after the base: 0 is the disc as journaling found it.\n"
    "\n"
    "  records                        the records, one a line: index, kind, command block,\n"
    "                                 first image block and count (writes), flags\n"
    "  points [--every command|sync]  the prefixes worth cutting, one a line: every command\n"
    "                                 boundary (default), or every point where the drive\n"
    "                                 was about to write out a cache holding writes, and the end\n"
    "  cut PREFIX [CUT] --out DIR     the disc after PREFIX records and a power cut there:\n"
    "                                 DIR/image and DIR/disc.state\n"
    "  cut PREFIX [CUT] --into LETTER the same, put into the emulated drive LETTER\n"
    "\n"
    "CUT:\n";

int Fail(const std::string& why) {
  std::fprintf(stderr, "drivereplay: %s\n", why.c_str());
  return 1;
}

// Removes the first occurrence of `name` and the argument after it from args, so later parsing
// sees neither, and returns that argument. A missing option, or a name given last with no value
// after it, leaves args as they are and gives "".
std::string Option(std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) {
      std::string v = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return v;
    }
  return "";
}

// One line per journal record. Each byte of the command block is printed as two uppercase hex
// digits: a byte of 0x2A gives "2A". Image block and count are printed only for write records, and
// the flag words follow.
int Records(const CWriteJournal& j) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < j.Length(); ++i) {
    const JournalRecordHead& h = j.Record(i);
    std::string cdb;
    for (uint8_t b : h.Cdb) cdb += kDigits[b >> 4], cdb += kDigits[b & 15];
    std::printf("%zu %s cdb=%s", i, JournalKindName(h.Kind), cdb.c_str());
    if (h.Kind == static_cast<uint32_t>(JournalKind::Write))
      std::printf(" block=%llu count=%u%s%s", static_cast<unsigned long long>(h.ImageBlock), h.Blocks,
                  (h.Flags & kJournalCached) ? " cached" : "", (h.Flags & kJournalFua) ? " fua" : "");
    if (h.Flags & kJournalErased) std::printf(" erased");
    if (h.Flags & kJournalPowerCycle) std::printf(" power-cycle");
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help goes to stdout and exits 0. Too few arguments prints the same text to stderr and exits 2,
  // while every other failure goes through Fail and exits 1.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::fputs(kHelp, stdout);
    std::fputs(kPowerCutOptionsHelp, stdout);
    return 0;
  }
  if (args.size() < 2) {
    std::fputs(kHelp, stderr);
    std::fputs(kPowerCutOptionsHelp, stderr);
    return 2;
  }
  CWriteJournal journal;
  std::string err;
  // The journal is loaded before the command is checked, so even an unknown command fails first on
  // a journal that cannot be read.
  if (!journal.Load(args[0], &err)) return Fail(err);
  const std::string cmd = args[1];
  // Dropping the journal path and command leaves only the command's own arguments, which Option
  // and TakePowerCutOptions take from.
  args.erase(args.begin(), args.begin() + 2);
  if (cmd == "records") return Records(journal);
  if (cmd == "points") {
    const std::string every = Option(args, "--every");
    // No --every means command boundaries; "sync" is the only value that selects the sync points.
    if (!every.empty() && every != "command" && every != "sync") return Fail("--every wants command or sync");
    for (size_t p : journal.CutPoints(every == "sync" ? CWriteJournal::CutEvery::Sync : CWriteJournal::CutEvery::Command))
      std::printf("%zu\n", p);
    return 0;
  }
  if (cmd == "cut") {
    PowerCutPlan plan;
    // Power-cut options are taken out first; --out and --into come next, so what remains must be
    // exactly the prefix.
    if (!TakePowerCutOptions(args, plan, &err)) return Fail(err);
    const std::string out = Option(args, "--out"), into = Option(args, "--into");
    // Digits only and at most 18 of them, so stoull below always fits: 999999999999999999 is under
    // 2^64, which is about 1.8e19.
    if (args.size() != 1 || args[0].empty() || args[0].find_first_not_of("0123456789") != std::string::npos ||
        args[0].size() > 18)
      return Fail("cut wants a prefix (a record count) and --out DIR or --into LETTER");
    // Exactly one destination: both given or neither is refused.
    if (out.empty() == into.empty()) return Fail("give one of --out DIR and --into LETTER");
    // Accepts a single character or a character followed by ':', as in "E" or "E:".
    if (!into.empty() && (into.size() > 2 || (into.size() == 2 && into[1] != ':'))) return Fail("--into wants a drive letter");
    CReplayedDisc disc;
    if (!journal.Replay(std::stoull(args[0]), plan, disc, &err)) return Fail(err);
    if (!out.empty()) {
      if (!disc.WriteDisc(out, &err)) return Fail(err);
    } else {
      const char letter = CDriveLetter::From(into[0]).Char();
      if (!letter || !FindDrive(letter)) return Fail("no drive " + into + " (drivectl list)");
      const std::string shelf = DriveDir(letter) + "/replayed";
      // The short-circuit inserts the disc only once its files were written to the drive's
      // "replayed" directory.
      if (!disc.WriteDisc(shelf, &err) || !InsertRecordedDisc(letter, shelf, &err)) return Fail(err);
    }
    std::printf("%llu blocks lost\n", static_cast<unsigned long long>(disc.LostBlocks));
    return 0;
  }
  return Fail("unknown command '" + cmd + "' (see --help)");
}
