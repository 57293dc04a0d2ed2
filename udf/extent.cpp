// The typed extent list: one doubly linked list ordered by start block that
// covers the whole volume without gaps or overlaps.
#include <cstdio>

#include "image.h"
#include "udf_errors.h"

namespace udf {

// A refused allocation is recorded as the extent module's failure before nullptr is returned.
ImageExtent* NewExtent(VolumeImage& image, uint32_t type, uint32_t start, uint32_t blocks) {
  auto* e = static_cast<ImageExtent*>(image.Pool->Allocate(sizeof(ImageExtent)));
  if (e == nullptr) {
    NoteHelperFailure(image, UDF_ERROR(MODULE_EXTENT));
    return nullptr;
  }
  e->Type = type;
  e->Start = start;
  e->Blocks = blocks;
  return e;
}

namespace {

// When the new extent becomes the head or tail, the image's end pointers follow it.
void LinkBefore(VolumeImage& image, ImageExtent* fresh, ImageExtent* at) {
  fresh->Next = at;
  fresh->Prev = at->Prev;
  if (at->Prev != nullptr) at->Prev->Next = fresh;
  else image.FirstExtent = fresh;
  at->Prev = fresh;
}

void LinkAfter(VolumeImage& image, ImageExtent* fresh, ImageExtent* at) {
  fresh->Prev = at;
  fresh->Next = at->Next;
  if (at->Next != nullptr) at->Next->Prev = fresh;
  else image.LastExtent = fresh;
  at->Next = fresh;
}

// Retyping drops the extent's descriptor list, so descriptors placed there before are no longer
// reachable from it.
void Retype(ImageExtent* e, uint32_t type) {
  e->Type = type;
  e->FirstDescriptor = nullptr;
  e->LastDescriptor = nullptr;
}

}  // namespace

// The search includes the starting extent. Types are tested as bits, so a mask can match several
// types at once.
ImageExtent* NextExtentOfType(ImageExtent* extent, uint32_t mask) {
  for (ImageExtent* e = extent; e != nullptr; e = e->Next)
    if ((e->Type & mask) != 0) return e;
  return nullptr;
}

// Defective extents are skipped, so a block inside one maps to the next extent. With a defect at
// 100-109, block 105 maps to the extent at 110. A block past the end gives the last extent.
ImageExtent* FindExtentAt(const VolumeImage& image, uint32_t block) {
  for (ImageExtent* e = image.FirstExtent; e != nullptr; e = e->Next)
    if (e->Type != EXT_BAD && e->End() > block) return e;
  return image.LastExtent;
}

// This is a first fit in which each piece's start is rounded up to the alignment. The piece
// 257-299, aligned to 32, has only 43 - 31 = 12 blocks from 288 on, so it is skipped. The result
// is kNoBlock when no piece fits.
uint32_t FindAlignedSpace(ImageExtent* extent, uint32_t mask, uint32_t blocks, uint32_t alignment) {
  if (alignment == 0) alignment = 1;
  for (ImageExtent* e = NextExtentOfType(extent, mask); e != nullptr; e = NextExtentOfType(e->Next, mask)) {
    if (e->Blocks < blocks) continue;
    uint32_t rest = e->Start % alignment;
    if (rest == 0) return e->Start;
    uint32_t inc = alignment - rest;
    if (e->Blocks >= inc && e->Blocks - inc >= blocks) return e->Start + inc;
  }
  return kNoBlock;
}

// The list stays gap-free because each case either retypes a whole extent or splits one into
// pieces that cover exactly its old span.
ImageExtent* SetExtentType(VolumeImage& image, uint32_t type, uint32_t start, uint32_t blocks) {
  ImageExtent* e = FindExtentAt(image, start);
  if (e == nullptr || blocks == 0) return nullptr;
  uint64_t end = uint64_t(start) + blocks;
  // A range that ends at or before the found extent's start lies wholly inside a skipped defect,
  // so it is refused.
  if (end < e->Start || (e->Start > start && end <= e->Start)) return nullptr;

  if (start == e->Start) {
    if (blocks == e->Blocks) {
      Retype(e, type);
      return e;
    }
    // Only this extent is retyped. Blocks past its end keep their type even though they were asked
    // for.
    if (blocks > e->Blocks) {
      Retype(e, type);
      std::printf("trying to change type of multiple extents. the start = %d\n", int(start));
      return e;
    }
    // A shorter range becomes a new extent in front, and the old extent keeps the remainder.
    ImageExtent* fresh = NewExtent(image, type, start, blocks);
    if (fresh == nullptr) return nullptr;
    LinkBefore(image, fresh, e);
    e->Start += blocks;
    e->Blocks -= blocks;
    return fresh;
  }

  if (start > e->Start) {
    uint64_t eEnd = e->End();
    if (end > eEnd) {
      // Never asked for by the layout: only the part inside this extent changes.
      std::printf("trying to change type of multiple extents. the start = %d\n", int(start));
      end = eEnd;
      blocks = uint32_t(end - start);
    }
    ImageExtent* fresh = NewExtent(image, type, start, blocks);
    if (fresh == nullptr) return nullptr;
    if (end == eEnd) {
      LinkAfter(image, fresh, e);
      e->Blocks -= blocks;
      return fresh;
    }
    // A range in the middle leaves a tail with the old type after the new extent.
    ImageExtent* tail = NewExtent(image, e->Type, uint32_t(end), uint32_t(eEnd - end));
    if (tail == nullptr) return nullptr;
    LinkAfter(image, fresh, e);
    LinkAfter(image, tail, fresh);
    e->Blocks = start - e->Start;
    return fresh;
  }

  // The range starts inside a defective extent that the search skipped.
  if (end >= e->End()) {
    Retype(e, type);
    return e;
  }
  // With a defect at 100-109 and range 105+15, the extent at 110 gives up its first 120 - 110 = 10
  // blocks.
  uint32_t head = uint32_t(end - e->Start);
  ImageExtent* fresh = NewExtent(image, type, e->Start, head);
  if (fresh == nullptr) return nullptr;
  LinkBefore(image, fresh, e);
  e->Start += head;
  e->Blocks -= head;
  return fresh;
}

size_t CountExtents(const VolumeImage& image) {
  size_t n = 0;
  for (ImageExtent* e = image.FirstExtent; e != nullptr; e = e->Next) ++n;
  return n;
}

}  // namespace udf
