// drivectl: the drive map and the emulated drives from the command line.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../helper_devices.h"
#include "drive/drive_letter.h"
#include "ostrel/mmc/disc_readout.h"
#include "ostrel/mmc/drive_model.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/mmc/sg_device.h"
#include "ostrel/mmc/write_journal.h"

using namespace ostrel::mmc;

namespace {

const char kHelp[] =
    "usage: drivectl COMMAND [ARGS]\n"
    "\n"
    "Optical drives: emulated ones, and Linux drives (/dev/sr0) attached beside them.\n"
    "Each drive is named by a drive letter; every program of the suite (in any\n"
    "process) sees the same drives under the state root.\n"
    "\n"
    "  list                               drives, their discs and states\n"
    "  models                             the drive models\n"
    "  create LETTER MODEL [--helper N|--no-helper]\n"
    "                                     add a drive (helper instance 0..26, default first free)\n"
    "  remove LETTER                      remove a drive and its disc\n"
    "  attach LETTER DEVICE [--helper N|--no-helper]\n"
    "                                     map a letter to a Linux optical drive (/dev/sr0 or\n"
    "                                     /dev/sgN; the user needs read and write access to it)\n"
    "  detach LETTER                      forget an attached Linux drive\n"
    "  insert LETTER PROFILE [STATE] [--blocks N] [--data N] [--at DIR]\n"
    "                                     put a new disc in: PROFILE as hex (0x0A) or name (cd-rw,\n"
    "                                     dvd+rw, bd-re, ...); STATE blank (default), appendable,\n"
    "                                     complete, formatted, mrw or pow\n"
    "  eject LETTER [--force]             open the tray (refused while removal is prevented)\n"
    "  load LETTER                        close the tray\n"
    "  press-eject LETTER                 press the drive's eject button (the helper filter hands\n"
    "                                     the disc to the close watcher when one is registered)\n"
    "  image LETTER                       print the path of the disc image\n"
    "  readout LETTER FILE                write the disc to FILE as the drive presents it: every\n"
    "                                     block READ reaches, in address order, blocks not recorded\n"
    "                                     as zeros (a BD-R in pseudo-overwrite with its overwritten\n"
    "                                     clusters where reads find them): the file to check with\n"
    "                                     udfcheck\n"
    "  log LETTER [N]                     show the last N (20) lines of the command log\n"
    "  fault LETTER OPCODE SENSE|STATUS|never [--lba FIRST-LAST] [--count N] [--loses-cache]\n"
    "                                     inject a fault: SENSE as KEY/ASC/ASCQ in hex (03/11/00),\n"
    "                                     STATUS as an ASPI status (E5); OPCODE hex or 'any';\n"
    "                                     count -1 for ever (default 1); --loses-cache: the command\n"
    "                                     first loses what the write cache holds and SENSE is a\n"
    "                                     deferred error (35 03/0C/00: a SYNCHRONIZE CACHE that fails)\n"
    "  clear-faults LETTER\n"
    "  powercut LETTER [CUT]              cut the power: the write cache keeps what CUT says (below);\n"
    "                                     on sequential media a prefix, the next writable address past it\n"
    "  journal LETTER                     print the path of the disc's write journal (drivereplay reads it)\n"
    "  set LETTER KEY VALUE               speed (instant, 8x-dvd, 24x-cd, 2x-bd, ...), spinup-ms,\n"
    "                                     longop-ms, bgformat-ms, log (0/1), helper-busy (0/1),\n"
    "                                     mrw-link-capacity (0/1: READ CAPACITY of a Mount Rainier\n"
    "                                     disc read raw counts the link blocks), journal (0/1: append\n"
    "                                     every command that changes the medium to the disc's write\n"
    "                                     journal, from the disc as it is now; off by default),\n"
    "                                     refuse-unsynced-reads (0/1: reads of blocks the write cache\n"
    "                                     holds answer 05/21/00, as on some write-once drives)\n"
    "  setting KEY [VALUE]                show or set a drive-map setting (helper_signal_word)\n"
    "\n"
    "A drive MODEL names the writer, not a disc: dvd-rw is a DVD+/-RW writer, which\n"
    "takes DVD+RW, DVD-RW, DVD+R and DVD-R discs alike; the disc is chosen with\n"
    "insert. The models:\n";

// One disc type that insert can name: the name typed on the command line, the profile number it
// stands for, and the words that list and help print for it.
struct NamedProfile {
  const char* Name;  // as insert takes it
  uint16_t Profile;
  const char* Words;
};
// Each name maps to exactly one profile number. Insert compares names exactly and case by case. A
// number given in hex is used even when it is not in this table, and such a disc then lists as
// "unknown disc".
const NamedProfile kProfiles[] = {
    {"cd-rom", 0x08, "CD-ROM"},
    {"cd-r", 0x09, "CD-R"},
    {"cd-rw", 0x0A, "CD-RW"},
    {"dvd-rom", 0x10, "DVD-ROM"},
    {"dvd-r", 0x11, "DVD-R"},
    {"dvd-ram", 0x12, "DVD-RAM"},
    {"dvd-rw-ro", 0x13, "DVD-RW in restricted overwrite"},
    {"dvd-rw", 0x14, "DVD-RW in sequential recording"},
    {"dvd-r-dl", 0x15, "DVD-R dual layer"},
    {"dvd-r-dl-lj", 0x16, "DVD-R dual layer in layer-jump recording"},
    {"dvd+rw", 0x1A, "DVD+RW"},
    {"dvd+r", 0x1B, "DVD+R"},
    {"dvd+rw-dl", 0x2A, "DVD+RW dual layer"},
    {"dvd+r-dl", 0x2B, "DVD+R dual layer"},
    {"bd-rom", 0x40, "BD-ROM"},
    {"bd-r", 0x41, "BD-R in sequential recording"},
    {"bd-r-rrm", 0x42, "BD-R in random recording"},
    {"bd-re", 0x43, "BD-RE"},
};

// Prints the full help to stdout in this order: the fixed text, the CUT options of powercut, one
// line per drive model, then one line per profile with its number in hex, for example "bd-re
// 0x43 BD-RE".
void PrintHelp() {
  std::fputs(kHelp, stdout);
  std::printf("\nCUT of powercut:\n%s\n", kPowerCutOptionsHelp);
  for (auto& m : AllDriveModels()) std::printf("    %-13s %s\n", m.Name.c_str(), m.Description.c_str());
  std::printf("\nThe discs (PROFILE of insert):\n");
  for (const NamedProfile& p : kProfiles) std::printf("    %-13s 0x%02X %s\n", p.Name, p.Profile, p.Words);
}

// Linear search by profile number. A profile inserted by hex that has no entry, such as 0x50,
// prints as "unknown disc".
const char* ProfileWords(uint16_t profile) {
  for (const NamedProfile& p : kProfiles)
    if (p.Profile == profile) return p.Words;
  return "unknown disc";
}

// Writes the message to stderr under the program's name and returns exit status 1, so callers can
// write `return Fail(...)` straight out of main.
int Fail(const std::string& why) {
  std::fprintf(stderr, "drivectl: %s\n", why.c_str());
  return 1;
}

// A whole hexadecimal number (an optional 0x) no larger than `max`.
bool Hex(const std::string& text, unsigned long max, unsigned long& out) {
  const char* s = text.c_str();
  // The prefix is skipped only when something follows it, so a bare "0x" stays as written. strtoul
  // then stops at the 'x', and the end check rejects it.
  if (text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  // Requires a hex digit first. Without this, strtoul would accept leading spaces and a sign, and
  // it would read empty text as 0.
  if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
  char* end = nullptr;
  out = std::strtoul(s, &end, 16);
  // The whole text must be consumed. On overflow strtoul returns ULONG_MAX, which exceeds the
  // limits passed here (0xFF, 0xFFFF), so "0x1FF" with max 0xFF and overflowing text both fail.
  return *end == 0 && out <= max;
}

// A whole decimal number no larger than `max`: digits only, no sign.
bool Decimal(const std::string& text, unsigned long long max, unsigned long long& out) {
  // The largest unsigned long long has 20 digits, so longer text cannot fit. Shorter text that
  // still overflows is caught through errno.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // errno is cleared first so that an ERANGE seen afterwards can only come from this call.
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && out <= max;
}

// Accepts exactly one character, optionally followed by a single ':' ("E" or "E:"). Anything
// longer fails. The character is then passed through CDriveLetter, and a result of 0 counts as
// refusal.
bool Letter(const char* s, char& out) {
  if (!s || !s[0] || (s[1] && !(s[1] == ':' && !s[2]))) return false;
  out = CDriveLetter::From(s[0]).Char();
  return out != 0;
}

// Takes the first "NAME VALUE" pair and erases both words, so that what is left in args is
// positional. A NAME in last place, with no value after it, is left alone and the fallback is
// returned.
std::string Option(std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) {
      std::string v = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return v;
    }
  return fallback;
}

// Erases only the first occurrence of the flag. It reports whether the flag was present.
bool Flag(std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  return false;
}

// Only Empty and Incomplete have their own words. Every other status prints as "complete".
const char* StatusName(const DiscState& d) {
  switch (d.Status) {
    case DiscStatus::Empty: return "blank";
    case DiscStatus::Incomplete: return "appendable";
    default: return "complete";
  }
}

// Lists every drive of the map even when some fail. The result is 1 if any attached device cannot
// be probed or any emulated drive cannot be opened, and 0 otherwise.
int List() {
  auto map = LoadDriveMap();
  if (map.empty()) std::printf("no drives (create one with: drivectl create E dvd-rw)\n");
  int result = 0;
  for (auto& e : map) {
    // A non-empty Device marks an attached Linux drive. Such a drive is only probed and checked
    // for a mount point, never opened as an emulated session.
    if (!e.Device.empty()) {
      std::printf("%c: Linux drive %s, helper %s\n", e.Letter, e.Device.c_str(),
                  e.HelperInstance >= 0 ? std::to_string(e.HelperInstance).c_str() : "none");
      std::string mounted = DeviceMountPoint(e.Device), why;
      if (!mounted.empty())
        std::printf("   mounted at %s: the suite leaves the drive alone until it is unmounted\n", mounted.c_str());
      if (!ProbeDevice(e.Device, &why)) {
        std::printf("   cannot be reached: %s\n", why.c_str());
        result = 1;
      }
      continue;
    }
    // Emulated drives are read through a session on their shared state. A session that is not
    // valid prints its problem in place of the tray and disc lines.
    CDriveSession s(e.Letter);
    if (!s.Valid()) {
      std::printf("%c: %-12s %s\n", e.Letter, e.Model.c_str(), s.Problem().c_str());
      result = 1;
      continue;
    }
    DriveState& d = s.Drive();
    const DriveModel* model = FindDriveModel(e.Model);
    std::printf("%c: %s (%s), helper %s, tray %s\n", e.Letter, e.Model.c_str(),
                model ? model->Description.c_str() : "unknown model",
                e.HelperInstance >= 0 ? std::to_string(e.HelperInstance).c_str() : "none", d.TrayOpen ? "open" : "closed");
    // A drive without a disc prints "no disc" instead of the disc line.
    if (DiscState* disc = s.Disc())
      std::printf("   disc: %s (profile 0x%02X), %s, %u blocks%s%s%s\n", ProfileWords(disc->Profile), disc->Profile,
                  StatusName(*disc), disc->Capacity, disc->Formatted ? ", formatted" : "", disc->Mrw ? ", mrw" : "",
                  disc->PersistentWriteProtect ? ", write-protected" : "");
    else
      std::printf("   no disc\n");
  }
  return result;
}

// A session on a drive of the map, or the message why there is none.
bool Open(CDriveSession& s, int& failure) {
  // On failure the drive map's own explanation of the drive is preferred. The session's problem is
  // used only when the map gives none. failure receives Fail's status, 1.
  if (s.Valid()) return true;
  const std::string why = DriveProblem(s.Letter());
  failure = Fail(why.empty() ? s.Problem() : why);
  return false;
}

// Exit status 0 when the changed state was committed. Otherwise the session's fixed message and
// status 1.
int Store(CDriveSession& s) { return s.Commit() ? 0 : Fail(CDriveSession::kNotStored); }

}  // namespace

// Exit status is 0 on success, 1 on any failure and 2 when no command is given. Commands that need
// no letter are handled first. Then the letter is parsed and removed. create and attach come
// before the map lookup because their drive must not exist yet. Every other command needs an
// existing entry.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintHelp();
    return 0;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  std::string err;
  if (cmd == "list") return List();
  if (cmd == "models") {
    for (auto& m : AllDriveModels()) std::printf("%-13s %s\n", m.Name.c_str(), m.Description.c_str());
    return 0;
  }
  if (cmd == "setting") {
    if (args.empty()) return Fail("setting needs a key");
    // The comma operator prints the value (empty text when the key is unset) and then returns 0.
    if (args.size() == 1) return std::printf("%s\n", GetSetting(args[0], "").c_str()), 0;
    return SetSetting(args[0], args[1]) ? 0 : Fail("cannot store the setting");
  }
  char letter = 0;
  if (args.empty() || !Letter(args[0].c_str(), letter)) return Fail("'" + cmd + "' needs a drive letter (see --help)");
  args.erase(args.begin());
  if (cmd == "create" || cmd == "attach") {
    std::string helper = Option(args, "--helper", "");
    bool none = Flag(args, "--no-helper");
    if (args.empty()) return Fail(cmd == "create" ? "create needs a model (drivectl models)" : "attach needs a device node (/dev/sr0)");
    unsigned long long number = 0;
    if (!helper.empty() && !Decimal(helper, 26, number)) return Fail("--helper wants an instance 0..26");
    // -1 means no helper (--no-helper wins if --helper is also given). -2 means neither option was
    // given, the "default first free" of the help. Otherwise the instance is 0..26.
    int instance = none ? -1 : helper.empty() ? -2 : static_cast<int>(number);
    if (cmd == "create") return CreateDrive(letter, args[0], instance, &err) ? 0 : Fail(err);
    // attach checks for an existing letter itself. create leaves that check to CreateDrive.
    if (FindDrive(letter)) return Fail(std::string("drive ") + letter + ": already exists (drivectl detach or remove it first)");
    if (args[0].empty() || args[0][0] != '/') return Fail("give the device node as a full path (/dev/sr0)");
    // The device is probed before anything is stored, so a node that cannot be reached is never
    // put in the map.
    if (!ProbeDevice(args[0], &err)) return Fail(err);
    return AttachDevice(letter, args[0], instance, &err) ? 0 : Fail(err);
  }
  auto entry = FindDrive(letter);
  if (!entry) return Fail(std::string("no drive ") + letter + ": (drivectl list)");
  if (cmd == "remove") return RemoveDrive(letter, &err) ? 0 : Fail(err);
  if (cmd == "detach") {
    if (entry->Device.empty()) return Fail(std::string("drive ") + letter + ": is emulated (drivectl remove deletes it)");
    return RemoveDrive(letter, &err) ? 0 : Fail(err);
  }
  // For attached Linux drives only remove, detach and press-eject get past this point.
  if (!entry->Device.empty() && cmd != "press-eject")
    return Fail(std::string("drive ") + letter + ": is the Linux drive " + entry->Device + ": '" + cmd +
                "' works on emulated drives only");
  if (cmd == "insert") {
    // All options are removed before the profile is read, so they may stand anywhere, as in
    // "insert E --blocks 100 bd-re". Both counts default to "0".
    std::string blocks = Option(args, "--blocks", "0"), data = Option(args, "--data", "0"), at = Option(args, "--at", "");
    if (args.empty()) return Fail("insert needs a profile");
    uint16_t profile = 0;
    for (auto& p : kProfiles)
      if (args[0] == p.Name) profile = p.Profile;
    unsigned long number = 0;
    if (!profile && Hex(args[0], 0xFFFF, number)) profile = static_cast<uint16_t>(number);
    if (!profile) return Fail("unknown profile '" + args[0] + "'");
    unsigned long long blockCount = 0, dataCount = 0;
    // Both counts are capped at UINT32_MAX, so the casts below keep the full value.
    if (!Decimal(blocks, UINT32_MAX, blockCount)) return Fail("--blocks wants a block count");
    if (!Decimal(data, UINT32_MAX, dataCount)) return Fail("--data wants a block count");
    DiscState disc;
    // STATE defaults to "blank". Words after STATE are ignored.
    if (!MakeDisc(profile, args.size() > 1 ? args[1] : "blank", static_cast<uint32_t>(blockCount),
                  static_cast<uint32_t>(dataCount), disc, &err))
      return Fail(err);
    return InsertDisc(letter, disc, at, &err) ? 0 : Fail(err);
  }
  if (cmd == "eject") return OpenTray(letter, Flag(args, "--force"), &err) ? 0 : Fail(err);
  if (cmd == "load") return CloseTray(letter, &err) ? 0 : Fail(err);
  if (cmd == "press-eject") return PressEjectButton(letter, &err) ? 0 : Fail(err);
  if (cmd == "journal") {
    const std::string path = JournalPath(letter);
    if (path.empty()) return Fail("no disc");
    std::printf("%s\n", path.c_str());
    return 0;
  }
  if (cmd == "powercut") {
    PowerCutPlan plan;
    if (!TakePowerCutOptions(args, plan, &err)) return Fail(err);
    int lost = PowerCut(letter, plan, &err);
    if (lost < 0) return Fail(err);
    std::printf("%d blocks lost\n", lost);
    return 0;
  }
  // Starts at 1 and is overwritten by Open when the session fails.
  int failure = 1;
  if (cmd == "image") {
    CDriveSession s(letter);
    if (!Open(s, failure)) return failure;
    if (s.DiscDir().empty()) return Fail("no disc");
    std::printf("%s/image\n", s.DiscDir().c_str());
    return 0;
  }
  if (cmd == "readout") {
    if (args.size() != 1) return Fail("readout needs the file to write");
    {
      // The session lives only in this block. It checks that the drive can be opened and is
      // destroyed before WriteDiscAsRead, which works from the letter on its own.
      CDriveSession s(letter);
      if (!Open(s, failure)) return failure;
    }
    return WriteDiscAsRead(letter, args[0], &err) ? 0 : Fail(err);
  }
  if (cmd == "log") {
    unsigned long long n = 20;
    if (!args.empty() && !Decimal(args[0], 1000000, n)) return Fail("log wants a line count 0..1000000");
    std::vector<std::string> lines;
    // FlushedCommandLog gives the file's path. A missing file means nothing has been logged yet:
    // nothing is printed and the exit status is 0.
    FILE* f = std::fopen(FlushedCommandLog(letter).c_str(), "r");
    if (!f) return errno == ENOENT ? 0 : Fail("cannot read the command log: " + std::string(std::strerror(errno)));
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
    std::fclose(f);
    // Prints the last n entries. For example, 50 lines with n = 20 start at index 30, and n = 0
    // prints nothing.
    for (size_t i = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0; i < lines.size(); ++i)
      std::fputs(lines[i].c_str(), stdout);
    return 0;
  }
  if (cmd == "fault" || cmd == "clear-faults") {
    CDriveSession s(letter);
    if (!Open(s, failure)) return failure;
    if (cmd == "clear-faults") {
      // Faults are stored with the drive's state. Marking the drive dirty before Store is what
      // makes Commit write the change.
      s.Drive().Faults.clear();
      s.MarkDriveDirty();
      return Store(s);
    }
    // The value options are taken out before the two positional words are checked. The count
    // defaults to one firing.
    std::string lba = Option(args, "--lba", ""), count = Option(args, "--count", "1");
    if (args.size() < 2) return Fail("fault needs an opcode and a fault");
    Fault f;
    f.LosesCache = Flag(args, "--loses-cache");
    unsigned long opcode = 0;
    if (args[0] != "any" && !Hex(args[0], 0xFF, opcode)) return Fail("OPCODE wants a hex byte or 'any'");
    // -1 stands for any opcode.
    f.Opcode = args[0] == "any" ? -1 : static_cast<int>(opcode);
    char* end = nullptr;
    long remaining = std::strtol(count.c_str(), &end, 10);
    // The count must be all digits after strtol's reading and lie in -1 or 1..1000000. -1 means
    // the fault fires for ever.
    if (*end || remaining == 0 || remaining < -1 || remaining > 1000000) return Fail("--count wants -1 or 1..1000000");
    f.Remaining = static_cast<int>(remaining);
    if (!lba.empty()) {
      unsigned long a = 0, b = 0;
      // Both bounds are parsed as unsigned decimals and must come in ascending order. Equal bounds
      // give a one-block range, for example "100-100".
      if (std::sscanf(lba.c_str(), "%lu-%lu", &a, &b) != 2 || b < a) return Fail("--lba wants FIRST-LAST");
      f.FirstLba = static_cast<uint32_t>(a), f.LastLba = static_cast<uint32_t>(b);
    }
    unsigned k = 0, asc = 0, q = 0;
    int used = 0;
    unsigned long status = 0;
    // There are three forms. "never" gives NeverFinish. KEY/ASC/ASCQ takes up to two hex digits
    // per part, and %n must reach the end so nothing trails; for example "03/11/00" gives key 3,
    // ASC 0x11, ASCQ 0. Failing both, a hex status of 0x80 or more, such as "E5", gives
    // AspiStatus.
    if (args[1] == "never") {
      f.What = Fault::Kind::NeverFinish;
    } else if (std::sscanf(args[1].c_str(), "%2x/%2x/%2x%n", &k, &asc, &q, &used) == 3 &&
               static_cast<size_t>(used) == args[1].size()) {
      // The sense form leaves What at its default, which the --loses-cache check below requires to
      // be Kind::Sense. A sense key of 0 is refused.
      if (k == 0 || k > 0x0F) return Fail("a sense key must be 1..F");
      f.Key = static_cast<uint8_t>(k), f.Asc = static_cast<uint8_t>(asc), f.Ascq = static_cast<uint8_t>(q);
    } else if (Hex(args[1], 0xFF, status) && status >= 0x80) {
      f.What = Fault::Kind::AspiStatus;
      f.Status = static_cast<uint8_t>(status);
    } else {
      return Fail("the fault is KEY/ASC/ASCQ, an ASPI status 80..FF, or 'never'");
    }
    if (f.LosesCache && f.What != Fault::Kind::Sense) return Fail("--loses-cache wants a sense (KEY/ASC/ASCQ)");
    // Faults accumulate. Each fault command adds one, and only clear-faults empties the list.
    s.Drive().Faults.push_back(f);
    s.MarkDriveDirty();
    return Store(s);
  }
  if (cmd == "set") {
    if (args.size() < 2) return Fail("set needs a key and a value");
    // The journal switch goes through SetJournaling on the letter without opening a session here.
    if (args[0] == "journal") {
      if (args[1] != "0" && args[1] != "1") return Fail("journal wants 0 or 1");
      return SetJournaling(letter, args[1] == "1", &err) ? 0 : Fail(err);
    }
    CDriveSession s(letter);
    if (!Open(s, failure)) return failure;
    DriveState& d = s.Drive();
    const std::string& k = args[0];
    unsigned long long number = 0;
    const bool isNumber = Decimal(args[1], UINT32_MAX, number);
    const uint32_t v = static_cast<uint32_t>(number);
    // These four keys are switches and take only 0 or 1. Every other key except speed takes any
    // decimal up to UINT32_MAX.
    const bool flag = k == "log" || k == "helper-busy" || k == "mrw-link-capacity" || k == "refuse-unsynced-reads";
    if (k != "speed" && (!isNumber || (flag && v > 1)))
      return Fail(k + (flag ? " wants 0 or 1" : " wants a number of milliseconds"));
    if (k == "speed") {
      // "instant" is accepted as it stands. Any other speed must be one that SpeedKbs knows,
      // meaning it returns a nonzero rate.
      if (args[1] != "instant" && SpeedKbs(args[1], 0) == 0) return Fail("unknown speed " + args[1]);
      d.Speed = args[1];
    } else if (k == "spinup-ms") d.SpinUpMs = v;
    else if (k == "longop-ms") d.LongOpMs = v;
    else if (k == "bgformat-ms") d.BackgroundFormatMs = v;
    else if (k == "log") d.Log = v != 0;
    else if (k == "helper-busy") d.HelperBusy = v != 0;
    else if (k == "mrw-link-capacity") d.MrwLinkCapacity = v != 0;
    else if (k == "refuse-unsynced-reads") d.RefuseUnsyncedReads = v != 0;
    else return Fail("unknown key " + k);
    // Every branch that reaches this point has changed d, so the drive is marked dirty for Store
    // to commit.
    s.MarkDriveDirty();
    return Store(s);
  }
  return Fail("unknown command '" + cmd + "' (see --help)");
}
