// Reading the write journal and replaying a prefix of it (write_journal.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "cache_cut.h"
#include "image_io.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/write_journal.h"
#include "ostrel/stateroot.h"

namespace ostrel::mmc {

namespace {

// Reads a write journal into memory and rebuilds the disc that a prefix of it, followed by a power
// cut, leaves behind. Load splits the file into a base record and later records, each holding
// offsets into one shared copy of the file. Replay walks the chosen prefix through a CReplay:
// uncached writes go straight onto the medium map, cached ones wait in the cache until a
// committing record, a recorded cut or the final cut by the plan. Block contents are never copied,
// only pointed at, so the journal bytes stay alive for as long as any CReplayedDisc made from them
// does. The CReplayedDisc then reads, compares or writes that disc.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// The record kinds before which the drive wrote its whole cache out; Write and Base do not, and an
// unknown kind does not either.
bool CommitsCache(uint32_t kind) {
  switch (static_cast<JournalKind>(kind)) {
    case JournalKind::Sync: case JournalKind::ReserveTrack: case JournalKind::CloseTrackSession:
    case JournalKind::FormatUnit: case JournalKind::Blank: case JournalKind::Commit: case JournalKind::Cut:
      return true;
    default:
      return false;
  }
}

// The content of every block nothing was written to, for reads, comparisons and the skipping of
// zero blocks.
const uint8_t kZeros[kBlockSize] = {};

// The replay's working state: the image as the medium holds it, the writes
// the cache holds on top, and the disc state at both.
struct CReplay {
  using Blocks = std::map<uint64_t, const uint8_t*>;
  // Image block to its newest content on the medium, which points into the journal or into Owned;
  // a later write replaces the pointer.
  Blocks Medium;
  struct Pending {
    CachedWrite Write;
    const uint8_t* Data;
  };
  // The writes not yet on the medium, in the order they ran.
  std::vector<Pending> Cache;
  std::string SyncedState, CurrentState;
  // Copies made for torn blocks; they go to the CReplayedDisc so Medium's pointers into them stay
  // valid.
  std::vector<std::shared_ptr<std::vector<uint8_t>>> Owned;

  void Apply(const Pending& p) {
    for (uint32_t b = 0; b < p.Write.Blocks; ++b) Medium[p.Write.ImageBlock + b] = p.Data + size_t(b) * kBlockSize;
  }
  void Commit() {
    for (const Pending& p : Cache) Apply(p);
    Cache.clear();
  }
  // The cut as `plan` says: the kept blocks reach the medium.
  CutChoice Cut(const PowerCutPlan& plan, bool sequential) {
    // In the loop, a block written twice keeps the later write's content in `latest`, since the
    // cache is walked in order.
    std::vector<CachedWrite> writes;
    std::unordered_map<uint64_t, const uint8_t*> latest;
    for (const Pending& p : Cache) {
      writes.push_back(p.Write);
      for (uint32_t b = 0; b < p.Write.Blocks; ++b) latest[p.Write.ImageBlock + b] = p.Data + size_t(b) * kBlockSize;
    }
    const std::vector<uint64_t> stream = CacheStream(writes);
    CutChoice cut = ChooseCut(plan, stream, writes, sequential);
    for (size_t i = 0; i < stream.size(); ++i) {
      if (cut.Kept[i]) {
        Medium[stream[i]] = latest[stream[i]];
      } else if (static_cast<int64_t>(i) == cut.Torn) {
        auto it = Medium.find(stream[i]);
        const uint8_t* old = it == Medium.end() ? kZeros : it->second;
        auto torn = std::make_shared<std::vector<uint8_t>>(old, old + kBlockSize);
        std::memcpy(torn->data(), latest[stream[i]], cut.TornBytes);
        Owned.push_back(torn);
        Medium[stream[i]] = torn->data();
      }
    }
    // Kept or not, nothing stays cached after a cut.
    Cache.clear();
    return cut;
  }
};

}  // namespace

const char* JournalKindName(uint32_t kind) {
  switch (static_cast<JournalKind>(kind)) {
    case JournalKind::Base: return "base";
    case JournalKind::Write: return "write";
    case JournalKind::Sync: return "sync";
    case JournalKind::ReserveTrack: return "reserve-track";
    case JournalKind::CloseTrackSession: return "close";
    case JournalKind::FormatUnit: return "format";
    case JournalKind::Blank: return "blank";
    case JournalKind::Commit: return "commit";
    case JournalKind::Cut: return "cut";
  }
  return "unknown";
}

// Only on success does raw_ take the new file.
bool CWriteJournal::Load(const std::string& path, std::string* error) {
  auto raw = std::make_shared<std::string>();
  if (!ostrel::ReadWholeFile(path, *raw)) return Fail(error, "cannot read " + path);
  if (raw->size() < sizeof kJournalMagic || std::memcmp(raw->data(), kJournalMagic, sizeof kJournalMagic) != 0)
    return Fail(error, path + " is no write journal");
  records_.clear();
  bool sawBase = false;
  for (size_t at = sizeof kJournalMagic; at + sizeof(JournalRecordHead) <= raw->size();) {
    Entry e;
    std::memcpy(&e.Head, raw->data() + at, sizeof e.Head);
    e.State = at + sizeof e.Head;
    e.Data = e.State + e.Head.StateBytes;
    // A record the drive could not finish ends the journal.
    if (e.Head.DataBytes > raw->size() || e.Data + e.Head.DataBytes > raw->size()) break;
    // Fails when the first record is not a base, or when a base comes after it.
    const bool base = e.Head.Kind == static_cast<uint32_t>(JournalKind::Base);
    if (base != !sawBase) return Fail(error, path + ": the base must come first, and once");
    // For example, a write of 3 blocks needs 6144 bytes of data.
    if (e.Head.Kind == static_cast<uint32_t>(JournalKind::Write) &&
        e.Head.DataBytes != static_cast<uint64_t>(e.Head.Blocks) * kBlockSize)
      return Fail(error, path + ": a write record whose data is not its blocks");
    if (base) base_ = e, sawBase = true;
    else records_.push_back(e);
    at = e.Data + e.Head.DataBytes;
  }
  if (!sawBase) return Fail(error, path + " has no base record");
  raw_ = std::move(raw);
  return true;
}

// With Sync, a point i is the prefix just before a committing record that has a cached write since
// the last commit. For example Write(cached), Write(cached), Sync, Sync gives {2, 4}.
std::vector<size_t> CWriteJournal::CutPoints(CutEvery every) const {
  std::vector<size_t> points;
  bool pending = false;
  for (size_t i = 0; i < records_.size(); ++i) {
    const JournalRecordHead& h = records_[i].Head;
    if (every == CutEvery::Command || (pending && CommitsCache(h.Kind))) points.push_back(i);
    if (CommitsCache(h.Kind)) pending = false;
    if (h.Kind == static_cast<uint32_t>(JournalKind::Write) && (h.Flags & kJournalCached)) pending = true;
  }
  points.push_back(records_.size());
  return points;
}

// SyncedState follows CurrentState whenever the cache is empty; the final cut uses both to build
// the disc state.
bool CWriteJournal::Replay(size_t prefix, const PowerCutPlan& plan, CReplayedDisc& out, std::string* error) const {
  if (!raw_) return Fail(error, "no journal loaded");
  if (prefix > records_.size()) return Fail(error, "the journal has " + std::to_string(records_.size()) + " records");
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(raw_->data());
  auto state = [&](const Entry& e) { return std::string(raw_->data() + e.State, e.Head.StateBytes); };
  CReplay r;
  r.SyncedState = r.CurrentState = state(base_);
  // Each extent is four u32: the first image block as its low and high halves, the block count and
  // a zero, then its blocks.
  for (size_t i = 0, at = base_.Data; i < base_.Head.Blocks; ++i) {
    uint32_t extent[4];
    std::memcpy(extent, bytes + at, sizeof extent);
    const uint64_t first = extent[0] | uint64_t(extent[1]) << 32;
    at += sizeof extent;
    if (at + uint64_t(extent[2]) * kBlockSize > base_.Data + base_.Head.DataBytes)
      return Fail(error, "the base's extents overrun it");
    for (uint32_t b = 0; b < extent[2]; ++b, at += kBlockSize) r.Medium[first + b] = bytes + at;
  }
  for (size_t i = 0; i < prefix; ++i) {
    const Entry& e = records_[i];
    r.CurrentState = state(e);
    switch (static_cast<JournalKind>(e.Head.Kind)) {
      case JournalKind::Write: {
        const bool cached = e.Head.Flags & kJournalCached;
        // An uncached write reaches the medium at once.
        const CReplay::Pending p{{e.Head.ImageBlock, e.Head.Blocks, !cached}, bytes + e.Data};
        if (!cached) r.Apply(p);  // on the medium before it completed; blocks cached earlier follow it no more
        // Behind pending writes it also joins the cache. With an empty cache it has nothing to be
        // ordered against, so it is not kept.
        if (cached || !r.Cache.empty()) r.Cache.push_back(p);
        break;
      }
      case JournalKind::Cut: {
        // Recorded as {mode, keep, seed}; shorter data leaves all zeros, that is DropAll.
        uint64_t cut[3] = {};
        if (e.Head.DataBytes >= sizeof cut) std::memcpy(cut, bytes + e.Data, sizeof cut);
        PowerCutPlan recorded{static_cast<CutMode>(cut[0]), cut[1], cut[2]};
        // Whether the medium is sequential comes from the disc state before the cut, the base's
        // for the first record.
        DiscState was;
        DiscState::Parse(i > 0 ? state(records_[i - 1]) : state(base_), was);
        r.Cut(recorded, was.Sequential());
        break;
      }
      // Every other kind writes the cache out first, so an erase clears cached data too.
      default:
        r.Commit();
        if (e.Head.Flags & kJournalErased) r.Medium.clear();
        break;
    }
    if (r.Cache.empty()) r.SyncedState = r.CurrentState;
  }
  DiscState synced, current;
  if (!DiscState::Parse(r.SyncedState, synced) || !DiscState::Parse(r.CurrentState, current))
    return Fail(error, "a disc state in the journal does not parse");
  // The power cut the caller asked for, on top of what the prefix left in the cache.
  const CutChoice cut = r.Cut(plan, current.Sequential());
  out = CReplayedDisc{};
  out.Disc = StateAfterCut(synced, current, cut.KeptBlocks);
  out.LostBlocks = cut.Lost;
  // Keeps the journal bytes alive under the block pointers.
  out.raw_ = raw_;
  out.blocks_ = std::move(r.Medium);
  out.owned_ = std::move(r.Owned);
  return true;
}

void CReplayedDisc::ReadBlock(uint64_t block, uint8_t* out) const {
  auto it = blocks_.find(block);
  std::memcpy(out, it == blocks_.end() ? kZeros : it->second, kBlockSize);
}

// For example, blocks {3, 10} give 11.
uint64_t CReplayedDisc::BlockSpan() const { return blocks_.empty() ? 0 : blocks_.rbegin()->first + 1; }

// A file that cannot be opened reports block 0. The span covers both this disc and the file, its
// size rounded up: a 5000-byte file is 3 blocks. It is read 256 blocks at a time, and a failed
// read reports the first block of its chunk.
int64_t CReplayedDisc::FirstDifference(const std::string& path) const {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  fstat(fd, &st);
  const uint64_t span = std::max<uint64_t>(BlockSpan(), (static_cast<uint64_t>(st.st_size) + kBlockSize - 1) / kBlockSize);
  std::vector<uint8_t> chunk;
  int64_t differs = -1;
  for (uint64_t first = 0; first < span && differs < 0; first += 256) {
    const uint64_t n = std::min<uint64_t>(256, span - first);
    chunk.resize(n * kBlockSize);
    if (!FullPread(fd, chunk.data(), chunk.size(), static_cast<off_t>(first * kBlockSize))) {
      differs = static_cast<int64_t>(first);
      break;
    }
    for (uint64_t b = 0; b < n && differs < 0; ++b) {
      auto it = blocks_.find(first + b);
      const uint8_t* want = it == blocks_.end() ? kZeros : it->second;
      if (std::memcmp(want, chunk.data() + b * kBlockSize, kBlockSize) != 0) differs = static_cast<int64_t>(first + b);
    }
  }
  close(fd);
  return differs;
}

// The file is sized to `blocks` and zero blocks stay holes. Image blocks stand at their own LBA
// unless their 32-block cluster is a key of PowRemaps; those clusters are written in a second pass
// through ReadUserBlock. For example, LBA 70 is read from wherever cluster 64 was moved.
bool CReplayedDisc::WriteUserImage(const std::string& path, uint32_t blocks, std::string* error) const {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(error, "cannot create " + path);
  bool ok = ftruncate(fd, static_cast<off_t>(uint64_t(blocks) * kBlockSize)) == 0;
  // The blocks in place, then each moved cluster from its newest replacement.
  std::set<uint32_t> moved;
  for (const auto& r : Disc.PowRemaps) moved.insert(r.first);
  for (auto it = blocks_.begin(); ok && it != blocks_.end() && it->first < blocks; ++it)
    if (!moved.count(static_cast<uint32_t>(it->first) / 32 * 32) && std::memcmp(it->second, kZeros, kBlockSize) != 0)
      ok = FullPwrite(fd, it->second, kBlockSize, static_cast<off_t>(it->first * kBlockSize));
  uint8_t block[kBlockSize];
  for (auto cluster = moved.begin(); ok && cluster != moved.end(); ++cluster)
    for (uint32_t lba = *cluster; ok && lba < *cluster + 32 && lba < blocks; ++lba) {
      ReadUserBlock(lba, block);
      ok = FullPwrite(fd, block, kBlockSize, static_cast<off_t>(uint64_t(lba) * kBlockSize));
    }
  close(fd);
  // True on success, else false with the message.
  return ok || Fail(error, "cannot write " + path);
}

// The image spans the larger of the written blocks and Capacity, with zero blocks left as holes.
// disc.state is written last, through ReplaceFile.
bool CReplayedDisc::WriteDisc(const std::string& dir, std::string* error) const {
  ostrel::MakeDirs(dir);
  if (!ostrel::MakePrivateFolder(dir)) return Fail(error, PrivateFolderProblem(dir));
  const std::string image = dir + "/image";
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(error, "cannot create " + image);
  const uint64_t blocks = std::max<uint64_t>(BlockSpan(), Disc.Capacity);
  bool ok = ftruncate(fd, static_cast<off_t>(blocks * kBlockSize)) == 0;
  for (auto it = blocks_.begin(); ok && it != blocks_.end(); ++it)
    if (std::memcmp(it->second, kZeros, kBlockSize) != 0)
      ok = FullPwrite(fd, it->second, kBlockSize, static_cast<off_t>(it->first * kBlockSize));
  close(fd);
  if (!ok) return Fail(error, "cannot write " + image);
  // Nothing of the cache or journal of another disc belongs to this one.
  for (const char* stale : {"/cache.undo", "/synced.state", "/journal"}) unlink((dir + stale).c_str());
  return ReplaceFile(dir + "/disc.state", Disc.Serialize()) || Fail(error, "cannot write " + dir + "/disc.state");
}

}  // namespace ostrel::mmc
