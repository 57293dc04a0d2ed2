// READ DISC INFORMATION, READ TRACK INFORMATION, READ TOC/PMA/ATIP, READ
// CAPACITY and READ FORMAT CAPACITIES.
#include <algorithm>
#include <cstring>
#include <vector>

#include "command_context.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

// This converts an LBA to four MSF bytes, adding 150 frames at 75 frames per second. For example,
// LBA 0 gives 00:02:00, and LBA 4500 gives 4650, which is 01:02:00.
void Msf(uint32_t lba, uint8_t* out) {
  uint32_t a = lba + 150;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(a / (75 * 60));
  out[2] = static_cast<uint8_t>(a / 75 % 60);
  out[3] = static_cast<uint8_t>(a % 75);
}

// Minute, second and frame of `lba` in three bytes (absolute time, the
// 150 frames of the pre-gap included).
void Msf3(uint32_t lba, uint8_t* out) {
  uint8_t m[4];
  Msf(lba, m);
  std::memcpy(out, m + 1, 3);
}

// The start of the lead-in of the session now open on a recordable CD: the
// medium's fixed value for the first session, else what the session before
// left room for ahead of the open session's pre-gap.
void LastSessionLeadIn(const DiscState& d, uint8_t* out) {
  // For a later session, the code finds the first track of the last session and steps back by the
  // pre-gap and lead-in; Msf then adds 150. For example, a start of 30000 gives 25350, which
  // becomes 25500, or 05:40:00.
  constexpr uint32_t kLeadInBlocks = 4500, kPreGapBlocks = 150;
  if (d.SessionCount <= 1) {
    const uint8_t atip[4] = {0, 97, 26, 66};
    std::memcpy(out, atip, 4);
    return;
  }
  uint32_t start = 0;
  // The scan takes the first track in the vector whose session is the last one.
  for (const Track& t : d.Tracks)
    if (t.Session == d.SessionCount) {
      start = t.Start;
      break;
    }
  Msf(start - kPreGapBlocks - kLeadInBlocks, out);
}

}  // namespace

void CmdReadDiscInformation(CommandContext& c) {
  // Any nonzero data type in bits 0-2 of byte 1 is rejected, so only standard disc information is
  // served. `c.Disc` is dereferenced without a check, so a disc must be loaded.
  if ((c.Cdb[1] & 0x07) != 0) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  DiscState& d = *c.Disc;
  uint8_t out[34] = {};
  // The length field counts the 32 bytes after itself in the 34-byte reply.
  Put16(out, 32);
  bool raw = c.RawMrw || (c.Profile != d.Profile);  // read as a recorded, complete disc
  uint8_t status = raw ? 2 : static_cast<uint8_t>(d.Status);
  uint8_t session = raw ? 3 : static_cast<uint8_t>(d.LastSessionState());
  // Byte 2 holds the erasable flag in bit 4 (never set in the raw view), the last-session state in
  // bits 2-3 and the disc status in bits 0-1. The raw view gives 0x0E.
  out[2] = static_cast<uint8_t>((d.Erasable() && !raw ? 0x10 : 0) | session << 2 | status);
  // The first track number on the disc is always 1.
  out[3] = 1;
  uint32_t sessions = raw ? 1 : d.SessionCount;
  uint32_t first = raw ? 1 : d.FirstTrackOfLastSession();
  uint32_t last = raw ? 1 : (d.Tracks.empty() ? 1 : d.Tracks.back().Number);
  // These 16-bit values are split, with the low bytes in 4-6 and the high bytes in 9-11.
  out[4] = static_cast<uint8_t>(sessions), out[9] = static_cast<uint8_t>(sessions >> 8);
  out[5] = static_cast<uint8_t>(first), out[10] = static_cast<uint8_t>(first >> 8);
  out[6] = static_cast<uint8_t>(last), out[11] = static_cast<uint8_t>(last >> 8);
  out[7] = static_cast<uint8_t>(0x20 | (raw ? 0 : d.BackgroundStatus & 3));  // URU, background format status
  // The disc type byte is 0x20 on CD and 0 otherwise.
  out[8] = c.Cd() ? 0x20 : 0x00;
  // On CD, bytes 16-19 carry the lead-in start of the last session and bytes 20-23 the last
  // possible lead-out, both as MSF. Other media carry only the capacity as an LBA in bytes 20-23.
  if (c.Cd()) {
    // A disc that takes no further session has neither address.
    if (status == static_cast<uint8_t>(DiscStatus::Complete)) {
      Put32(out + 16, 0x00FFFFFF), Put32(out + 20, 0x00FFFFFF);
    } else {
      LastSessionLeadIn(d, out + 16);
      Msf(d.Capacity, out + 20);  // last possible start of the lead-out
    }
  } else {
    Put32(out + 20, d.Capacity);
  }
  c.Reply(out, sizeof out, Be16(c.Cdb + 7));
}

namespace {

// This fills the 48-byte track information block, whose length field counts 46 bytes. Track and
// session numbers are split, with the low bytes at 2 and 3 and the high bytes at 32 and 33.
void FillTrackInfo(const CommandContext& c, const DiscState& d, const Track& t, uint8_t* out) {
  Put16(out, 46);
  out[2] = static_cast<uint8_t>(t.Number), out[32] = static_cast<uint8_t>(t.Number >> 8);
  out[3] = static_cast<uint8_t>(t.Session), out[33] = static_cast<uint8_t>(t.Session >> 8);
  // The layer-jump recording status of 2 is set, in bits 6-7 of byte 5, only on the layer-jump
  // DVD-R DL profile.
  uint8_t ljrs = d.Profile == kProfileDvdRDlLayerJump ? 2 : 0;
  out[5] = static_cast<uint8_t>(ljrs << 6 | (t.TrackMode & 0x0F));
  // A track on a formatted disc is never reported as blank.
  bool blank = t.Blank() && !d.Formatted;
  out[6] = static_cast<uint8_t>((t.Reserved ? 0x80 : 0) | (blank ? 0x40 : 0) | (t.Packet ? 0x20 : 0) |
                                (t.FixedPacket ? 0x10 : 0) | (t.DataMode & 0x0F));
  bool sequential = d.Sequential();
  // The next writable address is valid only on sequential media, on a track that is not closed and
  // still has free blocks. Free blocks are reported only on sequential media.
  bool nwaValid = sequential && !t.Closed && t.Free() > 0;
  // A negative Lra means no block of the track is recorded yet.
  bool lraValid = t.Lra >= 0;
  out[7] = static_cast<uint8_t>((lraValid ? 0x02 : 0) | (nwaValid ? 0x01 : 0));
  Put32(out + 8, t.Start);
  Put32(out + 12, nwaValid ? t.Nwa : 0);
  Put32(out + 16, sequential ? t.Free() : 0);
  // A fixed-packet track reports its packet size. Otherwise the blocking is 32 for BD, 16 for DVD
  // and 0 for CD.
  uint32_t blocking = t.FixedPacket ? t.PacketSize : (c.Bd() ? 32 : c.Dvd() ? 16 : 0);
  Put32(out + 20, blocking);
  Put32(out + 24, t.Size);
  Put32(out + 28, lraValid ? static_cast<uint32_t>(t.Lra) : 0);
  Put32(out + 40, t.NextLayerJump);
  Put32(out + 44, t.LastLayerJump);
}

}  // namespace

// Address type 0 finds the track containing an LBA, 1 a track number (0xFF asks for the invisible
// track), and 2 the first track of a session. Type 3 leaves `t` null and is rejected. A disc must
// be loaded.
void CmdReadTrackInformation(CommandContext& c) {
  DiscState& d = *c.Disc;
  uint8_t type = c.Cdb[1] & 0x03;
  uint32_t value = Be32(c.Cdb + 2);
  uint8_t out[48] = {};
  // The raw MRW view reports the whole disc as one closed track of 32-block fixed packets. A copy
  // of the disc state carries the CD-ROM profile, so the profile-dependent fields are computed as
  // for CD-ROM without touching the real state.
  if (c.RawMrw) {
    // In this view, type 1 accepts only track 1, type 3 is rejected, and types 0 and 2 accept any
    // value.
    if ((type == 1 && value != 1) || type == 3) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    Track raw;
    raw.Start = 0;
    // The size is the last raw block plus 1. The next writable address sits right after the end,
    // and the last recorded address is the final block.
    raw.Size = MrwRawLastBlock(d) + 1;
    raw.Nwa = raw.Size;
    raw.Lra = raw.Size - 1;
    raw.Closed = true;
    raw.FixedPacket = true;
    raw.PacketSize = 32;
    raw.DataMode = 2;
    DiscState view = d;
    view.Profile = kProfileCdRom;
    FillTrackInfo(c, view, raw, out);
    return c.Reply(out, sizeof out, Be16(c.Cdb + 7));
  }
  const Track* t = nullptr;
  if (type == 0) {
    t = d.TrackOf(value);
  } else if (type == 1) {
    if (value == 0xFF) {
      // The loop does not break, so the last invisible track in the vector wins.
      for (auto& x : d.Tracks)
        if (x.Invisible) t = &x;
    } else {
      t = d.TrackNumber(value);
    }
  } else if (type == 2) {
    for (auto& x : d.Tracks)
      if (x.Session == value) { t = &x; break; }
  }
  if (!t) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  FillTrackInfo(c, d, *t, out);
  c.Reply(out, sizeof out, Be16(c.Cdb + 7));
}

namespace {

// One 11-byte descriptor of the Full TOC or the PMA.
void PutTocEntry(std::vector<uint8_t>& out, uint8_t session, uint8_t adrControl, uint8_t point, const uint8_t msf[3],
                 const uint8_t pmsf[3]) {
  // Byte 2 of each entry is zero. The `msf` argument fills bytes 4-6 and `pmsf` fills bytes 8-10.
  uint8_t e[11] = {session, adrControl, 0, point, msf[0], msf[1], msf[2], 0, pmsf[0], pmsf[1], pmsf[2]};
  out.insert(out.end(), e, e + 11);
}

bool RecordableCd(uint16_t profile) { return profile == kProfileCdR || profile == kProfileCdRw; }

// Formats 3 (PMA), 4 (ATIP) and 5 (CD-TEXT): CD only, and the first two only
// on recordable CD; they answer on a blank disc as well.
void ReadTocCdFormats(CommandContext& c, uint8_t format) {
  DiscState& d = *c.Disc;
  // Non-CD media and the raw MRW view are rejected, as are PMA and ATIP on a disc that is not CD-R
  // or CD-RW.
  if (!c.Cd() || c.RawMrw || (format != 5 && !RecordableCd(c.Profile)))
    return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  std::vector<uint8_t> out(4, 0);
  if (format == 3) {
    // The tracks of the open session, as the PMA records them until the
    // session is closed: start and stop time of each.
    if (d.Sequential() && !d.LastSessionClosed) {
      for (const Track& t : d.Tracks) {
        if (t.Session != d.SessionCount || t.Invisible) continue;
        uint8_t start[3], stop[3];
        Msf3(t.Start, start);
        // The stop time is the track's last block, End() - 1, or 0 when End() is 0. The stop time
        // is passed in the `msf` slot and the start time in the `pmsf` slot.
        Msf3(t.End() ? t.End() - 1 : 0, stop);
        PutTocEntry(out, 0, static_cast<uint8_t>(0x10 | (t.TrackMode & 0x0F)), static_cast<uint8_t>(t.Number), stop,
                    start);
      }
    }
  } else if (format == 4) {
    out.resize(28, 0);
    out[4] = 0x50 | 0x01;  // indicative writing power 5, reference speed 1
    out[5] = 0x40;         // unrestricted use
    // Bit 0x80 is always set, and 0x40 is added only for CD-RW.
    out[6] = static_cast<uint8_t>(0x80 | (d.Profile == kProfileCdRw ? 0x40 : 0));
    const uint8_t leadIn[3] = {97, 26, 66};  // start of the lead-in: the medium's fixed value
    std::memcpy(out.data() + 8, leadIn, 3);
    Msf3(d.Capacity, out.data() + 12);  // last possible start of the lead-out
  }
  // Format 5: no CD-TEXT on these discs; the answer is the header alone.
  Put16(out.data(), static_cast<uint32_t>(out.size() - 2));
  // The length written just above excludes the 2-byte length field itself. The allocation length
  // comes from CDB bytes 7-8.
  c.Reply(out.data(), static_cast<uint32_t>(out.size()), Be16(c.Cdb + 7));
}

}  // namespace

// Formats 0, 1 and 2 are built here: the TOC, session information and the full TOC. Formats 3-5 go
// to ReadTocCdFormats. A disc must be loaded.
void CmdReadToc(CommandContext& c) {
  DiscState& d = *c.Disc;
  bool msf = c.Cdb[1] & 0x02;
  uint8_t format = c.Cdb[2] & 0x0F;
  // When byte 2 asks for format 0, bits 6-7 of byte 9 can still select a format. For example,
  // Cdb[9] = 0x40 gives format 1.
  if (format == 0 && (c.Cdb[9] & 0xC0)) format = c.Cdb[9] >> 6;
  uint32_t number = c.Cdb[6];
  if (format > 5) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  if (format >= 3) return ReadTocCdFormats(c, format);
  // Each address is written either as MSF or as a 4-byte LBA, as CDB byte 1 bit 1 chooses.
  auto put = [&](uint8_t* p, uint32_t lba) { msf ? Msf(lba, p) : Put32(p, lba); };
  // The tracks a reader can see: those of closed sessions, and on DVD and BD
  // also recorded tracks of the open session.
  std::vector<Track> visible;
  uint32_t leadOut = 0;
  if (c.RawMrw) {
    Track t;
    t.Size = MrwRawLastBlock(d) + 1;
    t.TrackMode = 4;
    visible.push_back(t);
    leadOut = t.Size;
  } else if (!d.Sequential() && d.Profile != kProfileBdRRrm && !IsRomProfile(d.Profile)) {
    if (d.Formatted && !d.Tracks.empty()) visible.push_back(d.Tracks[0]), leadOut = d.FormattedBlocks;
  } else {
    for (auto& t : d.Tracks) {
      bool closedSession = t.Session < d.SessionCount || d.LastSessionClosed;
      // Lead-out follows the last visible track: its end if the track is closed, else Lra + 1. For
      // example, an open track with Lra 999 puts the lead-out at 1000.
      if ((closedSession && (t.Closed || t.Lra >= 0)) || (!c.Cd() && t.Lra >= 0)) {
        visible.push_back(t);
        leadOut = t.Closed ? t.End() : static_cast<uint32_t>(t.Lra + 1);
      }
    }
    // On BD-R RRM, the list is replaced by one track that ends where the last recorded run ends.
    if (d.Profile == kProfileBdRRrm && !d.Recorded.Runs.empty()) {
      Track t;
      t.Size = d.Recorded.Runs.back().second;
      visible.assign(1, t);
      leadOut = t.Size;
    }
  }
  // A disc with no visible track has no TOC to report.
  if (visible.empty()) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  std::vector<uint8_t> out(4, 0);
  if (format == 0) {
    // A starting track past the last visible one is rejected unless it is 0xAA. Because every
    // track number is below 0xAA, that value returns only the lead-out entry.
    if (number > visible.back().Number && number != 0xAA) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    out[2] = static_cast<uint8_t>(visible.front().Number);
    out[3] = static_cast<uint8_t>(visible.back().Number);
    for (auto& t : visible) {
      if (t.Number < number) continue;
      // The control byte carries ADR 1 in the high nibble and the control bits from the low nibble
      // of TrackMode.
      uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | (t.TrackMode & 0x0F)), static_cast<uint8_t>(t.Number), 0};
      put(e + 4, t.Start);
      out.insert(out.end(), e, e + 8);
    }
    uint8_t e[8] = {0, 0x14, 0xAA, 0};
    put(e + 4, leadOut);
    out.insert(out.end(), e, e + 8);
  } else if (format == 1) {
    // The reply gives the first visible track of the last visible session. The first session
    // number is always reported as 1.
    uint32_t lastSession = visible.back().Session;
    const Track* first = &visible.back();
    for (auto& t : visible)
      if (t.Session == lastSession) { first = &t; break; }
    out[2] = 1;
    out[3] = static_cast<uint8_t>(lastSession);
    uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | (first->TrackMode & 0x0F)), static_cast<uint8_t>(first->Number), 0};
    put(e + 4, first->Start);
    out.insert(out.end(), e, e + 8);
  } else {
    // Full TOC (format 2), CD only: the complete sessions from `number` on,
    // each with its A0, A1 and A2 points and one point per track, in MSF.
    if (!c.Cd()) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    // A requested session of 0 means session 1.
    uint32_t firstSession = number ? number : 1;
    uint32_t lastSession = 0;
    for (const Track& t : visible)
      if (t.Session < d.SessionCount || d.LastSessionClosed || c.RawMrw) lastSession = std::max(lastSession, t.Session);
    if (lastSession == 0 || firstSession > lastSession) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    out[2] = static_cast<uint8_t>(firstSession);
    out[3] = static_cast<uint8_t>(lastSession);
    bool xa = false;
    // If any visible track has data mode 2, the second PMIN-slot byte of A0 becomes 0x20.
    for (const Track& t : visible) xa = xa || t.DataMode == 2;
    const uint8_t zero[3] = {0, 0, 0};
    for (uint32_t session = firstSession; session <= lastSession; ++session) {
      const Track* first = nullptr;
      const Track* last = nullptr;
      for (const Track& t : visible)
        if (t.Session == session || c.RawMrw) {
          if (!first) first = &t;
          last = &t;
        }
      if (!first) continue;
      uint8_t control = static_cast<uint8_t>(0x10 | (first->TrackMode & 0x0F));
      const uint8_t a0[3] = {static_cast<uint8_t>(first->Number), static_cast<uint8_t>(xa ? 0x20 : 0x00), 0};
      const uint8_t a1[3] = {static_cast<uint8_t>(last->Number), 0, 0};
      uint8_t a2[3];
      // A2 is the lead-out start: the end of the last track when it is closed (or in the raw
      // view), otherwise Lra + 1.
      Msf3(last->Closed || c.RawMrw ? last->End() : static_cast<uint32_t>(last->Lra + 1), a2);
      PutTocEntry(out, static_cast<uint8_t>(session), control, 0xA0, zero, a0);
      PutTocEntry(out, static_cast<uint8_t>(session), control, 0xA1, zero, a1);
      PutTocEntry(out, static_cast<uint8_t>(session), control, 0xA2, zero, a2);
      // This walks the contiguous range of `visible` from `first` to `last`. The vector keeps the
      // disc's track order, so the session's tracks lie between them.
      for (const Track* t = first; t <= last; ++t) {
        uint8_t start[3];
        Msf3(t->Start, start);
        PutTocEntry(out, static_cast<uint8_t>(session), static_cast<uint8_t>(0x10 | (t->TrackMode & 0x0F)),
                    static_cast<uint8_t>(t->Number), zero, start);
      }
      // The last complete session of a disc still open for writing points to
      // where the next session's program area may start (mode 5 point B0).
      if (session == lastSession && !d.LastSessionClosed && d.Sequential() && RecordableCd(c.Profile)) {
        const Track* open = d.LastTrack();
        uint8_t next[3], outer[3];
        Msf3(open ? open->Start : 0, next);
        Msf3(d.Capacity, outer);
        // The B0 entry takes ADR 5 in the high nibble of the control byte. It carries the next
        // program-area start in the `msf` slot and the capacity-based outer limit in the `pmsf`
        // slot.
        PutTocEntry(out, static_cast<uint8_t>(session), 0x50 | (control & 0x0F), 0xB0, next, outer);
      }
    }
  }
  // The length field excludes its own 2 bytes.
  Put16(out.data(), static_cast<uint32_t>(out.size() - 2));
  c.Reply(out.data(), static_cast<uint32_t>(out.size()), Be16(c.Cdb + 7));
}

void CmdReadCapacity(CommandContext& c) {
  DiscState& d = *c.Disc;
  // An MRW disc viewed through its general application area reports 1024 blocks, so its last LBA
  // is 1023. Zero blocks reports 0 rather than wrapping. A disc must be loaded.
  uint32_t blocks = c.RawMrw ? MrwRawReportedBlocks(c) : (d.Mrw && c.Drive.MrwGaa) ? 1024 : d.ReadableBlocks();
  uint8_t out[8];
  Put32(out, blocks ? blocks - 1 : 0);
  Put32(out + 4, kBlockSize);
  // The reply is always 8 bytes, and the CDB allocation length is not read.
  c.Reply(out, 8, 8);
}

// Worked example for CD-RW: a capacity of 5610 leaves 3900, /39 gives 100, *32 gives 3200, *136
// gives 435200, /144 gives 3022, and rounding down to a multiple of 32 gives 3008. Other media
// subtract 0x8000 blocks.
uint32_t MrwUserBlocks(uint16_t profile, uint32_t capacity) {
  // A disc smaller than what Mount Rainier keeps for itself has no such format.
  const uint32_t overhead = profile == kProfileCdRw ? 1710 : 0x8000;
  if (capacity <= overhead) return 0;
  if (profile == kProfileCdRw) return (capacity - 1710) / 39 * 32 * 136 / 144 / 32 * 32;
  return capacity - overhead;
}

// The reply is a 4-byte header, then the current capacity descriptor in bytes 4-11, then one
// 8-byte descriptor per offered format.
void CmdReadFormatCapacities(CommandContext& c) {
  std::vector<uint8_t> out(12, 0);
  // A format that leaves no blocks is not offered.
  auto add = [&](uint32_t blocks, uint8_t type, uint32_t param) {
    if (blocks == 0) return;
    uint8_t e[8];
    Put32(e, blocks);
    // The format type sits in bits 2-7 of byte 4, and the 24-bit parameter fills bytes 5-7.
    e[4] = static_cast<uint8_t>(type << 2);
    Put24(e + 5, param);
    out.insert(out.end(), e, e + 8);
  };
  DiscState* d = c.Disc;
  if (!d) {
    // With no medium, the descriptor reports 0xFFFFFFFF blocks and the no-medium type.
    Put32(out.data() + 4, 0xFFFFFFFF);
    out[8] = kCapacityNoMedium;
    Put24(out.data() + 9, kBlockSize);
  } else {
    uint16_t p = c.Profile;
    // A sequential disc counts as formatted once it is no longer empty.
    bool formatted = d->Formatted || (d->Sequential() ? d->Status != DiscStatus::Empty : false);
    // The current descriptor gives the formatted block count when formatted, and the raw capacity
    // otherwise.
    Put32(out.data() + 4, d->Formatted ? d->FormattedBlocks : d->Capacity);
    out[8] = formatted ? kCapacityFormatted : kCapacityUnformatted;
    Put24(out.data() + 9, kBlockSize);
    // Formats are offered only for a profile this model can write, and never in the raw MRW view.
    bool writable = c.Model.CanWrite(p) && !c.RawMrw;
    if (writable) switch (p) {
      case kProfileCdRw: {
        // For example, a capacity of 3900 gives 100 groups of 39, which is 3200 blocks.
        uint32_t fp = d->Capacity / 39 * 32;
        add(fp, kFormatFull, 32);
        add(fp, kFormatCdRwDvdRwFull, 32);
        if (d->Formatted && !d->Mrw) add(fp, kFormatCdRwDvdRwGrowSession, 32);
        if (c.Model.Mrw) add(MrwUserBlocks(p, d->Capacity), kFormatMrwFull, 0);
        break;
      }
      case kProfileDvdRwSequential: case kProfileDvdRwRestrictedOverwrite:
        add(d->Capacity, kFormatFull, 16);
        add(d->Capacity, kFormatCdRwDvdRwFull, 16);
        // Quick grow is offered for the blocks not yet formatted. The guard keeps the subtraction
        // from going below zero.
        if (p == kProfileDvdRwRestrictedOverwrite && d->FormattedBlocks < d->Capacity)
          add(d->Capacity - d->FormattedBlocks, kFormatDvdRwQuickGrow, 16);
        add(d->Capacity, kFormatDvdRwQuick, 16);
        break;
      case kProfileDvdPlusRw: case kProfileDvdPlusRwDl:
        add(d->Capacity, kFormatDvdPlusRwBasic, 0);
        if (c.Model.Mrw && p == kProfileDvdPlusRw) add(MrwUserBlocks(p, d->Capacity), kFormatMrwFull, 0);
        break;
      case kProfileDvdRam:
        add(d->Capacity, kFormatFull, kBlockSize);
        // Spare area expansion is offered only when the capacity exceeds 0x6000 blocks.
        if (d->Capacity > 0x6000) add(d->Capacity - 0x6000, kFormatSpareAreaExpansion, 0x6000);
        break;
      case kProfileBdRe:
        // Both BD-RE spare formats report the capacity minus the default spare. The full format's
        // parameter is the spare divided by 16.
        add(d->Capacity - BdDefaultSpare(d->Capacity), kFormatFull, BdDefaultSpare(d->Capacity) / 16);
        add(d->Capacity - BdDefaultSpare(d->Capacity), kFormatBdReWithSpare, BdDefaultSpare(d->Capacity));
        
        // The format without a spare area offers the whole capacity.
        add(d->Capacity, kFormatBdReWithoutSpare, 0);
        break;
      case kProfileBdRSrm: case kProfileBdRRrm:
        // BD-R formats are offered only while the disc is blank and unformatted.
        if (d->Status == DiscStatus::Empty && !d->Formatted) {
          add(d->Capacity - BdDefaultSpare(d->Capacity), kFormatFull, BdDefaultSpare(d->Capacity));
          add(d->Capacity - BdDefaultSpare(d->Capacity), kFormatBdR, BdDefaultSpare(d->Capacity));
        }
        break;
      default:
        break;
    }
  }
  // The list length is a single byte: 8 for the current descriptor plus 8 per offered format.
  out[3] = static_cast<uint8_t>(out.size() - 4);
  c.Reply(out.data(), static_cast<uint32_t>(out.size()), Be16(c.Cdb + 7));
}

}  // namespace ostrel::mmc
