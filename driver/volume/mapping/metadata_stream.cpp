// Logical ranges of a partition placed in the volume's metadata stream: the
// disc blocks they map to get stream blocks on first use (the packet-cache
// block map), and the stream grows to cover them before anyone maps them.
#include <algorithm>

#include "udf_mapping.h"

NTSTATUS UdfMapToMetadataStreamEx(PIRP_CONTEXT context, PVCB vcb, USHORT reference, ULONG logical, ULONG bytes,
                                  BOOLEAN exactEnd, PULONG streamBlock, PULONG contiguous, BOOLEAN mirror) {
  PACKET_CACHE_MAP* map = &vcb->PacketCacheMap;
  if (bytes == 0 || (bytes & (vcb->SectorSize - 1)) || !map->Initialized) return STATUS_FILE_CORRUPT_ERROR;
  const ULONG count = bytes >> vcb->SectorShift;
  ULONG first = 0, together = 0, end = 0;
  for (ULONG done = 0; done < count;) {
    ULONG physical = MAXULONG;
    ULONG run = UdfMapLogicalBlockMirror(context, vcb, reference, logical + done, count - done, &physical, mirror);
    if (run == 0) return STATUS_FILE_CORRUPT_ERROR;
    run = std::min(run, count - done);
    // A block never recorded gets stream space of its own.
    if (physical == MAXULONG) physical = (logical + done) | UDF_UNRECORDED_PLACEHOLDER;
    ULONG stream = 0, have = 0;
    if (!UdfLookupCacheMap(map, physical, &stream, &have) &&
        !UdfExtendCacheMap(context, map, physical, run, exactEnd, &stream, &have) &&
        !UdfLookupCacheMap(map, physical, &stream, &have))
      return STATUS_FILE_CORRUPT_ERROR;
    if (have == 0) return STATUS_FILE_CORRUPT_ERROR;
    // A run mapped earlier may end inside this one: the rest is placed on
    // the next round, maybe elsewhere in the stream.
    end = std::max(end, stream + have);
    run = std::min(run, have);
    if (done == 0) first = stream;
    if (together == done && stream == first + done) together += run;
    done += run;
  }
  UdfGrowMetadataStream(context, vcb, end);
  *streamBlock = first;
  *contiguous = together;
  return STATUS_SUCCESS;
}
