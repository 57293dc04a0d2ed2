// The state of an emulated disc: what the medium itself records (profile,
// sessions and tracks, format state, write protection, layer-jump data). The
// user data lives in a sparse image beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::mmc {

inline constexpr uint32_t kBlockSize = 2048;
// A BD cluster: the unit a pseudo-overwrite records anew in the spare area.
inline constexpr uint32_t kBdClusterBlocks = 32;

enum class DiscStatus : uint8_t { Empty = 0, Incomplete = 1, Complete = 2 };
enum class SessionState : uint8_t { Empty = 0, Incomplete = 1, Complete = 3 };

struct Track {
  uint32_t Number = 1;
  uint32_t Session = 1;
  uint32_t Start = 0;
  uint32_t Size = 0;        // blocks reserved for the track (to the disc end for the invisible track)
  uint32_t Nwa = 0;         // next writable address (sequential tracks)
  int64_t Lra = -1;         // last block written with user data, -1 none
  bool Reserved = false;    // made by RESERVE TRACK
  bool Closed = false;
  bool Invisible = false;   // the last, unreserved track of an open session
  bool Packet = true;       // incremental (packet) recording
  bool FixedPacket = false;
  uint32_t PacketSize = 0;
  uint8_t TrackMode = 7;    // CD control nibble (4 data, 5/7 incremental data)
  uint8_t DataMode = 1;     // 1 mode 1, 2 mode 2, 0xF unknown
  bool DirtySinceSync = false;  // user data written since the last cache sync
  uint32_t NextLayerJump = 0;
  uint32_t LastLayerJump = 0;

  uint32_t End() const { return Start + Size; }  // first block after the track
  bool Blank() const { return Nwa == Start && Lra < 0; }
  uint32_t Free() const { return Closed ? 0 : End() - Nwa; }
};

// Extents of blocks holding data, kept sorted and merged (random recording
// on write-once media and pseudo-overwrite).
struct ExtentSet {
  std::vector<std::pair<uint32_t, uint32_t>> Runs;  // [first, end)
  void Add(uint32_t first, uint32_t count);
  void Remove(uint32_t first, uint32_t count);
  bool ContainsAny(uint32_t first, uint32_t count) const;
  bool ContainsAll(uint32_t first, uint32_t count) const;
};

struct DiscState {
  uint16_t Profile = 0;          // the medium's current profile
  uint32_t Capacity = 0;         // user blocks the medium holds
  uint32_t Layer0Capacity = 0;   // dual-layer media, 0 otherwise
  DiscStatus Status = DiscStatus::Empty;
  bool Formatted = false;        // random-access media: the user area exists
  uint32_t FormattedBlocks = 0;  // size of the formatted user area
  bool Intermediate = false;     // DVD-RW quick format not yet completed
  uint8_t BackgroundStatus = 0;  // 0 none, 1 stopped, 2 running, 3 complete
  int64_t BackgroundStartMs = 0;
  int64_t BackgroundDoneMs = 0;  // wall ms when the running background format ends
  bool Mrw = false;              // Mount Rainier formatted
  bool Pow = false;              // BD-R pseudo-overwrite formatted
  bool PersistentWriteProtect = false;
  std::string Timestamp;         // 14 digits from SEND DISC STRUCTURE 0x0F
  uint32_t LayerJumpAddress = 0;
  uint32_t RemappedAnchor3 = 0;
  uint32_t RemappedAnchor4 = 0;
  uint32_t SessionCount = 1;     // sessions including an open last one
  bool LastSessionClosed = false;
  std::vector<Track> Tracks;
  ExtentSet Recorded;            // RRM and pseudo-overwrite bookkeeping
  // BD-R pseudo-overwrite: an overwrite of a recorded cluster (32 blocks) is
  // recorded in a new cluster of the spare area, and the disc's defect list
  // sends reads of the cluster there. The spare area lies in the image from
  // SpareStart (the end of the user area) for SpareBlocks blocks; SpareUsed
  // are taken. Each entry: the cluster's first block -> its replacement's
  // image block (the newest entry of a cluster holds).
  uint32_t SpareStart = 0;
  uint32_t SpareBlocks = 0;
  uint32_t SpareUsed = 0;
  std::vector<std::pair<uint32_t, uint32_t>> PowRemaps;
  // Mount Rainier defect table entries, as the disc records them: the
  // defective user block and its replacement (a block of the spare area as a
  // drive without Mount Rainier support addresses it), each 20 bits with a
  // status nibble in bits 20-23. An entry with status 0 on the defective
  // block and neither bit 2 nor 3 on the replacement moves the block; any
  // other entry moves nothing (the block keeps its data where it was).
  std::vector<std::pair<uint32_t, uint32_t>> MrwDefects;
  // Raw blocks of a Mount Rainier disc whose contents a test chose (a
  // damaged table, a misplaced "SIP" block), by the raw address.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> MrwRawBlocks;

  bool Erasable() const;
  bool Sequential() const;       // the profile records by next writable address
  bool RandomWritable() const;   // the profile overwrites any block
  Track* TrackOf(uint32_t lba);
  Track* TrackNumber(uint32_t number);
  Track* LastTrack() { return Tracks.empty() ? nullptr : &Tracks.back(); }
  uint32_t FirstTrackOfLastSession() const;
  SessionState LastSessionState() const;
  // Blocks a reader may address: READ CAPACITY's last block + 1.
  uint32_t ReadableBlocks() const;
  // Recorded (readable) test for one block.
  bool IsRecorded(uint32_t lba) const;
  // The image block that holds user block `lba` (a pseudo-overwrite
  // replacement, or the block itself).
  uint32_t ImageBlockOf(uint32_t lba) const;

  std::string Serialize() const;
  static bool Parse(const std::string& text, DiscState& out);
};

// Mount Rainier discs read raw: the raw address of the `index`-th block of
// the spare area that serves user block `user` (8 spare packets of 32 after
// every 136 packets of user data), and of user block `user` itself.
uint32_t MrwRawSpareBlock(uint32_t user, uint32_t index);
uint32_t MrwRawUserBlock(uint32_t user);
// The raw addresses of the seven defect tables and of copy `copy` (0-3) of
// block `block` (0-6) of table `table`.
uint32_t MrwRawTableBlock(uint32_t table, uint32_t block, uint32_t copy);

// The spare area a defect-managed BD keeps by default.
uint32_t BdDefaultSpare(uint32_t capacity);
bool IsRomProfile(uint16_t profile);
// Default capacity in blocks of a medium of `profile`.
uint32_t DefaultCapacity(uint16_t profile);
// A new disc. `state` is "blank", "appendable" or "complete" (the latter two
// with one closed session of `dataBlocks` written blocks, in the layout the
// profile records). Returns false for an unknown profile or state.
bool MakeDisc(uint16_t profile, const std::string& state, uint32_t capacity, uint32_t dataBlocks,
              DiscState& out, std::string* error);
// Lays a blank sequential medium out as one open invisible track.
void ResetToBlank(DiscState& disc);
// Where the session after one ending at `end` begins.
uint32_t NextSessionStart(const DiscState& disc, uint32_t end);
// Random-access media formatted over `blocks`.
void SetFormatted(DiscState& disc, uint32_t blocks);

}  // namespace ostrel::mmc
