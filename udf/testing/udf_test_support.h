// Helpers for the builder's tests: build a volume into a temporary image
// file and keep a copy of its extent list.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "image_file_sink.h"
#include "mkudffs.h"

namespace udf::test {

struct ExtentCopy {
  uint32_t Type;
  uint32_t Start;
  uint32_t Blocks;
  bool operator==(const ExtentCopy&) const = default;
};

// Writes to an image file and remembers the extent list and a few records.
class CRecordingSink : public CImageFileSink {
 public:
  using CImageFileSink::CImageFileSink;
  uint32_t WriteVolumeImage(const VolumeImage& image) override {
    Extents.clear();
    for (const ImageExtent* e = image.FirstExtent; e != nullptr; e = e->Next) Extents.push_back({e->Type, e->Start, e->Blocks});
    Flags = image.Flags;
    Revision = image.Revision;
    PoolChunks = image.Pool->ChunkCount();
    return CImageFileSink::WriteVolumeImage(image);
  }
  // Blocks that more than one write reached: on write-once media each block
  // can be written once only.
  std::vector<uint32_t> BlocksWrittenTwice() const {
    std::set<uint32_t> seen;
    std::vector<uint32_t> twice;
    for (const BlockRun& run : Runs())
      for (uint32_t b = run.Start; b < run.Start + run.Blocks; ++b)
        if (!seen.insert(b).second) twice.push_back(b);
    return twice;
  }
  std::vector<ExtentCopy> Extents;
  uint32_t Flags = 0;
  uint16_t Revision = 0;
  size_t PoolChunks = 0;
};

inline std::string TempImagePath(const std::string& name) {
  const char* root = std::getenv("OSTREL_ROOT");
  std::filesystem::path dir = root != nullptr ? std::filesystem::path(root) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(dir);
  return (dir / (name + "-" + std::to_string(::getpid()) + ".img")).string();
}

// The requests the format run makes for each kind of volume.
inline UdfBuildRequest RewritableRequest(int revisionIndex, uint32_t size, bool sparable) {
  UdfBuildRequest r;
  r.RevisionIndex = revisionIndex;
  r.Size = size;
  r.AccessType = 4;
  r.Flags = 0x804 | (revisionIndex > 0 ? 0x10 : 0);
  if (revisionIndex >= 2) r.Flags |= 0x2000;
  else if (sparable) r.Flags |= 0x8000;
  r.Label = "TESTVOL";
  return r;
}

inline UdfBuildRequest WriteOnceRequest(int revisionIndex, uint32_t size) {
  UdfBuildRequest r;
  r.RevisionIndex = revisionIndex;
  r.Size = size;
  r.AccessType = 2;
  r.WriteOnce = true;
  r.Flags = 0x5000 | (revisionIndex > 0 ? 0x10 : 0);
  r.Label = "TESTVOL";
  return r;
}

inline UdfBuildRequest PseudoOverwriteRequest(uint32_t size) {
  UdfBuildRequest r;
  r.RevisionIndex = 3;
  r.Size = size;
  r.AccessType = 0;
  r.PseudoOverwrite = true;
  r.Flags = 0x14810;
  r.Label = "TESTVOL";
  return r;
}

}  // namespace udf::test
