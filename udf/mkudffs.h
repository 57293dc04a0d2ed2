// Building a UDF volume: the one entry BuildUdfVolume and its steps.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "image.h"

namespace udf {

struct DefectRange {
  uint32_t Start;
  uint32_t Blocks;
};

// What the format run hands the builder.
struct UdfBuildRequest {
  int RevisionIndex = 0;              // 0-3: UDF 1.50, 2.00, 2.50, 2.60
  uint32_t Flags = 0;                 // UdfBuildFlags chosen by the format run
  uint32_t StartBlock = 0;            // first block of the writable area (S)
  uint32_t Size = 0;                  // blocks of the writable area
  uint32_t AccessType = 4;            // 2 write-once, 4 rewritable, 0 pseudo-overwrite
  uint32_t PacketLength = 32;         // 16 or 32
  uint8_t BackgroundFormatStatus = 0; // disc information byte 7, bits 1-0
  bool WriteOnce = false;
  bool PseudoOverwrite = false;
  bool MountRainier = false;
  bool FullMirror = false;
  uint32_t MetadataFileStart = 0;     // absolute; 0 = automatic
  uint32_t MetadataFileSize = 0;      // blocks; 0 = the allocation unit size
  uint32_t MetadataMirrorStart = 0;   // absolute; 0 = automatic
  std::string Label;
  std::vector<DefectRange> Defects;   // emptied by the build
};

// Where the finished image goes: the format engine binds it to the drive,
// tests to an image file. Returns 0 or the writer's failure code.
class CVolumeImageSink {
 public:
  virtual ~CVolumeImageSink() = default;
  virtual uint32_t WriteVolumeImage(const VolumeImage& image) = 0;
};

// Builds the volume, hands it to the sink and releases the pool whole.
uint32_t BuildUdfVolume(UdfBuildRequest& request, CVolumeImageSink& sink);

// Build steps, in the order BuildUdfVolume runs them.
uint32_t PrepareVolumeImage(VolumeImage& image, UdfBuildRequest& request, time_t now);
uint32_t LayOutVolume(VolumeImage& image, uint32_t volumeBlocks);
uint32_t SetupVolumeRecognition(VolumeImage& image);
uint32_t SetupAnchors(VolumeImage& image);
uint32_t SetupPartitionContents(VolumeImage& image, uint32_t size);
uint32_t SetupVolumeDescriptorSequences(VolumeImage& image);
uint32_t ApplySpaceBitmapFixup(VolumeImage& image);

// Partition maps.
bool AddType1PartitionMap(VolumeImage& image, uint16_t partition);
bool AddSparablePartitionMap(VolumeImage& image, uint16_t partition, uint16_t packetLength);
bool AddMetadataPartitionMap(VolumeImage& image, uint16_t partition, uint16_t alignment, bool duplicate);
bool AddVirtualPartitionMap(VolumeImage& image, uint16_t partition);

// The row of the layout sizing table a build selects (2 or 3).
void CopyLayoutSizingRow(VolumeImage& image, int row);

}  // namespace udf
