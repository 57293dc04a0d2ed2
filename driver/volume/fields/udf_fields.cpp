// Field primitives of the UDF on-disc records: identifier and character set
// comparisons, timestamps, rounding, descriptor tags and CRCs, serial numbers.
#include "udf_fields.h"

USHORT* UdfCrcTable = nullptr;

namespace {
USHORT ReadU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void WriteU16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
constexpr ULONG kIdentifierBytes = 23;
constexpr ULONG kMaximumCrcLength = 2032;
}  // namespace

BOOLEAN UdfMatchEntityId(const UCHAR* eid, PCSTRING identifier) {
  ULONG n = identifier->Length;
  if (n > kIdentifierBytes) return FALSE;
  if (std::memcmp(eid + 1, identifier->Buffer, n) != 0) return FALSE;
  return n == kIdentifierBytes || eid[1 + n] == 0;
}

BOOLEAN UdfMatchUdfEntityId(const UCHAR* eid, PCSTRING identifier, USHORT lowRevision, USHORT highRevision) {
  if (!UdfMatchEntityId(eid, identifier)) return FALSE;
  USHORT revision = ReadU16(eid + 24);
  return revision >= lowRevision && revision <= highRevision;
}

BOOLEAN UdfMatchDomainEntityId(const UCHAR* eid, PCSTRING identifier, USHORT lowRevision, USHORT highRevision,
                               UCHAR suffixByte26, UCHAR suffixByte27) {
  if (!UdfMatchUdfEntityId(eid, identifier, lowRevision, highRevision)) return FALSE;
  if (suffixByte26 != 0xFF && eid[26] != suffixByte26) return FALSE;
  if (suffixByte27 != 0xFF && eid[27] != suffixByte27) return FALSE;
  return TRUE;
}

BOOLEAN UdfMatchCharspec(const UCHAR* charspec, PCSTRING information, UCHAR type) {
  if (charspec[0] != type || information->Length > 63) return FALSE;
  return std::memcmp(charspec + 1, information->Buffer, information->Length) == 0;
}

void UdfMakeTimestamp(PIRP_CONTEXT, LARGE_INTEGER ntTime, UCHAR* ts) {
  std::memset(ts, 0, 12);
  if (ntTime.QuadPart == 0) return;
  TIME_FIELDS f;
  RtlTimeToTimeFields(&ntTime, &f);
  WriteU16(ts, 0x0801);  // type 0 (coordinated universal time), no time zone given
  WriteU16(ts + 2, static_cast<USHORT>(f.Year));
  ts[4] = static_cast<UCHAR>(f.Month);
  ts[5] = static_cast<UCHAR>(f.Day);
  ts[6] = static_cast<UCHAR>(f.Hour);
  ts[7] = static_cast<UCHAR>(f.Minute);
  ts[8] = static_cast<UCHAR>(f.Second);
  ts[9] = static_cast<UCHAR>(f.Milliseconds / 10);
  ts[10] = static_cast<UCHAR>(f.Milliseconds % 10 * 10);
  ts[11] = 0;
}

void UdfTimestampToNt(PIRP_CONTEXT, const UCHAR* ts, PLARGE_INTEGER ntTime) {
  ntTime->QuadPart = 0;
  USHORT typeAndZone = ReadU16(ts);
  if (typeAndZone > 0x1FFF) return;  // neither type 0 nor type 1
  int zone = typeAndZone & 0xFFF;
  if (zone & 0x800) zone -= 0x1000;
  if ((zone < -1440 || zone > 1440) && zone != -2047) return;
  TIME_FIELDS f{};
  f.Year = static_cast<CSHORT>(ReadU16(ts + 2));
  f.Month = ts[4];
  f.Day = ts[5];
  f.Hour = ts[6];
  f.Minute = ts[7];
  f.Second = ts[8];
  LARGE_INTEGER t;
  if (!RtlTimeFieldsToTime(&f, &t)) return;
  t.QuadPart += ts[9] * 100000LL + ts[10] * 1000LL + ts[11] * 10LL;
  if ((typeAndZone >> 12) == 1 && zone != -2047) t.QuadPart -= zone * 600000000LL;
  *ntTime = t;
}

ULONG UdfRoundToPages(PVCB vcb, ULONG bytes) {
  ULONGLONG sector = vcb->SectorSize;
  ULONGLONG r = (bytes + sector - 1) / sector * sector;
  r = (r + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
  return static_cast<ULONG>(r);
}

void UdfCopyReversed(const UCHAR* source, ULONG length, UCHAR* destination, ULONG destinationSize) {
  std::memset(destination, 0, destinationSize);
  ULONG n = length < destinationSize ? length : destinationSize;
  for (ULONG i = 0; i < n; ++i) destination[i] = source[length - 1 - i];
}

UCHAR UdfTagChecksum(const UCHAR* tag) {
  UCHAR sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<UCHAR>(sum + tag[i]);
  return sum;
}

void UdfSetTagChecksum(UCHAR* descriptor) { descriptor[4] = UdfTagChecksum(descriptor); }

BOOLEAN UdfSetDescriptorCrc(UCHAR* descriptor) {
  USHORT length = ReadU16(descriptor + 10);
  if (length > kMaximumCrcLength) return FALSE;
  WriteU16(descriptor + 8, UdfCrc16(descriptor + 16, length));
  return TRUE;
}

void UdfBuildCrcTable(USHORT polynomial) {
  if (!UdfCrcTable)  // built once for the driver's life
    UdfCrcTable = static_cast<USHORT*>(ExAllocatePoolWithTag(
        PagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE, 256 * sizeof(USHORT), TAG("Udfz")));
  for (ULONG i = 0; i < 256; ++i) {
    ULONG crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ polynomial : crc << 1;
    UdfCrcTable[i] = static_cast<USHORT>(crc);
  }
}

USHORT UdfCrc16(const UCHAR* bytes, ULONG count) {
  USHORT crc = 0;
  for (ULONG i = 0; i < count; ++i)
    crc = static_cast<USHORT>((crc << 8) ^ UdfCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

USHORT UdfCrc16Unicode(const WCHAR* units, ULONG count) {
  USHORT crc = 0;
  for (ULONG i = 0; i < count; ++i) {
    UCHAR bytes[2] = {static_cast<UCHAR>(units[i] >> 8), static_cast<UCHAR>(units[i])};
    for (UCHAR b : bytes) crc = static_cast<USHORT>((crc << 8) ^ UdfCrcTable[((crc >> 8) ^ b) & 0xFF]);
  }
  return crc;
}

ULONG UdfLog2(ULONG value) {
  ULONG index = 0;
  while (value > 1) {
    value >>= 1;
    index++;
  }
  return index;
}

ULONG UdfSetVolumeSerial(PIRP_CONTEXT, UCHAR* serialField, const UCHAR* fileSetDescriptor) {
  UCHAR lanes[4] = {0, 0, 0, 0};
  for (ULONG i = 0; i < 512; ++i) lanes[i % 4] = static_cast<UCHAR>(lanes[i % 4] + fileSetDescriptor[i]);
  std::memcpy(serialField, lanes, 4);
  return static_cast<ULONG>(lanes[0]) | static_cast<ULONG>(lanes[1]) << 8 | static_cast<ULONG>(lanes[2]) << 16 |
         static_cast<ULONG>(lanes[3]) << 24;
}
