// FORMAT UNIT, BLANK, CLOSE TRACK/SESSION, RESERVE TRACK and the long
// operations they start.
#include <unistd.h>

#include <algorithm>

#include "command_context.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"
#include "ostrel/clock.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

// The sense is recorded through Fail before true comes back, so callers only return; the software
// write protect is checked ahead of the medium's persistent one, and its sense wins when both are
// set.
bool WriteProtected(CommandContext& c) {
  if (c.Drive.Swpp) return c.Fail(kSenseDataProtect, 0x2702), true;
  if (c.Disc->PersistentWriteProtect) return c.Fail(kSenseDataProtect, kAscPersistentWriteProtect), true;
  return false;
}

// Full formats and blanking leave the user area reading as zeros.
void EraseImage(CommandContext& c) {
  // With no image file open, nothing is erased and Erased stays unset.
  int fd = c.Session.ImageFd();
  if (fd < 0) return;
  c.Erased = true;
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(c.Disc->Capacity) * kBlockSize) != 0) {
    // The image keeps its old content; the disc state still says blank.
  }
}

// Rounds up to a whole number of units, e.g. Align(40, 32) gives 64 and Align(64, 32) stays 64; a
// unit of 0 or 1 leaves the value as it is.
uint32_t Align(uint32_t v, uint32_t unit) { return unit > 1 ? (v + unit - 1) / unit * unit : v; }

// The granularity of reservations by profile number: 32 blocks from 0x40 up, 16 from 0x10 up,
// single blocks below.
uint32_t Blocking(uint16_t p) {
  if (p >= 0x40) return 32;
  if (p >= 0x10) return 16;
  return 1;
}

// Reservations append their new track to the end of the vector, so the tracks are put back in
// address order and numbered again from 1.
void Renumber(DiscState& d) {
  std::sort(d.Tracks.begin(), d.Tracks.end(), [](const Track& a, const Track& b) { return a.Start < b.Start; });
  for (size_t i = 0; i < d.Tracks.size(); ++i) d.Tracks[i].Number = static_cast<uint32_t>(i + 1);
}

}  // namespace

// Derives the duration from the drive's speed: ms = blocks * kBlockSize * 1000 / (kbs * 1024), so
// 1024 blocks at 1000 KB/s take kBlockSize ms; with no speed or no blocks it falls back to a share
// of LongOpMs.
void StartLongOperation(CommandContext& c, LongOpKind kind, bool immediate, uint64_t blocks) {
  uint32_t kbs = SpeedKbs(c.Drive.Speed, c.Profile);
  uint64_t ms;
  if (kbs && blocks) ms = blocks * kBlockSize * 1000 / (uint64_t(kbs) * 1024);
  else if (kind == LongOpKind::Sync) ms = c.Drive.LongOpMs / 4;
  else ms = blocks ? c.Drive.LongOpMs : c.Drive.LongOpMs / 4;
  // A command without the immediate bit sleeps only when a speed-based duration exists, so the
  // LongOpMs fallbacks cost nothing there; with the bit set (or NeverFinish) the operation is
  // recorded on the drive and ends at EndMs, and the drive is marked for saving.
  if (!immediate && !c.NeverFinish) {
    // Without the immediate bit the command returns when the work is done.
    if (kbs && ms) ostrel::Clock::Instance().SleepMs(ms);
    return;
  }
  c.Drive.Op.Kind = kind;
  c.Drive.Op.StartMs = c.NowMs;
  c.Drive.Op.EndMs = c.NowMs + static_cast<int64_t>(ms);
  c.Drive.Op.NeverEnds = c.NeverFinish;
  c.Session.MarkDriveDirty();
}

// Checks come in a fixed order: the model's write support, the CDB's format-data bit and a format
// code of 1 or 7, write protection, then a 12-byte parameter list. Only after all of them are the
// cached writes committed and the disc changed.
void CmdFormatUnit(CommandContext& c) {
  DiscState& d = *c.Disc;
  if (!c.Model.CanWrite(c.Profile)) return c.Fail(kSenseIllegalRequest, kAscCannotFormatMediumIncompatibleMedium);
  uint8_t code = c.Cdb[1] & 0x07;
  if (!(c.Cdb[1] & 0x10) || (code != 1 && code != 7)) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  if (WriteProtected(c)) return;
  const uint8_t* p = c.Params(12);
  if (!p) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
  bool immediate = p[1] & 0x02;
  uint16_t profile = c.Profile;
  auto invalid = [&] { c.Fail(kSenseIllegalRequest, kAscInvalidFieldInParameterList); };
  // Every format descriptor (code 1 and the CD-RW descriptor of code 7)
  // is 8 bytes, and the header says so.
  if (Be16(p + 2) != 8) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
  // Cached writes reach the image before any branch erases it or changes the layout.
  WriteCacheCommit(c.Session);

  if (code == 7) {
    // The CD-RW format descriptor: fixed packets of 32 over the given size.
    if (profile != kProfileCdRw) return invalid();
    // The CD-RW descriptor's size must be a non-zero multiple of 32 and at most Capacity / 39 *
    // 32, e.g. 320000 for a capacity of 390000.
    uint32_t size = Be32(p + 8);
    uint32_t max = d.Capacity / 39 * 32;
    if (size == 0 || size > max || size % 32) return invalid();
    SetFormatted(d, size);
    EraseImage(c);
    c.Session.MarkDiscDirty();
    return StartLongOperation(c, LongOpKind::Format, immediate, size);
  }
  uint32_t blocks = Be32(p + 4);
  uint8_t type = p[8] >> 2, subtype = p[8] & 3;
  uint32_t param = Be24(p + 9);
  // A block count of 0xFFFFFFFF asks for as much as fits and always passes.
  auto fits = [&](uint32_t max) { return blocks <= max || blocks == 0xFFFFFFFF; };
  uint64_t work = 0;
  switch (type) {
    case kFormatFull:
    case kFormatCdRwDvdRwFull:
      if (profile == kProfileCdRw) {
        uint32_t max = d.Capacity / 39 * 32;
        // The packet size must be a non-zero multiple of 16, and the formatted size is rounded
        // down to whole packets: 1000 blocks with packets of 32 give 992.
        if (!fits(max) || param == 0 || param % 16) return invalid();
        SetFormatted(d, std::min(blocks, max) / param * param);
        d.Tracks[0].PacketSize = param;
        EraseImage(c);
        work = d.FormattedBlocks;
      } else if (profile == kProfileDvdRwSequential || profile == kProfileDvdRwRestrictedOverwrite) {
        // Any DVD-RW becomes restricted overwrite over its whole capacity, whatever block count
        // was asked for.
        if (!fits(d.Capacity)) return invalid();
        d.Profile = kProfileDvdRwRestrictedOverwrite;
        SetFormatted(d, d.Capacity);
        EraseImage(c);
        work = d.Capacity;
      } else if (type == kFormatFull && (profile == kProfileDvdRam || profile == kProfileBdRe)) {
        if (!fits(d.Capacity)) return invalid();
        SetFormatted(d, profile == kProfileBdRe ? d.Capacity - BdDefaultSpare(d.Capacity) : d.Capacity);
        EraseImage(c);
        work = d.FormattedBlocks;
      } else if (type == kFormatFull && (profile == kProfileBdRSrm || profile == kProfileBdRRrm) &&
                 d.Status == DiscStatus::Empty && !d.Formatted) {
        // BD-R full format applies only to an empty, unformatted disc; the capacity shrinks by the
        // parameter, capped at half of it.
        d.Capacity -= std::min<uint32_t>(param, d.Capacity / 2);
        ResetToBlank(d);
        d.Formatted = true;
        work = 1;
      } else {
        return invalid();
      }
      break;
    case kFormatSpareAreaExpansion:
      if (profile != kProfileDvdRam) return invalid();
      work = 1;
      break;
    case kFormatCdRwDvdRwGrowSession:
      if (profile != kProfileCdRw || !d.Formatted || d.Mrw) return invalid();
      work = 1;
      break;
    case kFormatDvdRwQuickGrow:
      if (profile != kProfileDvdRwRestrictedOverwrite) return invalid();
      // Quick grow stretches the first track over the whole capacity and ends the intermediate
      // state without erasing.
      d.FormattedBlocks = d.Capacity;
      d.Tracks[0].Size = d.Tracks[0].Nwa = d.Capacity;
      d.Tracks[0].Lra = d.Capacity - 1;
      d.Intermediate = false;
      work = 0;
      break;
    case kFormatDvdRwQuick:
      if (profile != kProfileDvdRwSequential && profile != kProfileDvdRwRestrictedOverwrite) return invalid();
      if (!fits(d.Capacity)) return invalid();
      d.Profile = kProfileDvdRwRestrictedOverwrite;
      SetFormatted(d, d.Capacity);
      d.Intermediate = true;
      work = 0;
      break;
    case kFormatMrwFull:
      // MRW is offered only when the model has it and the medium has some MRW user blocks that the
      // requested count fits.
      if (!c.Model.Mrw || (profile != kProfileCdRw && profile != kProfileDvdPlusRw) || MrwUserBlocks(profile, d.Capacity) == 0 || !fits(MrwUserBlocks(profile, d.Capacity)))
        return invalid();
      SetFormatted(d, MrwUserBlocks(profile, d.Capacity));
      d.Mrw = true;
      d.Tracks[0].FixedPacket = profile == kProfileCdRw;
      d.Tracks[0].PacketSize = profile == kProfileCdRw ? 32 : 0;
      // Status 2 starts a background format that is done after BackgroundFormatMs; the command
      // itself counts no work.
      d.BackgroundStatus = 2;
      d.BackgroundStartMs = c.NowMs;
      d.BackgroundDoneMs = c.NowMs + c.Drive.BackgroundFormatMs;
      EraseImage(c);
      work = 0;
      break;
    case kFormatDvdPlusRwBasic:
      if (profile != kProfileDvdPlusRw && profile != kProfileDvdPlusRwDl) return invalid();
      // A block count of 0 with parameter 1 restarts a stopped background format without erasing,
      // only on a formatted disc whose background status is not 3.
      if (blocks == 0 && param == 1) {
        // Restart of a stopped background format.
        if (!d.Formatted || d.BackgroundStatus == 3) return invalid();
      } else {
        if (!fits(d.Capacity)) return invalid();
        SetFormatted(d, d.Capacity);
        d.Mrw = false;
        EraseImage(c);
      }
      d.BackgroundStatus = 2;
      d.BackgroundStartMs = c.NowMs;
      d.BackgroundDoneMs = c.NowMs + c.Drive.BackgroundFormatMs;
      work = 0;
      break;
    case kFormatBdReWithSpare:
    case kFormatBdReWithoutSpare: {
      if (profile != kProfileBdRe) return invalid();
      // Without a parameter the default spare is used; the spare must stay below half the
      // capacity. Subtype 0 is a quick reformat that keeps the image and needs a formatted disc,
      // and subtypes 2 and 3 count every formatted block as work.
      uint32_t spare = type == kFormatBdReWithoutSpare ? 0 : (param ? param : BdDefaultSpare(d.Capacity));
      if (spare >= d.Capacity / 2 || !fits(d.Capacity - spare)) return invalid();
      if (type == kFormatBdReWithSpare && subtype == 0 && !d.Formatted) return invalid();  // quick reformat
      SetFormatted(d, d.Capacity - spare);
      if (subtype != 0) EraseImage(c);
      work = (subtype == 2 || subtype == 3) ? d.FormattedBlocks : 0;
      break;
    }
    case kFormatBdR: {
      if ((profile != kProfileBdRSrm && profile != kProfileBdRRrm) || d.Status != DiscStatus::Empty || d.Formatted)
        return invalid();
      // Subtype 3 is refused, and subtype 0 needs a model with Pow.
      if (subtype == 3 || (subtype == 0 && !c.Model.Pow)) return invalid();
      uint32_t spare = param ? param : BdDefaultSpare(d.Capacity);
      if (spare >= d.Capacity / 2 || !fits(d.Capacity - spare)) return invalid();
      d.Capacity -= spare;
      // Subtype 2 makes one random-recording track over the shrunken capacity; the other subtypes
      // leave a blank sequential disc, whose Pow variant puts the spare area just past the new
      // capacity.
      if (subtype == 2) {
        d.Profile = kProfileBdRRrm;
        d.Tracks.clear();
        Track t;
        t.Size = t.Nwa = d.Capacity;
        t.Packet = false;
        d.Tracks.push_back(t);
        d.Formatted = true;
        d.FormattedBlocks = d.Capacity;
      } else {
        d.Profile = kProfileBdRSrm;
        ResetToBlank(d);
        d.Formatted = true;
        d.Pow = subtype == 0;
        if (d.Pow) d.SpareStart = d.Capacity, d.SpareBlocks = spare, d.SpareUsed = 0;
      }
      work = 1;
      break;
    }
    default:
      return invalid();
  }
  c.Session.MarkDiscDirty();
  StartLongOperation(c, LongOpKind::Format, immediate, work);
}

// Only CD-RW and DVD-RW can be blanked; a DVD-RW always returns to sequential recording. A full
// blank counts the whole capacity as work, a minimal one a single block.
void CmdBlank(CommandContext& c) {
  DiscState& d = *c.Disc;
  bool immediate = c.Cdb[1] & 0x10;
  uint8_t type = c.Cdb[1] & 0x07;
  uint16_t p = c.Profile;
  if (!c.Model.CanWrite(p)) return c.Fail(kSenseIllegalRequest, kAscCannotWriteMediumIncompatibleFormat);
  if (p != kProfileCdRw && p != kProfileDvdRwSequential && p != kProfileDvdRwRestrictedOverwrite)
    return c.Fail(kSenseIllegalRequest, kAscCannotWriteMediumIncompatibleFormat);
  if (WriteProtected(c)) return;
  if (type != kBlankDisc && type != kBlankMinimal) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  WriteCacheCommit(c.Session);
  if (p != kProfileCdRw) d.Profile = kProfileDvdRwSequential;
  d.PersistentWriteProtect = d.PersistentWriteProtect;
  ResetToBlank(d);
  EraseImage(c);
  c.Session.MarkDiscDirty();
  StartLongOperation(c, LongOpKind::Blank, immediate, type == kBlankDisc ? d.Capacity : 1);
}

// A reserved track is padded: its NWA moves to its end and its LRA is raised to the track's last
// block. An unreserved track shrinks to what was written. Closing the invisible track opens a new
// invisible one from its end to the capacity, if any room is left.
void CloseTrackOf(DiscState& d, Track& t) {
  if (t.Closed) return;
  if (t.Reserved) {
    t.Nwa = t.End();  // the drive pads the rest of a reserved track
    if (t.Lra < 0 || static_cast<uint32_t>(t.Lra) < t.End() - 1) t.Lra = t.End() - 1;
  } else {
    t.Size = t.Nwa - t.Start;
  }
  t.Closed = true;
  t.DirtySinceSync = false;
  bool wasInvisible = t.Invisible;
  t.Invisible = false;
  if (wasInvisible) {
    uint32_t end = t.End();
    uint32_t session = t.Session;
    uint32_t number = t.Number + 1;
    if (end < d.Capacity) {
      Track n;
      n.Number = number;
      n.Session = session;
      n.Start = end;
      n.Size = d.Capacity - end;
      n.Nwa = end;
      n.Invisible = true;
      n.TrackMode = t.TrackMode;
      n.DataMode = t.DataMode;
      d.Tracks.push_back(n);
    }
  }
}

// Only tracks of the current session are closed, the blank invisible one is dropped, and the next
// session starts after the furthest track end.
void CloseSessionOf(DiscState& d, bool finalize) {
  uint32_t lastEnd = 0;
  for (auto& t : d.Tracks) {
    if (t.Session != d.SessionCount) continue;
    if (t.Invisible && t.Blank()) continue;
    if (!t.Closed) {
      t.Invisible = false;
      if (!t.Reserved) t.Size = t.Nwa - t.Start;
      else t.Nwa = t.End();
      t.Closed = true;
      t.DirtySinceSync = false;
    }
  }
  // Drop the blank invisible track; the next session gets a new one.
  d.Tracks.erase(std::remove_if(d.Tracks.begin(), d.Tracks.end(),
                                [&](const Track& t) { return t.Session == d.SessionCount && t.Invisible && t.Blank(); }),
                 d.Tracks.end());
  for (auto& t : d.Tracks) lastEnd = std::max(lastEnd, t.End());
  d.LastSessionClosed = true;
  uint32_t next = NextSessionStart(d, lastEnd);
  // The disc is completed when asked, or when fewer than 4096 blocks would remain: with capacity
  // 100000 a next session at 96000 gives 100096, so no new session opens.
  if (finalize || next + 4096 >= d.Capacity) {
    d.Status = DiscStatus::Complete;
    return;
  }
  Track n;
  n.Number = d.Tracks.empty() ? 1 : d.Tracks.back().Number + 1;
  n.Session = ++d.SessionCount;
  n.Start = next;
  n.Size = d.Capacity - next;
  n.Nwa = next;
  n.Invisible = true;
  // The new session's invisible track takes the last track's mode, or 7 on a disc without tracks.
  n.TrackMode = d.Tracks.empty() ? 7 : d.Tracks.back().TrackMode;
  d.Tracks.push_back(n);
  d.LastSessionClosed = false;
  d.Status = DiscStatus::Incomplete;
}

void CmdCloseTrackSession(CommandContext& c) {
  DiscState& d = *c.Disc;
  bool immediate = c.Cdb[1] & 0x01;
  uint8_t function = c.Cdb[2] & 0x07;
  uint32_t number = Be16(c.Cdb + 4);
  uint16_t p = c.Profile;
  auto invalid = [&] { c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb); };
  if (!c.Model.CanWrite(p)) return c.Fail(kSenseIllegalRequest, kAscCannotWriteMediumIncompatibleFormat);
  WriteCacheCommit(c.Session);
  // On formatted DVD+RW or MRW discs, closing only stops a running background format (status 2
  // becomes 1), and only functions 0 and 2 are accepted.
  bool background = d.Formatted && (p == kProfileDvdPlusRw || p == kProfileDvdPlusRwDl || d.Mrw);
  if (background) {
    if (function != 0 && function != 2) return invalid();
    if (d.BackgroundStatus == 2) d.BackgroundStatus = 1;
    c.Session.MarkDiscDirty();
    return StartLongOperation(c, LongOpKind::Close, immediate, 0);
  }
  if (p == kProfileDvdRwRestrictedOverwrite) {
    if (function != 2 && function != 1) return invalid();
    d.Intermediate = false;
    c.Session.MarkDiscDirty();
    return StartLongOperation(c, LongOpKind::Close, immediate, 0);
  }
  if (!d.Sequential()) return invalid();
  if (d.Status == DiscStatus::Complete) return invalid();
  // The sync gap is applied before any track or session is closed.
  ApplySyncGap(d);
  switch (function) {
    case 1: {
      Track* t = d.TrackNumber(number);
      // A closed track, or the blank invisible one, cannot be closed by number.
      if (!t || t->Closed || (t->Invisible && t->Blank())) return invalid();
      CloseTrackOf(d, *t);
      c.Session.MarkDiscDirty();
      return StartLongOperation(c, LongOpKind::Close, immediate, 0);
    }
    case 2: case 3: case 4: case 5: case 6: {
      if (d.LastSessionState() == SessionState::Empty) return invalid();
      bool finalize = function >= 3;
      // CD and DVD-R: the multi-session field of the write parameters decides.
      bool minus = p == kProfileCdR || p == kProfileCdRw || p == kProfileDvdR || p == kProfileDvdRwSequential ||
                   p == kProfileDvdRDlSequential || p == kProfileDvdRDlLayerJump;
      // Function 2 on CD and DVD-R media finalizes when the multi-session field, the top two bits
      // of byte 3 of the write parameters, is 0.
      if (function == 2 && minus && (c.Drive.WriteParameters[3] >> 6) == 0) finalize = true;
      CloseSessionOf(d, finalize);
      c.Session.MarkDiscDirty();
      return StartLongOperation(c, LongOpKind::Close, immediate, 1);
    }
    default:
      return invalid();
  }
}

void CmdReserveTrack(CommandContext& c) {
  DiscState& d = *c.Disc;
  if (!c.Model.CanWrite(c.Profile) || !d.Sequential() || d.Status == DiscStatus::Complete)
    return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  if (WriteProtected(c)) return;
  bool byAddress = c.Cdb[1] & 0x01;
  uint32_t unit = Blocking(d.Profile);
  size_t open = 0;
  for (auto& t : d.Tracks) open += !t.Closed;
  // Open tracks are limited to 16 on BD-R SRM, 99 on CD and 3 otherwise; a reservation is refused
  // once the limit is reached.
  size_t maxOpen = d.Profile == kProfileBdRSrm ? 16 : c.Cd() ? 99 : 3;
  if (open >= maxOpen) return c.Fail(kSenseIllegalRequest, kAscNoMoreTrackReservationsAllowed);
  // The reservation is recorded on the medium at once, behind what the
  // cache holds.
  WriteCacheCommit(c.Session);
  if (byAddress) {
    if (d.Profile != kProfileBdRSrm && d.Profile != kProfileDvdRDlLayerJump)
      return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    uint32_t lba = Be32(c.Cdb + 2);
    Track* t = d.TrackOf(lba);
    // The address must lie in an open track, beyond its NWA, and on a unit boundary: with units of
    // 32, 64 is accepted and 70 refused.
    if (!t || t->Closed || lba <= t->Nwa || lba % unit) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    Track n = *t;
    n.Start = lba;
    n.Size = t->End() - lba;
    n.Nwa = lba;
    n.Lra = -1;
    n.DirtySinceSync = false;
    n.Reserved = t->Reserved;
    // On a layer-jump disc the new track jumps at the end of layer 0 only when it starts on layer
    // 0, and the split track drops a jump that now falls outside it.
    n.NextLayerJump = d.Profile == kProfileDvdRDlLayerJump && lba < d.Layer0Capacity ? d.Layer0Capacity - 1 : 0;
    t->Size = lba - t->Start;
    t->Reserved = true;
    t->Invisible = false;
    if (t->NextLayerJump >= lba) t->NextLayerJump = 0;
    d.Tracks.push_back(n);
    Renumber(d);
  } else {
    // The size is rounded up to the unit (100 becomes 112 in units of 16) and must leave part of
    // the blank invisible track, which keeps the rest of the space.
    uint32_t size = Align(Be32(c.Cdb + 5), unit);
    Track* t = nullptr;
    for (auto& x : d.Tracks)
      if (x.Invisible) t = &x;
    if (!t || !t->Blank()) return c.Fail(kSenseIllegalRequest, kAscNoMoreTrackReservationsAllowed);
    if (size == 0 || size >= t->Size) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    Track n = *t;
    n.Start = t->Start + size;
    n.Size = t->Size - size;
    n.Nwa = n.Start;
    t->Size = size;
    t->Reserved = true;
    t->Invisible = false;
    d.Tracks.push_back(n);
    Renumber(d);
  }
  // A reservation counts as recording, so an empty disc becomes incomplete.
  if (d.Status == DiscStatus::Empty) d.Status = DiscStatus::Incomplete;
  c.Session.MarkDiscDirty();
}

}  // namespace ostrel::mmc
