/*
 * Writes the bridge area at the start of the writable area. The installed template is copied, up
 * to 256 sectors, into a private temporary file. Sectors 16 to 28 of that copy are patched in
 * place by RelocateBridgeSector using the start block, and the copy is then sent to the drive in
 * pieces, followed by zeros up to 256 sectors. Without a usable template only the zeros are
 * written, with three recognition descriptors in sectors 16 to 18. CPrivateCopy owns the temporary
 * folder, file and descriptor for one WriteIsoTemplate call.
 */
#include "bridge_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "drive/big_endian.h"
#include "format_engine.h"
#include "registry_key.h"

namespace {

// Least significant byte first: the bytes 10 00 00 00 give 16.
uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void SetLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each record starts with its own length byte, and start is added to the field two bytes into it.
// With records of 34 and 40 bytes the walk visits offsets 0 and 34 and stops at 74 on a zero
// length. A length under 34, or one reaching past the sector end, also stops it, so nothing
// outside the 2048 bytes is touched.
void RelocateDirectory(uint8_t* bytes, uint32_t start) {
  uint32_t at = 0;
  while (at + 34 <= kBridgeSectorBytes) {
    const uint8_t length = bytes[at];
    if (length == 0) break;
    if (length < 34 || at + length > kBridgeSectorBytes) break;  // a damaged record ends the walk
    AddBothEndian32(bytes + at + 2, start);
    at += length;
  }
}

// pwrite may write less than asked, so data and offset advance by what was written until all of it
// is out. An error or a zero-byte write returns false, with part of the data possibly written.
bool WriteAll(int fd, const uint8_t* data, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t n = pwrite(fd, data, count, offset);
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

// Sectors not listed are left untouched. Directory sectors 23 and 26 are walked record by record,
// 24 and 27 get start added little-endian at offset 2, and 25 and 28 through AddBE32.
void RelocateBridgeSector(uint8_t* bytes, uint32_t sector, uint32_t start, int revisionIndex) {
  switch (sector) {
    case 16:
    case 17:
      AddBothEndian32(bytes + 158, start);
      SetLE32(bytes + 140, GetLE32(bytes + 140) + start);
      AddBE32(bytes + 148, start);
      break;
    case 20:
      bytes[5] = revisionIndex > 0 ? '3' : '2';
      break;
    case 23:
    case 26:
      RelocateDirectory(bytes, start);
      break;
    case 24:
    case 27:
      SetLE32(bytes + 2, GetLE32(bytes + 2) + start);
      break;
    case 25:
    case 28:
      AddBE32(bytes + 2, start);
      break;
    default:
      break;
  }
}

// unlink comes before rmdir because rmdir removes only an empty folder; members a failed Make left
// empty are skipped.
CPrivateCopy::~CPrivateCopy() {
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
}

// On failure, whatever folder and file were made stay in the members, so the destructor still
// removes them. Copying stops at maxBytes or at end of file; a shorter source is not an error, so
// callers check Bytes().
bool CPrivateCopy::Make(const std::string& source, uint64_t maxBytes) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrel-bridge-XXXXXX";
  // mkdtemp and mkostemp replace the X's in place, so each pattern goes into a writable,
  // NUL-terminated buffer.
  std::vector<char> folder(pattern.begin(), pattern.end());
  folder.push_back('\0');
  bool ok = mkdtemp(folder.data()) != nullptr;  // mode 0700
  if (ok) {
    folder_ = folder.data();
    std::string file = folder_ + "/iso1-XXXXXX";
    std::vector<char> name(file.begin(), file.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    ok = fd_ >= 0;
    if (ok) path_ = name.data();
  }
  std::vector<uint8_t> piece(32768);
  while (ok && bytes_ < maxBytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), maxBytes - bytes_));
    const ssize_t n = read(in, piece.data(), want);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = WriteAll(fd_, piece.data(), static_cast<size_t>(n), static_cast<off_t>(bytes_));
    bytes_ += static_cast<uint64_t>(n);
  }
  close(in);
  return ok;
}

std::string CFormatEngine::TemplatePath() const {
  if (templatePathSet_) return templatePath_;
  const std::string folder = ReadInstallFolder();
  if (folder.empty()) return "";
  // A separator is added only when the folder does not already end in one, so folders with and
  // without a trailing slash give the same file name.
  return folder + (folder.back() == '/' || folder.back() == '\\' ? "" : "/") + "iso1";
}

DWORD CFormatEngine::WriteIsoTemplate() {
  TrackInfo track;
  // A failing track read ends the call before anything is written, and its code is the result.
  DWORD code = ReadFirstTrackOfLastSession(track, 1, 0);
  if (code != 0) return code;
  const uint32_t s = state_.Start;
  // 16 blocks per write, or whole packets on fixed-packet media.
  const uint32_t piece = state_.FixedPackets && state_.PacketCode > 16 ? state_.PacketCode : 16;
  // PacketCode 32 on fixed-packet media gives 32-block pieces and a 64 KiB buffer; otherwise
  // pieces are 16 blocks, 32 KiB.
  std::vector<uint8_t> buffer(size_t(piece) * kBridgeSectorBytes, 0);
  uint32_t written = 0;  // blocks of the bridge area done

  // The installed template is never changed: a private copy is relocated and
  // written, and only the first 256 sectors of it.
  CPrivateCopy copy;
  const std::string path = TemplatePath();
  // A copy under 29 sectors could not hold sectors 16 to 28 patched below, so it counts as
  // missing.
  state_.BridgeTemplateMissing = path.empty() || !copy.Make(path, uint64_t(kBridgeSectors) * kBridgeSectorBytes) ||
                                 copy.Bytes() < 29 * kBridgeSectorBytes;
  if (!state_.BridgeTemplateMissing) {
    std::vector<uint8_t> sector(kBridgeSectorBytes);
    for (uint32_t n = 16; n <= 28; ++n) {
      const off_t at = static_cast<off_t>(n) * kBridgeSectorBytes;
      // A sector that cannot be read whole is left unpatched, and the write back's result is not
      // checked.
      if (pread(copy.Fd(), sector.data(), sector.size(), at) != static_cast<ssize_t>(sector.size())) continue;
      RelocateBridgeSector(sector.data(), n, s, options_.RevisionIndex);
      WriteAll(copy.Fd(), sector.data(), sector.size(), at);
    }
    // A 100-sector copy with 16-block pieces goes out as six writes of 16 and one of 4, at s,
    // s+16, up to s+96.
    const uint32_t sectors = static_cast<uint32_t>(copy.Bytes() / kBridgeSectorBytes);
    while (written < sectors) {
      const uint32_t blocks = std::min<uint32_t>(piece, sectors - written);
      // Zeroing first means a short read sends zeros for the part not read.
      std::fill(buffer.begin(), buffer.end(), 0);
      const ssize_t n = pread(copy.Fd(), buffer.data(), size_t(blocks) * kBridgeSectorBytes,
                              static_cast<off_t>(written) * kBridgeSectorBytes);
      if (n < 0) return SOURCE_LINE_ERROR(kModuleFormatDialog);
      code = drive_.Write10(s + written, buffer.data(), blocks * kBridgeSectorBytes);
      if (code != 0) return code;
      written += blocks;
    }
  }
  // The rest of the area is zeros. Without the template, the zeros carry the
  // UDF volume recognition sequence at sectors 16-18 themselves: on a
  // write-once disc nothing can be written behind these blocks afterwards.
  while (written < kBridgeSectors) {
    const uint32_t blocks = std::min<uint32_t>(piece, kBridgeSectors - written);
    std::fill(buffer.begin(), buffer.end(), 0);
    if (state_.BridgeTemplateMissing) {
      // The middle entry is null so that sector 17 takes the NSR id chosen by revision. At written
      // 16 with 16-block pieces, i values 0 to 2 are sectors 16 to 18 and the rest stay zero.
      static const char* const kIds[3] = {"BEA01", nullptr, "TEA01"};
      for (uint32_t i = 0; i < blocks; ++i) {
        const uint32_t sector = written + i;
        if (sector < 16 || sector > 18) continue;
        uint8_t* d = buffer.data() + size_t(i) * kBridgeSectorBytes;
        const char* id = kIds[sector - 16] ? kIds[sector - 16] : (options_.RevisionIndex > 0 ? "NSR03" : "NSR02");
        // Each descriptor has byte 0 zero, the five-character id in bytes 1 to 5, and byte 6 set
        // to 1.
        d[0] = 0;
        std::memcpy(d + 1, id, 5);
        d[6] = 1;
      }
    }
    code = drive_.Write10(s + written, buffer.data(), blocks * kBridgeSectorBytes);
    if (code != 0) return code;
    written += blocks;
  }
  return 0;
}
