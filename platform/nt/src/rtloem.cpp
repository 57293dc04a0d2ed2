// The OEM code page: 437, or the double-byte 932 when a test selects it.
#include <atomic>
#include <unordered_map>

#include "nt/rtl.h"
#include "oem_tables.h"

namespace {

// Converts between UTF-16 and the OEM code page, which is 437 by default and can be switched
// process-wide to the double-byte 932. Decoding reads the per-page tables directly, while encoding
// uses a reverse hash map built once per page on first use. ToOem does both the counting and the
// writing, and CountedOem calls it twice: first with a null buffer to size the result, then to
// fill it. Strings allocated here use the same pool tag as the free routines in rtlstring.cpp.
constexpr ULONG kStringTag = TAG("Ustr");
// Used for characters with no mapping in either direction.
constexpr WCHAR kDefaultUnicode = u'?';
constexpr USHORT kDefaultOem = '?';

// Only 437 and 932 are ever stored here.
std::atomic<USHORT> g_codePage{437};

// The position in the lead-byte list is also the row index into the double-byte table; -1 means
// not a lead byte.
int LeadIndex(UCHAR b) {
  for (unsigned i = 0; i < kCp932LeadByteCount; ++i)
    if (kCp932LeadBytes[i] == b) return static_cast<int>(i);
  return -1;
}

// Unicode -> OEM bytes (one byte, or lead << 8 | trail), per code page.
const std::unordered_map<WCHAR, USHORT>& ReverseMap(USHORT codePage) {
  static const auto* cp437 = [] {
    auto* m = new std::unordered_map<WCHAR, USHORT>();
    // Filling from 255 down means that if two bytes decode to the same character, encoding picks
    // the lower byte.
    for (int b = 255; b >= 0; --b) (*m)[kCp437ToUnicode[b]] = static_cast<USHORT>(b);
    return m;
  }();
  static const auto* cp932 = [] {
    auto* m = new std::unordered_map<WCHAR, USHORT>();
    // Trail index t stands for trail byte t + 0x40, covering 0x40..0xFC, and empty cells (0) are
    // skipped. Walking backwards lets the earliest lead and trail win duplicates.
    for (unsigned i = kCp932LeadByteCount; i-- > 0;)
      for (int t = 188; t >= 0; --t)
        if (WCHAR u = kCp932Double[i][t]) (*m)[u] = static_cast<USHORT>(kCp932LeadBytes[i] << 8 | (t + 0x40));
    // Single bytes are filled last, so a character with both forms encodes as one byte; byte 0 is
    // kept so U+0000 still maps.
    for (int b = 255; b >= 0; --b)
      if (kCp932Single[b] || b == 0) (*m)[kCp932Single[b]] = static_cast<USHORT>(b);
    return m;
  }();
  // Any code page other than 932 uses the 437 map.
  return codePage == 932 ? *cp932 : *cp437;
}

// Converts; counts bytes needed when `oem` is NULL. Returns whether every
// character had an OEM form.
bool ToOem(PCHAR oem, ULONG maxBytes, PULONG resultBytes, const WCHAR* u, ULONG chars, bool upcase, bool* overflow) {
  const auto& map = ReverseMap(g_codePage);
  ULONG out = 0;
  bool allMapped = true;
  *overflow = false;
  for (ULONG i = 0; i < chars; ++i) {
    WCHAR c = upcase ? RtlUpcaseUnicodeChar(u[i]) : u[i];
    auto it = map.find(c);
    // Unmapped characters still emit the default '?' and count one byte; only the return value
    // reports them.
    USHORT code = it == map.end() ? kDefaultOem : it->second;
    if (it == map.end()) allMapped = false;
    ULONG width = code > 0xFF ? 2 : 1;
    if (oem) {
      // A double-byte code that will not fit is dropped whole, never split, and out then counts
      // only what was written.
      if (out + width > maxBytes) {
        *overflow = true;
        break;
      }
      if (width == 2) oem[out] = static_cast<CHAR>(code >> 8);
      // For width 1 this writes oem[out]; for width 2 the trail goes after the lead.
      oem[out + width - 1] = static_cast<CHAR>(code & 0xFF);
    }
    out += width;
  }
  if (resultBytes) *resultBytes = out;
  return allMapped;
}

}  // namespace

// Any value other than 932 selects 437.
void RtlSetOemCodePageForTest(USHORT codePage) { g_codePage = codePage == 932 ? 932 : 437; }
USHORT RtlOemCodePage() { return g_codePage; }
BOOLEAN RtlOemCodePageIsDbcs() { return g_codePage == 932; }
BOOLEAN RtlIsLeadDbcsCharacter(UCHAR c) { return RtlOemCodePageIsDbcs() && LeadIndex(c) >= 0; }

NTSTATUS RtlOemToUnicodeN(PWCH unicode, ULONG maxBytes, PULONG resultBytes, const CHAR* oem, ULONG oemBytes) {
  ULONG out = 0;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < oemBytes; ++i) {
    // When room runs out, the characters already written stay, and resultBytes reports them along
    // with STATUS_BUFFER_OVERFLOW.
    if (out + sizeof(WCHAR) > maxBytes) {
      status = STATUS_BUFFER_OVERFLOW;
      break;
    }
    auto b = static_cast<UCHAR>(oem[i]);
    WCHAR c;
    if (g_codePage == 932) {
      int lead = LeadIndex(b);
      // A lead byte in the last position has no trail and is decoded as a single byte.
      if (lead >= 0 && i + 1 < oemBytes) {
        auto t = static_cast<UCHAR>(oem[++i]);
        // Trail bytes outside 0x40..0xFC give 0, which is replaced with '?' below.
        c = (t >= 0x40 && t <= 0xFC) ? kCp932Double[lead][t - 0x40] : 0;
      } else {
        c = kCp932Single[b];
      }
      // Only byte 0 may decode to U+0000; any other empty cell becomes '?'.
      if (!c && b) c = kDefaultUnicode;
    } else {
      c = kCp437ToUnicode[b];
    }
    unicode[out / sizeof(WCHAR)] = c;
    out += sizeof(WCHAR);
  }
  if (resultBytes) *resultBytes = out;
  return status;
}

NTSTATUS RtlUnicodeToOemN(PCHAR oem, ULONG maxBytes, PULONG resultBytes, const WCHAR* unicode, ULONG unicodeBytes) {
  bool overflow;
  // The mapping result is dropped: unmapped characters become '?' and the call still succeeds if
  // the output fits.
  ToOem(oem, maxBytes, resultBytes, unicode, unicodeBytes / sizeof(WCHAR), false, &overflow);
  return overflow ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUpcaseUnicodeToOemN(PCHAR oem, ULONG maxBytes, PULONG resultBytes, const WCHAR* unicode,
                                ULONG unicodeBytes) {
  bool overflow;
  ToOem(oem, maxBytes, resultBytes, unicode, unicodeBytes / sizeof(WCHAR), true, &overflow);
  return overflow ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

namespace {
NTSTATUS CountedOem(POEM_STRING d, PCUNICODE_STRING s, BOOLEAN allocate, bool upcase) {
  ULONG chars = s->Length / sizeof(WCHAR);
  ULONG needed;
  bool overflow;
  // Counting pass: with a null buffer only the byte total is computed.
  ToOem(nullptr, 0, &needed, s->Buffer, chars, upcase, &overflow);
  if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_1;
  if (allocate) {
    // At least one byte is requested so an empty string still gets a buffer; MaximumLength stays 0
    // then.
    d->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, needed ? needed : 1, kStringTag));
    if (!d->Buffer) return STATUS_NO_MEMORY;
    d->MaximumLength = static_cast<USHORT>(needed);
  } else if (needed > d->MaximumLength) {
    // A caller buffer that is too small is refused before anything is written.
    return STATUS_BUFFER_OVERFLOW;
  }
  ULONG written;
  bool mapped = ToOem(d->Buffer, d->MaximumLength, &written, s->Buffer, chars, upcase, &overflow);
  d->Length = static_cast<USHORT>(written);
  if (!mapped) {
    // Only a buffer allocated here is freed, which leaves Buffer null; a caller's buffer keeps the
    // partly '?' output with Length set.
    if (allocate) RtlFreeOemString(d);
    return STATUS_UNMAPPABLE_CHARACTER;
  }
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS RtlUnicodeStringToCountedOemString(POEM_STRING d, PCUNICODE_STRING s, BOOLEAN allocate) {
  return CountedOem(d, s, allocate, false);
}
NTSTATUS RtlUpcaseUnicodeStringToCountedOemString(POEM_STRING d, PCUNICODE_STRING s, BOOLEAN allocate) {
  return CountedOem(d, s, allocate, true);
}

NTSTATUS RtlOemStringToCountedUnicodeString(PUNICODE_STRING d, PCOEM_STRING s, BOOLEAN allocate) {
  // Each OEM byte yields at most one WCHAR, so two bytes per input byte is an upper bound;
  // double-byte pairs make Length smaller than MaximumLength.
  ULONG maxBytes = static_cast<ULONG>(s->Length) * sizeof(WCHAR);
  if (maxBytes > MAXUSHORT) return STATUS_INVALID_PARAMETER_1;
  if (allocate) {
    d->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, maxBytes ? maxBytes : 1, kStringTag));
    if (!d->Buffer) return STATUS_NO_MEMORY;
    d->MaximumLength = static_cast<USHORT>(maxBytes);
  }
  ULONG written;
  // With a caller buffer, its MaximumLength bounds the output, and a short buffer shows up as
  // STATUS_BUFFER_OVERFLOW.
  NTSTATUS status = RtlOemToUnicodeN(d->Buffer, d->MaximumLength, &written, s->Buffer, s->Length);
  d->Length = static_cast<USHORT>(written);
  return status;
}
