// READ DISC INFORMATION, READ TRACK INFORMATION, READ TOC/PMA/ATIP, READ
// CAPACITY and READ FORMAT CAPACITIES.
#include <vector>

#include "command_context.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"

namespace ostrel::mmc {

using namespace ::mmc;

void CmdReadDiscInformation(CommandContext& c) {
  if ((c.Cdb[1] & 0x07) != 0) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  DiscState& d = *c.Disc;
  uint8_t out[34] = {};
  Put16(out, 32);
  bool raw = c.RawMrw || (c.Profile != d.Profile);  // read as a recorded, complete disc
  uint8_t status = raw ? 2 : static_cast<uint8_t>(d.Status);
  uint8_t session = raw ? 3 : static_cast<uint8_t>(d.LastSessionState());
  out[2] = static_cast<uint8_t>((d.Erasable() && !raw ? 0x10 : 0) | session << 2 | status);
  out[3] = 1;
  uint32_t sessions = raw ? 1 : d.SessionCount;
  uint32_t first = raw ? 1 : d.FirstTrackOfLastSession();
  uint32_t last = raw ? 1 : (d.Tracks.empty() ? 1 : d.Tracks.back().Number);
  out[4] = static_cast<uint8_t>(sessions), out[9] = static_cast<uint8_t>(sessions >> 8);
  out[5] = static_cast<uint8_t>(first), out[10] = static_cast<uint8_t>(first >> 8);
  out[6] = static_cast<uint8_t>(last), out[11] = static_cast<uint8_t>(last >> 8);
  out[7] = static_cast<uint8_t>(0x20 | (raw ? 0 : d.BackgroundStatus & 3));  // URU, background format status
  out[8] = c.Cd() ? 0x20 : 0x00;
  if (c.Cd()) {
    Put32(out + 16, 0x00FFFFFF), Put32(out + 20, 0x00FFFFFF);
  } else {
    Put32(out + 20, d.Capacity);
  }
  c.Reply(out, sizeof out, Be16(c.Cdb + 7));
}

namespace {

void FillTrackInfo(const CommandContext& c, const DiscState& d, const Track& t, uint8_t* out) {
  Put16(out, 46);
  out[2] = static_cast<uint8_t>(t.Number), out[32] = static_cast<uint8_t>(t.Number >> 8);
  out[3] = static_cast<uint8_t>(t.Session), out[33] = static_cast<uint8_t>(t.Session >> 8);
  uint8_t ljrs = d.Profile == kProfileDvdRDlLayerJump ? 2 : 0;
  out[5] = static_cast<uint8_t>(ljrs << 6 | (t.TrackMode & 0x0F));
  bool blank = t.Blank() && !d.Formatted;
  out[6] = static_cast<uint8_t>((t.Reserved ? 0x80 : 0) | (blank ? 0x40 : 0) | (t.Packet ? 0x20 : 0) |
                                (t.FixedPacket ? 0x10 : 0) | (t.DataMode & 0x0F));
  bool sequential = d.Sequential();
  bool nwaValid = sequential && !t.Closed && t.Free() > 0;
  bool lraValid = t.Lra >= 0;
  out[7] = static_cast<uint8_t>((lraValid ? 0x02 : 0) | (nwaValid ? 0x01 : 0));
  Put32(out + 8, t.Start);
  Put32(out + 12, nwaValid ? t.Nwa : 0);
  Put32(out + 16, sequential ? t.Free() : 0);
  uint32_t blocking = t.FixedPacket ? t.PacketSize : (c.Bd() ? 32 : c.Dvd() ? 16 : 0);
  Put32(out + 20, blocking);
  Put32(out + 24, t.Size);
  Put32(out + 28, lraValid ? static_cast<uint32_t>(t.Lra) : 0);
  Put32(out + 40, t.NextLayerJump);
  Put32(out + 44, t.LastLayerJump);
}

}  // namespace

void CmdReadTrackInformation(CommandContext& c) {
  DiscState& d = *c.Disc;
  uint8_t type = c.Cdb[1] & 0x03;
  uint32_t value = Be32(c.Cdb + 2);
  uint8_t out[48] = {};
  if (c.RawMrw) {
    if ((type == 1 && value != 1) || type == 3) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    Track raw;
    raw.Start = 0;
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

void Msf(uint32_t lba, uint8_t* out) {
  uint32_t a = lba + 150;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(a / (75 * 60));
  out[2] = static_cast<uint8_t>(a / 75 % 60);
  out[3] = static_cast<uint8_t>(a % 75);
}

}  // namespace

void CmdReadToc(CommandContext& c) {
  DiscState& d = *c.Disc;
  bool msf = c.Cdb[1] & 0x02;
  uint8_t format = c.Cdb[2] & 0x0F;
  if (format == 0 && (c.Cdb[9] & 0xC0)) format = c.Cdb[9] >> 6;
  uint32_t number = c.Cdb[6];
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
  } else if (!d.Sequential() && d.Profile != kProfileBdRRrm) {
    if (d.Formatted && !d.Tracks.empty()) visible.push_back(d.Tracks[0]), leadOut = d.FormattedBlocks;
  } else {
    for (auto& t : d.Tracks) {
      bool closedSession = t.Session < d.SessionCount || d.LastSessionClosed;
      if ((closedSession && (t.Closed || t.Lra >= 0)) || (!c.Cd() && t.Lra >= 0)) {
        visible.push_back(t);
        leadOut = t.Closed ? t.End() : static_cast<uint32_t>(t.Lra + 1);
      }
    }
    if (d.Profile == kProfileBdRRrm && !d.Recorded.Runs.empty()) {
      Track t;
      t.Size = d.Recorded.Runs.back().second;
      visible.assign(1, t);
      leadOut = t.Size;
    }
  }
  if (visible.empty()) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  std::vector<uint8_t> out(4, 0);
  if (format == 0) {
    if (number > visible.back().Number && number != 0xAA) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    out[2] = static_cast<uint8_t>(visible.front().Number);
    out[3] = static_cast<uint8_t>(visible.back().Number);
    for (auto& t : visible) {
      if (t.Number < number) continue;
      uint8_t e[8] = {0, static_cast<uint8_t>(0x10 | (t.TrackMode & 0x0F)), static_cast<uint8_t>(t.Number), 0};
      put(e + 4, t.Start);
      out.insert(out.end(), e, e + 8);
    }
    uint8_t e[8] = {0, 0x14, 0xAA, 0};
    put(e + 4, leadOut);
    out.insert(out.end(), e, e + 8);
  } else if (format == 1) {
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
    return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  }
  Put16(out.data(), static_cast<uint32_t>(out.size() - 2));
  c.Reply(out.data(), static_cast<uint32_t>(out.size()), Be16(c.Cdb + 7));
}

void CmdReadCapacity(CommandContext& c) {
  DiscState& d = *c.Disc;
  uint32_t blocks = c.RawMrw ? MrwRawLastBlock(d) + 1 : (d.Mrw && c.Drive.MrwGaa) ? 1024 : d.ReadableBlocks();
  uint8_t out[8];
  Put32(out, blocks ? blocks - 1 : 0);
  Put32(out + 4, kBlockSize);
  c.Reply(out, 8, 8);
}

uint32_t MrwUserBlocks(uint16_t profile, uint32_t capacity) {
  if (profile == kProfileCdRw) return (capacity - 1710) / 39 * 32 * 136 / 144 / 32 * 32;
  return capacity - 0x8000;
}

void CmdReadFormatCapacities(CommandContext& c) {
  std::vector<uint8_t> out(12, 0);
  auto add = [&](uint32_t blocks, uint8_t type, uint32_t param) {
    uint8_t e[8];
    Put32(e, blocks);
    e[4] = static_cast<uint8_t>(type << 2);
    Put24(e + 5, param);
    out.insert(out.end(), e, e + 8);
  };
  DiscState* d = c.Disc;
  if (!d) {
    Put32(out.data() + 4, 0xFFFFFFFF);
    out[8] = kCapacityNoMedium;
    Put24(out.data() + 9, kBlockSize);
  } else {
    uint16_t p = c.Profile;
    bool formatted = d->Formatted || (d->Sequential() ? d->Status != DiscStatus::Empty : false);
    Put32(out.data() + 4, d->Formatted ? d->FormattedBlocks : d->Capacity);
    out[8] = formatted ? kCapacityFormatted : kCapacityUnformatted;
    Put24(out.data() + 9, kBlockSize);
    bool writable = c.Model.CanWrite(p) && !c.RawMrw;
    if (writable) switch (p) {
      case kProfileCdRw: {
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
        add(d->Capacity - 0x6000, kFormatSpareAreaExpansion, 0x6000);
        break;
      case kProfileBdRe:
        add(d->Capacity - BdDefaultSpare(d->Capacity), kFormatFull, BdDefaultSpare(d->Capacity) / 16);
        add(d->Capacity - BdDefaultSpare(d->Capacity), kFormatBdReWithSpare, BdDefaultSpare(d->Capacity));
        
        add(d->Capacity, kFormatBdReWithoutSpare, 0);
        break;
      case kProfileBdRSrm: case kProfileBdRRrm:
        if (d->Status == DiscStatus::Empty && !d->Formatted) {
          add(d->Capacity - BdDefaultSpare(d->Capacity), kFormatFull, BdDefaultSpare(d->Capacity));
          add(d->Capacity - BdDefaultSpare(d->Capacity), kFormatBdR, BdDefaultSpare(d->Capacity));
        }
        break;
      default:
        break;
    }
  }
  out[3] = static_cast<uint8_t>(out.size() - 4);
  c.Reply(out.data(), static_cast<uint32_t>(out.size()), Be16(c.Cdb + 7));
}

}  // namespace ostrel::mmc
