// Bitmaps: bit i is bit (i % 32) of ULONG i / 32.
#include <algorithm>

#include "nt/rtl.h"

namespace {

// Keeps a bitmap as a caller-owned ULONG array plus a size in bits, and answers set, clear, count
// and run queries one bit at a time. Bit and Put do the word-and-shift arithmetic, while RangeOk
// and RunOf back the range tests. FindRun serves both clear and set searches, wrapping round from
// a hint, and the run finders scan forward or backward for clear bits. The caller must supply at
// least (size + 31) / 32 ULONGs, and only RangeOk compares positions against the size.
bool Bit(PRTL_BITMAP h, ULONG i) { return (h->Buffer[i >> 5] >> (i & 31)) & 1; }
void Put(PRTL_BITMAP h, ULONG i, bool v) {
  if (v) {
    h->Buffer[i >> 5] |= 1u << (i & 31);
  } else {
    h->Buffer[i >> 5] &= ~(1u << (i & 31));
  }
}
bool RangeOk(PRTL_BITMAP h, ULONG start, ULONG count) {
  // Written as count <= size - start so that start + count cannot overflow; start == size with a
  // count of 0 passes.
  return start <= h->SizeOfBitMap && count <= h->SizeOfBitMap - start;
}
bool RunOf(PRTL_BITMAP h, ULONG start, ULONG count, bool value) {
  for (ULONG i = start; i < start + count; ++i)
    if (Bit(h, i) != value) return false;
  return true;
}
ULONG FindRun(PRTL_BITMAP h, ULONG count, ULONG hint, bool value) {
  ULONG size = h->SizeOfBitMap;
  // A zero-length request succeeds at the hint, or at 0 if the hint is past the end.
  if (count == 0) return hint < size ? hint : 0;
  if (count > size) return MAXULONG;
  if (hint >= size) hint = 0;
  // From the hint to the end, then from the start (wrapping round).
  for (ULONG pass = 0; pass < 2; ++pass) {
    ULONG from = pass == 0 ? hint : 0;
    // The second pass stops at hint + count - 1, so a run that starts before the hint and reaches
    // into it is still found. Example: size 70, count 4, hint 67 scans 67..69, then 0..69.
    ULONG to = pass == 0 ? size : std::min<ULONG>(hint + count - 1, size);
    ULONG run = 0;
    for (ULONG i = from; i < to; ++i) {
      run = Bit(h, i) == value ? run + 1 : 0;
      // i + 1 - count is where the run began; the first match in scan order wins, not the longest.
      if (run == count) return i + 1 - count;
    }
  }
  return MAXULONG;
}
}  // namespace

void RtlInitializeBitMap(PRTL_BITMAP h, PULONG buffer, ULONG size) {
  h->Buffer = buffer;
  h->SizeOfBitMap = size;
}
// Whole ULONGs are filled, so spare bits in the last word change too.
void RtlClearAllBits(PRTL_BITMAP h) { std::memset(h->Buffer, 0, (h->SizeOfBitMap + 31) / 32 * 4); }
void RtlSetAllBits(PRTL_BITMAP h) { std::memset(h->Buffer, 0xFF, (h->SizeOfBitMap + 31) / 32 * 4); }
void RtlClearBits(PRTL_BITMAP h, ULONG start, ULONG count) {
  for (ULONG i = 0; i < count; ++i) Put(h, start + i, false);
}
void RtlSetBits(PRTL_BITMAP h, ULONG start, ULONG count) {
  for (ULONG i = 0; i < count; ++i) Put(h, start + i, true);
}
BOOLEAN RtlCheckBit(PRTL_BITMAP h, ULONG bit) { return Bit(h, bit); }
BOOLEAN RtlAreBitsClear(PRTL_BITMAP h, ULONG start, ULONG length) {
  return RangeOk(h, start, length) && RunOf(h, start, length, false);
}
BOOLEAN RtlAreBitsSet(PRTL_BITMAP h, ULONG start, ULONG length) {
  return RangeOk(h, start, length) && RunOf(h, start, length, true);
}
ULONG RtlNumberOfSetBits(PRTL_BITMAP h) {
  ULONG n = 0;
  for (ULONG i = 0; i < h->SizeOfBitMap; ++i) n += Bit(h, i);
  return n;
}
ULONG RtlNumberOfClearBits(PRTL_BITMAP h) { return h->SizeOfBitMap - RtlNumberOfSetBits(h); }
ULONG RtlFindClearBits(PRTL_BITMAP h, ULONG count, ULONG hint) { return FindRun(h, count, hint, false); }
ULONG RtlFindSetBits(PRTL_BITMAP h, ULONG count, ULONG hint) { return FindRun(h, count, hint, true); }
ULONG RtlFindClearBitsAndSet(PRTL_BITMAP h, ULONG count, ULONG hint) {
  ULONG at = RtlFindClearBits(h, count, hint);
  if (at != MAXULONG) RtlSetBits(h, at, count);
  return at;
}

ULONG RtlFindLongestRunClear(PRTL_BITMAP h, PULONG start) {
  ULONG best = 0, bestStart = 0, run = 0;
  for (ULONG i = 0; i < h->SizeOfBitMap; ++i) {
    run = Bit(h, i) ? 0 : run + 1;
    if (run > best) {
      best = run;
      // The test is strictly greater, so on a tie the earlier run keeps its place.
      bestStart = i + 1 - run;
    }
  }
  *start = bestStart;
  return best;
}

ULONG RtlFindFirstRunClear(PRTL_BITMAP h, PULONG start) { return RtlFindNextForwardRunClear(h, 0, start); }

ULONG RtlFindLastBackwardRunClear(PRTL_BITMAP h, ULONG from, PULONG start) {
  // A start past the end is pulled back to the last bit, or to 0 for an empty map.
  if (from >= h->SizeOfBitMap) from = h->SizeOfBitMap ? h->SizeOfBitMap - 1 : 0;
  // Skip set bits backwards, then count the clear run.
  LONG i = static_cast<LONG>(from);
  while (i >= 0 && Bit(h, static_cast<ULONG>(i))) --i;
  // Every bit from the start down to 0 is set, so there is no run and start is 0.
  if (i < 0) {
    *start = 0;
    return 0;
  }
  LONG end = i;
  while (i >= 0 && !Bit(h, static_cast<ULONG>(i))) --i;
  *start = static_cast<ULONG>(i + 1);
  // end - i is the run length. Example: end 59, the loop stops at 39, so 20 bits starting at 40.
  return static_cast<ULONG>(end - i);
}

ULONG RtlFindNextForwardRunClear(PRTL_BITMAP h, ULONG from, PULONG start) {
  ULONG i = from;
  while (i < h->SizeOfBitMap && Bit(h, i)) ++i;
  *start = i;
  // If only set bits remain, start equals SizeOfBitMap and the run is 0.
  ULONG run = 0;
  while (i < h->SizeOfBitMap && !Bit(h, i)) {
    ++i;
    ++run;
  }
  return run;
}
