// The drive's write cache and the power cut.
//
// While the cache is on, the disc's cache.undo keeps, for every image block
// written since the last synchronisation, the block's content at that
// synchronisation (once, at its first write after it), and a record of every
// write in order; synced.state keeps the disc state of that moment. A power
// cut puts back the blocks the cut does not keep (cache_cut.h); a
// synchronisation forgets it all. Repeated writes of a block cost no more
// than the write itself and a 16-byte record.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache_cut.h"
#include "command_context.h"
#include "drive_shared.h"
#include "image_io.h"
#include "mmc/mmc_sense.h"
#include "ostrel/clock.h"
#include "ostrel/stateroot.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

// The records of cache.undo. A block's content before: kUndoMagic with the
// blocks, or kUndoZeroMagic for a run never written (a hole of the sparse
// image, all zeros), which carries none. A write: kWriteMagic (held by the
// cache) or kDurableMagic (on the medium when it completed, after a record
// of its data as the blocks' content to go back to).
constexpr uint32_t kUndoMagic = 0x4F444E55;      // "UNDO"
constexpr uint32_t kUndoZeroMagic = 0x5A444E55;  // "UNDZ"
constexpr uint32_t kWriteMagic = 0x54495257;     // "WRIT"
constexpr uint32_t kDurableMagic = 0x52554457;   // "WDUR"
struct UndoHeader {
  uint64_t Offset;
  uint32_t Blocks;
  uint32_t Magic;
};

bool IsCacheRecord(const UndoHeader& u) {
  return u.Magic == kUndoMagic || u.Magic == kUndoZeroMagic || u.Magic == kWriteMagic || u.Magic == kDurableMagic;
}
uint64_t UndoPayload(const UndoHeader& u) {
  return u.Magic == kUndoMagic ? static_cast<uint64_t>(u.Blocks) * kBlockSize : 0;
}
uint32_t FirstBlock(const UndoHeader& u) { return static_cast<uint32_t>(u.Offset / kBlockSize); }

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

// Brings this process's view of the cache up to the shared undo file.
void CatchUpUndo(CDriveSession::Cache& pc, const DriveShared& h, const std::string& dir) {
  if (pc.UndoEpoch != h.UndoEpoch || pc.UndoDir != dir || pc.UndoBytesSeen > h.UndoBytes) {
    pc.UndoSaved.Runs.clear();
    pc.UndoPending.Runs.clear();
    pc.UndoBytesSeen = 0;
    pc.UndoEpoch = h.UndoEpoch;
    pc.UndoDir = dir;
  }
  if (pc.UndoBytesSeen == h.UndoBytes) return;
  int fd = open((dir + "/cache.undo").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  uint64_t at = pc.UndoBytesSeen;
  UndoHeader u;
  while (fd >= 0 && at + sizeof u <= h.UndoBytes &&
         pread(fd, &u, sizeof u, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof u) && IsCacheRecord(u)) {
    if (u.Magic == kWriteMagic) pc.UndoPending.Add(FirstBlock(u), u.Blocks);
    else if (u.Magic == kDurableMagic) pc.UndoPending.Remove(FirstBlock(u), u.Blocks);
    else pc.UndoSaved.Add(FirstBlock(u), u.Blocks);
    at += sizeof u + UndoPayload(u);
  }
  if (fd >= 0) close(fd);
  pc.UndoBytesSeen = h.UndoBytes;
}

// Appends one record (with `payload` bytes after it) to cache.undo.
bool AppendUndo(int fd, DriveShared& h, const UndoHeader& u, const uint8_t* payload) {
  std::vector<uint8_t> rec(sizeof u + UndoPayload(u));
  std::memcpy(rec.data(), &u, sizeof u);
  if (payload) std::memcpy(rec.data() + sizeof u, payload, rec.size() - sizeof u);
  if (!FullPwrite(fd, rec.data(), rec.size(), static_cast<off_t>(h.UndoBytes))) return false;
  h.UndoBytes += rec.size();
  return true;
}

int OpenUndo(const std::string& dir) { return open((dir + "/cache.undo").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }

// The cache as cache.undo holds it: every block's content to go back to
// (null: zeros) and the writes in order.
struct CacheContents {
  std::string Bytes;
  std::unordered_map<uint64_t, const uint8_t*> Before;
  std::vector<CachedWrite> Writes;
};

bool ReadCache(const std::string& dir, CacheContents& out) {
  if (!ostrel::ReadWholeFile(dir + "/cache.undo", out.Bytes)) return false;
  const auto* base = reinterpret_cast<const uint8_t*>(out.Bytes.data());
  for (size_t at = 0; at + sizeof(UndoHeader) <= out.Bytes.size();) {
    UndoHeader u;
    std::memcpy(&u, base + at, sizeof u);
    const size_t payload = static_cast<size_t>(UndoPayload(u));
    if (!IsCacheRecord(u) || at + sizeof u + payload > out.Bytes.size()) break;
    const uint64_t first = u.Offset / kBlockSize;
    if (u.Magic == kWriteMagic || u.Magic == kDurableMagic)
      out.Writes.push_back({first, u.Blocks, u.Magic == kDurableMagic});
    else
      for (uint32_t b = 0; b < u.Blocks; ++b)
        out.Before[first + b] = payload ? base + at + sizeof u + static_cast<size_t>(b) * kBlockSize : nullptr;
    at += sizeof u + payload;
  }
  return true;
}

// The cache is clean: nothing to put back.
void WriteCacheForget(CDriveSession& s) {
  std::string dir = s.DiscDir();
  if (dir.empty()) return;
  unlink((dir + "/cache.undo").c_str());
  unlink((dir + "/synced.state").c_str());
  DriveShared& h = *s.Shared();
  h.UndoBytes = 0;
  h.UndoEpoch++;
  h.LastWriteBlocks = 0;
}

}  // namespace

void WriteCacheRecord(CommandContext& c, uint64_t imageOffset, uint32_t blocks) {
  if (!c.Drive.WriteCache) return;
  DriveShared& h = *c.Session.Shared();
  auto& pc = c.Session.ProcessCache();
  std::string dir = c.Session.DiscDir();
  // The disc state to go back to: as it was when the cache was last clean.
  if (h.UndoBytes == 0) ReplaceFile(dir + "/synced.state", c.Disc->Serialize());
  CatchUpUndo(pc, h, dir);
  h.LastWriteOffset = imageOffset;
  h.LastWriteBlocks = blocks;
  const uint32_t first = static_cast<uint32_t>(imageOffset / kBlockSize);
  const int fd = OpenUndo(dir);
  if (fd < 0) return;
  std::vector<uint8_t> before;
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
    const UndoHeader u{static_cast<uint64_t>(first + i) * kBlockSize, n, hole ? kUndoZeroMagic : kUndoMagic};
    before.resize(UndoPayload(u));
    if (!hole) FullPread(c.Session.ImageFd(), before.data(), before.size(), static_cast<off_t>(u.Offset));
    if (!AppendUndo(fd, h, u, before.data())) break;
    pc.UndoSaved.Add(first + i, n);
    i += n;
  }
  if (AppendUndo(fd, h, UndoHeader{imageOffset, blocks, kWriteMagic}, nullptr)) pc.UndoPending.Add(first, blocks);
  pc.UndoBytesSeen = h.UndoBytes;
  close(fd);
}

void WriteCacheDurable(CommandContext& c, uint64_t imageOffset, uint32_t blocks, const uint8_t* data) {
  DriveShared& h = *c.Session.Shared();
  if (!c.Drive.WriteCache || h.UndoBytes == 0) return;  // nothing cached to go back behind it
  auto& pc = c.Session.ProcessCache();
  const std::string dir = c.Session.DiscDir();
  CatchUpUndo(pc, h, dir);
  const int fd = OpenUndo(dir);
  if (fd < 0) return;
  const uint32_t first = static_cast<uint32_t>(imageOffset / kBlockSize);
  if (AppendUndo(fd, h, UndoHeader{imageOffset, blocks, kUndoMagic}, data) &&
      AppendUndo(fd, h, UndoHeader{imageOffset, blocks, kDurableMagic}, nullptr)) {
    pc.UndoSaved.Add(first, blocks);
    pc.UndoPending.Remove(first, blocks);
  }
  pc.UndoBytesSeen = h.UndoBytes;
  close(fd);
}

bool WriteCacheHolds(CommandContext& c, uint64_t imageOffset, uint32_t blocks) {
  DriveShared& h = *c.Session.Shared();
  if (h.UndoBytes == 0) return false;
  auto& pc = c.Session.ProcessCache();
  CatchUpUndo(pc, h, c.Session.DiscDir());
  return pc.UndoPending.ContainsAny(static_cast<uint32_t>(imageOffset / kBlockSize), blocks);
}

void WriteCacheCommit(CDriveSession& s) {
  if (s.Shared()->UndoBytes > 0) JournalCommit(s);
  WriteCacheForget(s);
}

uint64_t WriteCacheCut(CDriveSession& s, const PowerCutPlan& plan, bool powerCycle) {
  const std::string dir = s.DiscDir();
  if (dir.empty()) return 0;
  DriveShared& h = *s.Shared();
  DiscState* disc = s.Disc();
  CacheContents cache;
  uint64_t lost = 0;
  if (h.UndoBytes > 0 && ReadCache(dir, cache)) {
    const std::vector<uint64_t> stream = CacheStream(cache.Writes);
    const CutChoice cut = ChooseCut(plan, stream, cache.Writes, disc && disc->Sequential());
    const int fd = s.ImageFd();
    std::vector<uint8_t> block(kBlockSize), zeros(kBlockSize, 0);
    for (size_t i = 0; i < stream.size(); ++i) {
      if (cut.Kept[i]) continue;
      const auto before = cache.Before.find(stream[i]);
      if (before == cache.Before.end()) continue;  // its old content was never kept
      const uint8_t* old = before->second ? before->second : zeros.data();
      const off_t at = static_cast<off_t>(stream[i] * kBlockSize);
      if (static_cast<int64_t>(i) == cut.Torn) {
        FullPread(fd, block.data(), kBlockSize, at);
        std::memcpy(block.data() + cut.TornBytes, old + cut.TornBytes, kBlockSize - cut.TornBytes);
        old = block.data();
      }
      FullPwrite(fd, old, kBlockSize, at);
    }
    lost = cut.Lost;
    std::string text;
    DiscState synced;
    if (disc && ostrel::ReadWholeFile(dir + "/synced.state", text) && DiscState::Parse(text, synced)) {
      *disc = StateAfterCut(synced, *disc, cut.KeptBlocks);
      s.MarkDiscDirty();
    }
  }
  JournalCut(s, plan, powerCycle);
  WriteCacheForget(s);
  return lost;
}

int PowerCut(char letter, const PowerCutPlan& plan, std::string* error) {
  CDriveSession s(letter);
  if (!s.Valid()) {
    if (error) *error = s.Problem();
    return -1;
  }
  DriveState& d = s.Drive();
  const int lost = static_cast<int>(WriteCacheCut(s, plan, true));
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
  fresh.Journal = d.Journal;
  fresh.RefuseUnsyncedReads = d.RefuseUnsyncedReads;
  fresh.Faults = d.Faults;
  fresh.Blocks = d.Blocks;
  fresh.CloseEventName = d.CloseEventName;
  fresh.CommandCount = d.CommandCount;
  fresh.WriteParameters = DefaultWriteParameters();
  fresh.UnitAttentions.push_back(kAscPowerOnReset);
  fresh.ReadyAtMs = ostrel::Clock::Instance().WallMicros() / 1000 + d.SpinUpMs;
  if (!d.TrayOpen && !d.DiscDir.empty()) fresh.MediaEvent = 2;
  d = fresh;
  s.MarkDriveDirty();
  if (!s.Commit()) {
    if (error) *error = CDriveSession::kNotStored;
    return -1;
  }
  return lost;
}

int PowerCut(char letter, bool tear, std::string* error) {
  PowerCutPlan plan;
  plan.Mode = tear ? CutMode::TearLastWrite : CutMode::DropAll;
  return PowerCut(letter, plan, error);
}

}  // namespace ostrel::mmc
