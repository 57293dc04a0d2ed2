/*
 * Models the emulated disc's layout and recording state and answers questions that depend on its
 * profile. The profile chooses the source of each answer: tracks for sequential and read-only
 * discs, the formatted size for formatted random-access discs, and the Recorded extent set for
 * BD-R in random recording. ExtentSet keeps recorded blocks as sorted runs [first, end). MakeDisc
 * builds the initial states from ResetToBlank and SetFormatted. Serialize and Parse convert a
 * DiscState to and from line-based text.
 */
#include "ostrel/mmc/disc_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "mmc/mmc_profiles.h"

namespace ostrel::mmc {

using namespace ::mmc;

// Merges the new run with every run it overlaps or touches, since the comparisons are strict. For
// example, {[0,10),[20,30)} plus Add(10,10) becomes [0,30). Runs stay sorted, with no two
// overlapping or adjacent.
void ExtentSet::Add(uint32_t first, uint32_t count) {
  if (count == 0) return;
  uint32_t end = first + count;
  std::vector<std::pair<uint32_t, uint32_t>> out;
  bool placed = false;
  for (auto& run : Runs) {
    if (run.second < first) {
      out.push_back(run);
    } else if (run.first > end) {
      // The new run goes in front of the first run lying wholly past it, at most once.
      if (!placed) out.emplace_back(first, end), placed = true;
      out.push_back(run);
    } else {
      first = std::min(first, run.first);
      end = std::max(end, run.second);
    }
  }
  if (!placed) out.emplace_back(first, end);
  std::sort(out.begin(), out.end());
  Runs = std::move(out);
}

// Cuts [first, end) out of each run it meets, leaving up to two pieces; runs that only touch the
// range are kept. For example, removing (10,5) from [0,30) leaves [0,10) and [15,30).
void ExtentSet::Remove(uint32_t first, uint32_t count) {
  if (count == 0) return;
  const uint32_t end = first + count;
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto& run : Runs) {
    if (run.second <= first || run.first >= end) {
      out.push_back(run);
      continue;
    }
    if (run.first < first) out.emplace_back(run.first, first);
    if (end < run.second) out.emplace_back(end, run.second);
  }
  Runs = std::move(out);
}

// Tests overlap of half-open ranges; a count of 0 never matches.
bool ExtentSet::ContainsAny(uint32_t first, uint32_t count) const {
  uint32_t end = first + count;
  for (auto& run : Runs)
    if (run.first < end && first < run.second) return true;
  return false;
}

// One run must cover the whole range. Because Add merges adjacent runs, any fully recorded range
// lies inside a single run.
bool ExtentSet::ContainsAll(uint32_t first, uint32_t count) const {
  uint32_t end = first + count;
  for (auto& run : Runs)
    if (run.first <= first && end <= run.second) return true;
  return false;
}

// Searches the remaps from the newest, so the latest move of a cluster wins. A block keeps its
// offset inside the cluster: cluster start plus 5, remapped to R, reads from R plus 5. Blocks that
// were never moved map to themselves.
uint32_t DiscState::ImageBlockOf(uint32_t lba) const {
  const uint32_t cluster = lba / kBdClusterBlocks * kBdClusterBlocks;
  for (auto r = PowRemaps.rbegin(); r != PowRemaps.rend(); ++r)
    if (r->first == cluster) return r->second + (lba - cluster);
  return lba;
}

bool DiscState::Erasable() const {
  switch (Profile) {
    case kProfileCdRw: case kProfileDvdRam: case kProfileDvdRwRestrictedOverwrite:
    case kProfileDvdRwSequential: case kProfileDvdPlusRw: case kProfileDvdPlusRwDl: case kProfileBdRe:
      return true;
    default:
      return false;
  }
}

bool DiscState::Sequential() const {
  switch (Profile) {
    // A CD-RW is sequential only until it is formatted; after that it is random writable.
    case kProfileCdRw: return !Formatted;
    case kProfileCdR: case kProfileDvdR: case kProfileDvdRwSequential: case kProfileDvdRDlSequential:
    case kProfileDvdRDlLayerJump: case kProfileDvdPlusR: case kProfileDvdPlusRDl: case kProfileBdRSrm:
      return true;
    default:
      return false;
  }
}

bool DiscState::RandomWritable() const {
  switch (Profile) {
    // Random writes need a format even on rewritable profiles; BD-R and write-once profiles are
    // never random writable.
    case kProfileCdRw: return Formatted;
    case kProfileDvdRam: case kProfileDvdRwRestrictedOverwrite: case kProfileDvdPlusRw:
    case kProfileDvdPlusRwDl: case kProfileBdRe:
      return Formatted;
    default:
      return false;
  }
}

// Returns null for an address in a gap between sessions or beyond the last track.
Track* DiscState::TrackOf(uint32_t lba) {
  for (auto& t : Tracks)
    if (lba >= t.Start && lba < t.End()) return &t;
  return nullptr;
}

Track* DiscState::TrackNumber(uint32_t number) {
  for (auto& t : Tracks)
    if (t.Number == number) return &t;
  return nullptr;
}

// The first track of the last session in Tracks order. With none, the last track's number is used,
// or 1 when there are no tracks.
uint32_t DiscState::FirstTrackOfLastSession() const {
  for (auto& t : Tracks)
    if (t.Session == SessionCount) return t.Number;
  return Tracks.empty() ? 1 : Tracks.back().Number;
}

SessionState DiscState::LastSessionState() const {
  if (Status == DiscStatus::Complete) return SessionState::Complete;
  bool any = false;
  for (auto& t : Tracks)
    if (t.Session == SessionCount && (!t.Blank() || t.Reserved)) any = true;
  return any ? SessionState::Incomplete : SessionState::Empty;
}

uint32_t DiscState::ReadableBlocks() const {
  // Formatted random-access profiles read up to their formatted size, and read nothing
  // unformatted. Otherwise the result is the furthest of: each closed track's end, an open track's
  // last recorded address plus one, and the end of the last Recorded run. For example, a closed
  // track [0,1024) plus an open track whose last recorded address is 15000 gives 15001.
  if (!Sequential() && Profile != kProfileBdRRrm && !IsRomProfile(Profile)) return Formatted ? FormattedBlocks : 0;
  uint32_t last = 0;
  for (auto& t : Tracks) {
    if (t.Closed) last = std::max(last, t.End());
    else if (t.Lra >= 0) last = std::max(last, static_cast<uint32_t>(t.Lra + 1));
  }
  if (!Recorded.Runs.empty()) last = std::max(last, Recorded.Runs.back().second);
  return last;
}

bool DiscState::IsRecorded(uint32_t lba) const {
  if (Profile == kProfileBdRRrm) return Recorded.ContainsAll(lba, 1);
  if (!Sequential() && !IsRomProfile(Profile)) return Formatted && lba < FormattedBlocks;
  for (auto& t : Tracks) {
    if (lba < t.Start || lba >= t.End()) continue;
    // The first track holding the address decides. A closed track without a reservation is
    // entirely readable; any other is readable up to its last recorded address, and a last
    // recorded address of -1 means nothing is readable.
    if (t.Closed && !t.Reserved) return true;
    return t.Lra >= 0 && lba <= static_cast<uint32_t>(t.Lra);
  }
  return false;
}

// One sixteenth of the capacity, rounded down to a multiple of 32 and capped at 393216. 12219392
// gives 763712, capped to 393216; 100000 gives 6250, rounded to 6240.
uint32_t BdDefaultSpare(uint32_t capacity) { return std::min<uint32_t>(393216, capacity / 16 / 32 * 32); }

bool IsRomProfile(uint16_t p) { return p == kProfileCdRom || p == kProfileDvdRom || p == kProfileBdRom; }

// Unknown profiles give 0, which MakeDisc takes as a refusal.
uint32_t DefaultCapacity(uint16_t profile) {
  switch (profile) {
    case kProfileCdRom: case kProfileCdR: case kProfileCdRw: return 359847;
    case kProfileDvdRam: return 2236704;
    case kProfileDvdRDlSequential: case kProfileDvdRDlLayerJump: case kProfileDvdPlusRDl:
    case kProfileDvdPlusRwDl: return 4173824;
    case kProfileDvdRom: case kProfileDvdR: case kProfileDvdRwRestrictedOverwrite:
    case kProfileDvdRwSequential: case kProfileDvdPlusRw: case kProfileDvdPlusR: return 2295104;
    case kProfileBdRom: case kProfileBdRSrm: case kProfileBdRRrm: case kProfileBdRe: return 12219392;
    default: return 0;
  }
}

static bool IsDualLayer(uint16_t profile) {
  return profile == kProfileDvdRDlSequential || profile == kProfileDvdRDlLayerJump ||
         profile == kProfileDvdPlusRDl || profile == kProfileDvdPlusRwDl;
}

// Leaves Profile, Capacity, Layer0Capacity, the spare fields, the remaps, the Mount Rainier lists,
// the timestamp and persistent protection as they were. The tracks become one invisible track
// spanning the whole capacity, with its next writable address at 0.
void ResetToBlank(DiscState& disc) {
  disc.Status = DiscStatus::Empty;
  disc.Formatted = false;
  disc.FormattedBlocks = 0;
  disc.Intermediate = false;
  disc.BackgroundStatus = 0;
  disc.Mrw = false;
  disc.Pow = false;
  disc.SessionCount = 1;
  disc.LastSessionClosed = false;
  disc.Recorded = {};
  disc.LayerJumpAddress = 0;
  disc.RemappedAnchor3 = disc.RemappedAnchor4 = 0;
  disc.Tracks.clear();
  Track t;
  t.Number = 1;
  t.Session = 1;
  t.Start = 0;
  t.Size = disc.Capacity;
  t.Nwa = 0;
  t.Invisible = true;
  t.TrackMode = (disc.Profile == kProfileCdR || disc.Profile == kProfileCdRw) ? 7 : 5;
  t.DataMode = 1;
  // The first layer jump falls on layer 0's last block: a 4173824-block disc has a layer 0 of
  // 2086912, giving 2086911.
  if (disc.Profile == kProfileDvdRDlLayerJump) t.NextLayerJump = disc.Layer0Capacity ? disc.Layer0Capacity - 1 : 0;
  disc.Tracks.push_back(t);
}

// Replaces the tracks with one closed track covering [0, blocks), recorded to its last block; zero
// blocks leave the last recorded address at -1. Only CD-RW (32-block packets) and
// restricted-overwrite DVD-RW (16) get fixed packets.
void SetFormatted(DiscState& disc, uint32_t blocks) {
  disc.Formatted = true;
  disc.FormattedBlocks = blocks;
  disc.Status = DiscStatus::Complete;
  disc.SessionCount = 1;
  disc.LastSessionClosed = true;
  disc.Tracks.clear();
  Track t;
  t.Start = 0;
  t.Size = blocks;
  t.Nwa = blocks;
  t.Lra = blocks ? static_cast<int64_t>(blocks) - 1 : -1;
  t.Closed = true;
  t.Packet = disc.Profile == kProfileCdRw || disc.Profile == kProfileDvdRwRestrictedOverwrite;
  t.FixedPacket = t.Packet;
  t.PacketSize = disc.Profile == kProfileCdRw ? 32 : (t.Packet ? 16 : 0);
  t.TrackMode = disc.Profile == kProfileCdRw ? 7 : 5;
  t.DataMode = disc.Profile == kProfileCdRw ? 2 : 1;
  disc.Tracks.push_back(t);
}

static uint32_t SessionGap(uint16_t profile) {
  switch (profile) {
    case kProfileCdR: case kProfileCdRw: return 11400;  // lead-out, next lead-in, pre-gap
    case kProfileBdRSrm: return 0;
    default: return 0x3000;  // border-out and border-in
  }
}

// For example, a DVD-R session ending at 1024 starts the next at 1024 + 0x3000 = 13312; on BD-R
// SRM the next session starts right at the end.
uint32_t NextSessionStart(const DiscState& disc, uint32_t end) {
  return end + SessionGap(disc.Profile);
}

// `out` is assigned only on success. A zero capacity takes the profile's default, and anything
// below 4096 blocks is refused.
bool MakeDisc(uint16_t profile, const std::string& state, uint32_t capacity, uint32_t dataBlocks,
              DiscState& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  uint32_t def = DefaultCapacity(profile);
  if (def == 0) return fail("unknown or unsupported profile");
  DiscState d;
  d.Profile = profile;
  d.Capacity = capacity ? capacity : def;
  if (d.Capacity < 4096) return fail("capacity below 4096 blocks");
  if (IsDualLayer(profile)) d.Layer0Capacity = d.Capacity / 2;
  // With no data size given, the disc holds min(1024, capacity / 4) blocks. The size must stay
  // under half the capacity: a 4096-block disc gets 1024, below 2048.
  if (dataBlocks == 0) dataBlocks = std::min<uint32_t>(1024, d.Capacity / 4);
  if (dataBlocks >= d.Capacity / 2) return fail("data blocks too large for the capacity");
  ResetToBlank(d);

  bool rom = profile == kProfileCdRom || profile == kProfileDvdRom || profile == kProfileBdRom;
  bool random = profile == kProfileDvdRam || profile == kProfileDvdPlusRw || profile == kProfileDvdPlusRwDl ||
                profile == kProfileBdRe || profile == kProfileDvdRwRestrictedOverwrite;
  // BD-R in random recording has a single track over the whole disc and counts as formatted. What
  // is recorded is tracked only in Recorded, which appendable and complete states both fill as [0,
  // dataBlocks).
  if (profile == kProfileBdRRrm) {
    if (state != "blank" && state != "appendable" && state != "complete") return fail("unknown state");
    d.Tracks.clear();
    Track t;
    t.Size = d.Capacity;
    t.Nwa = d.Capacity;
    t.Packet = false;
    d.Tracks.push_back(t);
    d.Formatted = true;
    d.FormattedBlocks = d.Capacity;
    if (state != "blank") {
      d.Recorded.Add(0, dataBlocks);
      d.Status = state == "complete" ? DiscStatus::Complete : DiscStatus::Incomplete;
    }
    out = d;
    return true;
  }
  if (state == "blank") {
    if (rom) return fail("a read-only disc cannot be blank");
    // A blank DVD-RAM is formatted over its full capacity.
    if (profile == kProfileDvdRam) SetFormatted(d, d.Capacity);
    if (profile == kProfileDvdRam) d.Status = DiscStatus::Complete;
    if (profile == kProfileDvdRwRestrictedOverwrite) {
      // A restricted-overwrite disc is a formatted DVD-RW.
      SetFormatted(d, d.Capacity);
    }
    out = d;
    return true;
  }
  if (state == "formatted" || state == "mrw" || state == "pow") {
    if (state == "mrw") {
      if (profile != kProfileCdRw && profile != kProfileDvdPlusRw) return fail("Mount Rainier needs CD-RW or DVD+RW");
      // CD-RW with the default capacity 359847: (359847 - 1710) / 39 * 32 = 293856, then * 136 /
      // 144 = 277530, rounded down to a multiple of 32 gives 277504. DVD+RW loses 0x8000 blocks.
      uint32_t user = profile == kProfileCdRw ? ((d.Capacity - 1710) / 39 * 32) * 136 / 144 / 32 * 32
                                              : d.Capacity - 0x8000;
      SetFormatted(d, user);
      d.Mrw = true;
      d.BackgroundStatus = 3;
      d.Tracks[0].FixedPacket = profile == kProfileCdRw;
      d.Tracks[0].PacketSize = profile == kProfileCdRw ? 32 : 0;
      out = d;
      return true;
    }
    if (state == "pow") {
      if (profile != kProfileBdRSrm) return fail("pseudo-overwrite needs BD-R");
      const uint32_t spare = BdDefaultSpare(d.Capacity);
      // The spare area is taken off the end: 12219392 becomes 11826176, and the spare starts
      // there. The blank reset then runs again so the track spans the reduced capacity.
      d.Capacity -= spare;
      ResetToBlank(d);
      d.Pow = true;
      d.Formatted = true;
      // The spare area the format sets aside, where overwrites are recorded.
      d.SpareStart = d.Capacity;
      d.SpareBlocks = spare;
      d.SpareUsed = 0;
      out = d;
      return true;
    }
    if (profile == kProfileCdRw) {
      // For example, 359847 / 39 * 32 = 295232 formatted blocks.
      SetFormatted(d, d.Capacity / 39 * 32);
    } else if (random) {
      SetFormatted(d, profile == kProfileBdRe ? d.Capacity - BdDefaultSpare(d.Capacity) : d.Capacity);
      if (profile == kProfileDvdPlusRw || profile == kProfileDvdPlusRwDl) d.BackgroundStatus = 3;
    } else {
      return fail("this profile has no formatted state");
    }
    out = d;
    return true;
  }
  if (state != "appendable" && state != "complete") return fail("unknown state (blank, appendable, complete, formatted, mrw, pow)");
  // Random-access profiles make no difference between appendable and complete; both are the plain
  // formatted disc.
  if (random) {
    SetFormatted(d, profile == kProfileBdRe ? d.Capacity - BdDefaultSpare(d.Capacity) : d.Capacity);
    if (profile == kProfileDvdPlusRw || profile == kProfileDvdPlusRwDl) d.BackgroundStatus = 3;
    out = d;
    return true;
  }
  // Sequential or read-only: one session holding one track of dataBlocks.
  Track& t = d.Tracks[0];
  // The first track becomes a closed, visible track [0, dataBlocks), recorded to its end.
  t.Invisible = false;
  t.Nwa = dataBlocks;
  t.Lra = static_cast<int64_t>(dataBlocks) - 1;
  t.Size = dataBlocks;
  t.Closed = true;
  t.Packet = false;
  t.TrackMode = 4;
  t.NextLayerJump = 0;
  d.Status = DiscStatus::Complete;
  d.LastSessionClosed = true;
  // A read-only disc stays complete even when asked for appendable. For example, DVD+R with
  // 2295104 blocks and 1024 of data gets an invisible second track from 13312 with 2281792 blocks.
  if (state == "appendable" && !rom) {
    Track n;
    n.Number = 2;
    n.Session = 2;
    n.Start = NextSessionStart(d, t.End());
    n.Size = d.Capacity - n.Start;
    n.Nwa = n.Start;
    n.Invisible = true;
    n.TrackMode = t.TrackMode == 4 ? 7 : 5;
    d.Tracks.push_back(n);
    d.SessionCount = 2;
    d.LastSessionClosed = false;
    d.Status = DiscStatus::Incomplete;
  }
  out = d;
  return true;
}

// Serialization: one "key value" per line, a "track" line per track.

std::string DiscState::Serialize() const {
  // Keys are written in a fixed order, with booleans as 0 or 1. An empty timestamp is written as
  // "-" so the line still carries a token. The spare line appears only when SpareBlocks is
  // nonzero, and raw blocks are written as two lowercase hex digits per byte.
  std::ostringstream o;
  o << "profile " << Profile << "\ncapacity " << Capacity << "\nl0 " << Layer0Capacity << "\nstatus "
    << static_cast<int>(Status) << "\nformatted " << Formatted << "\nformatted_blocks " << FormattedBlocks
    << "\nintermediate " << Intermediate << "\nbg " << static_cast<int>(BackgroundStatus) << ' '
    << BackgroundStartMs << ' ' << BackgroundDoneMs << "\nmrw " << Mrw << "\npow " << Pow << "\npwp "
    << PersistentWriteProtect << "\ntimestamp " << (Timestamp.empty() ? "-" : Timestamp) << "\nljaddr "
    << LayerJumpAddress << ' ' << RemappedAnchor3 << ' ' << RemappedAnchor4 << "\nsessions " << SessionCount
    << ' ' << LastSessionClosed << '\n';
  for (auto& t : Tracks)
    o << "track " << t.Number << ' ' << t.Session << ' ' << t.Start << ' ' << t.Size << ' ' << t.Nwa << ' '
      << t.Lra << ' ' << t.Reserved << ' ' << t.Closed << ' ' << t.Invisible << ' ' << t.Packet << ' '
      << t.FixedPacket << ' ' << t.PacketSize << ' ' << int(t.TrackMode) << ' ' << int(t.DataMode) << ' '
      << t.DirtySinceSync << ' ' << t.NextLayerJump << ' ' << t.LastLayerJump << '\n';
  for (auto& r : Recorded.Runs) o << "recorded " << r.first << ' ' << r.second << '\n';
  for (auto& m : MrwDefects) o << "defect " << m.first << ' ' << m.second << '\n';
  if (SpareBlocks) o << "spare " << SpareStart << ' ' << SpareBlocks << ' ' << SpareUsed << '\n';
  for (auto& r : PowRemaps) o << "remap " << r.first << ' ' << r.second << '\n';
  for (auto& [lba, bytes] : MrwRawBlocks) {
    o << "rawblock " << lba << ' ';
    for (uint8_t b : bytes) o << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    o << '\n';
  }
  return o.str();
}

// Unknown keys are skipped, and keys that are absent keep the DiscState defaults. Only a malformed
// track line or a missing profile line fails, and `out` stays untouched on failure. Recorded runs
// are appended in file order without merging, so they rely on the sorted order Serialize writes;
// an empty or reversed run is dropped.
bool DiscState::Parse(const std::string& text, DiscState& out) {
  DiscState d;
  std::istringstream in(text);
  std::string line;
  bool sawProfile = false;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    l >> key;
    int a = 0;
    if (key == "profile") l >> d.Profile, sawProfile = true;
    else if (key == "capacity") l >> d.Capacity;
    else if (key == "l0") l >> d.Layer0Capacity;
    else if (key == "status") l >> a, d.Status = static_cast<DiscStatus>(a);
    else if (key == "formatted") l >> d.Formatted;
    else if (key == "formatted_blocks") l >> d.FormattedBlocks;
    else if (key == "intermediate") l >> d.Intermediate;
    else if (key == "bg") l >> a >> d.BackgroundStartMs >> d.BackgroundDoneMs, d.BackgroundStatus = static_cast<uint8_t>(a);
    else if (key == "mrw") l >> d.Mrw;
    else if (key == "pow") l >> d.Pow;
    else if (key == "pwp") l >> d.PersistentWriteProtect;
    else if (key == "timestamp") { l >> d.Timestamp; if (d.Timestamp == "-") d.Timestamp.clear(); }
    else if (key == "ljaddr") l >> d.LayerJumpAddress >> d.RemappedAnchor3 >> d.RemappedAnchor4;
    else if (key == "sessions") l >> d.SessionCount >> d.LastSessionClosed;
    else if (key == "track") {
      Track t;
      int tm = 0, dm = 0;
      l >> t.Number >> t.Session >> t.Start >> t.Size >> t.Nwa >> t.Lra >> t.Reserved >> t.Closed >> t.Invisible >>
          t.Packet >> t.FixedPacket >> t.PacketSize >> tm >> dm >> t.DirtySinceSync >> t.NextLayerJump >>
          t.LastLayerJump;
      // One short or malformed track line rejects the whole text.
      if (!l) return false;
      t.TrackMode = static_cast<uint8_t>(tm);
      t.DataMode = static_cast<uint8_t>(dm);
      d.Tracks.push_back(t);
    } else if (key == "recorded") {
      uint32_t f = 0, e = 0;
      l >> f >> e;
      if (e > f) d.Recorded.Runs.emplace_back(f, e);
    } else if (key == "spare") {
      l >> d.SpareStart >> d.SpareBlocks >> d.SpareUsed;
    } else if (key == "remap") {
      uint32_t f = 0, r = 0;
      l >> f >> r;
      d.PowRemaps.emplace_back(f, r);
    } else if (key == "defect") {
      uint32_t f = 0, r = 0;
      l >> f >> r;
      d.MrwDefects.emplace_back(f, r);
    } else if (key == "rawblock") {
      uint32_t lba = 0;
      std::string hex;
      l >> lba >> hex;
      std::vector<uint8_t> bytes(kBlockSize, 0);
      // Reads digit pairs up to one block, ignoring a trailing odd digit; bytes past the text stay
      // zero.
      for (size_t i = 0; i + 1 < hex.size() && i / 2 < bytes.size(); i += 2)
        bytes[i / 2] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
      d.MrwRawBlocks.emplace_back(lba, std::move(bytes));
    }
  }
  if (!sawProfile) return false;
  out = std::move(d);
  return true;
}

}  // namespace ostrel::mmc
