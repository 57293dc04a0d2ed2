// mkiso1: writes the bridge image "iso1" that the format programs relocate to
// the start of a disc's writable area and write over its first 256 blocks.
//
// A 256-sector ISO 9660 image:
//   16 primary volume descriptor       17 supplementary (Joliet) descriptor
//   18 volume descriptor set terminator
//   19 BEA01, 20 NSR02 (the format sets the digit by revision), 21 TEA01:
//      the UDF volume recognition sequence
//   23 primary root directory, 24/25 its type L/M path tables
//   26 Joliet root directory,  27/28 its type L/M path tables
//   29 README.TXT, a note for systems that do not read UDF
// Every location inside is relative to sector 0, so a relocation to block S
// adds S to each of them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kSector = 2048;
constexpr uint32_t kSectors = 256;
constexpr uint32_t kPrimaryRoot = 23, kPrimaryPathL = 24, kPrimaryPathM = 25;
constexpr uint32_t kJolietRoot = 26, kJolietPathL = 27, kJolietPathM = 28;
constexpr uint32_t kReadme = 29;

const char kReadmeText[] =
    "This disc holds a UDF file system written for packet writing.\r\n"
    "Read it with a system or program that supports UDF.\r\n";

using Image = std::vector<uint8_t>;

uint8_t* At(Image& image, uint32_t sector) { return image.data() + sector * kSector; }

void Le16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void Be16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xFF; }
void Le32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF; }
void Be32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (24 - 8 * i)) & 0xFF; }
void Both16(uint8_t* p, uint16_t v) { Le16(p, v); Be16(p + 2, v); }
void Both32(uint8_t* p, uint32_t v) { Le32(p, v); Be32(p + 4, v); }

void Text(uint8_t* p, size_t width, const std::string& s) {
  std::memset(p, ' ', width);
  std::memcpy(p, s.data(), s.size() < width ? s.size() : width);
}

// Joliet text: UCS-2 big-endian, padded with UCS-2 spaces.
void Ucs2(uint8_t* p, size_t width, const std::string& s) {
  for (size_t i = 0; i + 1 < width; i += 2) {
    p[i] = 0;
    p[i + 1] = ' ';
  }
  for (size_t i = 0; i < s.size() && 2 * i + 1 < width; ++i) {
    p[2 * i] = 0;
    p[2 * i + 1] = static_cast<uint8_t>(s[i]);
  }
}

// A fixed creation date, so that every build makes the same image.
void DirectoryDate(uint8_t* p) {
  const uint8_t date[7] = {126, 1, 1, 0, 0, 0, 0};  // 2026-01-01 00:00:00 UTC
  std::memcpy(p, date, 7);
}
void VolumeDate(uint8_t* p, bool set) {
  std::memcpy(p, set ? "2026010100000000" : "0000000000000000", 16);
  p[16] = 0;
}

// One directory record; returns its length.
size_t DirectoryRecord(uint8_t* p, uint32_t extent, uint32_t size, bool directory, const uint8_t* id,
                       size_t idLength) {
  size_t length = 33 + idLength + ((idLength % 2) == 0 ? 1 : 0);
  std::memset(p, 0, length);
  p[0] = static_cast<uint8_t>(length);
  Both32(p + 2, extent);
  Both32(p + 10, size);
  DirectoryDate(p + 18);
  p[25] = directory ? 0x02 : 0x00;
  Both16(p + 28, 1);  // volume sequence number
  p[32] = static_cast<uint8_t>(idLength);
  std::memcpy(p + 33, id, idLength);
  return length;
}

void RootDirectory(Image& image, uint32_t sector, bool joliet) {
  uint8_t* p = At(image, sector);
  const uint8_t self = 0, parent = 1;
  size_t off = DirectoryRecord(p, sector, kSector, true, &self, 1);
  off += DirectoryRecord(p + off, sector, kSector, true, &parent, 1);
  if (joliet) {
    uint8_t name[20];
    Ucs2(name, sizeof name, "README.TXT");
    DirectoryRecord(p + off, kReadme, sizeof kReadmeText - 1, false, name, sizeof name);
  } else {
    const char* name = "README.TXT;1";
    DirectoryRecord(p + off, kReadme, sizeof kReadmeText - 1, false, reinterpret_cast<const uint8_t*>(name),
                    std::strlen(name));
  }
}

void PathTables(Image& image, uint32_t root, uint32_t typeL, uint32_t typeM) {
  // One record: the root, identifier 0x00, parent 1.
  uint8_t* l = At(image, typeL);
  l[0] = 1;
  Le32(l + 2, root);
  Le16(l + 6, 1);
  uint8_t* m = At(image, typeM);
  m[0] = 1;
  Be32(m + 2, root);
  Be16(m + 6, 1);
}

void VolumeDescriptor(Image& image, uint32_t sector, bool joliet) {
  uint8_t* p = At(image, sector);
  p[0] = joliet ? 2 : 1;
  std::memcpy(p + 1, "CD001", 5);
  p[6] = 1;
  if (joliet) {
    Ucs2(p + 8, 32, "");
    Ucs2(p + 40, 32, "OSTREL UDF");
    std::memcpy(p + 88, "%/E", 3);  // UCS-2 level 3
  } else {
    Text(p + 8, 32, "");
    Text(p + 40, 32, "OSTREL_UDF");
  }
  Both32(p + 80, kSectors);
  Both16(p + 120, 1);   // volume set size
  Both16(p + 124, 1);   // volume sequence number
  Both16(p + 128, 2048);
  Both32(p + 132, 10);  // path table size: one record
  uint32_t root = joliet ? kJolietRoot : kPrimaryRoot;
  Le32(p + 140, joliet ? kJolietPathL : kPrimaryPathL);
  Be32(p + 148, joliet ? kJolietPathM : kPrimaryPathM);
  const uint8_t rootId = 0;
  DirectoryRecord(p + 156, root, kSector, true, &rootId, 1);
  for (size_t field : {190, 318, 446, 574}) {  // volume set, publisher, preparer, application
    if (joliet) Ucs2(p + field, 128, ""); else Text(p + field, 128, "");
  }
  for (size_t field : {702, 739, 776}) {  // copyright, abstract, bibliographic file
    if (joliet) Ucs2(p + field, 37, ""); else Text(p + field, 37, "");
  }
  VolumeDate(p + 813, true);
  VolumeDate(p + 830, true);
  VolumeDate(p + 847, false);
  VolumeDate(p + 864, false);
  p[881] = 1;  // file structure version
}

void StructureDescriptor(Image& image, uint32_t sector, const char* id) {
  uint8_t* p = At(image, sector);
  p[0] = 0;
  std::memcpy(p + 1, id, 5);
  p[6] = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkiso1 OUTPUT\n");
    return 2;
  }
  Image image(kSectors * kSector, 0);
  VolumeDescriptor(image, 16, false);
  VolumeDescriptor(image, 17, true);
  uint8_t* terminator = At(image, 18);
  terminator[0] = 255;
  std::memcpy(terminator + 1, "CD001", 5);
  terminator[6] = 1;
  StructureDescriptor(image, 19, "BEA01");
  StructureDescriptor(image, 20, "NSR02");
  StructureDescriptor(image, 21, "TEA01");
  RootDirectory(image, kPrimaryRoot, false);
  PathTables(image, kPrimaryRoot, kPrimaryPathL, kPrimaryPathM);
  RootDirectory(image, kJolietRoot, true);
  PathTables(image, kJolietRoot, kJolietPathL, kJolietPathM);
  std::memcpy(At(image, kReadme), kReadmeText, sizeof kReadmeText - 1);

  std::string tmp = std::string(argv[1]) + ".part";
  FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
    std::perror("mkiso1");
    return 1;
  }
  return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 1;
}
