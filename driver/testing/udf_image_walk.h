// Test support: a UDF image read and patched from outside the driver (a
// volume with one physical partition, as newfs_udf makes it), to find the
// places of files and to write what no tool writes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "udf/udf_records.h"

namespace udfdrv::testing {

class CImageEditor {
 public:
  explicit CImageEditor(const std::string& path);
  ~CImageEditor();
  std::vector<uint8_t> Read(uint64_t block, size_t bytes = 2048);
  bool Write(uint64_t block, const std::vector<uint8_t>& bytes);
  bool Ok() const { return m_Fd >= 0; }

 private:
  int m_Fd;
};

template <typename T>
T At(const std::vector<uint8_t>& b, size_t offset) {
  T v{};
  if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// Where a File Entry's parts lie: fixed part, extended attributes and
// allocation descriptors, and the kind of the descriptors.
struct EntryLayout {
  size_t Fixed, Ea, Ad;
  uint16_t AdType;
};
EntryLayout LayoutOf(const std::vector<uint8_t>& fe);

struct ImageVolume {
  uint32_t Partition = UINT32_MAX;  // first block
  uint32_t RootBlock = UINT32_MAX;  // partition-relative
  uint32_t BitmapBlock = UINT32_MAX;     // the space bitmap, partition-relative; none: UINT32_MAX
  uint32_t IntegrityBlock = UINT32_MAX;  // the integrity descriptor
};
bool FindVolume(CImageEditor& image, ImageVolume* volume);

// A directory's stream: embedded, or short extents.
std::vector<uint8_t> StreamOf(CImageEditor& image, uint32_t partition, const std::vector<uint8_t>& fe);

struct ImageEntry {
  uint32_t Block = UINT32_MAX;  // partition-relative ICB; UINT32_MAX: not found
  bool Directory = false;
};
// The entry named `name` (8-bit CS0) in a directory stream.
ImageEntry FindEntry(const std::vector<uint8_t>& stream, const std::string& name);
// The entry at a '/'-separated path from the root.
ImageEntry FindPath(const std::string& imagePath, const std::string& path);

}  // namespace udfdrv::testing
