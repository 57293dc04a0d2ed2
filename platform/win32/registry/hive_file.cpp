/*
 * Converts a HiveTree to and from its byte form. SerializeHive writes the body first: name, boot
 * id and next id, then the keys depth first through PutKey. That lets the header carry the body's
 * length and CRC-32, and the header is then sealed with a CRC of its own first 44 bytes. ParseHive
 * checks the header, the body length and the body CRC, and only then has a Parser pull fields off
 * a bounds-checked Reader, rebuilding keys recursively while enforcing the tree's rules. The
 * result is built in a scratch tree and handed over only after every check passed and IndexKeys
 * has filled its id map.
 */
#include "hive_file.h"

#include <array>
#include <cstring>
#include <set>

namespace ostrel::reg {

namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'H', 'I', 'V', 'E'};
constexpr uint32_t kFormat = 1;
constexpr uint32_t kFlagVolatile = 1;

// Lookup table for the reflected CRC-32 with polynomial 0xEDB88320: entry i is byte i shifted
// through eight rounds, so Crc32 can consume a whole byte per step.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Little-endian, lowest byte first: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// With a length prefix, names and data may hold any byte, including NUL.
void PutStr(std::string& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Writes each key before its subkeys, and children come out in the map's folded-name order, so one
// tree always serializes to the same bytes.
void PutKey(std::string& out, const RegKeyNode& key) {
  PutU64(out, key.id);
  PutU32(out, key.isVolatile ? kFlagVolatile : 0);
  PutU32(out, key.allowed);
  PutU64(out, key.lastWrite);
  PutStr(out, key.name);
  PutU32(out, static_cast<uint32_t>(key.values.size()));
  for (const RegValue& v : key.values) {
    PutStr(out, v.name);
    PutU32(out, v.type);
    PutStr(out, v.data);
  }
  PutU32(out, static_cast<uint32_t>(key.children.size()));
  for (const auto& child : key.children) PutKey(out, *child.second);
}

// Bounds-checked reader over the body; any overrun marks the reader failed.
class Reader {
 public:
  Reader(const char* data, size_t size) : p_(data), left_(size) {}
  bool ok() const { return ok_; }
  size_t left() const { return left_; }
  // Returns 0 once the reader has failed, so a caller can read a whole record and test ok() once.
  uint32_t U32() {
    uint32_t v = 0;
    if (!Need(4)) return 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p_[i])) << (8 * i);
    Skip(4);
    return v;
  }
  uint64_t U64() {
    uint64_t lo = U32();
    uint64_t hi = U32();
    return lo | (hi << 32);
  }
  std::string Str() {
    uint32_t n = U32();
    // A length larger than what is left fails here before any allocation, so a mangled length such
    // as 0xFFFFFFFF cannot build a huge string.
    if (!Need(n)) return {};
    std::string s(p_, n);
    Skip(n);
    return s;
  }
  void Fail() { ok_ = false; }

 private:
  // Tests ok_ first, so after any failure every later read fails too, even one that would fit.
  bool Need(size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  const char* p_;
  size_t left_;
  bool ok_ = true;
};

// The caller must have checked that at+8 bytes exist; ParseHiveHeader does so by first requiring
// the whole 48-byte header.
uint64_t GetU64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}
uint32_t GetU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

bool ValidKeyName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxKeyNameLength && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

class Parser {
 public:
  Parser(Reader& in, HiveTree& tree) : in_(in), tree_(tree) {}

  // Reads one key and, recursively, its subkeys. Returns null on bad data.
  std::unique_ptr<RegKeyNode> Key(RegKeyNode* parent, size_t depth) {
    // Checked before anything is read, which bounds the recursion: the root is depth 0, and a key
    // at depth 513 is refused.
    if (depth > kMaxKeyDepth) return Bad("keys nested too deep");
    auto key = std::make_unique<RegKeyNode>();
    key->parent = parent;
    key->id = in_.U64();
    uint32_t flags = in_.U32();
    key->allowed = in_.U32();
    key->lastWrite = in_.U64();
    key->name = in_.Str();
    if (!in_.ok()) return Bad("truncated key");
    if (flags & ~kFlagVolatile) return Bad("unknown key flags");
    key->isVolatile = (flags & kFlagVolatile) != 0;
    // Ids must be nonzero, below the stored nextId (read before the root) and unique in the file,
    // so ids that AddChild hands out later never collide with loaded ones.
    if (key->id == 0 || key->id >= tree_.nextId || !ids_.insert(key->id).second) return Bad("bad key id");
    if (parent == nullptr) {
      // The root has no name and must survive DropVolatile.
      if (!key->name.empty() || key->isVolatile) return Bad("bad root key");
    } else {
      if (!ValidKeyName(key->name)) return Bad("bad key name");
      if (parent->isVolatile && !key->isVolatile) return Bad("stable key under a volatile key");
    }
    uint32_t valueCount = in_.U32();
    std::set<std::string> valueNames;
    // Stops at the first failed read; the subkey-count check below then reports the truncation.
    for (uint32_t i = 0; i < valueCount && in_.ok(); ++i) {
      RegValue v;
      v.name = in_.Str();
      v.type = in_.U32();
      v.data = in_.Str();
      if (!in_.ok()) break;
      // Value names may be empty (the default value) but must stay unique after case folding,
      // which FindValue relies on.
      if (v.name.size() > kMaxValueNameLength || !valueNames.insert(FoldName(v.name)).second) {
        return Bad("bad value name");
      }
      key->values.push_back(std::move(v));
    }
    uint32_t childCount = in_.U32();
    if (!in_.ok()) return Bad("truncated key");
    for (uint32_t i = 0; i < childCount; ++i) {
      std::unique_ptr<RegKeyNode> child = Key(key.get(), depth + 1);
      // The child already recorded its reason and failed the reader, so that first reason is kept.
      if (!child) return nullptr;
      std::string folded = FoldName(child->name);
      if (key->children.count(folded)) return Bad("duplicate key name");
      key->children[folded] = std::move(child);
    }
    return key;
  }

  const std::string& error() const { return error_; }

 private:
  // Keeps only the first reason, and fails the reader so every level above in the recursion stops
  // reading.
  std::unique_ptr<RegKeyNode> Bad(const char* why) {
    if (error_.empty()) error_ = why;
    in_.Fail();
    return nullptr;
  }
  Reader& in_;
  HiveTree& tree_;
  std::set<uint64_t> ids_;
  std::string error_;
};

// A freshly parsed tree starts with an empty id map; Find needs every key entered here.
void IndexKeys(HiveTree& tree, RegKeyNode* key) {
  tree.byId[key->id] = key;
  for (auto& child : key->children) IndexKeys(tree, child.second.get());
}

}  // namespace

uint32_t Crc32(const void* data, size_t size) {
  // A function-local static, so the table is built once, on first use.
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string SerializeHive(const HiveTree& tree) {
  std::string body;
  PutStr(body, tree.name);
  PutStr(body, tree.bootId);
  PutU64(body, tree.nextId);
  PutKey(body, *tree.root);

  std::string out(kMagic, sizeof kMagic);
  PutU32(out, kFormat);
  PutU32(out, kHiveHeaderSize);
  PutU64(out, tree.generation);
  PutU64(out, tree.nonce);
  PutU64(out, body.size());
  PutU32(out, Crc32(body.data(), body.size()));
  // At this point out is exactly 44 bytes (8+4+4+8+8+8+4), so the header CRC covers every header
  // field before it.
  PutU32(out, Crc32(out.data(), out.size()));
  return out + body;
}

std::string ParseHiveHeader(const std::string& bytes, HiveHeader& header) {
  if (bytes.size() < kHiveHeaderSize) return "file shorter than its header";
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return "not a hive file";
  // The header CRC is tested before the format fields, so a flipped bit anywhere in the header,
  // even in the format, reports a checksum mismatch.
  if (GetU32(bytes, 44) != Crc32(bytes.data(), 44)) return "header checksum mismatch";
  if (GetU32(bytes, 8) != kFormat || GetU32(bytes, 12) != kHiveHeaderSize) return "unknown hive format";
  header.generation = GetU64(bytes, 16);
  header.nonce = GetU64(bytes, 24);
  header.bodyLength = GetU64(bytes, 32);
  header.bodyCrc = GetU32(bytes, 40);
  return {};
}

std::string ParseHive(const std::string& bytes, HiveTree& tree) {
  HiveHeader header;
  if (std::string err = ParseHiveHeader(bytes, header); !err.empty()) return err;
  // The subtraction cannot wrap, because the header parse required at least 48 bytes.
  if (header.bodyLength != bytes.size() - kHiveHeaderSize) return "file length does not match its header";
  const char* body = bytes.data() + kHiveHeaderSize;
  if (Crc32(body, bytes.size() - kHiveHeaderSize) != header.bodyCrc) return "body checksum mismatch";

  // Parsing into a scratch tree leaves the caller's tree as it was on any failure.
  HiveTree parsed;
  Reader in(body, bytes.size() - kHiveHeaderSize);
  parsed.name = in.Str();
  parsed.bootId = in.Str();
  // nextId must be known before the keys, because Parser checks each id against it.
  parsed.nextId = in.U64();
  if (!in.ok()) return "truncated hive";
  parsed.generation = header.generation;
  parsed.nonce = header.nonce;
  Parser parser(in, parsed);
  parsed.root = parser.Key(nullptr, 0);
  if (!parsed.root) return parser.error().empty() ? "truncated hive" : parser.error();
  // Every body byte must belong to the tree, so an extra byte after a well-formed root is refused.
  if (in.left() != 0) return "trailing bytes after the hive";
  IndexKeys(parsed, parsed.root.get());
  tree = std::move(parsed);
  return {};
}

}  // namespace ostrel::reg
