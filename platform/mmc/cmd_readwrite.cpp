// READ(10)/(12), WRITE(10)/(12), VERIFY(10), SYNCHRONIZE CACHE, START STOP
// UNIT, PREVENT ALLOW MEDIUM REMOVAL, the write cache and the power cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "command_context.h"
#include "drive_shared.h"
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

bool FullPread(int fd, uint8_t* buf, size_t len, off_t off) {
  while (len) {
    ssize_t n = pread(fd, buf, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      std::fill(buf, buf + len, 0);
      return true;
    }
    buf += n, len -= static_cast<size_t>(n), off += n;
  }
  return true;
}

bool FullPwrite(int fd, const uint8_t* buf, size_t len, off_t off) {
  while (len) {
    ssize_t n = pwrite(fd, buf, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n, len -= static_cast<size_t>(n), off += n;
  }
  return true;
}

void Range(const CommandContext& c, uint32_t& lba, uint32_t& count) {
  lba = Be32(c.Cdb + 2);
  count = (c.Cdb[0] == kRead12 || c.Cdb[0] == kWrite12) ? Be32(c.Cdb + 6) : Be16(c.Cdb + 7);
}

bool Gaa(const CommandContext& c) { return c.Disc->Mrw && c.Model.Mrw && c.Drive.MrwGaa; }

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

}  // namespace

uint64_t ImageOffset(const CommandContext& c, uint32_t lba) {
  if (c.Disc && Gaa(c)) return (static_cast<uint64_t>(c.Disc->Capacity) - kGaaBlocks + lba) * kBlockSize;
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
  int fd = c.Session.ImageFd();
  if (fd < 0 || !FullPread(fd, c.Data, static_cast<size_t>(count) * kBlockSize, static_cast<off_t>(ImageOffset(c, lba))))
    return c.Fail(kSenseMediumError, kAscUnrecoveredReadError);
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
  bool overwrite = false;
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
    if (d.Pow && recorded) {
      overwrite = true;  // pseudo-overwrite: the drive remaps recorded blocks
    } else {
      if (t->Closed || lba != t->Nwa || count > t->Free()) return c.Fail(kSenseIllegalRequest, kAscInvalidAddressForWrite);
      if (t->NextLayerJump && lba <= t->NextLayerJump && lba + count - 1 > t->NextLayerJump)
        return c.Fail(kSenseIllegalRequest, kAscInvalidAddressForWrite);
      seqTrack = t;
    }
  }

  int fd = c.Session.ImageFd();
  if (fd < 0) return c.Fail(kSenseHardwareError, kAscNone);
  uint64_t offset = ImageOffset(c, lba);
  WriteCacheRecord(c, lba, count, offset);
  if (!FullPwrite(fd, c.Data, static_cast<size_t>(count) * kBlockSize, static_cast<off_t>(offset)))
    return c.Fail(kSenseMediumError, kAscWriteError);
  c.Transferred = count * kBlockSize;
  c.WrittenBlocks = count;
  (void)overwrite;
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

void CmdPreventAllow(CommandContext& c) {
  c.Drive.Prevent = c.Cdb[4] & 0x01;
  c.Drive.PreventPid = c.Drive.Prevent ? ostrel::ProcessId() : 0;
  c.Drive.PreventPidStart = c.Drive.Prevent ? ProcessStartTime(ostrel::ProcessId()) : 0;
  c.Session.MarkDriveDirty();
}

// The write cache keeps, for every image block written while it is on, the
// block's content at the last synchronisation (once, at its first write after
// it); a power cut puts those back, a synchronisation forgets them. Repeated
// writes of a block cost no more than the write itself.

namespace {
constexpr uint32_t kUndoMagic = 0x4F444E55;  // "UNDO"
// A run that was never written (a hole of the sparse image, all zeros): the
// record carries no blocks, and a power cut puts zeros back.
constexpr uint32_t kUndoZeroMagic = 0x5A444E55;  // "UNDZ"
struct UndoHeader {
  uint64_t Offset;
  uint32_t Blocks;
  uint32_t Magic;
};

bool IsUndoRecord(const UndoHeader& u) { return u.Magic == kUndoMagic || u.Magic == kUndoZeroMagic; }
uint64_t UndoPayload(const UndoHeader& u) {
  return u.Magic == kUndoZeroMagic ? 0 : static_cast<uint64_t>(u.Blocks) * kBlockSize;
}

// The blocks at the start of [first, first + count) that the image holds as
// a hole, or (when `hole` comes back false) that may hold data. A file system
// that cannot tell reports everything as data.
uint32_t ImageRun(int fd, uint32_t first, uint32_t count, bool& hole) {
  const off_t start = static_cast<off_t>(first) * kBlockSize;
  const off_t end = start + static_cast<off_t>(count) * kBlockSize;
  off_t data = lseek(fd, start, SEEK_DATA);
  if (data < 0 && errno != ENXIO) {
    hole = false;
    return count;
  }
  if (data < 0 || data > start) {
    // A hole up to the next data (or the end): only whole blocks count.
    off_t holeEnd = data < 0 || data > end ? end : data;
    uint32_t blocks = static_cast<uint32_t>((holeEnd - start) / kBlockSize);
    if (blocks > 0) {
      hole = true;
      return blocks;
    }
  }
  off_t next = lseek(fd, start, SEEK_HOLE);
  hole = false;
  if (next < 0 || next >= end) return count;
  // Data up to the next hole, with a block the hole starts inside of.
  uint32_t blocks = static_cast<uint32_t>((next - start + kBlockSize - 1) / kBlockSize);
  return blocks > 0 ? blocks : 1;
}

// Brings this process's list of saved blocks up to the shared undo file.
void CatchUpUndo(CDriveSession::Cache& pc, const DriveShared& h, const std::string& dir) {
  if (pc.UndoEpoch != h.UndoEpoch || pc.UndoDir != dir || pc.UndoBytesSeen > h.UndoBytes) {
    pc.UndoSaved.Runs.clear();
    pc.UndoBytesSeen = 0;
    pc.UndoEpoch = h.UndoEpoch;
    pc.UndoDir = dir;
  }
  if (pc.UndoBytesSeen == h.UndoBytes) return;
  int fd = open((dir + "/cache.undo").c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t at = pc.UndoBytesSeen;
  UndoHeader u;
  while (fd >= 0 && at + sizeof u <= h.UndoBytes &&
         pread(fd, &u, sizeof u, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof u) && IsUndoRecord(u)) {
    pc.UndoSaved.Add(static_cast<uint32_t>(u.Offset / kBlockSize), u.Blocks);
    at += sizeof u + UndoPayload(u);
  }
  if (fd >= 0) close(fd);
  pc.UndoBytesSeen = h.UndoBytes;
}

}  // namespace

void WriteCacheRecord(CommandContext& c, uint32_t lba, uint32_t blocks, uint64_t imageOffset) {
  (void)lba;
  if (!c.Drive.WriteCache) return;
  DriveShared& h = *c.Session.Shared();
  auto& pc = c.Session.ProcessCache();
  std::string dir = c.Session.DiscDir();
  // The disc state to go back to: as it was when the cache was last clean.
  if (h.UndoBytes == 0) ReplaceFile(dir + "/synced.state", c.Disc->Serialize());
  CatchUpUndo(pc, h, dir);
  h.LastWriteOffset = imageOffset;
  h.LastWriteBlocks = blocks;
  uint32_t first = static_cast<uint32_t>(imageOffset / kBlockSize);
  if (pc.UndoSaved.ContainsAll(first, blocks)) return;
  int fd = -1;
  std::vector<uint8_t> rec;
  for (uint32_t i = 0; i < blocks;) {
    if (pc.UndoSaved.ContainsAny(first + i, 1)) {
      ++i;
      continue;
    }
    uint32_t n = 1;
    while (i + n < blocks && !pc.UndoSaved.ContainsAny(first + i + n, 1)) ++n;
    // Blocks never written keep no copy: the record says they were zeros.
    bool hole = false;
    n = ImageRun(c.Session.ImageFd(), first + i, n, hole);
    if (fd < 0 && (fd = open((dir + "/cache.undo").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) < 0) return;
    rec.resize(sizeof(UndoHeader) + (hole ? 0 : static_cast<size_t>(n) * kBlockSize));
    UndoHeader u{static_cast<uint64_t>(first + i) * kBlockSize, n, hole ? kUndoZeroMagic : kUndoMagic};
    std::memcpy(rec.data(), &u, sizeof u);
    if (!hole)
      FullPread(c.Session.ImageFd(), rec.data() + sizeof u, static_cast<size_t>(n) * kBlockSize,
                static_cast<off_t>(u.Offset));
    if (!FullPwrite(fd, rec.data(), rec.size(), static_cast<off_t>(h.UndoBytes))) break;
    h.UndoBytes += rec.size();
    pc.UndoSaved.Add(first + i, n);
    i += n;
  }
  pc.UndoBytesSeen = h.UndoBytes;
  if (fd >= 0) close(fd);
}

void WriteCacheCommit(CDriveSession& s) {
  std::string dir = s.DiscDir();
  if (dir.empty()) return;
  unlink((dir + "/cache.undo").c_str());
  unlink((dir + "/synced.state").c_str());
  DriveShared& h = *s.Shared();
  h.UndoBytes = 0;
  h.UndoEpoch++;
  h.LastWriteBlocks = 0;
}

int PowerCut(char letter, bool tear, std::string* error) {
  CDriveSession s(letter);
  if (!s.Valid()) {
    if (error) *error = s.Problem();
    return -1;
  }
  DriveState& d = s.Drive();
  DriveShared& h = *s.Shared();
  int lost = 0;
  std::string dir = s.DiscDir();
  if (!dir.empty()) {
    std::string data;
    if (h.UndoBytes > 0 && ostrel::ReadWholeFile(dir + "/cache.undo", data) && !data.empty()) {
      int fd = s.ImageFd();
      // The torn packet: the first half of the last write reached the medium.
      uint32_t keep = tear ? static_cast<uint32_t>(h.LastWriteBlocks / 2) : 0;
      std::vector<uint8_t> kept(static_cast<size_t>(keep) * kBlockSize);
      if (keep) FullPread(fd, kept.data(), kept.size(), static_cast<off_t>(h.LastWriteOffset));
      for (size_t at = 0; at + sizeof(UndoHeader) <= data.size();) {
        UndoHeader u;
        std::memcpy(&u, data.data() + at, sizeof u);
        if (!IsUndoRecord(u)) break;
        size_t len = static_cast<size_t>(u.Blocks) * kBlockSize;
        size_t payload = static_cast<size_t>(UndoPayload(u));
        if (at + sizeof u + payload > data.size()) break;
        if (payload) {
          FullPwrite(fd, reinterpret_cast<const uint8_t*>(data.data()) + at + sizeof u, len,
                     static_cast<off_t>(u.Offset));
        } else {
          const std::vector<uint8_t> zeros(len, 0);
          FullPwrite(fd, zeros.data(), len, static_cast<off_t>(u.Offset));
        }
        lost += static_cast<int>(u.Blocks);
        at += sizeof u + payload;
      }
      if (keep) {
        FullPwrite(fd, kept.data(), kept.size(), static_cast<off_t>(h.LastWriteOffset));
        lost -= static_cast<int>(keep);
      }
      std::string synced;
      DiscState before;
      if (ostrel::ReadWholeFile(dir + "/synced.state", synced) && DiscState::Parse(synced, before) && s.Disc()) {
        *s.Disc() = before;
        s.MarkDiscDirty();
      }
    }
    WriteCacheCommit(s);
  }
  DriveState fresh;
  fresh.Model = d.Model;
  fresh.DiscDir = d.DiscDir;
  fresh.TrayOpen = d.TrayOpen;
  fresh.Speed = d.Speed;
  fresh.SpinUpMs = d.SpinUpMs;
  fresh.LongOpMs = d.LongOpMs;
  fresh.BackgroundFormatMs = d.BackgroundFormatMs;
  fresh.Log = d.Log;
  fresh.TearOnPowerCut = d.TearOnPowerCut;
  fresh.Faults = d.Faults;
  fresh.Blocks = d.Blocks;
  fresh.CloseEventName = d.CloseEventName;
  fresh.CommandCount = d.CommandCount;
  fresh.WriteParameters = DefaultWriteParameters();
  fresh.UnitAttentions.push_back(kAscPowerOnReset);
  fresh.ReadyAtMs = ostrel::Clock::Instance().WallMicros() / 1000 + d.SpinUpMs;
  if (!d.TrayOpen && !dir.empty()) fresh.MediaEvent = 2;
  d = fresh;
  s.MarkDriveDirty();
  if (!s.Commit()) {
    if (error) *error = CDriveSession::kNotStored;
    return -1;
  }
  return lost;
}

}  // namespace ostrel::mmc
