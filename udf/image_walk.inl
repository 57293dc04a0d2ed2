// Walks the image's descriptors as runs of consecutive blocks.
#pragma once

#include <cstring>
#include <vector>

namespace udf {

template <class Fn>
uint32_t ForEachImageRun(const VolumeImage& image, Fn&& write) {
  std::vector<uint8_t> run;
  uint32_t runStart = 0;
  uint32_t runBlocks = 0;
  auto flush = [&]() -> uint32_t {
    if (runBlocks == 0) return 0;
    uint32_t rc = write(runStart, run.data(), size_t(runBlocks) * kBlockSize);
    runBlocks = 0;
    run.clear();
    return rc;
  };
  for (const ImageExtent* e = image.FirstExtent; e != nullptr; e = e->Next) {
    if (e->Type == EXT_RESERVED || e->Type == EXT_USPACE || e->Type == EXT_BAD) {
      if (uint32_t rc = flush(); rc != 0) return rc;
      continue;
    }
    for (const ImageDescriptor* d = e->FirstDescriptor; d != nullptr; d = d->Next) {
      uint32_t block = e->Start + d->BlockOffset;
      uint64_t blocks = (d->Length + kBlockSize - 1) / kBlockSize;
      if (blocks == 0) continue;
      if (runBlocks != 0 && block != runStart + runBlocks) {
        if (uint32_t rc = flush(); rc != 0) return rc;
      }
      if (runBlocks == 0) runStart = block;
      size_t at = run.size();
      run.resize(at + blocks * kBlockSize, 0);
      for (const ImageData* c = d->FirstData; c != nullptr; c = c->Next) {
        if (c->Length != 0) std::memcpy(run.data() + at, c->Buffer, c->Length);
        at += c->Length;
      }
      runBlocks += uint32_t(blocks);
    }
  }
  return flush();
}

}  // namespace udf
