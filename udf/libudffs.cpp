// The volume image record: initialisation from the templates and the time.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "defaults.h"
#include "image.h"

namespace udf {

// Builds a timestamp whose TypeAndTimezone holds 1 in the top four bits and the offset in minutes,
// as a twelve-bit two's complement value, in the low twelve. For example, an offset of -300
// becomes 0xED4, so the field is 0x1ED4.
Timestamp MakeTimestamp(time_t now) {
  struct tm local {};
  // localtime_r follows the TZ setting, and tm_gmtoff is in seconds east of UTC; a zone of
  // UTC+5:30 therefore gives 330 minutes.
  localtime_r(&now, &local);
  // The offset in force at that moment, daylight saving included.
  int offsetMinutes = int(local.tm_gmtoff / 60);
  Timestamp ts{};
  ts.TypeAndTimezone = uint16_t((1u << 12) | (uint16_t(offsetMinutes) & 0x0FFF));
  ts.Year = int16_t(local.tm_year + 1900);
  ts.Month = uint8_t(local.tm_mon + 1);
  ts.Day = uint8_t(local.tm_mday);
  ts.Hour = uint8_t(local.tm_hour);
  ts.Minute = uint8_t(local.tm_min);
  ts.Second = uint8_t(local.tm_sec);
  return ts;
}

uint32_t PartitionStart(const VolumeImage& image) {
  // Returns 0 when no partition descriptor has been made.
  return image.Pd[0] != nullptr ? image.Pd[0]->PartitionStartingLocation : 0;
}

bool UsesSecondPartitionForFiles(const VolumeImage& image) {
  // Each of these three flags makes PrepareVolumeImage add a second partition map: a virtual map
  // for VAT, a metadata map for the other two.
  return (image.Flags & (UDF_FLAG_VAT | UDF_FLAG_METADATA | UDF_FLAG_POW)) != 0;
}

namespace {

// Sets a dstring's last byte to the number of bytes in use. Byte 0 always counts, then bytes from
// 1 up to the first zero, stopping before the last byte. A 32-byte field holding byte 0 and seven
// characters gets 8 in byte 31, and an empty text gives 1.
template <size_t N>
void SetDstringLength(uint8_t (&field)[N]) {
  size_t used = 1;
  while (used < N - 1 && field[used] != 0) ++used;
  field[N - 1] = uint8_t(used);
}

// Allocates bufferBytes from the pool and copies only the template's own bytes into its start.
// Callers pass a whole block for descriptors that grow behind their fixed part, such as the
// logical volume descriptor where AppendPartitionMap adds maps. Returns null when the pool cannot
// allocate.
template <class T>
T* CopyTemplate(CMemPool& pool, const T& source, size_t bufferBytes) {
  auto* p = static_cast<uint8_t*>(pool.Allocate(bufferBytes));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &source, sizeof source);
  return reinterpret_cast<T*>(p);
}

}  // namespace

// Zeroes the whole record first, so every pointer and count not set below starts as null or 0.
// Defaults() must already hold the templates; PrepareVolumeImage calls InitDefaultDescriptors
// before this. Any failed allocation returns false and leaves the earlier allocations in the pool.
bool InitVolumeImage(VolumeImage& image, CMemPool& pool, time_t now) {
  std::memset(&image, 0, sizeof image);
  image.Pool = &pool;
  image.Revision = 0x0201;
  image.BlockSize = kBlockSize;
  image.BlockSizeBits = 11;
  image.Flags = UDF_FLAG_LABEL_8BIT;
  image.PacketLength = 32;

  Timestamp ts = MakeTimestamp(now);
  DefaultDescriptors& d = Defaults();

  image.Pvd[0] = CopyTemplate(pool, d.Pvd, sizeof d.Pvd);
  image.Lvd[0] = reinterpret_cast<uint8_t*>(CopyTemplate(pool, d.Lvd, kBlockSize));
  image.Pd[0] = CopyTemplate(pool, d.Pd, sizeof d.Pd);
  image.Usd[0] = reinterpret_cast<uint8_t*>(CopyTemplate(pool, d.Usd, kBlockSize));
  image.Iuvd[0] = CopyTemplate(pool, d.Iuvd, sizeof d.Iuvd);
  image.Td[0] = CopyTemplate(pool, d.Td, sizeof d.Td);
  image.Lvid = CopyTemplate(pool, d.Lvid, sizeof d.Lvid);
  image.LvidImplUse = CopyTemplate(pool, d.LvidImplUse, sizeof d.LvidImplUse);
  image.SparingTables[0] = reinterpret_cast<uint8_t*>(CopyTemplate(pool, d.Sparing, kBlockSize));
  image.VatEntries = pool.AllocateArray<uint32_t>(kBlockSize / 4);
  image.Fsd = CopyTemplate(pool, d.Fsd, sizeof d.Fsd);
  if (!image.Pvd[0] || !image.Lvd[0] || !image.Pd[0] || !image.Usd[0] || !image.Iuvd[0] || !image.Td[0] ||
      !image.Lvid || !image.LvidImplUse || !image.SparingTables[0] || !image.VatEntries || !image.Fsd)
    return false;

  // All three descriptors get the same timestamp; the tests compare the Fsd and Pvd copies byte
  // for byte.
  image.Pvd[0]->RecordingDateAndTime = ts;
  image.Lvid->RecordingDateAndTime = ts;
  image.Fsd->RecordingDateAndTime = ts;

  // Volume set identifier: eight hex digits of the time, then the template's text.
  struct tm local {};
  localtime_r(&now, &local);
  char text[128];
  // Skips byte 0 and the template's first eight characters, which the eight hex digits replace.
  // With now = 0x12345678 the text begins "12345678", followed by the rest of the template.
  const char* tail = reinterpret_cast<const char*>(d.Pvd.VolumeSetIdentifier) + 1 + 8;
  // mktime turns the broken-down local time back into the same seconds count, so the digits are
  // those of now, cut to 32 bits.
  std::snprintf(text, sizeof text, "%08lx%s", static_cast<unsigned long>(mktime(&local)) & 0xFFFFFFFFul, tail);
  // Clears bytes 1 to 126 so no template text is left past the new text; byte 127 is the length
  // byte set below.
  std::memset(image.Pvd[0]->VolumeSetIdentifier + 1, 0, 126);
  std::memcpy(image.Pvd[0]->VolumeSetIdentifier + 1, text, std::strlen(text));

  auto* lvd = reinterpret_cast<LogicalVolumeDescriptor*>(image.Lvd[0]);
  // Recomputes each dstring's length byte from the text now stored in it.
  SetDstringLength(image.Pvd[0]->VolumeIdentifier);
  SetDstringLength(image.Pvd[0]->VolumeSetIdentifier);
  SetDstringLength(lvd->LogicalVolumeIdentifier);
  SetDstringLength(image.Iuvd[0]->Lvi.LogicalVolumeIdentifier);
  SetDstringLength(image.Iuvd[0]->Lvi.LvInfo1);
  SetDstringLength(image.Iuvd[0]->Lvi.LvInfo2);
  SetDstringLength(image.Iuvd[0]->Lvi.LvInfo3);
  SetDstringLength(image.Fsd->LogicalVolumeIdentifier);
  SetDstringLength(image.Fsd->FileSetIdentifier);
  SetDstringLength(image.Fsd->CopyrightFileIdentifier);
  SetDstringLength(image.Fsd->AbstractFileIdentifier);

  // Starts the extent list as one unallocated extent of zero blocks. PrepareVolumeImage later
  // stretches it over the whole volume, and typed extents are split from it.
  ImageExtent* all = NewExtent(image, EXT_USPACE, 0, 0);
  if (all == nullptr) return false;
  image.FirstExtent = image.LastExtent = all;
  return true;
}

}  // namespace udf
