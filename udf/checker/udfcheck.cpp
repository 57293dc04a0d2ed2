/*
 * Checks a UDF disc image read-only through one CChecker built for each CheckUdfImage call, which
 * writes every fault as text into the shared CheckResult and goes on wherever it can. Run fixes
 * the order of the checks. It reads the recognition sequence, the anchors and the volume
 * descriptor sequences first, which settle the revision, the tag version and the partition maps.
 * It then loads the VAT and the metadata partition, and both are needed to turn partition blocks
 * into image blocks. The file tree walk then records every block a file or structure uses
 * (m_UsedPhysical, m_UsedMetadataBlocks, m_Structures). The space bitmaps, the cross-link sweep
 * and the unallocated space check are measured against those records last.
 */
#include "udfcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace udfcheck {

// Shifts the most significant bit first with polynomial 0x1021, starting from 0 with no final XOR.
// Each byte is XORed into the top 8 of the 16 bits and then shifted 8 times. An empty input gives
// 0.
uint16_t Crc16Ccitt(const uint8_t* bytes, size_t count) {
  uint32_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc ^= uint32_t(bytes[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    crc &= 0xFFFF;
  }
  return uint16_t(crc);
}

// One line per kept error, then the left-out count line when errors were dropped past the cap.
std::string CheckResult::Summary() const {
  std::string s;
  for (const std::string& e : Errors) s += e + "\n";
  if (ErrorsLeftOut) s += LeftOutLine() + "\n";
  return s;
}

// For example, 3 dropped errors give "3 more errors left out", and none gives an empty string.
std::string CheckResult::LeftOutLine() const {
  return ErrorsLeftOut ? std::to_string(ErrorsLeftOut) + " more errors left out" : std::string();
}

namespace {

// Every block number in this file counts in units of this size, both in the image and in
// partitions.
constexpr uint32_t kSector = 2048;
// Marks an absent location, an unused VAT entry or a failed search. It is also the "no space
// bitmap" value of m_SpaceBitmap.Start.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Little-endian field readers; callers must keep the 2, 4 or 8 bytes inside their buffer.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

using Bytes = std::vector<uint8_t>;

// Output longer than 511 characters is cut off by vsnprintf, which still ends the buffer with a
// terminator.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Callers pass at most 0x10FFFF, either a CS0 8-bit byte or a decoded UTF-16 character. For
// example, 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) out += char(cp);
  else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) { out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
  else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;  // shown for a surrogate without its partner

// Decodes OSTA CS0 d-characters (compression ID first); false when malformed.
bool DecodeCs0(const uint8_t* p, size_t n, std::string& out) {
  // The output is cleared first, so a failed decode never leaves an earlier name behind.
  out.clear();
  // A zero-length string has no compression ID, and it decodes to an empty name.
  if (n == 0) return true;
  // With compression ID 8, each following byte is one code point from 0 to 255.
  if (p[0] == 8) {
    for (size_t i = 1; i < n; ++i) AppendUtf8(out, p[i]);
    return true;
  }
  if (p[0] == 16) {
    // With compression ID 16, the bytes after the ID must pair up into 16-bit units; an odd count
    // is malformed.
    if ((n - 1) % 2 != 0) return false;
    // 16-bit units are UTF-16 (big-endian): a surrogate pair is one character.
    for (size_t i = 1; i + 1 < n; i += 2) {
      uint32_t unit = uint32_t(p[i]) << 8 | p[i + 1];
      // A high surrogate is only joined when two more bytes follow it, so the read of p[i + 3]
      // stays inside n.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < n) {
        uint32_t low = uint32_t(p[i + 2]) << 8 | p[i + 3];
        if (low >= 0xDC00 && low < 0xE000) {
          // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      // A surrogate left unpaired, whether high or low, is shown as U+FFFD rather than encoded on
      // its own.
      AppendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
    }
    return true;
  }
  // Any other compression ID is malformed.
  return false;
}

struct Extent {
  uint32_t Start;   // partition-relative or absolute, as the context says
  uint32_t Length;  // bytes
};

// Blocks in use, as one extent of a partition, and what uses them.
struct UsedExtent {
  uint32_t Start;
  uint32_t Count;
  std::string What;
};

// Counts the set bits of a bitmap (bit i in byte i / 8, lowest first) in
// any range in constant time, after one pass over it.
class CBitCounter {
 public:
  // m_Before[w] holds the set bits in words 0..w-1. The trailing partial word is not summed and is
  // counted bit by bit in Rank. For example, 130 bits give 3 entries, and Rank(130) = m_Before[2]
  // + bits 128 and 129. Only the pointer is kept, so the bitmap must outlive the counter.
  CBitCounter(const uint8_t* bits, uint32_t count) : m_Bits(bits), m_Before(count / 64 + 1, 0) {
    for (uint32_t w = 0; w < count / 64; ++w) m_Before[w + 1] = m_Before[w] + uint32_t(__builtin_popcountll(Word(w)));
  }
  // Set bits in [from, to); both at most the bit count.
  uint32_t Count(uint32_t from, uint32_t to) const { return Rank(to) - Rank(from); }
  // The first set bit in [from, to); `to` when none.
  uint32_t First(uint32_t from, uint32_t to) const {
    // A linear scan, used only once an extent is known to hold a set bit.
    for (uint32_t i = from; i < to; ++i)
      if ((m_Bits[i / 8] >> (i % 8)) & 1) return i;
    return to;
  }

 private:
  // Builds the word from its 8 bytes, highest byte first, so that bit i of the word is bitmap bit
  // 64·w + i.
  uint64_t Word(uint32_t w) const {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | m_Bits[w * 8 + b];
    return v;
  }
  // Returns the set bits below at: the prefix sum of the whole words, plus the bits of the partial
  // word before at.
  uint32_t Rank(uint32_t at) const {
    uint32_t n = m_Before[at / 64];
    for (uint32_t i = at / 64 * 64; i < at; ++i) n += (m_Bits[i / 8] >> (i % 8)) & 1;
    return n;
  }
  const uint8_t* m_Bits;
  std::vector<uint32_t> m_Before;  // set bits before each 64-bit word
};

// Kind is one of "type1", "sparable", "virtual", "metadata" or "unknown", and later steps branch
// on that string. The sparable and metadata fields are filled only for their own kind.
struct PartitionMap {
  std::string Kind;
  uint16_t PartitionNumber = 0;
  // sparable
  uint16_t PacketLength = 0;
  std::vector<uint32_t> SparingLocations;
  uint32_t SparingTableSize = 0;
  // metadata
  uint32_t MetadataFile = 0, MetadataMirror = 0, MetadataBitmap = 0, AllocationUnit = 0;
  uint16_t AlignmentUnit = 0;
  uint8_t MetadataFlags = 0;
};

class CChecker {
 public:
  // The block count is the file size divided by 2048, rounded down. A file that fails to open
  // leaves m_Fd at -1 and m_Blocks at 0, and Run then reports it.
  CChecker(const std::string& path, const CheckOptions& options, CheckResult& result)
      : m_Options(options), m_Result(result) {
    m_Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (m_Fd >= 0 && ::fstat(m_Fd, &st) == 0) m_Blocks = uint64_t(st.st_size) / kSector;
  }
  ~CChecker() {
    if (m_Fd >= 0) ::close(m_Fd);
  }

  void Run();

 private:
  // Errors past the cap are counted, not kept: a hostile image costs a line
  // of report, not one per block.
  void Error(const std::string& text) {
    // Keeps up to kMaxErrors texts in the result; any error past that only adds to ErrorsLeftOut.
    if (m_Result.Errors.size() < kMaxErrors) m_Result.Errors.push_back(text);
    else ++m_Result.ErrorsLeftOut;
  }

  // Every length is checked against the image before anything is allocated
  // for it: a hostile extent length costs an error, not the memory it names.
  bool Read(uint64_t block, uint32_t count, Bytes& out) {
    // A range past the image still leaves one zeroed block in out, so a caller that reads fixed
    // offsets of the first block stays inside the buffer.
    if (block + count > m_Blocks) {
      out.assign(kSector, 0);
      Error(Format("block %llu (+%u) lies beyond the image's %llu blocks", (unsigned long long)block, count,
                   (unsigned long long)m_Blocks));
      return false;
    }
    // The buffer is zero-filled before the read, so a short pread leaves zeros where nothing was
    // read and returns false.
    out.assign(size_t(count) * kSector, 0);
    ssize_t n = ::pread(m_Fd, out.data(), out.size(), off_t(block * kSector));
    return n == ssize_t(out.size());
  }
  // The failure is ignored here: the block is always 2048 bytes, and zeros stand wherever it could
  // not be read.
  Bytes ReadBlock(uint64_t block) {
    Bytes b;
    Read(block, 1, b);
    return b;
  }

  // Checks a descriptor tag. crcLength: the exact length expected, or -1 for
  // "as recorded, within the buffer".
  bool CheckTag(const uint8_t* p, size_t available, uint16_t id, uint32_t location, long crcLength,
                const std::string& what) {
    // The checksum is the byte sum, modulo 256, of tag bytes 0 to 15 leaving out byte 4, where the
    // sum itself is stored.
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
      if (i != 4) sum = uint8_t(sum + p[i]);
    bool ok = true;
    if (Le16(p) != id) {
      Error(Format("%s: tag identifier %u, expected %u", what.c_str(), Le16(p), id));
      // With the wrong identifier the rest of the tag is not judged, so only one error is
      // reported.
      return false;
    }
    if (sum != p[4]) { Error(what + ": tag checksum wrong"); ok = false; }
    if (p[5] != 0) { Error(what + ": tag reserved byte not zero"); ok = false; }
    uint16_t version = Le16(p + 2);
    // Descriptors read before CheckVolumeDescriptors (the anchors) have their versions kept and
    // judged once the revision fixes m_TagVersion.
    if (m_TagVersion == 0) {
      m_PendingVersions.emplace_back(what, version);  // judged once the revision is known
    } else if (version != m_TagVersion) {
      Error(Format("%s: descriptor version %u, expected %u", what.c_str(), version, m_TagVersion));
      ok = false;
    }
    uint16_t length = Le16(p + 10);
    // The CRC length field is 16-bit, so the expected length is capped at 0xFFFF before comparing.
    if (crcLength >= 0 && length != uint16_t(std::min<long>(crcLength, 0xFFFF))) {
      Error(Format("%s: CRC length %u, expected %ld", what.c_str(), length, crcLength));
      ok = false;
    }
    // Returns before the CRC is computed so that the CRC never reads past available.
    if (size_t(length) + 16 > available) {
      Error(Format("%s: CRC length %u runs past the descriptor", what.c_str(), length));
      return false;
    }
    if (Crc16Ccitt(p + 16, length) != Le16(p + 8)) { Error(what + ": descriptor CRC wrong"); ok = false; }
    // location is whatever the caller says the tag should hold: the absolute block for volume
    // structures, or the partition block for file-set structures.
    if (Le32(p + 12) != location) {
      Error(Format("%s: tag location %u, expected %u", what.c_str(), Le32(p + 12), location));
      ok = false;
    }
    return ok;
  }

  bool CheckDstring(const uint8_t* p, size_t n, const std::string& what, std::string* text = nullptr) {
    // The last byte holds the count of used bytes, compression ID included, so n must be at least
    // 1.
    uint8_t used = p[n - 1];
    bool allZero = std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
    // An all-zero field is an empty string and is accepted.
    if (allZero) {
      if (text) text->clear();
      return true;
    }
    // For example, with n = 32 and used = 6, bytes 6 to 30 must be zero and bytes 0 to 5 are
    // decoded.
    if (used == 0 || used > n - 1) { Error(what + ": d-string length byte out of range"); return false; }
    for (size_t i = used; i < n - 1; ++i)
      if (p[i] != 0) { Error(what + ": d-string has bytes after its length"); return false; }
    std::string s;
    if (!DecodeCs0(p, used, s)) { Error(what + ": d-string compression ID or length invalid"); return false; }
    if (text) *text = s;
    return true;
  }

  bool CheckUdfIdentifier(const uint8_t* p, const char* text, const std::string& what) {
    // The identifier takes bytes 1 to 23 of the entity; the zeroed 24th char ends the copy as a C
    // string even when all 23 are used.
    char id[24] = {};
    std::memcpy(id, p + 1, 23);
    if (std::strcmp(id, text) != 0) { Error(what + ": identifier \"" + id + "\", expected \"" + text + "\""); return false; }
    if (p[0] != 0) Error(what + ": entity flags not zero");
    // The suffix begins with the UDF revision. It is compared with m_Revision, which is 0 until
    // CheckVolumeDescriptors sets it.
    if (Le16(p + 24) != m_Revision) Error(Format("%s: UDF revision %04x, expected %04x", what.c_str(), Le16(p + 24), m_Revision));
    return true;
  }

  void CheckVrs();
  void CheckAnchors();
  void ReadSequence(const Extent& extent, std::map<uint16_t, std::pair<uint32_t, Bytes>>& out, const char* name);
  void CheckVolumeDescriptors();
  void CheckPartitionMaps(const uint8_t* lvd);
  void CheckIntegrity();
  void CheckSparingTables();
  void LoadVat();
  uint64_t DataEnd();
  uint32_t FindVat();
  void LoadMetadata();
  void CheckFileSet();
  // A directory's entries, in the order its identifiers name them.
  struct Child {
    uint16_t Ref;
    uint32_t Block;
    bool IsDirectory;
  };
  // Walks the tree below a root (the root directory or the system stream
  // directory) depth first, on a stack of its own: a tree as deep as it has
  // directories costs memory for each, never a frame of the machine's stack.
  void WalkTree(uint16_t ref, uint32_t block, bool streams);
  // Reads one directory's identifiers; false when it was seen before or
  // cannot be read (nothing below it is walked then).
  bool ReadDirectory(uint16_t ref, uint32_t block, uint16_t parentRef, uint32_t parentBlock, bool streams, bool top,
                     std::vector<Child>& children);
  void CheckChildFile(const Child& child, bool streams);
  void CheckSpaceBitmap();
  void CheckUnallocatedSpace();

  // Address translation: block of partition reference ref to absolute block.
  std::optional<uint64_t> ToAbsolute(uint16_t ref, uint32_t block);
  std::optional<uint64_t> PhysicalToAbsolute(uint32_t block);
  // Extents of zero blocks are left out, so the bitmap and cross-link checks never see empty
  // owners.
  void MarkPhysical(uint32_t block, uint32_t count, const std::string& what) {
    if (count) m_UsedPhysical.push_back({block, count, what});
  }
  // Reports the blocks of each extent in `used` that `bitmap` (1 = free, of
  // `bits` bits) marks free or does not hold: one error per extent.
  void CheckUsedAgainstBitmap(const std::vector<UsedExtent>& used, const uint8_t* bitmap, uint32_t bits,
                              const char* blocksAre, const char* beyond);
  // Reports every extent of `used` that names a block an extent before it
  // (in block order) names too: two owners of one block, one error each.
  void CheckCrossLinks(const std::vector<UsedExtent>& used, const char* blocksAre);
  // Marks the physical blocks behind a block of partition reference ref.
  void MarkUsed(uint16_t ref, uint32_t block, uint32_t count, const std::string& what);

  struct FileRecord {
    Bytes Entry;           // the whole entry block(s)
    bool Extended = false;
    uint8_t FileType = 0;
    uint16_t Flags = 0;
    uint16_t LinkCount = 0;
    uint64_t UniqueId = 0;
    uint64_t InformationLength = 0;
    Bytes Data;            // the file's data (embedded or read from its extents)
    // 176 bytes for a file entry, 216 for an extended one. The last 8 fixed bytes hold the
    // extended attribute and descriptor lengths read below.
    size_t FixedLength() const { return Extended ? 216 : 176; }
    uint32_t ExtendedAttributesLength() const { return Le32(Entry.data() + FixedLength() - 8); }
    uint32_t DescriptorsLength() const { return Le32(Entry.data() + FixedLength() - 4); }
  };
  // Reads the entry and, with `wantData`, the data it holds or points at.
  bool ReadFileEntry(uint16_t ref, uint32_t block, FileRecord& rec, const std::string& what, bool wantData = true);
  // Blocks partition reference ref addresses (its VAT entries, the metadata
  // file's blocks); 0 when none.
  uint64_t PartitionBlocks(uint16_t ref) const;

  int m_Fd = -1;
  uint64_t m_Blocks = 0;
  CheckOptions m_Options;
  CheckResult& m_Result;

  // 0 until the revision is known: version 3 from UDF 2.00, version 2 before.
  uint16_t m_TagVersion = 0;
  std::vector<std::pair<std::string, uint16_t>> m_PendingVersions;
  uint16_t m_Revision = 0;
  std::string m_Nsr;
  Extent m_MainVds{}, m_ReserveVds{}, m_Integrity{};
  // The key is the descriptor tag identifier. The value is its block and its bytes, cut to the
  // descriptor's own length.
  std::map<uint16_t, std::pair<uint32_t, Bytes>> m_Main, m_Reserve;
  Bytes m_LvdLabel;
  std::vector<PartitionMap> m_Maps;
  // Only one partition descriptor is kept, so every map must name this one partition.
  uint32_t m_PartStart = 0, m_PartLength = 0, m_AccessType = 0;
  Extent m_SpaceBitmap{kNone, 0};
  Bytes m_Lvid;
  bool m_HasVat = false;
  std::vector<uint32_t> m_Vat;
  Bytes m_VatHeaderLabel;
  // Left at kNone unless a UDF 2.00 or later VAT header supplies the counts.
  uint32_t m_VatFiles = kNone, m_VatDirs = kNone;
  std::vector<std::pair<uint32_t, uint32_t>> m_MetadataExtents;  // partition blocks, block counts
  Bytes m_MetadataBitmap;  // bits of the metadata partition (1 = free)
  uint32_t m_MetadataBitmapBits = 0;
  std::vector<UsedExtent> m_UsedPhysical;       // physical partition blocks in use
  std::vector<UsedExtent> m_UsedMetadataBlocks;  // metadata partition blocks in use
  // Every identifier that is not deleted counts, the parent entries included, so a directory's
  // link count covers its subdirectories' parent entries.
  std::map<std::pair<uint16_t, uint32_t>, int> m_References;  // FIDs per ICB
  std::map<std::pair<uint16_t, uint32_t>, FileRecord> m_Files;
  std::set<std::pair<uint16_t, uint32_t>> m_Visited;
  std::map<std::pair<uint16_t, uint32_t>, std::vector<uint32_t>> m_FidUnique;  // unique IDs the FIDs record
  uint64_t m_MaxUniqueId = 0;
  // Counts plain files, leaving out stream files and files flagged 0x2000; m_Files is the table of
  // entries read.
  uint32_t m_Files_ = 0, m_Dirs = 0;
  // Only CheckUnallocatedSpace uses these ranges, so every step that finds a structure must run
  // before it.
  std::vector<std::pair<uint64_t, uint64_t>> m_Structures;  // absolute [start, end) of volume structures
};

void CChecker::CheckVrs() {
  // The sequence starts at block 16 of the session, which is byte 32768 with 2048-byte blocks.
  uint64_t at = uint64_t(m_Options.SessionStart) + 16;
  if (at >= m_Blocks) {
    if (m_Options.RequireVrs) Error("no volume recognition sequence");
    return;
  }
  // ISO 9660 descriptors (a bridge) may come first: CD001 and CDW02 up to
  // and including the set terminator (type 255), then the extended area.
  Bytes b = ReadBlock(at);
  // Up to 32 ISO 9660 descriptors are skipped, and the skip never moves onto the image's last
  // block.
  for (int skipped = 0; skipped < 32 && at + 1 < m_Blocks; ++skipped) {
    bool iso = std::memcmp(b.data() + 1, "CD001", 5) == 0 || std::memcmp(b.data() + 1, "CDW02", 5) == 0;
    if (!iso) break;
    b = ReadBlock(++at);
  }
  // A missing sequence is only a fault when --vrs asked for one.
  if (std::memcmp(b.data() + 1, "BEA01", 5) != 0) {
    if (m_Options.RequireVrs) Error("no BEA01 at the start of the volume recognition sequence");
    return;
  }
  bool sawNsr = false;
  // Scans at most 63 blocks after BEA01 for NSR descriptors up to TEA01.
  for (uint64_t block = at + 1; block < at + 64 && block < m_Blocks; ++block) {
    b = ReadBlock(block);
    std::string id(reinterpret_cast<const char*>(b.data() + 1), 5);
    // Every descriptor here needs structure type 0 and version 1.
    if (b[0] != 0 || b[6] != 1) Error(Format("VRS descriptor at %llu: type or version wrong", (unsigned long long)block));
    if (id == "NSR02" || id == "NSR03") { m_Nsr = id; sawNsr = true; continue; }
    if (id == "TEA01") {
      if (!sawNsr) Error("VRS has no NSR descriptor");
      return;
    }
    // Any other descriptor ends the scan with that one error.
    Error("VRS holds an unexpected descriptor \"" + id + "\"");
    return;
  }
  // Reached when 63 blocks or the end of the image passed without TEA01.
  Error("VRS is not terminated by TEA01");
}

void CChecker::CheckAnchors() {
  const uint64_t s = m_Options.SessionStart;
  // Session start + 256 and + 512 are always tried. Any that lies past the image is skipped in the
  // loop.
  std::vector<uint64_t> candidates = {s + 256, s + 512};
  // The end copies are only tried when the image is large enough that N - 257 lies past session
  // start + 256. For example, with 514 blocks and session start 0 they are 257 and 513.
  if (m_Blocks > s + 513) {
    candidates.push_back(m_Blocks - 257);
    candidates.push_back(m_Blocks - 1);
  }
  bool first = true;
  for (uint64_t block : candidates) {
    if (block >= m_Blocks) continue;
    Bytes b = ReadBlock(block);
    // A block without tag 2 is no anchor, and it is skipped without error because any of the
    // positions may be empty.
    if (Le16(b.data()) != 2) continue;
    std::string what = Format("anchor at %llu", (unsigned long long)block);
    // The anchor is 512 bytes, so the CRC covers the 496 bytes after the tag.
    if (!CheckTag(b.data(), 512, 2, uint32_t(block), 496, what)) continue;
    // The main sequence extent sits at 16 (length, then location) and the reserve extent at 24.
    Extent main{Le32(b.data() + 20), Le32(b.data() + 16)};
    Extent reserve{Le32(b.data() + 28), Le32(b.data() + 24)};
    for (int i = 32; i < 512; ++i)
      if (b[i] != 0) { Error(what + ": reserved bytes not zero"); break; }
    // The first sound anchor fixes both sequences; every later one must name the same extents.
    if (first) {
      m_MainVds = main;
      m_ReserveVds = reserve;
      first = false;
    } else if (main.Start != m_MainVds.Start || main.Length != m_MainVds.Length ||
               reserve.Start != m_ReserveVds.Start || reserve.Length != m_ReserveVds.Length) {
      Error(what + ": points at other descriptor sequences than the first anchor");
    }
    m_Result.AnchorBlocks.push_back(uint32_t(block));
    m_Structures.push_back({block, block + 1});
  }
  if (first) Error("no anchor volume descriptor pointer at session start + 256, + 512 or the volume end");
  // 16 blocks of 2048 bytes, 32768 bytes in all, is the shortest length accepted for either
  // sequence.
  if (m_MainVds.Length < 16 * kSector && !first) Error("main volume descriptor sequence shorter than 16 blocks");
  if (m_ReserveVds.Length < 16 * kSector && !first) Error("reserve volume descriptor sequence shorter than 16 blocks");
}

// Lengths by tag id: 6 (LVD) is 440 plus its map table length, 7 is 24 plus 8 bytes per extent,
// and every other descriptor is 512. For example, an LVD with one 6-byte map gives 446.
uint64_t DescriptorLength(uint16_t id, const uint8_t* p) {
  switch (id) {
    case 6: return 440ull + Le32(p + 264);
    case 7: return 24 + 8ull * Le32(p + 20);
    default: return 512;
  }
}

void CChecker::ReadSequence(const Extent& extent, std::map<uint16_t, std::pair<uint32_t, Bytes>>& out,
                            const char* name) {
  // Only whole blocks of the extent are read; a partial last block is ignored.
  uint32_t blocks = extent.Length / kSector;
  bool terminated = false;
  for (uint32_t i = 0; i < blocks; ++i) {
    uint64_t block = uint64_t(extent.Start) + i;
    Bytes b = ReadBlock(block);
    uint16_t id = Le16(b.data());
    // A block whose first 16 bytes are zero is unrecorded and ends the sequence.
    if (id == 0 && std::all_of(b.begin(), b.begin() + 16, [](uint8_t x) { return x == 0; })) break;
    std::string what = Format("%s descriptor %u at %llu", name, id, (unsigned long long)block);
    // Only tag ids 1 and 4 to 8 are accepted; 2, 3 and anything else stop the walk.
    if (id < 1 || id > 8 || id == 2 || id == 3) {
      Error(what + ": not a volume descriptor");
      break;
    }
    const uint64_t length = DescriptorLength(id, b.data());
    // A length past the block would run the CRC past the buffer, so the walk stops here.
    if (length > kSector) { Error(what + ": longer than a block"); break; }
    // The descriptor is kept even when its tag is faulty, so the main and reserve comparison and
    // the later field checks still run.
    CheckTag(b.data(), kSector, id, uint32_t(block), long(length) - 16, what);
    if (id == 8) { terminated = true; break; }
    // A repeated type overwrites the earlier copy below.
    if (out.count(id)) Error(what + ": descriptor type appears twice");
    // Cut to the descriptor's length, so the main and reserve comparison ignores the rest of the
    // block.
    b.resize(size_t(length));
    out[id] = {uint32_t(block), b};
  }
  // The whole extent counts as a volume structure, however much of it is recorded.
  m_Structures.push_back({extent.Start, uint64_t(extent.Start) + blocks});
  // For example, a 16-block extent holding 5 descriptors and then a zero block is reported. The
  // check only stays quiet when every block held a kept descriptor.
  if (!terminated && blocks > out.size()) Error(std::string(name) + " sequence has no terminating descriptor");
}

void CChecker::CheckPartitionMaps(const uint8_t* lvd) {
  uint32_t tableLength = Le32(lvd + 264);
  uint32_t count = Le32(lvd + 268);
  // Maps begin at offset 440, and the stored LVD holds exactly 440 + tableLength bytes, so every
  // read below must stay under tableLength.
  const uint8_t* p = lvd + 440;
  uint32_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Two bytes (type and length) are needed before a map can be read.
    if (uint64_t(used) + 2 > tableLength) { Error("partition map table shorter than its maps"); return; }
    uint8_t type = p[0], length = p[1];
    std::string what = Format("partition map %u", i);
    // Fields are read only inside the map, and the map only inside the table
    // (which the descriptor's length holds); a map of no length ends the walk.
    const uint8_t needed = type == 1 ? 6 : type == 2 ? 64 : 2;
    if (length < needed) { Error(what + Format(": map length %u too short for map type %u", length, type)); return; }
    if (uint64_t(used) + length > tableLength) { Error("partition map table shorter than its maps"); return; }
    PartitionMap map;
    if (type == 1) {
      if (length != 6) Error(what + ": type 1 map length not 6");
      if (Le16(p + 2) != 1) Error(what + ": volume sequence number not 1");
      map.Kind = "type1";
      map.PartitionNumber = Le16(p + 4);
    } else if (type == 2) {
      if (length != 64) Error(what + ": type 2 map length not 64");
      if (p[2] != 0 || p[3] != 0) Error(what + ": reserved bytes not zero");
      char id[24] = {};
      // The identifier sits in the map's entity at offset 4: flags at 4, identifier bytes 5 to 27.
      std::memcpy(id, p + 5, 23);
      std::string ident(id);
      if (Le16(p + 36) != 1) Error(what + ": volume sequence number not 1");
      map.PartitionNumber = Le16(p + 38);
      if (ident == "*UDF Virtual Partition") {
        map.Kind = "virtual";
        for (int k = 40; k < 64; ++k)
          if (p[k] != 0) { Error(what + ": reserved bytes not zero"); break; }
      } else if (ident == "*UDF Sparable Partition") {
        map.Kind = "sparable";
        map.PacketLength = Le16(p + 40);
        uint8_t tables = p[42];
        map.SparingTableSize = Le32(p + 44);
        if (map.PacketLength != 32 && map.PacketLength != 16) Error(what + ": packet length not 16 or 32");
        if (m_Revision < 0x0250 && map.PacketLength != 32) Error(what + ": packet length must be 32 before UDF 2.50");
        if (tables < 1 || tables > 4) Error(what + ": number of sparing tables not 1 to 4");
        if (p[43] != 0) Error(what + ": reserved byte not zero");
        for (int k = 0; k < 4; ++k) {
          uint32_t loc = Le32(p + 48 + 4 * k);
          // Locations beyond the table count must be zero.
          if (k < tables) map.SparingLocations.push_back(loc);
          else if (loc != 0) Error(what + ": unused sparing table location not zero");
        }
      } else if (ident == "*UDF Metadata Partition") {
        map.Kind = "metadata";
        if (m_Revision < 0x0250) Error(what + ": metadata partition before UDF 2.50");
        map.MetadataFile = Le32(p + 40);
        map.MetadataMirror = Le32(p + 44);
        map.MetadataBitmap = Le32(p + 48);
        map.AllocationUnit = Le32(p + 52);
        map.AlignmentUnit = Le16(p + 56);
        map.MetadataFlags = p[58];
        if (map.AllocationUnit == 0) Error(what + ": allocation unit size zero");
        if (map.AlignmentUnit == 0) Error(what + ": alignment unit size zero");
        if (map.MetadataFlags > 1) Error(what + ": undefined flags");
        for (int k = 59; k < 64; ++k)
          if (p[k] != 0) { Error(what + ": reserved bytes not zero"); break; }
      } else {
        Error(what + ": unknown type 2 identifier \"" + ident + "\"");
        map.Kind = "unknown";
      }
      // The entity at offset 4 also carries the revision, which is checked against the LVD's.
      if (map.Kind != "unknown") CheckUdfIdentifier(p + 4, ident.c_str(), what);
      if (p[4 + 26] != 0 && (p[4 + 26] != 4 || p[4 + 27] != 5)) {
        // OS class and identifier: any defined pair is fine; only note garbage.
        if (p[4 + 26] > 7) Error(what + ": OS class out of range");
      }
    } else {
      Error(what + Format(": unknown map type %u", type));
      return;
    }
    m_Maps.push_back(map);
    m_Result.PartitionMaps.push_back(map.Kind);
    // The next map starts right after this one's recorded length.
    used += length;
    p += length;
  }
  // Bytes left over in the table, or a table too short for the count, are reported here.
  if (used != tableLength) Error(Format("map table length %u, maps take %u", tableLength, used));
}

void CChecker::CheckVolumeDescriptors() {
  ReadSequence(m_MainVds, m_Main, "main");
  ReadSequence(m_ReserveVds, m_Reserve, "reserve");
  // These descriptor types must appear in both sequences.
  for (uint16_t id : {1, 4, 5, 6, 7}) {
    auto m = m_Main.find(id), r = m_Reserve.find(id);
    if (m == m_Main.end()) { Error(Format("main sequence lacks descriptor %u", id)); continue; }
    if (r == m_Reserve.end()) { Error(Format("reserve sequence lacks descriptor %u", id)); continue; }
    const Bytes& a = m->second.second;
    const Bytes& b = r->second.second;
    // Copies at different blocks differ only in tag byte 4 (checksum) and bytes 12 to 15
    // (location); every other byte must match.
    if (a.size() != b.size() || std::memcmp(a.data() + 16, b.data() + 16, a.size() - 16) != 0 ||
        std::memcmp(a.data(), b.data(), 4) != 0 || std::memcmp(a.data() + 5, b.data() + 5, 7) != 0)
      Error(Format("reserve copy of descriptor %u differs from the main copy", id));
  }
  // The fields below are read from the LVD, PD and PVD, so a missing one ends the step.
  if (!m_Main.count(6) || !m_Main.count(5) || !m_Main.count(1)) return;

  const uint8_t* lvd = m_Main[6].second.data();
  const uint8_t* domain = lvd + 216;
  char did[24] = {};
  std::memcpy(did, domain + 1, 23);
  if (std::string(did) != "*OSTA UDF Compliant") Error("LVD domain identifier is not *OSTA UDF Compliant");
  // The revision is the first field of the domain entity's suffix, and every later revision test
  // depends on it.
  m_Revision = Le16(domain + 24);
  m_Result.Revision = m_Revision;
  static const uint16_t kRevisions[] = {0x0102, 0x0150, 0x0200, 0x0201, 0x0250, 0x0260};
  if (std::find(std::begin(kRevisions), std::end(kRevisions), m_Revision) == std::end(kRevisions))
    Error(Format("unknown UDF revision %04x", m_Revision));
  // For example, revision 0x0250 requires version 3, so an anchor read earlier with version 2 is
  // reported in the loop below.
  m_TagVersion = m_Revision >= 0x0200 ? 3 : 2;
  for (const auto& [what, version] : m_PendingVersions)
    if (version != m_TagVersion) Error(Format("%s: descriptor version %u, expected %u", what.c_str(), version, m_TagVersion));
  m_PendingVersions.clear();
  if (!m_Nsr.empty() && m_Nsr != (m_Revision >= 0x0200 ? "NSR03" : "NSR02"))
    Error("VRS " + m_Nsr + " does not suit the UDF revision");
  if (Le32(lvd + 212) != kSector) Error("logical block size not 2048");
  if (!CheckDstring(lvd + 84, 128, "LVD logical volume identifier", &m_Result.LogicalVolumeIdentifier)) {}
  m_LvdLabel.assign(lvd + 84, lvd + 212);
  CheckPartitionMaps(lvd);
  // The integrity sequence extent: location at 436, length at 432.
  m_Integrity = {Le32(lvd + 436), Le32(lvd + 432)};

  const uint8_t* pvd = m_Main[1].second.data();
  CheckDstring(pvd + 24, 32, "PVD volume identifier", &m_Result.VolumeIdentifier);
  CheckDstring(pvd + 72, 128, "PVD volume set identifier");
  if (Le16(pvd + 56) != 1 || Le16(pvd + 58) != 1) Error("PVD volume sequence numbers not 1");
  if (Le16(pvd + 24 + 32 + 4) > 3 || Le16(pvd + 62) > 3) Error("PVD interchange level out of range");

  const uint8_t* pd = m_Main[5].second.data();
  char contents[24] = {};
  std::memcpy(contents, pd + 25, 23);
  // The partition contents identifier must match the NSR generation of the revision.
  if (std::string(contents) != (m_Revision >= 0x0200 ? "+NSR03" : "+NSR02"))
    Error(std::string("partition contents ") + contents + " does not suit the UDF revision");
  m_AccessType = Le32(pd + 184);
  if (m_AccessType > 4) Error("partition access type out of range");
  m_PartStart = Le32(pd + 188);
  m_PartLength = Le32(pd + 192);
  // With one kept descriptor, every map must name its partition number.
  for (const PartitionMap& m : m_Maps)
    if (m.PartitionNumber != Le16(pd + 22)) Error("a partition map names a partition without descriptor");
  const uint8_t* phd = pd + 56;
  // The unallocated space table field at 0 must be empty, because this checker cannot read one.
  if (Le32(phd + 0) != 0) Error("unallocated space table not supported by this checker");
  // The space bitmap's length is in the low 30 bits, and its position at 12 is partition-relative.
  // A zero length leaves m_SpaceBitmap at kNone.
  if ((Le32(phd + 8) & 0x3FFFFFFF) != 0) m_SpaceBitmap = {Le32(phd + 12), Le32(phd + 8) & 0x3FFFFFFF};
  // The fields at 16, 24 and 32 name other tables, and all of them must be empty.
  for (int k = 16; k < 40; k += 8)
    if (Le32(phd + k) != 0) Error("partition header names tables this volume should not have");

  if (m_Main.count(4)) {
    const uint8_t* iuvd = m_Main[4].second.data();
    CheckUdfIdentifier(iuvd + 20, "*UDF LV Info", "IUVD");
    // The identifier must be the same 128 bytes as the LVD's, length byte included.
    if (std::memcmp(iuvd + 116, lvd + 84, 128) != 0) Error("IUVD logical volume identifier differs from the LVD's");
    CheckDstring(iuvd + 244, 36, "IUVD information 1");
    CheckDstring(iuvd + 280, 36, "IUVD information 2");
    CheckDstring(iuvd + 316, 36, "IUVD information 3");
  }
}

void CChecker::CheckIntegrity() {
  if (m_Integrity.Length < kSector) { Error("integrity sequence extent empty"); return; }
  // The sequence may hold several descriptors, one after the other, and go
  // on in a next extent when a system that wrote to the volume needed more
  // room: the last one recorded prevails.
  uint64_t lvidBlock = kNone;
  // Up to 16 chained extents are followed, so a loop of next-extent pointers ends.
  Extent extent = m_Integrity;
  for (int extents = 0; extents < 16 && extent.Length >= kSector; ++extents) {
    m_Structures.push_back({extent.Start, uint64_t(extent.Start) + extent.Length / kSector});
    Extent next{0, 0};
    for (uint32_t i = 0; i < extent.Length / kSector; ++i) {
      const uint64_t at = uint64_t(extent.Start) + i;
      if (at >= m_Blocks) break;
      Bytes t = ReadBlock(at);
      // A block other than an integrity descriptor (tag 9) ends the extent, so the last descriptor
      // read prevails.
      if (Le16(t.data()) != 9) break;  // the terminator or unrecorded
      lvidBlock = at;
      // Start and Length of the next integrity extent, taken from the latest descriptor; a zero
      // length ends the chain.
      next = {Le32(t.data() + 36), Le32(t.data() + 32)};
    }
    extent = next;
  }
  if (lvidBlock == kNone) { Error("integrity sequence holds no integrity descriptor"); return; }
  Bytes b = ReadBlock(lvidBlock);
  uint32_t partitions = Le32(b.data() + 72);
  uint32_t iuLength = Le32(b.data() + 76);
  // For example, 1 partition and 46 bytes of implementation use give 134 bytes. The 64-bit
  // multiply keeps a huge count from wrapping below the block limit.
  size_t length = 80 + 8ull * partitions + iuLength;
  if (length > kSector) { Error("LVID longer than a block"); return; }
  if (!CheckTag(b.data(), kSector, 9, uint32_t(lvidBlock), long(length) - 16, "LVID")) return;
  m_Lvid.assign(b.begin(), b.begin() + long(length));
  if (partitions != m_Maps.size()) Error("LVID number of partitions differs from the number of maps");
  if (iuLength < 46) { Error("LVID implementation use shorter than 46 bytes"); return; }
  uint32_t type = Le32(b.data() + 28);
  // Close (1) is required, except that a VAT disc may stay open (0). LoadVat has already set
  // m_HasVat when this runs.
  if (type != 1 && !(m_HasVat && type == 0)) Error(Format("LVID integrity type %u (expected close)", type));
  const uint8_t* iu = b.data() + 80 + 8 * partitions;
  // The UDF revisions in the implementation use: minimum read at 40, minimum write at 42, maximum
  // write at 44.
  uint16_t minRead = Le16(iu + 40), minWrite = Le16(iu + 42), maxWrite = Le16(iu + 44);
  if (minRead > minWrite || minWrite > maxWrite) Error("LVID UDF revisions out of order");
  if (minRead > m_Revision || maxWrite < m_Revision)
    Error(Format("LVID revisions %04x-%04x do not cover the domain's %04x", minRead, maxWrite, m_Revision));
  for (uint32_t i = 0; i < partitions && i < m_Maps.size(); ++i) {
    // The free space table starts at 80, and the size table follows it after 4 bytes for each
    // partition. LVID entry i is matched with map i.
    uint32_t free = Le32(b.data() + 80 + 4 * i), size = Le32(b.data() + 80 + 4 * partitions + 4 * i);
    const std::string& kind = m_Maps[i].Kind;
    // These partitions have no blocks of their own, so the size must be 0 or kNone and the free
    // space is not judged.
    if (kind == "virtual" || kind == "metadata") {
      if (size != kNone && size != 0) Error(Format("LVID size of %s partition %u unexpected", kind.c_str(), i));
      continue;
    }
    if (size != m_PartLength) Error(Format("LVID size table entry %u is %u, partition has %u blocks", i, size, m_PartLength));
    if (free > size) Error(Format("LVID free space %u exceeds the partition size", free));
  }
  // The terminator is only checked when it still lies inside the first extent and the image.
  if (lvidBlock + 1 < uint64_t(m_Integrity.Start) + m_Integrity.Length / kSector && lvidBlock + 1 < m_Blocks) {
    Bytes t = ReadBlock(lvidBlock + 1);
    if (Le16(t.data()) == 8) CheckTag(t.data(), kSector, 8, uint32_t(lvidBlock + 1), 496, "LVID terminator");
  }
}

std::optional<uint64_t> CChecker::PhysicalToAbsolute(uint32_t block) {
  // The result lies in the partition but may still be past the image, and callers check that.
  if (block >= m_PartLength) return std::nullopt;
  return uint64_t(m_PartStart) + block;
}

std::optional<uint64_t> CChecker::ToAbsolute(uint16_t ref, uint32_t block) {
  if (ref >= m_Maps.size()) return std::nullopt;
  const PartitionMap& map = m_Maps[ref];
  // Type 1 and sparable maps address the partition directly; sparing tables are not applied here.
  if (map.Kind == "type1" || map.Kind == "sparable") return PhysicalToAbsolute(block);
  if (map.Kind == "virtual") {
    // A VAT entry of kNone marks an unused virtual block.
    if (block >= m_Vat.size() || m_Vat[block] == kNone) return std::nullopt;
    return PhysicalToAbsolute(m_Vat[block]);
  }
  if (map.Kind == "metadata") {
    uint64_t at = block;
    // Walks the metadata file's extents in order. For example, with {(100,4),(300,2)} block 5
    // passes the first extent and becomes physical 301.
    for (auto [start, count] : m_MetadataExtents) {
      if (at < count) return PhysicalToAbsolute(uint32_t(start + at));
      at -= count;
    }
  }
  return std::nullopt;
}

void CChecker::MarkUsed(uint16_t ref, uint32_t block, uint32_t count, const std::string& what) {
  // An unknown reference marks nothing.
  if (ref >= m_Maps.size()) return;
  const std::string& kind = m_Maps[ref].Kind;
  const uint64_t blocks = PartitionBlocks(ref);
  if (block >= blocks) return;
  // Cut to the partition. For example, 10 blocks with block 8 and count 5 mark blocks 8 and 9.
  count = uint32_t(std::min<uint64_t>(count, blocks - block));
  if (kind == "metadata") {
    m_UsedMetadataBlocks.push_back({block, count, what});
    return;
  }
  if (kind != "virtual") {
    MarkPhysical(block, count, what);
    return;
  }
  // Virtual blocks map one by one (count is bounded by the VAT's entries).
  for (uint32_t i = 0; i < count; ++i) {
    auto abs = ToAbsolute(ref, block + i);
    if (!abs) continue;
    uint32_t physical = uint32_t(*abs - m_PartStart);
    UsedExtent* last = m_UsedPhysical.empty() ? nullptr : &m_UsedPhysical.back();
    if (last && last->What == what && last->Start + last->Count == physical) ++last->Count;
    else MarkPhysical(physical, 1, what);
  }
}

uint64_t CChecker::PartitionBlocks(uint16_t ref) const {
  if (ref >= m_Maps.size()) return 0;
  const std::string& kind = m_Maps[ref].Kind;
  if (kind == "type1" || kind == "sparable") return m_PartLength;
  if (kind == "virtual") return m_Vat.size();
  uint64_t total = 0;
  if (kind == "metadata")
    for (auto e : m_MetadataExtents) total += e.second;
  return total;
}

bool CChecker::ReadFileEntry(uint16_t ref, uint32_t block, FileRecord& rec, const std::string& what, bool wantData) {
  // Returns false only when the entry cannot be read at all. A readable entry with faults returns
  // true after reporting them.
  auto abs = ToAbsolute(ref, block);
  if (!abs) { Error(what + Format(": ICB %u:%u cannot be resolved", ref, block)); return false; }
  if (*abs >= m_Blocks) { Error(what + ": ICB lies beyond the image"); return false; }
  rec.Entry = ReadBlock(*abs);
  const uint8_t* p = rec.Entry.data();
  uint16_t id = Le16(p);
  // Only a file entry (261) or an extended file entry (266) is accepted.
  if (id != 261 && id != 266) { Error(what + Format(": block %u:%u is no file entry (tag %u)", ref, block, id)); return false; }
  rec.Extended = id == 266;
  if (rec.Extended && m_Revision < 0x0200) Error(what + ": extended file entry before UDF 2.00");
  size_t fixed = rec.Extended ? 216 : 176;
  uint32_t lea = Le32(p + fixed - 8), lad = Le32(p + fixed - 4);
  // Keeping the fixed part and both areas inside the block keeps every later offset, here and in
  // FileRecord, inside Entry.
  if (fixed + lea + lad > kSector) { Error(what + ": file entry longer than a block"); return false; }
  // The tag holds the partition block, not the image block.
  CheckTag(p, kSector, id, block, long(fixed + lea + lad) - 16, what);
  // The ICB tag starts at 16: strategy at +4, file type at +11, flags at +18, whose low 3 bits
  // give the allocation type.
  if (Le16(p + 16 + 4) != 4) Error(what + ": ICB strategy not 4");
  rec.FileType = p[16 + 11];
  rec.Flags = Le16(p + 16 + 18);
  rec.LinkCount = Le16(p + 48);
  rec.InformationLength = Le64(p + 56);
  rec.UniqueId = Le64(p + (rec.Extended ? 200 : 160));
  if (rec.Extended && Le64(p + 64) != rec.InformationLength) Error(what + ": object size differs from information length");
  const uint8_t* ad = p + fixed + lea;
  // The entry's own block is in use, whatever its data does.
  MarkUsed(ref, block, 1, what);
  // Type 3 is data held in the entry, 0 is short descriptors (8 bytes), 1 is long descriptors (16
  // bytes).
  switch (rec.Flags & 7) {
    case 3:
      rec.Data.assign(ad, ad + lad);
      if (lad != rec.InformationLength) Error(what + ": embedded data length differs from information length");
      break;
    case 0:
    case 1: {
      // Short descriptors address the entry's own partition (the metadata
      // system files the physical one); long ones name their partition.
      const bool isLong = (rec.Flags & 7) == 1;
      const uint32_t stride = isLong ? 16 : 8;
      uint64_t total = 0;
      // Descriptors continue in allocation extent descriptors (type 3).
      Bytes next;
      uint16_t areaRef = ref;
      uint32_t continuations = 0;
      for (uint32_t k = 0; k + stride <= lad; k += stride) {
        // The extent type is the top 2 bits of the length field and the length is the low 30.
        uint32_t len = Le32(ad + k) & 0x3FFFFFFF, type = Le32(ad + k) >> 30, pos = Le32(ad + k + 4);
        // A zero length ends the list.
        if (len == 0) break;
        // Rounded up to whole blocks: 3000 bytes take 2 blocks.
        uint32_t blocks = (len + kSector - 1) / kSector;
        if (type == 3) {
          const uint16_t nextRef = isLong ? Le16(ad + k + 8) : areaRef;
          auto at = ToAbsolute(nextRef, pos);
          // The 4096 cap ends a chain of continuation extents that loops back on itself.
          if (++continuations > 4096 || !at || *at >= m_Blocks) {
            Error(what + ": allocation extent descriptor cannot be followed");
            break;
          }
          next = ReadBlock(*at);
          if (!CheckTag(next.data(), kSector, 258, pos, -1, what + " allocation extent descriptor")) break;
          MarkUsed(nextRef, pos, 1, what + " allocation extent descriptor");
          // The continuation's own descriptor length is at 20 and its descriptors start at 24. Its
          // length must fit the block and be whole descriptors.
          lad = Le32(next.data() + 20);
          if (lad > kSector - 24 || lad % stride) {
            Error(what + ": allocation extent descriptor length out of range");
            break;
          }
          ad = next.data() + 24;
          areaRef = nextRef;
          // Unsigned wraparound: the loop's k += stride brings k back to 0 in the new area.
          k = uint32_t(0) - stride;
          continue;
        }
        // Every extent counts toward the length, but only recorded and allocated extents (type 0)
        // are marked and read.
        total += len;
        if (type != 0) continue;
        uint16_t dataRef = isLong ? Le16(ad + k + 8) : areaRef;
        // Short descriptors of metadata system files (types 250 to 252) address partition 0, not
        // the metadata partition.
        if (!isLong && rec.FileType >= 250 && rec.FileType <= 252) dataRef = 0;
        if (uint64_t(pos) + blocks > PartitionBlocks(dataRef)) {
          Error(what + Format(": data extent %u:%u (+%u) lies outside its partition", dataRef, pos, blocks));
          continue;
        }
        MarkUsed(dataRef, pos, blocks, what + " data");
        // The metadata file and mirror (250, 251) are compared block by block in LoadMetadata, so
        // their data is not gathered here.
        if (!wantData || rec.FileType == 250 || rec.FileType == 251) continue;  // read by LoadMetadata
        // No sound file holds more data than the image: extents that repeat
        // blocks cost one error, not a read of the image for each.
        if (rec.Data.size() >= m_Blocks * kSector) {
          Error(what + ": data extents hold more than the image");
          break;
        }
        // Reading stops at the information length. The data is then cut to that length, because
        // the last block is read in full.
        for (uint32_t i = 0; i < blocks && rec.Data.size() < rec.InformationLength; ++i) {
          auto a = ToAbsolute(dataRef, pos + i);
          if (!a) { Error(what + ": data block cannot be resolved"); break; }
          Bytes blk;
          if (!Read(*a, 1, blk)) break;
          rec.Data.insert(rec.Data.end(), blk.begin(), blk.end());
        }
      }
      if (total != rec.InformationLength) Error(what + ": allocation descriptors do not cover the information length");
      if (rec.Data.size() > rec.InformationLength) rec.Data.resize(rec.InformationLength);
      break;
    }
    default:
      // Any other allocation type is only tolerated when it holds nothing.
      if (lad != 0 || rec.InformationLength != 0) Error(what + ": allocation type not handled by the checker");
  }
  return true;
}

void CChecker::CheckSparingTables() {
  for (const PartitionMap& map : m_Maps) {
    if (map.Kind != "sparable") continue;
    Bytes first;
    for (size_t t = 0; t < map.SparingLocations.size(); ++t) {
      uint32_t loc = map.SparingLocations[t];
      std::string what = Format("sparing table %zu at %u", t, loc);
      // The table's size in bytes, rounded up to blocks. Each location is an image block.
      uint32_t blocks = (map.SparingTableSize + kSector - 1) / kSector;
      Bytes b;
      if (!Read(loc, blocks, b)) continue;
      uint16_t n = Le16(b.data() + 48);
      // For example, 10 entries give 56 + 80 = 136 bytes.
      size_t size = 56 + 8ull * n;
      if (size > map.SparingTableSize) Error(what + ": larger than the map's sparing table size");
      // A table longer than what was read is not examined further, which keeps the entry reads
      // inside b.
      if (size > b.size()) continue;
      if (!CheckTag(b.data(), b.size(), 0, loc, long(size) - 16, what)) continue;
      CheckUdfIdentifier(b.data() + 16, "*UDF Sparing Table", what);
      m_Structures.push_back({loc, uint64_t(loc) + blocks});
      uint32_t previous = 0;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t original = Le32(b.data() + 56 + 8 * i), mapped = Le32(b.data() + 60 + 8 * i);
        // The entries must be in ascending order of their original location.
        if (original < previous) Error(what + ": entries not sorted by original location");
        previous = original;
        // A packet length of 0 is reported with the map.
        if (map.PacketLength != 0 && mapped % map.PacketLength != 0)
          Error(what + ": mapped location not packet aligned");
        // A spare packet must lie outside the partition it stands in for.
        if (mapped >= m_PartStart && mapped < uint64_t(m_PartStart) + m_PartLength)
          Error(what + ": spare packet lies inside the partition");
        if (uint64_t(mapped) + map.PacketLength > m_Blocks) Error(what + ": spare packet beyond the volume");
        // Each spare packet counts as a volume structure for the unallocated space check.
        m_Structures.push_back({mapped, uint64_t(mapped) + map.PacketLength});
      }
      b.resize(size);
      // Table 0 is the reference, and every later copy must equal it after the tag.
      if (t == 0) first = b;
      else if (b.size() != first.size() || std::memcmp(b.data() + 16, first.data() + 16, b.size() - 16) != 0)
        Error(what + ": differs from the first sparing table");
    }
  }
}

// One past the image's last block that may hold data: a sparse image's
// trailing hole (an unfinished disc of a large capacity) reads as zeros and
// is skipped without reading it block by block. Without hole information
// (a file system that reports none) the whole image counts.
uint64_t CChecker::DataEnd() {
  uint64_t end = 0;
  for (off_t at = 0;;) {
    const off_t data = ::lseek(m_Fd, at, SEEK_DATA);
    // ENXIO means no data lies at or after at, so end is the last data found. Any other failure
    // counts the whole image.
    if (data < 0) return errno == ENXIO ? end : m_Blocks;
    const off_t hole = ::lseek(m_Fd, data, SEEK_HOLE);
    if (hole < 0) return m_Blocks;
    // Rounded up, so a data run ending partway into a block keeps that block.
    end = (uint64_t(hole) + kSector - 1) / kSector;
    at = hole;
  }
}

// As a reader finds it: from the last recorded block of the session (the
// image's last block that is not blank) back over what a close may have put
// behind it (anchor copies, padding), the first file entry of the VAT's type
// that says it lies where it is and whose tag and CRC are sound. A recording
// cut between its data and the table that ends it leaves the latest table
// below all the data written since, however much that was: the walk goes
// down to the partition's start. A copy cut inside its block (its first
// bytes recorded, the rest blank) is no table: the copy below it holds.
uint32_t CChecker::FindVat() {
  uint64_t last = std::min(m_Blocks, DataEnd());
  // Skips the trailing all-zero blocks, stopping at the partition start.
  while (last > m_PartStart) {
    Bytes b = ReadBlock(last - 1);
    if (!std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) break;
    --last;
  }
  // The VAT's file type is 248 from UDF 2.00 and 0 before.
  const uint8_t type = m_Revision >= 0x0200 ? 248 : 0;
  bool torn = false;  // told once
  for (uint64_t at = last; at > m_PartStart; --at) {
    Bytes b = ReadBlock(at - 1);
    const uint16_t id = Le16(b.data());
    // The tag location must equal the partition block, so a stray entry copied from elsewhere is
    // passed over.
    if ((id != 261 && id != 266) || b[16 + 11] != type || Le32(b.data() + 12) != at - 1 - m_PartStart) continue;
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i) sum = uint8_t(sum + (i == 4 ? 0 : b[size_t(i)]));
    const size_t crcLength = Le16(b.data() + 10);
    // Returns the image block of the first copy, scanning down, whose checksum and CRC hold.
    if (sum == b[4] && crcLength + 16 <= kSector && Crc16Ccitt(b.data() + 16, crcLength) == Le16(b.data() + 8))
      return uint32_t(at - 1);
    if (!torn) m_Result.Warnings.push_back(Format("VAT file entry at block %llu torn: a copy below it is read", (unsigned long long)(at - 1)));
    torn = true;
  }
  return kNone;
}

void CChecker::LoadVat() {
  m_HasVat = std::any_of(m_Maps.begin(), m_Maps.end(), [](const PartitionMap& m) { return m.Kind == "virtual"; });
  if (!m_HasVat) return;
  // A nonzero --vat-block overrides the search.
  uint32_t vatBlock = m_Options.VatBlock != 0 ? m_Options.VatBlock : FindVat();
  if (vatBlock == kNone) { Error("no VAT file entry below the last recorded block"); return; }
  if (vatBlock < m_PartStart) { Error("VAT block lies before the partition"); return; }
  FileRecord rec;
  // The VAT's file entry is addressed physically (partition reference 0).
  if (!ReadFileEntry(0, vatBlock - m_PartStart, rec, "VAT file entry")) return;
  const Bytes& d = rec.Data;
  size_t entriesAt = 0, entriesEnd = d.size();
  // A UDF 2.00 header has its length at 0, the volume label at 4 to 131, the file count at 136 and
  // the directory count at 140. The entries follow the header.
  if (m_Revision >= 0x0200) {
    if (rec.FileType != 248) Error("VAT file type is not 248");
    if (d.size() < 152) { Error("VAT shorter than its header"); return; }
    uint16_t headerLength = Le16(d.data());
    if (headerLength < 152 || headerLength > d.size()) { Error("VAT header length out of range"); return; }
    m_VatHeaderLabel.assign(d.begin() + 4, d.begin() + 132);
    if (std::memcmp(d.data() + 4, m_LvdLabel.data(), 128) != 0)
      Error("VAT header logical volume identifier differs from the LVD's label");
    m_VatFiles = Le32(d.data() + 136);
    m_VatDirs = Le32(d.data() + 140);
    entriesAt = headerLength;
  } else {
    if (rec.FileType != 0) Error("UDF 1.50 VAT file type is not 0");
    // Before UDF 2.00 the entries come first, followed by a 36-byte trailer that starts with the
    // identifier entity.
    if (d.size() < 36) { Error("VAT shorter than its trailer"); return; }
    entriesEnd = d.size() - 36;
    CheckUdfIdentifier(d.data() + entriesEnd, "*UDF Virtual Alloc Tbl", "VAT trailer");
  }
  if ((entriesEnd - entriesAt) % 4 != 0) Error("VAT entries are not whole 32-bit words");
  std::set<uint32_t> targets;
  for (size_t at = entriesAt; at + 4 <= entriesEnd; at += 4) {
    uint32_t e = Le32(d.data() + at);
    m_Vat.push_back(e);
    // kNone entries are unused and keep their index so that virtual block numbers stay aligned.
    if (e == kNone) continue;
    if (e >= m_PartLength) Error(Format("VAT entry %zu points outside the partition", m_Vat.size() - 1));
    // Any two entries mapping one physical block are reported, because the set rejects the repeat.
    if (!targets.insert(e).second) Error(Format("VAT entry %zu maps a block another entry maps", m_Vat.size() - 1));
  }
  // The VAT's block is its entry's, marked as that by ReadFileEntry.
}

void CChecker::LoadMetadata() {
  for (uint16_t ref = 0; ref < m_Maps.size(); ++ref) {
    const PartitionMap& map = m_Maps[ref];
    if (map.Kind != "metadata") continue;
    FileRecord meta, mirror;
    // Both entries are addressed physically through partition reference 0.
    if (!ReadFileEntry(0, map.MetadataFile, meta, "metadata file entry")) return;
    // The mirror's data marks all land after this index, so they can be removed on their own
    // below.
    const size_t beforeMirror = m_UsedPhysical.size();
    if (!ReadFileEntry(0, map.MetadataMirror, mirror, "metadata mirror file entry")) return;
    if (!meta.Extended || meta.FileType != 250) Error("metadata file entry is not an extended entry of type 250");
    if (!mirror.Extended || mirror.FileType != 251) Error("metadata mirror entry is not an extended entry of type 251");
    auto extentsOf = [&](const FileRecord& r) {
      std::vector<std::pair<uint32_t, uint32_t>> out;
      // ReadFileEntry has bounded the entry's areas by its block.
      const size_t fixed = r.FixedLength(), lea = r.ExtendedAttributesLength(), lad = r.DescriptorsLength();
      // The extents are read as short descriptors and converted to whole blocks.
      for (size_t k = 0; k + 8 <= lad; k += 8) {
        const uint8_t* ad = r.Entry.data() + fixed + lea + k;
        uint32_t len = Le32(ad) & 0x3FFFFFFF;
        if (len == 0) break;
        if (len % kSector != 0) Error("metadata extent not whole blocks");
        out.push_back({Le32(ad + 4), (len + kSector - 1) / kSector});
      }
      return out;
    };
    m_MetadataExtents = extentsOf(meta);
    auto mirrorExtents = extentsOf(mirror);
    bool same = m_MetadataExtents == mirrorExtents;
    // A mirror without blocks of its own names the metadata file's: one
    // owner, not two.
    if (same)
      m_UsedPhysical.erase(std::remove_if(m_UsedPhysical.begin() + ptrdiff_t(beforeMirror), m_UsedPhysical.end(),
                                          [](const UsedExtent& e) { return e.What == "metadata mirror file entry data"; }),
                           m_UsedPhysical.end());
    // Bit 0 of the flags says the mirror has blocks of its own, and it must agree with what the
    // extent lists show.
    if ((map.MetadataFlags & 1) && same) Error("duplicate metadata flag set but the mirror shares the metadata file's blocks");
    if (!(map.MetadataFlags & 1) && !same) Error("mirror has blocks of its own without the duplicate flag");
    for (auto [start, count] : m_MetadataExtents)
      if (map.AlignmentUnit != 0 && start % map.AlignmentUnit != 0)
        m_Result.Warnings.push_back("metadata file extent not aligned to the alignment unit");
    // The mirror must hold the metadata file's bytes.
    uint64_t total = 0;
    for (auto e : m_MetadataExtents) total += e.second;
    uint64_t mirrorTotal = 0;
    for (auto e : mirrorExtents) mirrorTotal += e.second;
    if (total != mirrorTotal) Error("mirror and metadata file differ in size");
    // The block comparison below is not run for a file larger than its partition.
    if (total > m_PartLength || mirrorTotal > m_PartLength) {
      Error("metadata file larger than its partition");
      return;
    }
    // Maps metadata block i to its physical block, or kNone past the last extent.
    auto blockOf = [](const std::vector<std::pair<uint32_t, uint32_t>>& ext, uint32_t i) -> uint32_t {
      for (auto [s, c] : ext) {
        if (i < c) return s + i;
        i -= c;
      }
      return kNone;
    };
    if (map.MetadataBitmap != kNone) {
      FileRecord bitmap;
      if (!ReadFileEntry(0, map.MetadataBitmap, bitmap, "metadata bitmap file entry")) return;
      if (bitmap.FileType != 252) Error("metadata bitmap file type is not 252");
      const Bytes& d = bitmap.Data;
      if (d.size() < 24) { Error("metadata bitmap file holds no space bitmap"); return; }
      // The bitmap descriptor's tag names the block it lies in, which is the first data extent's
      // position when short descriptors are used, and otherwise the entry's block.
      uint32_t sbdLocation = map.MetadataBitmap;
      if ((bitmap.Flags & 7) == 0 && bitmap.DescriptorsLength() >= 8)
        sbdLocation = Le32(bitmap.Entry.data() + bitmap.FixedLength() + bitmap.ExtendedAttributesLength() + 4);
      CheckTag(d.data(), d.size(), 264, sbdLocation, -1, "metadata bitmap");
      if (Le16(d.data() + 10) < 8) Error("metadata bitmap CRC covers less than its header");
      // The bit count is at 16, the byte count at 20, and the bits start at 24.
      m_MetadataBitmapBits = Le32(d.data() + 16);
      if (m_MetadataBitmapBits != total) Error("metadata bitmap bits differ from the metadata file's blocks");
      if (Le32(d.data() + 20) != (uint64_t(m_MetadataBitmapBits) + 7) / 8) Error("metadata bitmap byte count wrong");
      m_MetadataBitmap.assign(d.begin() + 24, d.end());
      // Bits the bitmap's bytes do not hold are not looked up.
      m_MetadataBitmapBits = uint32_t(std::min<uint64_t>(m_MetadataBitmapBits, uint64_t(m_MetadataBitmap.size()) * 8));
    }
    // A block the metadata bitmap gives out holds the same bytes in both;
    // a free one holds nothing anyone reads (a writer puts a new entry in
    // the two copies one after the other, so a cut may leave them apart
    // before anything names it).
    auto isFree = [&](uint32_t i) {
      // Bit 1 means free. Bits past the bitmap count as in use.
      return i < m_MetadataBitmapBits && (m_MetadataBitmap[i / 8] >> (i % 8) & 1) != 0;
    };
    // Stops at the first difference, so a diverging mirror costs one error.
    for (uint32_t i = 0; i < total && i < mirrorTotal && !same; ++i) {
      auto a = PhysicalToAbsolute(blockOf(m_MetadataExtents, i)), b = PhysicalToAbsolute(blockOf(mirrorExtents, i));
      if (!a || !b) { Error("metadata extent outside the partition"); break; }
      if ((*a >= m_Blocks && *b >= m_Blocks) || isFree(i)) continue;
      Bytes x = ReadBlock(*a), y = ReadBlock(*b);
      if (x != y) { Error(Format("mirror differs from the metadata file at metadata block %u", i)); break; }
    }
  }
}

bool CChecker::ReadDirectory(uint16_t ref, uint32_t block, uint16_t parentRef, uint32_t parentBlock, bool streams,
                             bool top, std::vector<Child>& children) {
  // Each directory is read once, so a directory named twice or a loop in the tree is not walked
  // again.
  if (!m_Visited.insert({ref, block}).second) return false;
  FileRecord& dir = m_Files[{ref, block}];
  std::string what = Format("directory %u:%u", ref, block);
  if (!ReadFileEntry(ref, block, dir, what)) return false;
  if (dir.FileType != 4 && dir.FileType != 13) Error(what + ": not a directory");
  // Stream directories (type 13) are not counted as directories.
  if (dir.FileType == 4) ++m_Dirs;
  const Bytes data = dir.Data;
  size_t at = 0;
  bool firstFid = true;
  while (at + 38 <= data.size()) {
    const uint8_t* f = data.data() + at;
    uint8_t nameLength = f[19];
    uint16_t iuLength = Le16(f + 36);
    // The identifier is padded to 4 bytes. For example, with no implementation use and a 9-byte
    // name, 47 bytes become 48.
    size_t length = (38 + iuLength + nameLength + 3) & ~size_t(3);
    if (at + length > data.size()) { Error(what + ": file identifier runs past the directory"); break; }
    // Embedded directories record their identifiers in the entry's block.
    uint32_t location = block;
    if ((dir.Flags & 7) == 0 || (dir.Flags & 7) == 1) {  // short or long: the position is at +4 in both
      // Taken from the first descriptor's position plus the whole blocks before the identifier.
      uint32_t pos = Le32(dir.Entry.data() + dir.FixedLength() + dir.ExtendedAttributesLength() + 4);
      location = pos + uint32_t(at / kSector);
    }
    std::string fwhat = what + Format(" identifier at byte %zu", at);
    long crcPadded = long(length) - 16, crcPlain = long(38 + iuLength + nameLength) - 16;
    long recorded = Le16(f + 10);
    // Either CRC length is accepted: the one covering only the recorded bytes, or the one that
    // includes the padding.
    CheckTag(f, length, 257, location, recorded == crcPlain ? crcPlain : crcPadded, fwhat);
    if (Le16(f + 16) != 1) Error(fwhat + ": file version number not 1");
    uint8_t chars = f[18];
    // The ICB long descriptor is at 20: length at +0, block at +4, partition reference at +8. The
    // 32-bit unique ID sits 2 bytes into its implementation use, at 32.
    uint16_t targetRef = Le16(f + 20 + 8);
    uint32_t target = Le32(f + 20 + 4);
    if (Le32(f + 20) != kSector && !(chars & 4)) Error(fwhat + ": ICB length not one block");
    if (firstFid) {
      // File characteristics bit 2 marks a directory and bit 8 a parent entry, so 0x0A needs both.
      if ((chars & 0x0A) != 0x0A) Error(what + ": first identifier is not the parent entry");
      if (targetRef != parentRef || target != parentBlock) Error(what + ": parent entry points elsewhere");
      if (nameLength != 0) Error(what + ": parent entry has a name");
    } else if (!(chars & 4)) {
      std::string name;
      if (nameLength == 0 || !DecodeCs0(f + 38 + iuLength, nameLength, name)) Error(fwhat + ": malformed name");
      // Only the walk's first directory (top) supplies the root names.
      if (top && !streams) m_Result.RootNames.push_back(name);
      if (streams) m_Result.StreamNames.push_back(name);
      children.push_back({targetRef, target, (chars & 2) != 0});
    }
    if (!(chars & 4)) {
      // Parent entries count as references too, so a directory with two subdirectories has a link
      // count of 3.
      ++m_References[{targetRef, target}];
      uint32_t fidUnique = Le32(f + 20 + 10 + 2);
      // Compared with the target's unique ID once the target is read.
      m_FidUnique[{targetRef, target}].push_back(fidUnique);
    }
    firstFid = false;
    at += length;
  }
  // Bytes shorter than a whole identifier left at the end are reported here.
  if (at != data.size()) Error(what + ": directory data does not end with a whole identifier");
  if (firstFid) Error(what + ": directory has no parent entry");
  return true;
}

void CChecker::CheckChildFile(const Child& child, bool streams) {
  // A file named from several directories is read and counted once.
  if (m_Files.count({child.Ref, child.Block})) return;
  FileRecord& rec = m_Files[{child.Ref, child.Block}];
  // The file's data is not needed, so only its entry and extents are read.
  ReadFileEntry(child.Ref, child.Block, rec, Format("file %u:%u", child.Ref, child.Block), false);
  if (rec.FileType == 4) Error(Format("file %u:%u: a directory named without the directory flag", child.Ref, child.Block));
  // Flag 0x2000 marks a system file, which is not counted among the files.
  if (!streams && !(rec.Flags & 0x2000)) ++m_Files_;
}

void CChecker::WalkTree(uint16_t ref, uint32_t block, bool streams) {
  // One frame for each directory on the way down; every directory is read
  // once (m_Visited), so the stack holds at most as many as the tree has.
  struct Frame {
    uint16_t Ref;
    uint32_t Block;
    std::vector<Child> Children;
    size_t Next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint16_t r, uint32_t b, uint16_t parentRef, uint32_t parentBlock) {
    // The frame is only pushed when ReadDirectory succeeds, so an already visited or unreadable
    // directory adds nothing.
    Frame frame{r, b, {}, 0};
    if (ReadDirectory(r, b, parentRef, parentBlock, streams, stack.empty(), frame.Children))
      stack.push_back(std::move(frame));
  };
  // The root is its own parent.
  enter(ref, block, ref, block);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.Next == top.Children.size()) {
      stack.pop_back();
      continue;
    }
    // Copied before enter, because pushing a frame may move the stack and leave top referring to
    // freed memory.
    const Child child = top.Children[top.Next++];
    if (child.IsDirectory) enter(child.Ref, child.Block, top.Ref, top.Block);
    else CheckChildFile(child, streams);
  }
}

void CChecker::CheckFileSet() {
  if (!m_Main.count(6)) return;
  // The LVD's contents use at 248 is a long descriptor naming the file set descriptor: length,
  // then block at +4, then partition reference at +8.
  const uint8_t* use = m_Main[6].second.data() + 248;
  uint32_t fsdBlock = Le32(use + 4);
  uint16_t fsdRef = Le16(use + 8);
  if (Le32(use) < 512) { Error("LVD names no file set descriptor"); return; }
  auto abs = ToAbsolute(fsdRef, fsdBlock);
  if (!abs || *abs >= m_Blocks) { Error("file set descriptor cannot be resolved"); return; }
  Bytes fsd = ReadBlock(*abs);
  // The file set descriptor's tag holds its partition block.
  if (!CheckTag(fsd.data(), kSector, 256, fsdBlock, 496, "FSD")) return;
  MarkUsed(fsdRef, fsdBlock, 1, "FSD");
  const uint8_t* domain = fsd.data() + 416;
  char did[24] = {};
  std::memcpy(did, domain + 1, 23);
  if (std::string(did) != "*OSTA UDF Compliant" || Le16(domain + 24) != m_Revision)
    Error("FSD domain identifier or revision differs from the LVD's");
  if (std::memcmp(fsd.data() + 112, m_LvdLabel.data(), 128) != 0) Error("FSD logical volume identifier differs from the LVD's");
  CheckDstring(fsd.data() + 304, 32, "FSD file set identifier");
  if (Le32(fsd.data() + 448) != 0) Error("FSD next extent not empty");
  // The root directory ICB is at 400; the system stream directory ICB is at 464.
  uint32_t rootBlock = Le32(fsd.data() + 400 + 4);
  uint16_t rootRef = Le16(fsd.data() + 400 + 8);
  WalkTree(rootRef, rootBlock, false);
  uint32_t streamLength = Le32(fsd.data() + 464);
  if (streamLength != 0) {
    if (m_Revision < 0x0200) Error("system stream directory before UDF 2.00");
    uint32_t sBlock = Le32(fsd.data() + 464 + 4);
    uint16_t sRef = Le16(fsd.data() + 464 + 8);
    WalkTree(sRef, sBlock, true);
    auto it = m_Files.find({sRef, sBlock});
    if (it != m_Files.end() && it->second.FileType != 13) Error("system stream directory is not of file type 13");
  }

  // Link counts and unique identifiers.
  std::map<uint64_t, std::pair<uint16_t, uint32_t>> owners;
  uint64_t maxUnique = 0;
  for (auto& [key, rec] : m_Files) {
    // An empty entry is one that could not be read, and it is not judged.
    if (rec.Entry.empty()) continue;
    int refs = m_References[key];
    if (rec.LinkCount != refs)
      Error(Format("file entry %u:%u: link count %u, %d identifiers refer to it", key.first, key.second, rec.LinkCount, refs));
    // Identifiers record only the low 32 bits, so they are compared with the entry's unique ID cut
    // to 32 bits.
    for (uint32_t fidUnique : m_FidUnique[key])
      if (fidUnique != uint32_t(rec.UniqueId))
        Error(Format("file entry %u:%u: an identifier records unique ID %u, the entry has %llu", key.first, key.second,
                     fidUnique, (unsigned long long)rec.UniqueId));
    bool isRoot = key == std::make_pair(rootRef, rootBlock);
    bool system = rec.FileType == 13 || (rec.Flags & 0x2000);
    if (isRoot) {
      // The root is exempt from the other rules but must have unique ID 0.
      if (rec.UniqueId != 0) Error("root directory unique ID not 0");
      continue;
    }
    if (system && rec.UniqueId == 0) continue;
    // Unique IDs 0 to 15 are only allowed for the root and for system files with ID 0.
    if (rec.UniqueId < 16) Error(Format("file entry %u:%u: unique ID %llu below 16", key.first, key.second, (unsigned long long)rec.UniqueId));
    if (!owners.emplace(rec.UniqueId, key).second)
      Error(Format("unique ID %llu used twice", (unsigned long long)rec.UniqueId));
    maxUnique = std::max(maxUnique, rec.UniqueId);
  }
  m_Result.Files = m_Files_;
  m_Result.Directories = m_Dirs;
  // A write-once disc with a VAT records its integrity descriptor once, at
  // the format: files made since are counted in the VAT's header (below).
  if (!m_Lvid.empty() && !m_HasVat) {
    // The next unique ID is at 40; the file and directory counts are in the implementation use at
    // 32 and 36.
    uint64_t next = Le64(m_Lvid.data() + 40);
    if (next < 16) Error("LVID next unique ID below 16");
    if (!owners.empty() && next <= maxUnique) Error("LVID next unique ID not above every unique ID in use");
    uint32_t partitions = Le32(m_Lvid.data() + 72);
    const uint8_t* iu = m_Lvid.data() + 80 + 8 * partitions;
    if (Le32(iu + 32) != m_Files_) Error(Format("LVID number of files %u, the tree has %u", Le32(iu + 32), m_Files_));
    if (Le32(iu + 36) != m_Dirs) Error(Format("LVID number of directories %u, the tree has %u", Le32(iu + 36), m_Dirs));
  }
  if (m_VatFiles != kNone && (m_VatFiles != m_Files_ || m_VatDirs != m_Dirs)) Error("VAT header file or directory count differs from the tree");

  // Run after the walk, because the walk fills m_UsedMetadataBlocks.
  if (!m_MetadataBitmap.empty())
    CheckUsedAgainstBitmap(m_UsedMetadataBlocks, m_MetadataBitmap.data(), m_MetadataBitmapBits, "metadata block",
                           "lies beyond the metadata bitmap");
}

void CChecker::CheckSpaceBitmap() {
  if (m_SpaceBitmap.Start == kNone) return;
  uint32_t blocks = (m_SpaceBitmap.Length + kSector - 1) / kSector;
  Bytes b;
  // The bitmap's position is partition-relative, and it is read at the partition start plus that
  // position.
  if (!Read(uint64_t(m_PartStart) + m_SpaceBitmap.Start, blocks, b)) return;
  uint32_t bits = Le32(b.data() + 16), bytes = Le32(b.data() + 20);
  uint64_t length = 24ull + bytes;
  if (length > b.size()) { Error("space bitmap longer than the partition header says"); return; }
  // The CRC of a space bitmap may cover only part of it (at least its header).
  if (!CheckTag(b.data(), b.size(), 264, m_SpaceBitmap.Start, -1, "space bitmap")) return;
  if (Le16(b.data() + 10) < 8) Error("space bitmap CRC covers less than its header");
  if (bits != m_PartLength) Error(Format("space bitmap has %u bits, the partition %u blocks", bits, m_PartLength));
  if (bytes != (uint64_t(bits) + 7) / 8) Error("space bitmap byte count wrong");
  // Only bits the recorded bytes hold are compared.
  if (uint64_t(bytes) * 8 < bits) return;  // bits its bytes do not hold are not read
  const uint8_t* map = b.data() + 24;
  // Marked before the comparison, because the bitmap's own blocks must not show as free.
  MarkPhysical(m_SpaceBitmap.Start, blocks, "space bitmap");
  // A set bit means free, so the set bits are the free blocks.
  const uint32_t free = CBitCounter(map, bits).Count(0, bits);
  m_Result.FreeBlocks = free;
  CheckUsedAgainstBitmap(m_UsedPhysical, map, bits, "partition block", "lies beyond the space bitmap");
  // Each physical partition's LVID free space must equal the bitmap's count.
  for (size_t i = 0; i < m_Maps.size() && !m_Lvid.empty(); ++i) {
    if (m_Maps[i].Kind != "type1" && m_Maps[i].Kind != "sparable") continue;
    uint32_t recorded = Le32(m_Lvid.data() + 80 + 4 * i);
    if (recorded != free) Error(Format("LVID free space %u, the space bitmap has %u free blocks", recorded, free));
  }
}

void CChecker::CheckUsedAgainstBitmap(const std::vector<UsedExtent>& used, const uint8_t* bitmap, uint32_t bits,
                                      const char* blocksAre, const char* beyond) {
  const CBitCounter counter(bitmap, bits);
  for (const UsedExtent& e : used) {
    const uint64_t end = uint64_t(e.Start) + e.Count;
    // For example, with 100 bits, an extent at 98 of 4 blocks reports 100 to 101 as beyond, and
    // only 98 and 99 are looked up.
    if (end > bits) {
      Error(Format("%s: %s (%ss %llu-%llu)", e.What.c_str(), beyond, blocksAre,
                   (unsigned long long)std::max<uint64_t>(e.Start, bits), (unsigned long long)end - 1));
    }
    if (e.Start >= bits) continue;
    const uint32_t to = uint32_t(std::min<uint64_t>(end, bits));
    const uint32_t marked = counter.Count(e.Start, to);
    if (marked == 0) continue;
    // The report names the first free block and then how many more of the extent are free.
    std::string text = Format("%s: %s %u in use but marked free", e.What.c_str(), blocksAre, counter.First(e.Start, to));
    if (marked > 1) text += Format(" (and %u more of its %u blocks)", marked - 1, to - e.Start);
    Error(text);
  }
}

void CChecker::CheckCrossLinks(const std::vector<UsedExtent>& used, const char* blocksAre) {
  std::vector<size_t> order(used.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorted by start, then count, through indices, so used keeps its order and reach can point into
  // it.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return used[a].Start != used[b].Start ? used[a].Start < used[b].Start : used[a].Count < used[b].Count;
  });
  const UsedExtent* reach = nullptr;  // the extent reaching furthest so far
  uint64_t reachEnd = 0;
  for (size_t i : order) {
    const UsedExtent& e = used[i];
    if (e.Count == 0) continue;
    const uint64_t end = uint64_t(e.Start) + e.Count;
    // For example, A at [10, 20) and B at [15, 16) report B's block 15 against A. Each extent is
    // reported at most once, against the extent reaching furthest before it.
    if (reach && e.Start < reachEnd)
      Error(Format("%s %u is claimed twice: by %s and by %s", blocksAre, e.Start, reach->What.c_str(), e.What.c_str()));
    if (!reach || end > reachEnd) {
      reach = &e;
      reachEnd = end;
    }
  }
}

void CChecker::CheckUnallocatedSpace() {
  if (!m_Main.count(7)) return;
  const Bytes& usd = m_Main[7].second;
  uint32_t n = Le32(usd.data() + 20);
  // The partition counts as a structure here, so no unallocated extent may cover it.
  m_Structures.push_back({m_PartStart, uint64_t(m_PartStart) + m_PartLength});
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t start = Le32(usd.data() + 24 + 8 * i + 4);
    // Each entry has its length in bytes at +0 and its location at +4. The end is cut down to
    // whole blocks.
    uint64_t end = start + Le32(usd.data() + 24 + 8 * i) / kSector;
    for (auto [s, e] : m_Structures)
      if (start < e && s < end) {
        Error(Format("unallocated space extent %llu-%llu overlaps volume structures at %llu-%llu",
                     (unsigned long long)start, (unsigned long long)end, (unsigned long long)s, (unsigned long long)e));
        // One error per extent, naming the first structure it overlaps.
        break;
      }
    if (start < m_Options.SessionStart) Error("unallocated space extent lies before the session");
  }
}

void CChecker::Run() {
  if (m_Fd < 0) { Error("cannot open the image"); return; }
  // The first anchor lies at session start + 256.
  if (m_Blocks < uint64_t(m_Options.SessionStart) + 257) { Error("image too small for an anchor"); return; }
  CheckVrs();
  CheckAnchors();
  if (m_Result.AnchorBlocks.empty()) return;
  CheckVolumeDescriptors();
  if (m_Maps.empty() || m_PartLength == 0) { Error("no partition"); return; }
  // Must run before CheckIntegrity, which reads m_HasVat, and before anything resolves a virtual
  // partition block.
  LoadVat();
  // With a VAT the partition may reach past the recorded image, so this check is skipped.
  if (!m_HasVat && uint64_t(m_PartStart) + m_PartLength > m_Blocks) Error("partition runs past the end of the image");
  CheckIntegrity();
  CheckSparingTables();
  // Must run before CheckFileSet, so that metadata partition blocks can be resolved during the
  // walk.
  LoadMetadata();
  CheckFileSet();
  // Run after the walk, so m_UsedPhysical holds every block that files use.
  CheckSpaceBitmap();
  CheckCrossLinks(m_UsedPhysical, "partition block");
  CheckCrossLinks(m_UsedMetadataBlocks, "metadata block");
  // Last, because every earlier step adds to m_Structures.
  CheckUnallocatedSpace();
}

}  // namespace

// The checker fills result through its reference during Run and closes the image as it goes out of
// scope.
CheckResult CheckUdfImage(const std::string& path, const CheckOptions& options) {
  CheckResult result;
  CChecker checker(path, options, result);
  checker.Run();
  return result;
}

}  // namespace udfcheck
