/*
 * Converts a drive's state to and from a line-oriented text form, with one "key values" line per
 * field plus one line per entry of each list, and supplies the default write-parameters page.
 * Parse accepts missing, unknown and older-style lines, so a state written with fewer fields still
 * loads with defaults. It then brings the prevent flag and its holders into agreement and replaces
 * a short parameters page.
 */
#include "ostrel/mmc/drive_state.h"

#include <sstream>

namespace ostrel::mmc {

namespace {

// Two lowercase hex digits per byte, high nibble first, so {0x05, 0x32} gives "0532"; an empty
// vector is written as "-" so the line still carries a token for Parse to read.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) s += digits[b >> 4], s += digits[b & 15];
  return s.empty() ? "-" : s;
}

// Inverse of Hex: "-" gives an empty vector, and the loop takes whole pairs only, so a trailing
// odd digit is dropped.
std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  if (s == "-") return out;
  auto val = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(val(s[i]) << 4 | val(s[i + 1])));
  return out;
}

}  // namespace

std::vector<uint8_t> DefaultWriteParameters() {
  // A 0x34-byte page: byte 0 holds the page code 0x05 and byte 1 the length, 0x32, of the bytes
  // that follow.
  std::vector<uint8_t> p(0x34, 0);
  p[0] = 0x05;
  p[1] = 0x32;
  p[2] = 0x40 | 0x00;  // BUFE, packet writing
  p[3] = 0xC0 | 0x05;  // multi-session 11, track mode 5
  p[4] = 0x08;         // mode 1
  p[13] = 0x00;
  p[15] = 150;         // audio pause length
  return p;
}

// Empty strings become "-" so every key keeps a value token; byte-sized fields go through int so
// they print as numbers rather than characters, and bools print as 0 or 1.
std::string DriveState::Serialize() const {
  std::ostringstream o;
  o << "model " << Model << "\ndisc " << (DiscDir.empty() ? "-" : DiscDir) << "\ntray " << TrayOpen << "\nprevent "
    << Prevent << "\nevent " << int(MediaEvent) << "\nready_at " << ReadyAtMs << "\nop " << int(Op.Kind) << ' '
    << Op.StartMs << ' ' << Op.EndMs << ' ' << Op.NeverEnds << "\npage05 " << Hex(WriteParameters) << "\nwce "
    << WriteCache << "\nretry " << int(ReadRetryCount) << ' ' << int(WriteRetryCount) << ' '
    << int(ErrorRecoveryFlags) << "\nswpp " << Swpp << "\ngaa " << MrwGaa << "\nmrwlinks " << MrwLinkCapacity << "\nspeed " << Speed << "\nspinup "
    << SpinUpMs << "\nlongop " << LongOpMs << "\nbgformat " << BackgroundFormatMs << "\nlog " << Log << "\ntear "
    << TearOnPowerCut << "\ncdspeed " << ReadSpeedKbs << ' ' << WriteSpeedKbs << "\nvolume " << VolumeLockPid
    << ' ' << VolumeLockPidStart << ' ' << VolumeLocks << ' ' << VolumeUnlocks << ' ' << VolumeDismounts
    << "\nsignals " << Signals << ' ' << HelperSignals << "\ncloseevent "
    << (CloseEventName.empty() ? "-" : CloseEventName) << "\nhelperbusy " << HelperBusy << "\nhelperblocked "
    << Hex(HelperBlockedOpcodes) << "\ncommands " << CommandCount << "\njournal " << Journal << "\nrefuseunsynced " << RefuseUnsyncedReads << '\n';
  // List entries follow the fixed fields, one line each, in their in-memory order.
  for (auto& h : PreventHolders) o << "preventby " << h.Pid << ' ' << h.PidStart << '\n';
  for (auto& p : PendingSenses) o << "sense " << p.Pid << ' ' << p.PidStart << ' ' << p.Sense << '\n';
  for (uint16_t ua : UnitAttentions) o << "ua " << ua << '\n';
  for (auto& f : Faults)
    o << "fault " << f.Opcode << ' ' << f.FirstLba << ' ' << f.LastLba << ' ' << f.Remaining << ' '
      << int(f.What) << ' ' << int(f.Key) << ' ' << int(f.Asc) << ' ' << int(f.Ascq) << ' ' << int(f.Status)
      << ' ' << f.LosesCache << '\n';
  for (auto& b : Blocks) o << "block " << int(b.Opcode) << ' ' << b.Pid << ' ' << b.PidStart << '\n';
  return o.str();
}

bool DriveState::Parse(const std::string& text, DriveState& out) {
  // Fills a local state and moves it into out only on success, so out is left untouched when the
  // text has no model line.
  DriveState d;
  std::istringstream in(text);
  std::string line;
  bool sawModel = false;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key, s;
    l >> key;
    // Scratch integers for byte-sized and enum fields, reset for each line.
    int a = 0, b = 0, c = 0;
    // Unknown keys are ignored, a repeated scalar key keeps its last value, and disc and
    // closeevent read the rest of the line so values with spaces survive.
    if (key == "model") l >> d.Model, sawModel = true;
    else if (key == "disc") { std::getline(l >> std::ws, s); d.DiscDir = s == "-" ? "" : s; }
    else if (key == "tray") l >> d.TrayOpen;
    else if (key == "prevent") {
      // A state of before the per-initiator lock names its one holder here.
      PreventHolder h;
      l >> d.Prevent;
      // The pid pair appears only in that older form, and it names a holder only when the flag is
      // set.
      if (l >> h.Pid >> h.PidStart && d.Prevent) d.PreventHolders.push_back(h);
    } else if (key == "preventby") {
      PreventHolder h;
      if (l >> h.Pid >> h.PidStart) d.PreventHolders.push_back(h);
    }
    else if (key == "event") l >> a, d.MediaEvent = static_cast<uint8_t>(a);
    else if (key == "ready_at") l >> d.ReadyAtMs;
    else if (key == "op") l >> a >> d.Op.StartMs >> d.Op.EndMs >> d.Op.NeverEnds, d.Op.Kind = static_cast<LongOpKind>(a);
    else if (key == "page05") l >> s, d.WriteParameters = Unhex(s);
    else if (key == "wce") l >> d.WriteCache;
    else if (key == "retry") {
      l >> a >> b >> c;
      d.ReadRetryCount = static_cast<uint8_t>(a);
      d.WriteRetryCount = static_cast<uint8_t>(b);
      d.ErrorRecoveryFlags = static_cast<uint8_t>(c);
    } else if (key == "swpp") l >> d.Swpp;
    else if (key == "gaa") l >> d.MrwGaa;
    else if (key == "mrwlinks") l >> d.MrwLinkCapacity;
    else if (key == "speed") l >> d.Speed;
    else if (key == "spinup") l >> d.SpinUpMs;
    else if (key == "longop") l >> d.LongOpMs;
    else if (key == "bgformat") l >> d.BackgroundFormatMs;
    else if (key == "log") l >> d.Log;
    else if (key == "tear") l >> d.TearOnPowerCut;
    else if (key == "cdspeed") l >> d.ReadSpeedKbs >> d.WriteSpeedKbs;
    else if (key == "volume")
      l >> d.VolumeLockPid >> d.VolumeLockPidStart >> d.VolumeLocks >> d.VolumeUnlocks >> d.VolumeDismounts;
    else if (key == "signals") l >> d.Signals >> d.HelperSignals;
    else if (key == "closeevent") { std::getline(l >> std::ws, s); d.CloseEventName = s == "-" ? "" : s; }
    else if (key == "helperbusy") l >> d.HelperBusy;
    else if (key == "helperblocked") l >> s, d.HelperBlockedOpcodes = Unhex(s);
    else if (key == "commands") l >> d.CommandCount;
    else if (key == "journal") l >> d.Journal;
    else if (key == "refuseunsynced") l >> d.RefuseUnsyncedReads;
    else if (key == "sense") {
      PendingSense p;
      l >> p.Pid >> p.PidStart >> p.Sense;
      // An entry is kept only if all its fields parsed.
      if (l) d.PendingSenses.push_back(p);
    }
    else if (key == "ua") l >> a, d.UnitAttentions.push_back(static_cast<uint16_t>(a));
    else if (key == "fault") {
      Fault f;
      int w = 0, k = 0, asc = 0, q = 0, st = 0;
      l >> f.Opcode >> f.FirstLba >> f.LastLba >> f.Remaining >> w >> k >> asc >> q >> st;
      f.What = static_cast<Fault::Kind>(w);
      f.Key = static_cast<uint8_t>(k);
      f.Asc = static_cast<uint8_t>(asc);
      f.Ascq = static_cast<uint8_t>(q);
      f.Status = static_cast<uint8_t>(st);
      // A fault needs its first nine fields; the trailing cache flag is optional and stays at its
      // default when absent.
      if (!l) continue;
      int loses = 0;
      if (l >> loses) f.LosesCache = loses != 0;
      d.Faults.push_back(f);
    } else if (key == "block") {
      CommandBlock cb;
      l >> a >> cb.Pid >> cb.PidStart;
      cb.Opcode = static_cast<uint8_t>(a);
      if (l) d.Blocks.push_back(cb);
    }
  }
  if (!sawModel) return false;
  // The prevent flag decides (a test or a forced eject may have set it
  // alone): a lock without a known holder is kept as one of an unknown one.
  if (!d.Prevent) d.PreventHolders.clear();
  else if (d.PreventHolders.empty()) d.PreventHolders.push_back(PreventHolder{});
  // A page05 of "-", or one shorter than 0x34 bytes, is replaced by the default page.
  if (d.WriteParameters.size() < 0x34) d.WriteParameters = DefaultWriteParameters();
  out = std::move(d);
  return true;
}

}  // namespace ostrel::mmc
