// READ(10)/(12), WRITE(10)/(12), VERIFY(10), SYNCHRONIZE CACHE, START STOP
// UNIT and PREVENT ALLOW MEDIUM REMOVAL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "command_context.h"
#include "drive_shared.h"
#include "image_io.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"
#include "ostrel/clock.h"
#include "ostrel/stateroot.h"
#include "ostrel/process_id.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

constexpr uint16_t kAscMediumNotFormatted = 0x3010;
constexpr uint32_t kGaaBlocks = 1024;

void Range(const CommandContext& c, uint32_t& lba, uint32_t& count) {
  lba = Be32(c.Cdb + 2);
  count = (c.Cdb[0] == kRead12 || c.Cdb[0] == kWrite12) ? Be32(c.Cdb + 6) : Be16(c.Cdb + 7);
}

bool Gaa(const CommandContext& c) { return c.Disc->Mrw && c.Model.Mrw && c.Drive.MrwGaa; }

// How many of `count` blocks from `lba` lie one after the other in the image.
uint32_t ContiguousImageBlocks(const CommandContext& c, uint32_t lba, uint32_t count) {
  if (!c.Disc || c.Disc->PowRemaps.empty() || Gaa(c)) return count;
  const uint32_t first = c.Disc->ImageBlockOf(lba);
  uint32_t n = 1;
  while (n < count && c.Disc->ImageBlockOf(lba + n) == first + n) ++n;
  return n;
}

// Checks that every block of a read is recorded; fills the sense when not.
bool CheckReadable(CommandContext& c, uint32_t lba, uint32_t count) {
  DiscState& d = *c.Disc;
  if (static_cast<uint64_t>(lba) + count > (Gaa(c) ? kGaaBlocks : d.Capacity))
    return c.Fail(kSenseIllegalRequest, kAscLbaOutOfRange), false;
  if (Gaa(c)) return true;
  if (!d.Sequential() && d.Profile != kProfileBdRRrm && !IsRomProfile(d.Profile)) {
    if (!d.Formatted && c.Profile == d.Profile) return c.Fail(kSenseIllegalRequest, kAscMediumNotFormatted), false;
    if (static_cast<uint64_t>(lba) + count > d.FormattedBlocks) return c.Fail(kSenseIllegalRequest, kAscLbaOutOfRange), false;
    return true;
  }
  for (uint32_t i = 0; i < count; ++i)
    if (!d.IsRecorded(lba + i)) return c.Fail(kSenseIllegalRequest, kAscLbaOutOfRange), false;
  return true;
}

// Reads user blocks from the image: one read, or one a block where a
// pseudo-overwrite moved clusters.
bool ReadImage(CommandContext& c, uint32_t lba, uint32_t count, uint8_t* out) {
  int fd = c.Session.ImageFd();
  if (fd < 0) return false;
  if (c.Disc->PowRemaps.empty())
    return FullPread(fd, out, static_cast<size_t>(count) * kBlockSize, static_cast<off_t>(ImageOffset(c, lba)));
  for (uint32_t i = 0; i < count; ++i)
    if (!FullPread(fd, out + size_t(i) * kBlockSize, kBlockSize, static_cast<off_t>(ImageOffset(c, lba + i))))
      return false;
  return true;
}

bool CacheHoldsAny(CommandContext& c, uint32_t lba, uint32_t count) {
  if (c.Disc->PowRemaps.empty()) return WriteCacheHolds(c, ImageOffset(c, lba), count);
  for (uint32_t i = 0; i < count; ++i)
    if (WriteCacheHolds(c, ImageOffset(c, lba + i), 1)) return true;
  return false;
}

// BD-R pseudo-overwrite of recorded blocks: each cluster they touch is
// recorded anew in the spare area (read, changed and written whole) and the
// defect list sends its reads there. With no spare cluster left the drive
// records nothing and answers NO DEFECT SPARE LOCATION AVAILABLE.
void PseudoOverwrite(CommandContext& c, uint32_t lba, uint32_t count) {
  DiscState& d = *c.Disc;
  const uint32_t first = lba / kBdClusterBlocks * kBdClusterBlocks;
  const uint32_t end = (lba + count + kBdClusterBlocks - 1) / kBdClusterBlocks * kBdClusterBlocks;
  if (uint64_t(d.SpareUsed) + (end - first) > d.SpareBlocks)
    return c.Fail(kSenseMediumError, kAscNoDefectSpareLocationAvailable);
  const int fd = c.Session.ImageFd();
  if (fd < 0) return c.Fail(kSenseHardwareError, kAscNone);
  const bool fua = c.Cdb[1] & 0x08;
  const bool cached = c.Drive.WriteCache && !fua;
  std::vector<uint8_t> cluster(size_t(kBdClusterBlocks) * kBlockSize);
  for (uint32_t at = first; at < end; at += kBdClusterBlocks) {
    if (!ReadImage(c, at, kBdClusterBlocks, cluster.data())) return c.Fail(kSenseMediumError, kAscWriteError);
    const uint32_t from = std::max(at, lba), to = std::min(at + kBdClusterBlocks, lba + count);
    std::memcpy(cluster.data() + size_t(from - at) * kBlockSize, c.Data + size_t(from - lba) * kBlockSize,
                size_t(to - from) * kBlockSize);
    const uint32_t replacement = d.SpareStart + d.SpareUsed;
    const uint64_t offset = uint64_t(replacement) * kBlockSize;
    if (cached) WriteCacheRecord(c, offset, kBdClusterBlocks);
    if (!FullPwrite(fd, cluster.data(), cluster.size(), static_cast<off_t>(offset)))
      return c.Fail(kSenseMediumError, kAscWriteError);
    d.SpareUsed += kBdClusterBlocks;
    d.PowRemaps.emplace_back(at, replacement);
    c.Session.MarkDiscDirty();
    JournalWrite(c, replacement, kBdClusterBlocks, cluster.data(), cached);
  }
  c.Transferred = count * kBlockSize;
  c.WrittenBlocks = count;
  c.WriteBuffered = cached;
  if (fua && c.Drive.WriteCache) WriteCacheCommit(c.Session);
}

}  // namespace

uint64_t ImageOffset(const CommandContext& c, uint32_t lba) {
  if (c.Disc && Gaa(c)) return (static_cast<uint64_t>(c.Disc->Capacity) - kGaaBlocks + lba) * kBlockSize;
  if (c.Disc && !c.Disc->PowRemaps.empty()) return static_cast<uint64_t>(c.Disc->ImageBlockOf(lba)) * kBlockSize;
  return static_cast<uint64_t>(lba) * kBlockSize;
}

void CmdRead(CommandContext& c) {
  uint32_t lba, count;
  Range(c, lba, count);
  if (count == 0) return;
  if (c.RawMrw) {
    uint32_t last = MrwRawLastBlock(*c.Disc);
    if (static_cast<uint64_t>(lba) + count > last + 1ull) return c.Fail(kSenseIllegalRequest, kAscLbaOutOfRange);
    for (uint32_t i = 0; i < count; ++i)
      if (!MrwRawRead(c, lba + i, c.Data + static_cast<size_t>(i) * kBlockSize))
        return c.Fail(kSenseMediumError, kAscUnrecoveredReadError);
    c.Transferred = count * kBlockSize;
    c.ReadBlocks = count;
    return;
  }
  if (!CheckReadable(c, lba, count)) return;
  // A drive that reads only from the medium finds the cached blocks
  // unrecorded, as any block past the last one recorded.
  if (c.Drive.RefuseUnsyncedReads && CacheHoldsAny(c, lba, count)) return c.Fail(kSenseIllegalRequest, kAscLbaOutOfRange);
  if (!ReadImage(c, lba, count, c.Data)) return c.Fail(kSenseMediumError, kAscUnrecoveredReadError);
  c.Transferred = count * kBlockSize;
  c.ReadBlocks = count;
}

void CmdVerify(CommandContext& c) {
  if (c.Cdb[1] & 0x02) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);  // byte compare: not supported
  uint32_t lba = Be32(c.Cdb + 2), count = Be16(c.Cdb + 7);
  if (count == 0) return;
  if (c.RawMrw) {
    if (static_cast<uint64_t>(lba) + count > MrwRawLastBlock(*c.Disc) + 1ull) c.Fail(kSenseIllegalRequest, kAscLbaOutOfRange);
    return;
  }
  if (CheckReadable(c, lba, count)) c.ReadBlocks = count;
}

void CmdWrite(CommandContext& c) {
  if (!c.Model.Writer) return c.Fail(kSenseIllegalRequest, kAscInvalidCommandOperationCode);
  DiscState& d = *c.Disc;
  if (!c.Model.CanWrite(c.Profile) || c.RawMrw) return c.Fail(kSenseIllegalRequest, kAscCannotWriteMediumIncompatibleFormat);
  if (c.Drive.Swpp) return c.Fail(kSenseDataProtect, 0x2702);
  if (d.PersistentWriteProtect) return c.Fail(kSenseDataProtect, kAscPersistentWriteProtect);
  uint32_t lba, count;
  Range(c, lba, count);
  if (count == 0) return;
  if (static_cast<uint64_t>(lba) + count > (Gaa(c) ? kGaaBlocks : d.Capacity)) return c.Fail(kSenseIllegalRequest, kAscLbaOutOfRange);

  Track* seqTrack = nullptr;
  if (Gaa(c)) {
    // The general application area of a Mount Rainier disc: random access.
  } else if (d.Profile == kProfileBdRRrm) {
    if (d.Recorded.ContainsAny(lba, count)) return c.Fail(kSenseIllegalRequest, kAscInvalidAddressForWrite);
  } else if (!d.Sequential()) {
    if (!d.Formatted) return c.Fail(kSenseIllegalRequest, kAscMediumNotFormatted);
    if (static_cast<uint64_t>(lba) + count > d.FormattedBlocks) return c.Fail(kSenseIllegalRequest, kAscLbaOutOfRange);
    if (!d.Tracks.empty() && !CheckWriteParameters(c, d.Tracks[0], count)) return;
    uint32_t unit = (d.Profile == kProfileCdRw && !d.Mrw) ? d.Tracks[0].PacketSize
                    : d.Profile == kProfileDvdRwRestrictedOverwrite ? 16 : 1;
    if (unit > 1 && lba % unit) return c.Fail(kSenseIllegalRequest, kAscInvalidAddressForWrite);
    if (unit > 1 && count % unit) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  } else {
    if (d.Status == DiscStatus::Complete) return c.Fail(kSenseIllegalRequest, kAscInvalidAddressForWrite);
    Track* t = d.TrackOf(lba);
    if (!t) return c.Fail(kSenseIllegalRequest, kAscInvalidAddressForWrite);
    bool recorded = t->Lra >= 0 && lba + count - 1 <= static_cast<uint32_t>(t->Lra) && lba >= t->Start;
    if (!CheckWriteParameters(c, *t, count)) return;
    // Pseudo-overwrite takes recorded blocks only; a write that also runs
    // past the next writable address is neither an overwrite nor an append
    // at that address, and is refused below.
    if (d.Pow && recorded) return PseudoOverwrite(c, lba, count);
    {
      if (t->Closed || lba != t->Nwa || count > t->Free()) return c.Fail(kSenseIllegalRequest, kAscInvalidAddressForWrite);
      if (t->NextLayerJump && lba <= t->NextLayerJump && lba + count - 1 > t->NextLayerJump)
        return c.Fail(kSenseIllegalRequest, kAscInvalidAddressForWrite);
      seqTrack = t;
    }
  }

  int fd = c.Session.ImageFd();
  if (fd < 0) return c.Fail(kSenseHardwareError, kAscNone);
  // With FUA the blocks reach the medium before the command completes.
  const bool fua = c.Cdb[1] & 0x08;
  const bool cached = c.Drive.WriteCache && !fua;
  // Each piece goes where reads of its blocks look: an append into a
  // cluster a pseudo-overwrite moved lands in the replacement, the blocks
  // after that cluster in place.
  auto eachPiece = [&](auto&& f) {
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = ContiguousImageBlocks(c, lba + done, count - done);
      if (!f(ImageOffset(c, lba + done), n, c.Data + size_t(done) * kBlockSize)) return false;
      done += n;
    }
    return true;
  };
  const bool written = eachPiece([&](uint64_t offset, uint32_t n, const uint8_t* data) {
    if (cached) WriteCacheRecord(c, offset, n);
    return FullPwrite(fd, data, static_cast<size_t>(n) * kBlockSize, static_cast<off_t>(offset));
  });
  if (!written) return c.Fail(kSenseMediumError, kAscWriteError);
  c.Transferred = count * kBlockSize;
  c.WrittenBlocks = count;
  c.WriteBuffered = cached;
  if (d.Profile == kProfileBdRRrm && !Gaa(c)) {
    d.Recorded.Add(lba, count);
    if (d.Status == DiscStatus::Empty) d.Status = DiscStatus::Incomplete;
    c.Session.MarkDiscDirty();
  }
  if (seqTrack) {
    Track& t = *seqTrack;
    if (t.Blank()) BeginTrackRecording(c, t);
    t.Nwa = lba + count;
    t.Lra = lba + count - 1;
    t.DirtySinceSync = true;
    if (t.NextLayerJump && t.Lra == t.NextLayerJump && d.Layer0Capacity) {
      // Recording goes on at the same radius of layer 1.
      uint32_t dest = 2 * d.Layer0Capacity - 1 - t.NextLayerJump;
      t.LastLayerJump = t.NextLayerJump;
      t.NextLayerJump = 0;
      if (dest > t.Nwa && dest < t.End()) t.Nwa = dest;
    }
    if (d.Status == DiscStatus::Empty) d.Status = DiscStatus::Incomplete;
    c.Session.MarkDiscDirty();
  }
  // Only random-access media record a block out of turn: elsewhere the
  // drive records in stream order, so what it cached before goes first.
  const bool durable = fua && c.Drive.WriteCache && (d.RandomWritable() || Gaa(c));
  eachPiece([&](uint64_t offset, uint32_t n, const uint8_t* data) {
    JournalWrite(c, offset / kBlockSize, n, data, cached);
    if (durable) WriteCacheDurable(c, offset, n, data);
    return true;
  });
  if (fua && c.Drive.WriteCache && !durable) WriteCacheCommit(c.Session);
}

void ApplySyncGap(DiscState& d) {
  for (auto& t : d.Tracks) {
    if (!t.DirtySinceSync) continue;
    t.DirtySinceSync = false;
    if (t.Closed || t.FixedPacket || d.Pow) continue;
    uint32_t n = t.Nwa, gap = 0;
    switch (d.Profile) {
      case kProfileCdR: case kProfileCdRw: gap = 7; break;
      case kProfileDvdR: case kProfileDvdRwSequential: case kProfileDvdRDlSequential: case kProfileDvdRDlLayerJump:
        gap = (n + 15) / 16 * 16 - n + 16; break;
      case kProfileDvdPlusR: case kProfileDvdPlusRDl: gap = (n + 15) / 16 * 16 - n; break;
      case kProfileBdRSrm: gap = (n + 31) / 32 * 32 - n; break;
      default: break;
    }
    t.Nwa = std::min(t.End(), t.Nwa + gap);
  }
}

void CmdSynchronizeCache(CommandContext& c) {
  bool immediate = c.Cdb[1] & 0x02;
  DiscState& d = *c.Disc;
  bool dirty = c.Session.Shared()->UndoBytes > 0;
  for (auto& t : d.Tracks) dirty = dirty || t.DirtySinceSync;
  WriteCacheCommit(c.Session);
  ApplySyncGap(d);
  c.Session.MarkDiscDirty();
  if (immediate && (dirty || c.NeverFinish)) StartLongOperation(c, LongOpKind::Sync, true, 0);
  c.DrainsBuffer = !immediate;
}

void CmdStartStopUnit(CommandContext& c) {
  uint8_t b4 = c.Cdb[4];
  if (b4 >> 4) return;  // power conditions
  if (!(b4 & 0x02)) return;  // spin up or down only
  DriveState& d = c.Drive;
  if (!(b4 & 0x01)) {
    if (d.Prevent) return c.Fail(kSenseIllegalRequest, kAscMediumRemovalPrevented);
    if (!d.TrayOpen) {
      if (!c.Session.DiscDir().empty()) WriteCacheCommit(c.Session);
      d.TrayOpen = true;
      d.MediaEvent = 3;
      d.Op = LongOperation{};
    }
  } else if (d.TrayOpen) {
    d.TrayOpen = false;
    if (c.Session.Disc()) {
      d.UnitAttentions.push_back(kAscMediumChanged);
      d.MediaEvent = 2;
      d.ReadyAtMs = c.NowMs + d.SpinUpMs;
    }
  }
  c.Session.MarkDriveDirty();
}

// Each initiator (process) prevents or allows for itself; the medium stays
// locked while any of them prevents.
void CmdPreventAllow(CommandContext& c) {
  DriveState& d = c.Drive;
  const int me = ostrel::ProcessId();
  const bool prevent = c.Cdb[4] & 0x01;
  auto mine = std::find_if(d.PreventHolders.begin(), d.PreventHolders.end(),
                           [me](const PreventHolder& h) { return h.Pid == me; });
  if (prevent && mine == d.PreventHolders.end()) d.PreventHolders.push_back({me, ProcessStartTime(me)});
  if (!prevent && mine != d.PreventHolders.end()) d.PreventHolders.erase(mine);
  d.Prevent = !d.PreventHolders.empty();
  c.Session.MarkDriveDirty();
}

}  // namespace ostrel::mmc
