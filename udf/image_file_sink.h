// A sink that writes the finished volume image into a (sparse) image file:
// each run of consecutive descriptor blocks is one pwrite at its block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mkudffs.h"

namespace udf {

struct BlockRun {
  uint32_t Start;
  uint32_t Blocks;
};

// Calls write(start block, bytes, byte count) for every run of consecutive
// blocks the image's descriptors occupy, in extent-list order; stops at the
// first non-zero result and returns it.
template <class Fn>
uint32_t ForEachImageRun(const VolumeImage& image, Fn&& write);

class CImageFileSink : public CVolumeImageSink {
 public:
  enum class FileLength {
    WholeVolume,        // the file holds every block of the volume
    AfterLastWritten,   // cut after the last written block (write-once media)
  };

  CImageFileSink(std::string path, FileLength length) : m_Path(std::move(path)), m_Length(length) {}
  uint32_t WriteVolumeImage(const VolumeImage& image) override;

  const std::vector<BlockRun>& Runs() const { return m_Runs; }
  uint64_t VolumeBlocks() const { return m_VolumeBlocks; }

 private:
  std::string m_Path;
  FileLength m_Length;
  std::vector<BlockRun> m_Runs;
  uint64_t m_VolumeBlocks = 0;
};

}  // namespace udf

#include "image_walk.inl"
