// Volume layout: the typed extents of the volume before any descriptor.
#include "mkudffs.h"
#include "udf_errors.h"

namespace udf {

namespace {

uint32_t EntrySize(const LayoutSizingEntry& e, uint32_t volumeBlocks) {
  uint32_t scaled = e.Denominator != 0 ? uint32_t(volumeBlocks * e.Numerator) / e.Denominator : 0;
  return scaled > e.Minimum ? scaled : e.Minimum;
}

// Types [from, to) piecewise, stepping over defective extents.
bool SetTypePiecewise(VolumeImage& image, uint32_t type, uint32_t from, uint32_t to) {
  uint32_t at = from;
  while (at < to) {
    ImageExtent* e = FindExtentAt(image, at);
    if (e == nullptr) return false;
    if (e->Start >= to) return true;  // the rest lies in defective blocks
    if (e->Start > at) at = e->Start;
    uint32_t end = e->End() < to ? e->End() : to;
    if (end <= at) return false;
    ImageExtent* typed = SetExtentType(image, type, at, end - at);
    if (typed == nullptr) return false;
    at = typed->End();
  }
  return true;
}

// False when the block is defective: it gets no anchor (SetExtentType
// reports that as null).
bool PlaceAnchor(VolumeImage& image, uint32_t block) { return SetExtentType(image, EXT_ANCHOR, block, 1) != nullptr; }

bool Place(VolumeImage& image, ImageExtent* from, uint32_t type, const LayoutSizingEntry& entry,
           uint32_t volumeBlocks) {
  uint32_t blocks = EntrySize(entry, volumeBlocks);
  if (blocks == 0) return true;
  uint32_t start = FindAlignedSpace(from, EXT_USPACE, blocks, entry.Alignment);
  if (start == kNoBlock) return false;
  return SetExtentType(image, type, start, blocks) != nullptr;
}

}  // namespace

uint32_t LayOutVolume(VolumeImage& image, uint32_t volumeBlocks) {
  const uint32_t s = image.StartBlock;
  const uint32_t n = volumeBlocks;
  const uint32_t flags = image.Flags;
  if (uint64_t(s) + 513 > n) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));

  // 1. The start area.
  bool readable = false;  // an anchor where every reader looks: 256 or the volume's end
  if ((flags & UDF_FLAG_BRIDGE) == 0) {
    if (!SetTypePiecewise(image, EXT_RESERVED, s, s + 16)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    if (SetExtentType(image, EXT_VRS, s + 16, 3) == nullptr) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    readable |= PlaceAnchor(image, s + 256);
  } else {
    if (!SetTypePiecewise(image, EXT_RESERVED, s, s + 256)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    readable |= PlaceAnchor(image, s + 256);
    if ((flags & (UDF_FLAG_VAT | UDF_FLAG_POW)) == 0) PlaceAnchor(image, s + 512);
  }

  // 2. The end anchors.
  if ((flags & UDF_FLAG_NO_END_ANCHORS) == 0) {
    readable |= PlaceAnchor(image, n - 257);
    readable |= PlaceAnchor(image, n - 1);
  }
  // A volume whose anchor at 256 lies on a defect and that has none at its
  // end is found by no other system: it is not written at all.
  if (!readable) return kErrNoReadableAnchor;

  // 3-4. The descriptor sequences, the integrity sequence and sparing.
  const LayoutSizingEntry* sz = image.Sizing;
  auto from = [&] { return FindExtentAt(image, s + 256); };
  if (!Place(image, from(), EXT_PVDS, sz[kSizingVds], n)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (!Place(image, from(), EXT_LVID, sz[kSizingLvid], n)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (!Place(image, from(), EXT_RVDS, sz[kSizingVds], n)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  if (image.HasSparableMap) {
    for (int i = 0; i < 2; ++i)
      if (!Place(image, from(), EXT_STABLE, sz[kSizingSparingTable], n)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
    if (!Place(image, from(), EXT_SSPACE, sz[kSizingSparingSpace], n)) return StepFailure(image, UDF_ERROR(MODULE_MKUDFFS));
  }

  // 5. The partition.
  ImageExtent* lvid = NextExtentOfType(image.FirstExtent, EXT_LVID);
  if (lvid == nullptr) return kErrNoLvidExtent;
  ImageExtent* free = NextExtentOfType(lvid, EXT_USPACE);
  if (free == nullptr) return kErrNoFreeAfterLvid;
  if ((flags & UDF_FLAG_VAT) == 0) {
    uint32_t least = uint32_t(4u * n) / 5;
    while (free != nullptr && free->Blocks < least) free = NextExtentOfType(free->Next, EXT_USPACE);
    if (free == nullptr) return kErrNoPartitionSpace;
  }
  uint32_t align = sz[kSizingPartition].Alignment == 0 ? 1 : sz[kSizingPartition].Alignment;
  uint32_t start = free->Start;
  uint32_t length = free->Blocks;
  if (start % align != 0) {
    uint32_t inc = align - start % align;
    if (inc >= length) return kErrNoPartitionSpace;
    length -= inc;
    start += inc;
  }
  length -= length % align;
  if (length == 0) return kErrNoPartitionSpace;
  SetExtentType(image, EXT_PSPACE, start, length);
  ImageExtent* partition = NextExtentOfType(image.FirstExtent, EXT_PSPACE);
  if (partition == nullptr) return kErrNoPartitionExtent;

  // 6. The integrity descriptor's tables: the virtual or metadata partition
  //    (map index 1) has neither a size nor free space of its own.
  auto* lvd = reinterpret_cast<LogicalVolumeDescriptor*>(image.Lvd[0]);
  for (uint32_t i = 0; i < lvd->NumberOfPartitionMaps; ++i) {
    image.LvidFreeSpace[i] = i == 1 ? 0xFFFFFFFFu : partition->Blocks;
    image.LvidSize[i] = i == 1 ? 0xFFFFFFFFu : partition->Blocks;
  }

  // 7. The partition descriptor.
  image.Pd[0]->PartitionStartingLocation = partition->Start;
  image.Pd[0]->PartitionLength = partition->Blocks;
  return 0;
}

}  // namespace udf
