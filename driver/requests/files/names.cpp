// Name handling: path dissection, legal characters, OSTA compressed Unicode,
// the translation of names the system cannot show, 8.3 names, matching,
// collation and the full names of file records.
#include "udf_files.h"

namespace {

// Tag of the full-name buffers AllocateFullName returns.
constexpr ULONG kFullNameTag = TAG("Udf7");

// The digits of generated names: the first 16 serve as hexadecimal digits.
constexpr WCHAR kTranslation[41] = {u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9', u'A',
                                    u'B', u'C', u'D', u'E', u'F', u'G', u'H', u'I', u'J', u'K', u'L',
                                    u'M', u'N', u'O', u'P', u'Q', u'R', u'S', u'T', u'U', u'V', u'W',
                                    u'X', u'Y', u'Z', u'#', u'_', u'~', u'-', u'@'};

ULONG Chars(PCUNICODE_STRING s) { return s->Length / sizeof(WCHAR); }

// OEM bytes of an upcased character in an 8.3 name: 0 when it has no OEM
// form or is not legal in a FAT name.
ULONG OemWidth(WCHAR c) {
  // Converts into a two-byte buffer, so a failed or longer conversion yields 0; a one-byte result
  // must also be FAT-legal, while a two-byte result is accepted as it is.
  CHAR oem[2];
  ULONG bytes = 0;
  UNICODE_STRING one{sizeof(WCHAR), sizeof(WCHAR), &c};
  OEM_STRING out{0, sizeof oem, oem};
  if (!NT_SUCCESS(RtlUnicodeStringToCountedOemString(&out, &one, FALSE))) return 0;
  bytes = out.Length;
  if (bytes == 1 && !FsRtlIsAnsiCharacterLegalFat(oem[0], FALSE)) return 0;
  return bytes;
}

// One part of an 8.3 name (base or extension) with its room in OEM bytes.
struct ShortPart {
  // Eight characters cover the base's room; the extension uses at most three.
  WCHAR Out[8];
  ULONG Length = 0;
  ULONG CrcPosition = 0;   // base only: where "#" goes
  bool StandIn = false;    // base only: a "_" before the "#"
};

// Fills `part` from upcased characters [begin, end); returns whether the CRC
// is called for. In the base, spaces and dots are dropped and the CRC position
// is tracked.
bool BuildShortPart(const WCHAR* upper, ULONG begin, ULONG end, ULONG room, bool base, ShortPart* part) {
  // Example with base room 8 and one-byte characters: room falls to 7, 6, 5, 4 and CrcPosition
  // reaches 4; the fifth character drops room to 3 and fixes it, leaving four characters plus "#"
  // and three digits.
  bool crc = false;
  bool crcPlaced = false;
  ULONG i = begin;
  while (i < end) {
    WCHAR c = upper[i];
    // Spaces, and dots in the base, are left out but force the CRC, since the short name no longer
    // spells the long one.
    if (c == u' ' || (base && c == u'.')) {
      crc = true;
      ++i;
      continue;
    }
    ULONG width = OemWidth(c);
    ULONG before = room;
    // A character with no OEM form, or too wide for the room left, becomes one "_" costing one
    // byte; characters without an OEM form right after it are swallowed into that same "_".
    if (width == 0 || width > room) {
      if (room == 0) break;
      part->Out[part->Length++] = u'_';
      room -= 1;
      crc = true;
      ++i;
      while (i < end && upper[i] != u' ' && !(base && upper[i] == u'.') && OemWidth(upper[i]) == 0) ++i;
    } else {
      part->Out[part->Length++] = c;
      room -= width;
      ++i;
    }
    // CrcPosition follows the length while at least 4 bytes remain for "#" and three digits.
    if (base && !crcPlaced) {
      if (room >= 4) {
        part->CrcPosition = part->Length;
      } else {
        crcPlaced = true;
        // A two-byte character taking room from above 4 to below 4 leaves CrcPosition before it,
        // and the "_" keeps the base at 8 bytes. Example: three one-byte characters (room 5), then
        // a two-byte one (room 3), give CrcPosition 3 and StandIn.
        part->StandIn = before > 4;
      }
    }
    if (room == 0) break;
  }
  if (i < end) crc = true;  // characters left over
  return crc;
}

}  // namespace

// Splits off the text before the first backslash: "a\b\c" gives component "a" and remaining "b\c";
// without a backslash the whole string is the component and remaining becomes empty; a leading
// backslash yields an empty component.
void UdfDissectName(PUNICODE_STRING remaining, PUNICODE_STRING component) {
  ULONG n = Chars(remaining), i = 0;
  while (i < n && remaining->Buffer[i] != u'\\') ++i;
  component->Buffer = remaining->Buffer;
  component->Length = component->MaximumLength = static_cast<USHORT>(i * sizeof(WCHAR));
  if (i < n) ++i;  // past the separator
  remaining->Buffer += i;
  remaining->Length = static_cast<USHORT>(remaining->Length - i * sizeof(WCHAR));
  remaining->MaximumLength = static_cast<USHORT>(remaining->MaximumLength - i * sizeof(WCHAR));
}

// Every character from 0x80 up is legal; lower ones are looked up in the runtime's table for the
// HPFS-legal flag.
BOOLEAN UdfIsLegalNameChar(WCHAR c) { return c >= 0x80 || (FsRtlLegalAnsiCharacterArray[c] & FSRTL_HPFS_LEGAL); }

BOOLEAN UdfIsLegalCs0Name(const UCHAR* cs0, ULONG length) {
  if (length == 0) return FALSE;
  if (cs0[0] == 8) {
    for (ULONG i = 1; i < length; ++i)
      if (!UdfIsLegalNameChar(static_cast<WCHAR>(static_cast<SHORT>(static_cast<CHAR>(cs0[i]))))) return FALSE;
    return TRUE;
  }
  // Pairs are read most significant byte first; an odd trailing byte is not checked.
  for (ULONG i = 1; i + 1 < length; i += 2)
    if (!UdfIsLegalNameChar(static_cast<WCHAR>(cs0[i] << 8 | cs0[i + 1]))) return FALSE;
  return TRUE;
}

// A length of 0 means a dstring whose last byte holds the used length, bounded by the field size.
// At least one byte must follow the ID, which must be 8, or 16 with an odd length: ID 16 with
// length 7 is 3 characters; length 6 fails.
BOOLEAN UdfIsValidCs0(const UCHAR* cs0, ULONG length, ULONG fieldSize) {
  ULONG bound = length;
  if (length == 0) {
    if (fieldSize == 0) return FALSE;
    length = cs0[fieldSize - 1];
    bound = fieldSize;
  }
  if (length <= 1 || length > bound) return FALSE;
  if (cs0[0] == 8) return TRUE;
  return cs0[0] == 16 && (length & 1);
}

void UdfCs0ToUnicode(const UCHAR* cs0, ULONG length, ULONG fieldSize, PUNICODE_STRING out) {
  if (length == 0) length = cs0[fieldSize - 1];
  // Any ID other than 16 is decoded as 8-bit.
  ULONG perChar = cs0[0] == 16 ? 2 : 1;
  // Output bytes before clamping: 8-bit input doubles, 16-bit keeps its size; the result is cut to
  // the capacity rounded down to whole characters, without reporting the cut.
  ULONG bytes = (2 / perChar) * (length - 1);
  if (bytes > out->MaximumLength) bytes = out->MaximumLength & ~1u;
  ULONG count = bytes / sizeof(WCHAR);
  for (ULONG i = 0; i < count; ++i)
    out->Buffer[i] = perChar == 2 ? static_cast<WCHAR>(cs0[1 + 2 * i] << 8 | cs0[2 + 2 * i]) : cs0[1 + i];
  out->Length = static_cast<USHORT>(bytes);
}

namespace {

// `count` characters as 16-bit CS0 units, most significant byte first.
void PutUnits16(const WCHAR* chars, ULONG count, UCHAR* out) {
  for (ULONG i = 0; i < count; ++i) {
    out[2 * i] = static_cast<UCHAR>(chars[i] >> 8);
    out[2 * i + 1] = static_cast<UCHAR>(chars[i]);
  }
}

bool AllBelow256(PCUNICODE_STRING name) {
  for (ULONG i = 0; i < Chars(name); ++i)
    if (name->Buffer[i] > 0xFF) return false;
  return true;
}

}  // namespace

// Writes a fixed-size 16-bit dstring: the first byte is the ID and the last the used length
// including it; a field under 2 bytes is left unchanged.
void UdfWriteDstring16(PCUNICODE_STRING name, ULONG fieldSize, UCHAR* field) {
  if (fieldSize < 2) return;
  std::memset(field, 0, fieldSize);
  field[0] = 16;
  // Whole characters only, and the length byte says what was written.
  ULONG bytes = name->Length & ~1u;
  // Example: a 32-byte field takes 30 bytes (15 characters); a 20-character name is cut to 15 and
  // the length byte is 31.
  if (bytes > fieldSize - 2) bytes = (fieldSize - 2) & ~1u;
  PutUnits16(name->Buffer, bytes / 2, field + 1);
  field[fieldSize - 1] = static_cast<UCHAR>(bytes + 1);
}

ULONG UdfCs0Length(PCUNICODE_STRING name) {
  // Bytes UdfUnicodeToCs0 writes, by the same below-256 test: 1 ID byte plus one byte per
  // character, or two; an empty name gives 0 and nothing is written.
  ULONG n = Chars(name);
  if (n == 0) return 0;
  return 1 + (AllBelow256(name) ? n : 2 * n);
}

void UdfUnicodeToCs0(PCUNICODE_STRING name, UCHAR* out) {
  ULONG n = Chars(name);
  if (n == 0) return;
  if (AllBelow256(name)) {
    out[0] = 8;
    for (ULONG i = 0; i < n; ++i) out[1 + i] = static_cast<UCHAR>(name->Buffer[i]);
  } else {
    out[0] = 16;
    PutUnits16(name->Buffer, n, out + 1);
  }
}

// Example: a base with one illegal character between "a" and "b", and extension "txt", gives
// "a_b#", four hex digits, then ".txt".
void UdfTranslateLongName(PCUNICODE_STRING name, PUNICODE_STRING out) {
  const WCHAR* s = name->Buffer;
  ULONG total = Chars(name), n = total;
  while (n > 0 && (s[n - 1] == u'.' || s[n - 1] == u' ')) --n;

  bool crc = false;
  WCHAR ext[6];
  ULONG extLength = 0, baseEnd = n;
  // The extension starts at the last dot among the final six characters, never at position 0, so
  // it has at most five characters; a run of illegal characters in it becomes one "_".
  for (ULONG i = n; i-- > (n > 6 ? n - 6 : 1);) {
    if (s[i] != u'.') continue;
    baseEnd = i;
    for (ULONG k = i + 1; k < n; ++k) {
      if (UdfIsLegalNameChar(s[k])) {
        ext[extLength++] = s[k];
      } else {
        crc = true;
        if (k == i + 1 || UdfIsLegalNameChar(s[k - 1])) ext[extLength++] = u'_';
      }
    }
    break;
  }
  bool hasExt = baseEnd < n;
  // Base room: 255 characters, less the dot and the extension when there is one.
  ULONG room = hasExt ? 254 - extLength : 255;

  WCHAR result[260];
  ULONG length = 0, crcPosition = 0;
  ULONG i = 0;
  while (i < baseEnd && length < room) {
    if (UdfIsLegalNameChar(s[i])) {
      result[length++] = s[i++];
    } else {
      result[length++] = u'_';
      crc = true;
      while (i < baseEnd && !UdfIsLegalNameChar(s[i])) ++i;
    }
    // crcPosition is the longest base that still leaves five places for "#" and four digits.
    if (room - length >= 5) crcPosition = length;
  }
  // A base cut short or left empty also takes the CRC.
  if (i < baseEnd || length == 0) crc = true;
  if (crc) {
    USHORT value = UdfCrc16Unicode(s, total);
    // The base is cut back to crcPosition, and the CRC follows as "#" and four digits from the
    // first 16 entries of kTranslation, most significant nibble first.
    length = crcPosition;
    result[length++] = u'#';
    for (int shift = 12; shift >= 0; shift -= 4) result[length++] = kTranslation[(value >> shift) & 0xF];
  }
  if (hasExt) {
    result[length++] = u'.';
    for (ULONG k = 0; k < extLength; ++k) result[length++] = ext[k];
  }
  ULONG bytes = length * sizeof(WCHAR);
  if (bytes > out->MaximumLength) bytes = out->MaximumLength & ~1u;
  std::memcpy(out->Buffer, result, bytes);
  out->Length = static_cast<USHORT>(bytes);
}

BOOLEAN UdfIs8dot3Name(PCUNICODE_STRING name) {
  ULONG n = Chars(name);
  // Example: "README.TXT" can pass; "A.B.C", "NAME." and names with spaces cannot; the OEM form is
  // then checked against the FAT rules.
  if (n == 0 || n > 12) return FALSE;
  ULONG dots = 0, dotAt = n;
  for (ULONG i = 0; i < n; ++i) {
    if (name->Buffer[i] == u' ') return FALSE;
    if (name->Buffer[i] == u'.') {
      if (++dots > 1) return FALSE;
      dotAt = i;
    }
  }
  if (dotAt > 8 || name->Buffer[n - 1] == u'.') return FALSE;
  CHAR buffer[24];
  OEM_STRING oem{0, sizeof buffer, buffer};
  if (!NT_SUCCESS(RtlUnicodeStringToCountedOemString(&oem, name, FALSE))) return FALSE;
  return FsRtlIsFatDbcsLegal(oem, FALSE, FALSE, FALSE);
}

// Recognises the form UdfGenerate8dot3Name writes: a "#" followed by exactly three characters,
// then the end or a dot, as in "ABC#1X2.TXT".
BOOLEAN UdfIsGenerated8dot3Name(PCUNICODE_STRING name) {
  ULONG n = Chars(name);
  if (n < 4 || n > 12) return FALSE;
  for (ULONG i = 0; i + 3 < n; ++i) {
    if (name->Buffer[i] != u'#') continue;
    if (i + 4 == n || name->Buffer[i + 4] == u'.') return TRUE;
  }
  return FALSE;
}

void UdfGenerate8dot3Name(PCUNICODE_STRING name, PUNICODE_STRING out) {
  // Component names hold at most 255 characters; a longer one is cut here.
  ULONG n = Chars(name);
  WCHAR upper[512];
  if (n > 512) n = 512;
  for (ULONG i = 0; i < n; ++i) upper[i] = RtlUpcaseUnicodeChar(name->Buffer[i]);

  // The extension begins after the last dot; without a dot the whole name is the base.
  ULONG dot = n;
  for (ULONG i = n; i-- > 0;)
    if (upper[i] == u'.') {
      dot = i;
      break;
    }
  ShortPart ext, base;
  bool crc = false;
  // The extension forces the CRC if a character was dropped or replaced, or if it is empty after a
  // final dot.
  if (dot < n) crc = BuildShortPart(upper, dot + 1, n, 3, false, &ext) || ext.Length == 0;
  crc = BuildShortPart(upper, 0, dot, 8, true, &base) || crc;
  // An empty base, as for ".TXT", also forces it.
  if (base.Length == 0) crc = true;

  WCHAR result[UDF_SHORT_NAME_CHARS];
  ULONG length = 0;
  if (crc) {
    // The CRC of the name upcased, as every caller would give it.
    USHORT value = UdfCrc16Unicode(upper, n);
    for (ULONG i = 0; i < base.CrcPosition; ++i) result[length++] = base.Out[i];
    if (base.StandIn) result[length++] = u'_';
    result[length++] = u'#';
    // Three base-41 digits: 1681 is 41 times 41, and the largest CRC, 65535, gives a first digit
    // of 38. Example: 1000 gives digits 0, 24 and 16, written "0OG".
    result[length++] = kTranslation[value / 1681];
    result[length++] = kTranslation[(value % 1681) / 41];
    result[length++] = kTranslation[value % 41];
  } else {
    for (ULONG i = 0; i < base.Length; ++i) result[length++] = base.Out[i];
  }
  if (ext.Length) {
    result[length++] = u'.';
    for (ULONG i = 0; i < ext.Length; ++i) result[length++] = ext.Out[i];
  }
  // Upcases again, including the "_" and the digits from kTranslation.
  for (ULONG i = 0; i < length; ++i) result[i] = RtlUpcaseUnicodeChar(result[i]);
  ULONG bytes = length * sizeof(WCHAR);
  if (bytes > out->MaximumLength) bytes = out->MaximumLength & ~1u;
  std::memcpy(out->Buffer, result, bytes);
  out->Length = static_cast<USHORT>(bytes);
}

BOOLEAN UdfIsNameMatch(PCUNICODE_STRING name, PCUNICODE_STRING expression, BOOLEAN wildcards) {
  // Both paths are case-sensitive: case-insensitive matching needs both sides upcased already;
  // without wildcards the comparison is exact and binary.
  if (wildcards) return FsRtlIsNameInExpression(expression, name, FALSE, nullptr);
  return name->Length == expression->Length && std::memcmp(name->Buffer, expression->Buffer, name->Length) == 0;
}

LONG UdfCompareNames(PCUNICODE_STRING a, PCUNICODE_STRING b) {
  // Ordinal order by UTF-16 code unit; a prefix sorts first, so "AB" comes before "ABC". Only -1,
  // 0 or 1 is returned.
  ULONG common = (a->Length < b->Length ? a->Length : b->Length) / sizeof(WCHAR);
  for (ULONG i = 0; i < common; ++i)
    if (a->Buffer[i] != b->Buffer[i]) return a->Buffer[i] < b->Buffer[i] ? -1 : 1;
  if (a->Length == b->Length) return 0;
  return a->Length < b->Length ? -1 : 1;
}

void UdfCheckComponentName(PIRP_CONTEXT context, PCUNICODE_STRING component) {
  // Raises STATUS_OBJECT_NAME_INVALID for an empty or overlong component, "." or "..", or any
  // illegal or wildcard character; otherwise returns normally.
  ULONG n = Chars(component);
  const WCHAR* c = component->Buffer;
  bool dots = (n == 1 && c[0] == u'.') || (n == 2 && c[0] == u'.' && c[1] == u'.');
  bool bad = n == 0 || n > UDF_MAX_COMPONENT_CHARS || dots;
  for (ULONG i = 0; !bad && i < n; ++i) bad = !UdfIsLegalNameChar(c[i]) || FsRtlIsUnicodeCharacterWild(c[i]);
  if (bad) UdfRaiseWithStatus(context, STATUS_OBJECT_NAME_INVALID);
}

namespace {

PFCB ParentRecord(PFCB fcb) {
  // The first link's parent wins; a record without links falls back to ParentFcb.
  if (!IsListEmpty(&fcb->ParentLinkQueue))
    return CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks)->Parent;
  return fcb->ParentFcb;
}

PWCHAR AllocateFullName(ULONG bytes, PUSHORT maximum) {
  // Rounds up to a multiple of 4, e.g. 22 bytes to 24; sizes above MAXUSHORT fail, because
  // UNICODE_STRING lengths are 16-bit.
  ULONG rounded = (bytes + 3) & ~3u;
  if (rounded > MAXUSHORT) return nullptr;
  *maximum = static_cast<USHORT>(rounded);
  return static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, rounded, kFullNameTag));
}

}  // namespace

void UdfSetFcbFullName(PIRP_CONTEXT context, PFCB fcb, PCUNICODE_STRING finalName) {
  static const WCHAR kRoot[] = u"\\";
  UdfAcquireFcbMutex(context, fcb);
  // The guard releases the mutex on every return below.
  NtFinally release([&](bool) { UdfReleaseFcbMutex(context, fcb); });
  if (fcb->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) {
    // The root gets the static "\" that is never freed; FinalNameLength 0 means it has no final
    // component.
    fcb->FullName.Buffer = const_cast<PWCHAR>(kRoot);
    fcb->FullName.Length = fcb->FullName.MaximumLength = sizeof(WCHAR);
    fcb->FinalNameLength = 0;
    return;
  }
  PFCB parent = ParentRecord(fcb);
  const UNICODE_STRING* prefix = nullptr;
  // Nothing is set without a parent or when a non-root parent has no full name yet; a root parent
  // adds no prefix, so its children get "\" plus their name.
  if (!parent) return;
  if (parent->Header.NodeTypeCode != UDF_NTC_FCB_ROOT) {
    if (!parent->FullName.Buffer) return;
    prefix = &parent->FullName;
  }
  // Example: parent "\dir1" (10 bytes) and final name "a.txt" (10 bytes) give 22 bytes, a 24-byte
  // buffer and "\dir1\a.txt".
  ULONG bytes = (prefix ? prefix->Length : 0) + sizeof(WCHAR) + finalName->Length;
  USHORT maximum = 0;
  PWCHAR buffer = AllocateFullName(bytes, &maximum);
  if (!buffer) return;  // the record stays without a full name
  ULONG at = 0;
  if (prefix) {
    std::memcpy(buffer, prefix->Buffer, prefix->Length);
    at = prefix->Length / sizeof(WCHAR);
  }
  buffer[at++] = u'\\';
  std::memcpy(buffer + at, finalName->Buffer, finalName->Length);
  // The old name is freed only once the new one is built, so a failed allocation leaves it in
  // place.
  if (fcb->FullName.Buffer) ExFreePool(fcb->FullName.Buffer);
  fcb->FullName.Buffer = buffer;
  fcb->FullName.Length = static_cast<USHORT>(bytes);
  fcb->FullName.MaximumLength = maximum;
  fcb->FinalNameLength = finalName->Length;
}

void UdfGetFinalComponent(PIRP_CONTEXT, PFCB fcb, PUNICODE_STRING out) {
  // Copies the last FinalNameLength bytes of the full name, clamped to the full name and to the
  // output's capacity; when the output clamps it, the tail of the name is copied.
  ULONG length = fcb->FinalNameLength;
  if (length > fcb->FullName.Length) length = fcb->FullName.Length;
  if (length > out->MaximumLength) length = out->MaximumLength & ~1u;
  std::memcpy(out->Buffer, reinterpret_cast<const UCHAR*>(fcb->FullName.Buffer) + fcb->FullName.Length - length,
              length);
  out->Length = static_cast<USHORT>(length);
}

void UdfBuildFullName(PIRP_CONTEXT context, PFCB fcb) {
  if (fcb->FullName.Buffer) return;
  // Each record's own name is the name of its first link.
  auto ownName = [](PFCB f) -> const UNICODE_STRING* {
    if (IsListEmpty(&f->ParentLinkQueue)) return nullptr;
    return &CONTAINING_RECORD(f->ParentLinkQueue.Flink, LinkEntry, ChildLinks)->ExactName;
  };
  // Walks up summing a backslash plus each record's own name, until the root or an ancestor that
  // already has a full name, whose whole length is added; a missing link or parent, or a total
  // past MAXUSHORT, gives up with no name set.
  ULONG total = 0;
  PFCB top = fcb;
  for (;;) {
    if (top->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) break;
    if (top != fcb && top->FullName.Buffer) {
      total += top->FullName.Length;
      break;
    }
    const UNICODE_STRING* name = ownName(top);
    if (!name) return;  // not reachable from the root
    total += sizeof(WCHAR) + name->Length;
    if (total > MAXUSHORT) return;
    top = ParentRecord(top);
    if (!top) return;
  }
  // fcb being the root gives a total of 0, so no name is built here.
  if (total == 0 || total > MAXUSHORT) return;
  USHORT maximum = 0;
  PWCHAR buffer = AllocateFullName(total, &maximum);
  if (!buffer) return;
  // Fills from the end, each name just before the previous one with a backslash ahead of it.
  // Example: "c" under an ancestor named "\a\b" gives 12 bytes; "c" lands at character 5, "\" at
  // 4, and "\a\b" fills 0 to 3.
  ULONG at = total / sizeof(WCHAR);
  for (PFCB f = fcb; f != top; f = ParentRecord(f)) {
    const UNICODE_STRING* name = ownName(f);
    at -= name->Length / sizeof(WCHAR);
    std::memcpy(buffer + at, name->Buffer, name->Length);
    buffer[--at] = u'\\';
  }
  // A non-root top's full name fills exactly the characters left at the front, since the walk
  // added its length.
  if (top->Header.NodeTypeCode != UDF_NTC_FCB_ROOT) std::memcpy(buffer, top->FullName.Buffer, top->FullName.Length);
  UdfAcquireFcbMutex(context, fcb);
  // Another caller may have set the name between the first check and taking the mutex; then that
  // name stays and this buffer is freed.
  if (!fcb->FullName.Buffer) {
    fcb->FullName.Buffer = buffer;
    fcb->FullName.Length = static_cast<USHORT>(total);
    fcb->FullName.MaximumLength = maximum;
    fcb->FinalNameLength = ownName(fcb)->Length;
    buffer = nullptr;
  }
  UdfReleaseFcbMutex(context, fcb);
  if (buffer) ExFreePoolWithTag(buffer, kFullNameTag);
}
