// Field primitives of the UDF on-disc records: identifier and character set
// comparisons, timestamps, rounding, descriptor tags and CRCs, serial numbers.
#include "udf_fields.h"

#include "udf/record_readers.h"

// Stays null until UdfBuildCrcTable runs. The bytewise CRC steps read this table, so it must be
// built before any CRC is taken.
USHORT* UdfCrcTable = nullptr;

namespace {
constexpr ULONG kIdentifierBytes = sizeof(udf::EntityIdentifier::Identifier);
constexpr ULONG kMaximumCrcLength = 2048 - sizeof(udf::DescriptorTag);
}  // namespace

BOOLEAN UdfMatchEntityId(const UCHAR* eid, PCSTRING identifier) {
  ULONG n = identifier->Length;
  if (n > kIdentifierBytes) return FALSE;
  const auto id = udf::LoadRecord<udf::EntityIdentifier>(eid);
  if (std::memcmp(id.Identifier, identifier->Buffer, n) != 0) return FALSE;
  // The identifier must be a prefix of the field and must end it, either by filling the field or
  // by a zero byte right after it. So "*ab" matches "*ab" followed by zeros but not "*abc".
  return n == kIdentifierBytes || id.Identifier[n] == 0;
}

BOOLEAN UdfMatchUdfEntityId(const UCHAR* eid, PCSTRING identifier, USHORT lowRevision, USHORT highRevision) {
  if (!UdfMatchEntityId(eid, identifier)) return FALSE;
  // UDF entity identifiers begin their suffix with the UDF revision.
  USHORT revision = udf::LoadAt<USHORT>(eid, offsetof(udf::EntityIdentifier, IdentifierSuffix));
  return revision >= lowRevision && revision <= highRevision;
}

BOOLEAN UdfMatchDomainEntityId(const UCHAR* eid, PCSTRING identifier, USHORT lowRevision, USHORT highRevision,
                               UCHAR suffixByte26, UCHAR suffixByte27) {
  if (!UdfMatchUdfEntityId(eid, identifier, lowRevision, highRevision)) return FALSE;
  const auto id = udf::LoadRecord<udf::EntityIdentifier>(eid);
  // Passing 0xFF for a suffix byte means that byte is not checked.
  if (suffixByte26 != 0xFF && id.IdentifierSuffix[2] != suffixByte26) return FALSE;
  if (suffixByte27 != 0xFF && id.IdentifierSuffix[3] != suffixByte27) return FALSE;
  return TRUE;
}

BOOLEAN UdfMatchCharspec(const UCHAR* charspec, PCSTRING information, UCHAR type) {
  const auto set = udf::LoadRecord<udf::CharSpec>(charspec);
  if (set.CharacterSetType != type || information->Length > sizeof set.CharacterSetInfo) return FALSE;
  // Only the given bytes of the information field are compared; whatever follows them in the field
  // is not checked.
  return std::memcmp(set.CharacterSetInfo, information->Buffer, information->Length) == 0;
}

void UdfMakeTimestamp(PIRP_CONTEXT, LARGE_INTEGER ntTime, UCHAR* ts) {
  udf::Timestamp t{};
  // An NT time of 0 is written as an all-zero timestamp. Time below a millisecond is dropped: 457
  // ms becomes 45 centiseconds and 70 hundreds of microseconds.
  if (ntTime.QuadPart != 0) {
    TIME_FIELDS f;
    RtlTimeToTimeFields(&ntTime, &f);
    t.TypeAndTimezone = 0x0801;  // type 0 (coordinated universal time), no time zone given
    t.Year = static_cast<int16_t>(f.Year);
    t.Month = static_cast<UCHAR>(f.Month);
    t.Day = static_cast<UCHAR>(f.Day);
    t.Hour = static_cast<UCHAR>(f.Hour);
    t.Minute = static_cast<UCHAR>(f.Minute);
    t.Second = static_cast<UCHAR>(f.Second);
    t.Centiseconds = static_cast<UCHAR>(f.Milliseconds / 10);
    t.HundredsOfMicroseconds = static_cast<UCHAR>(f.Milliseconds % 10 * 10);
  }
  udf::StoreRecord(ts, t);
}

void UdfTimestampToNt(PIRP_CONTEXT, const UCHAR* ts, PLARGE_INTEGER ntTime) {
  ntTime->QuadPart = 0;
  const auto stamp = udf::LoadRecord<udf::Timestamp>(ts);
  USHORT typeAndZone = stamp.TypeAndTimezone;
  if (typeAndZone > 0x1FFF) return;  // neither type 0 nor type 1
  int zone = typeAndZone & 0xFFF;
  // The zone is a 12-bit signed count of minutes. 0x801 becomes -2047, which marks no zone; any
  // other value beyond a day in either direction is refused and the result stays 0.
  if (zone & 0x800) zone -= 0x1000;
  if ((zone < -1440 || zone > 1440) && zone != -2047) return;
  TIME_FIELDS f{};
  f.Year = static_cast<CSHORT>(static_cast<USHORT>(stamp.Year));
  f.Month = stamp.Month;
  f.Day = stamp.Day;
  f.Hour = stamp.Hour;
  f.Minute = stamp.Minute;
  f.Second = stamp.Second;
  LARGE_INTEGER t;
  if (!RtlTimeFieldsToTime(&f, &t)) return;
  // One centisecond is 100000 NT units, a hundred microseconds is 1000, and a microsecond is 10.
  t.QuadPart += stamp.Centiseconds * 100000LL + stamp.HundredsOfMicroseconds * 1000LL + stamp.Microseconds * 10LL;
  // Local time (type 1) becomes UTC by subtracting the offset: 13:00 at zone +60 gives 12:00. Type
  // 0 is already UTC and is not adjusted.
  if ((typeAndZone >> 12) == 1 && zone != -2047) t.QuadPart -= zone * 600000000LL;
  *ntTime = t;
}

ULONG UdfRoundToPages(PVCB vcb, ULONG bytes) {
  ULONGLONG sector = vcb->SectorSize;
  // Rounds up to a whole sector, then to a whole page, working in 64 bits. With 2048-byte sectors
  // and 4096-byte pages, 1 byte gives 4096 and 0 gives 0.
  ULONGLONG r = (bytes + sector - 1) / sector * sector;
  r = (r + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
  return static_cast<ULONG>(r);
}

void UdfCopyReversed(const UCHAR* source, ULONG length, UCHAR* destination, ULONG destinationSize) {
  // The destination gets the source's last bytes in reverse order and zeros after them. {1,2,3}
  // into 2 bytes gives {3,2}; into 4 bytes it gives {3,2,1,0}.
  std::memset(destination, 0, destinationSize);
  ULONG n = length < destinationSize ? length : destinationSize;
  for (ULONG i = 0; i < n; ++i) destination[i] = source[length - 1 - i];
}

UCHAR UdfTagChecksum(const UCHAR* tag) { return udf::ComputeTagChecksum(tag); }

void UdfSetTagChecksum(UCHAR* descriptor) {
  UDF_SET_FIELD(descriptor, DescriptorTag, TagChecksum, UdfTagChecksum(descriptor));
}

BOOLEAN UdfSetDescriptorCrc(UCHAR* descriptor) {
  USHORT length = UDF_FIELD(descriptor, DescriptorTag, DescriptorCrcLength);
  // A length beyond one block leaves the descriptor untouched and returns FALSE.
  if (length > kMaximumCrcLength) return FALSE;
  UDF_SET_FIELD(descriptor, DescriptorTag, DescriptorCrc,
                UdfCrc16(descriptor + sizeof(udf::DescriptorTag), length));
  return TRUE;
}

namespace {
// Eight bytes at a time: Slices[k][b] is the CRC of byte b followed by k zero
// bytes (Slices[0] is the table itself). Built with the table.
USHORT Slices[8][256];
}  // namespace

void UdfBuildCrcTable(USHORT polynomial) {
  // Each call refills the table for the given polynomial. The pool allocation raises an exception
  // on failure rather than returning null.
  if (!UdfCrcTable)  // built once for the driver's life
    UdfCrcTable = static_cast<USHORT*>(ExAllocatePoolWithTag(
        PagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE, 256 * sizeof(USHORT), TAG("Udfz")));
  for (ULONG i = 0; i < 256; ++i) {
    ULONG crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ polynomial : crc << 1;
    UdfCrcTable[i] = Slices[0][i] = static_cast<USHORT>(crc);
  }
  for (int k = 1; k < 8; ++k)
    for (ULONG i = 0; i < 256; ++i)
      Slices[k][i] = static_cast<USHORT>((Slices[k - 1][i] << 8) ^ Slices[0][Slices[k - 1][i] >> 8]);
}

USHORT UdfCrc16(const UCHAR* bytes, ULONG count) {
  USHORT crc = 0;
  ULONG i = 0;
  // The running CRC is 16 bits, so only the first two bytes of each 8-byte group absorb it. For
  // example, 13 bytes take one 8-byte group and then five single-byte steps.
  for (; i + 8 <= count; i += 8) {
    const UCHAR* p = bytes + i;
    crc = static_cast<USHORT>(Slices[7][p[0] ^ (crc >> 8)] ^ Slices[6][p[1] ^ (crc & 0xFF)] ^ Slices[5][p[2]] ^
                              Slices[4][p[3]] ^ Slices[3][p[4]] ^ Slices[2][p[5]] ^ Slices[1][p[6]] ^ Slices[0][p[7]]);
  }
  for (; i < count; ++i) crc = static_cast<USHORT>((crc << 8) ^ UdfCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

USHORT UdfCrc16Unicode(const WCHAR* units, ULONG count) {
  USHORT crc = 0;
  for (ULONG i = 0; i < count; ++i) {
    // Each unit counts as two bytes, high byte first, so the result equals UdfCrc16 over the
    // big-endian bytes.
    UCHAR bytes[2] = {static_cast<UCHAR>(units[i] >> 8), static_cast<UCHAR>(units[i])};
    for (UCHAR b : bytes) crc = static_cast<USHORT>((crc << 8) ^ UdfCrcTable[((crc >> 8) ^ b) & 0xFF]);
  }
  return crc;
}

ULONG UdfLog2(ULONG value) {
  // Returns the floor of the base-2 logarithm: 2048 and 3000 both give 11, and both 0 and 1 give
  // 0.
  ULONG index = 0;
  while (value > 1) {
    value >>= 1;
    index++;
  }
  return index;
}

ULONG UdfSetVolumeSerial(PIRP_CONTEXT, UCHAR* serialField, const UCHAR* fileSetDescriptor) {
  UCHAR lanes[4] = {0, 0, 0, 0};
  // Each of four lanes sums every fourth byte of the descriptor, modulo 256. Bytes 1,2,3,4,5 give
  // lanes 6,2,3,4, and lane 0 becomes the lowest byte of the result.
  for (ULONG i = 0; i < sizeof(udf::FileSetDescriptor); ++i) lanes[i % 4] = static_cast<UCHAR>(lanes[i % 4] + fileSetDescriptor[i]);
  std::memcpy(serialField, lanes, 4);
  return static_cast<ULONG>(lanes[0]) | static_cast<ULONG>(lanes[1]) << 8 | static_cast<ULONG>(lanes[2]) << 16 |
         static_cast<ULONG>(lanes[3]) << 24;
}

BOOLEAN UdfCheckDescriptorTag(PIRP_CONTEXT, const UCHAR* d, USHORT identifier, ULONG bufferLength, ULONG location) {
  // Checks the buffer size, a version of 2 or 3, the recorded location against the one given, the
  // identifier and the checksum, then the CRC. The CRC length must be nonzero and must fit in the
  // buffer after the tag.
  if (bufferLength < sizeof(udf::DescriptorTag)) return FALSE;
  USHORT version = udf::LoadAt<USHORT>(d, offsetof(udf::DescriptorTag, DescriptorVersion));
  if (version != 2 && version != 3) return FALSE;
  if (udf::LoadAt<ULONG>(d, offsetof(udf::DescriptorTag, TagLocation)) != location) return FALSE;
  if (udf::LoadAt<USHORT>(d, offsetof(udf::DescriptorTag, TagIdentifier)) != identifier) return FALSE;
  if (UdfTagChecksum(d) != d[offsetof(udf::DescriptorTag, TagChecksum)]) return FALSE;
  USHORT crcLength = udf::LoadAt<USHORT>(d, offsetof(udf::DescriptorTag, DescriptorCrcLength));
  if (crcLength == 0 || crcLength > bufferLength - sizeof(udf::DescriptorTag)) return FALSE;
  return UdfCrc16(d + sizeof(udf::DescriptorTag), crcLength) == udf::LoadAt<USHORT>(d, offsetof(udf::DescriptorTag, DescriptorCrc));
}
