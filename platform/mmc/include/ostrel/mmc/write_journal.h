// The emulated drive's write journal and its replay.
//
// While the drive setting `journal` is on, the drive appends every command
// that changes the medium to <disc directory>/journal, in the order it ran
// them, and the journal is never rotated or cleared (a synchronisation
// included). Replaying a prefix of it rebuilds the disc image and the disc
// state as a power cut right after that prefix leaves them (power_cut.h), so
// a test can cut a run at every command boundary or every synchronisation
// without running it again. The format is described in platform/mmc/README.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/power_cut.h"

namespace ostrel::mmc {

inline constexpr char kJournalMagic[8] = {'O', 'S', 'T', 'J', 'R', 'N', 'L', '1'};

enum class JournalKind : uint32_t {
  Base = 1,               // the disc when journaling began: its state and the image's recorded extents
  Write = 2,              // WRITE(10)/(12): the blocks and their data
  Sync = 3,               // SYNCHRONIZE CACHE
  ReserveTrack = 4,
  CloseTrackSession = 5,
  FormatUnit = 6,         // with its parameter list as data
  Blank = 7,
  Commit = 8,             // the drive wrote its cache out (before a command that needs it, an eject, WCE off, a FUA write on sequential media)
  Cut = 9,                // the cache was cut: a power cut, or a synchronisation that failed and lost it
};

// Flags of a record.
inline constexpr uint32_t kJournalCached = 1;      // Write: the data stays in the drive's cache
inline constexpr uint32_t kJournalFua = 2;         // Write: FUA was set
inline constexpr uint32_t kJournalErased = 4;      // FormatUnit, Blank: the whole image reads zeros after it
inline constexpr uint32_t kJournalPowerCycle = 8;  // Cut: the drive lost power (else a failed synchronisation lost the cache)

// Every record: this head, then StateBytes of the disc state after the
// record (DiscState::Serialize), then DataBytes of data. Host byte order.
struct JournalRecordHead {
  uint32_t Kind;
  uint32_t Flags;
  uint8_t Cdb[16];      // the command block, zeros for a record that is no command
  uint64_t ImageBlock;  // Write: the first image block written
  uint32_t Blocks;      // Write: the block count; Base: the number of extents
  uint32_t StateBytes;
  uint64_t DataBytes;   // Write: Blocks x 2048; Base: extents of {u64 block, u32 count, u32 0, data};
                        // FormatUnit: the parameter list; Cut: {u64 mode, u64 keep, u64 seed}
};
static_assert(sizeof(JournalRecordHead) == 48);

// The journal of the disc in drive `letter` ("" without a disc).
std::string JournalPath(char letter);
// Switches the drive's journal on or off. On, it writes the cache out and
// begins a new journal for the disc in the drive (and for every disc put in
// later) whose base is the disc as it is.
bool SetJournaling(char letter, bool on, std::string* error);

// A disc as a replay left it.
class CReplayedDisc {
 public:
  DiscState Disc;
  uint64_t LostBlocks = 0;  // cached blocks the cut dropped (the torn one included)

  // Image block `block` (2048 bytes; zeros where nothing was written).
  void ReadBlock(uint64_t block, uint8_t* out) const;
  // User block `lba` as a READ finds it: at the image block the disc's
  // moved clusters (pseudo-overwrite) send it to.
  void ReadUserBlock(uint32_t lba, uint8_t* out) const { ReadBlock(Disc.ImageBlockOf(lba), out); }
  // One past the highest image block that holds data.
  uint64_t BlockSpan() const;
  // The first image block whose content differs from the image file at
  // `path` (a shorter file reads as zeros past its end); -1 when none does.
  int64_t FirstDifference(const std::string& path) const;
  // A disc directory a drive can hold: disc.state and a sparse image of
  // `Disc.Capacity` blocks or more.
  bool WriteDisc(const std::string& dir, std::string* error) const;
  // The user blocks 0 to `blocks` - 1 as READs find them, a sparse image
  // file for a reader of the volume's blocks (a checker).
  bool WriteUserImage(const std::string& path, uint32_t blocks, std::string* error) const;

 private:
  friend class CWriteJournal;
  std::shared_ptr<const std::string> raw_;              // the journal the blocks point into
  std::map<uint64_t, const uint8_t*> blocks_;           // block -> its content
  std::vector<std::shared_ptr<std::vector<uint8_t>>> owned_;  // blocks cut inside
};

class CWriteJournal {
 public:
  bool Load(const std::string& path, std::string* error);
  // Records after the base.
  size_t Length() const { return records_.size(); }
  const JournalRecordHead& Record(size_t i) const { return records_[i].Head; }
  // The prefixes worth cutting, ascending: every command boundary (0 to
  // Length()), or every point where the drive was about to write its cache
  // out with writes pending, and the whole journal.
  enum class CutEvery { Command, Sync };
  std::vector<size_t> CutPoints(CutEvery every) const;
  // The disc after the first `prefix` records, then a power cut as `plan`.
  bool Replay(size_t prefix, const PowerCutPlan& plan, CReplayedDisc& out, std::string* error) const;

 private:
  struct Entry {
    JournalRecordHead Head;
    size_t State;  // offsets into raw_
    size_t Data;
  };
  std::shared_ptr<const std::string> raw_;
  Entry base_{};
  std::vector<Entry> records_;
};

// Puts a disc directory (CReplayedDisc::WriteDisc) into the drive as it is,
// image and all; the tray is opened and closed around it.
bool InsertRecordedDisc(char letter, const std::string& dir, std::string* error);

const char* JournalKindName(uint32_t kind);

}  // namespace ostrel::mmc
