// Counted Unicode strings and upcasing.
#include <algorithm>

#include "nt/rtl.h"
#include "upcase_table.h"

namespace {

// Implements counted UTF-16 strings whose Length and MaximumLength are in bytes and whose buffer
// need not end with a terminator. Upcasing goes through one 64K-entry table built on first use
// from a list of runs. Comparison, equality and prefix tests use that table only when asked to
// ignore case. Allocating functions take from paged pool under the string tag and pair with
// RtlFreeUnicodeString.
constexpr ULONG kStringTag = TAG("Ustr");

// The table flattened on first use: 64K entries.
const WCHAR* UpcaseTable() {
  // The static initialiser runs once even with concurrent callers, and the table is never freed.
  static const WCHAR* table = [] {
    auto* t = new WCHAR[0x10000];
    for (ULONG c = 0; c < 0x10000; ++c) t[c] = static_cast<WCHAR>(c);
    for (unsigned i = 0; i < kUpcaseRunCount; ++i) {
      const UpcaseRun& r = kUpcaseRuns[i];
      // Each run adds Delta to First, First + Step and so on up to Last; later runs overwrite
      // earlier ones where they overlap, and code points in no run map to themselves.
      for (ULONG c = r.First; c <= r.Last; c += r.Step) t[c] = static_cast<WCHAR>(static_cast<int>(c) + r.Delta);
    }
    return t;
  }();
  return table;
}

// An odd byte Length loses its last byte here.
USHORT Chars(PCUNICODE_STRING s) { return static_cast<USHORT>(s->Length / sizeof(WCHAR)); }

}  // namespace

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return UpcaseTable()[c]; }

void RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
  d->Buffer = const_cast<PWSTR>(s);
  if (!s) {
    d->Length = d->MaximumLength = 0;
    return;
  }
  size_t n = std::char_traits<char16_t>::length(s);
  d->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  // MaximumLength counts the terminator, which the source string has.
  d->MaximumLength = static_cast<USHORT>(d->Length + sizeof(WCHAR));
}

void RtlInitString(PSTRING d, const char* s) {
  d->Buffer = const_cast<PCHAR>(s);
  d->Length = s ? static_cast<USHORT>(std::strlen(s)) : 0;
  d->MaximumLength = s ? static_cast<USHORT>(d->Length + 1) : 0;
}

void RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s) {
  if (!s) {
    d->Length = 0;
    return;
  }
  // Copies as much as fits, and the rest is dropped.
  USHORT n = std::min(s->Length, d->MaximumLength);
  std::memmove(d->Buffer, s->Buffer, n);
  d->Length = n;
  // A terminator is added only when a whole WCHAR of room remains after the copied text.
  if (d->Length + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[d->Length / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING d, PCUNICODE_STRING s) {
  // Summed as ULONG so two large USHORT lengths cannot wrap and pass the check; on failure d is
  // untouched.
  if (static_cast<ULONG>(d->Length) + s->Length > d->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<char*>(d->Buffer) + d->Length, s->Buffer, s->Length);
  d->Length = static_cast<USHORT>(d->Length + s->Length);
  if (d->Length + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[d->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return RtlAppendUnicodeStringToString(d, &u);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
  USHORT n = std::min(Chars(a), Chars(b));
  for (USHORT i = 0; i < n; ++i) {
    WCHAR x = a->Buffer[i], y = b->Buffer[i];
    if (ci) {
      x = RtlUpcaseUnicodeChar(x);
      y = RtlUpcaseUnicodeChar(y);
    }
    // Returns the difference of the code units, upcased if asked, not just -1, 0 or 1.
    if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
  }
  // When the shorter length matches, the byte-length difference decides: "ab" against "abc" gives
  // 4 - 6 = -2.
  return static_cast<LONG>(a->Length) - static_cast<LONG>(b->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
  // Checking the length first lets unequal lengths fail without a scan.
  return a->Length == b->Length && RtlCompareUnicodeString(a, b, ci) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s, BOOLEAN ci) {
  if (prefix->Length > s->Length) return FALSE;
  // A view over the first prefix->Length bytes of s; nothing is copied.
  UNICODE_STRING head{prefix->Length, prefix->Length, s->Buffer};
  return RtlEqualUnicodeString(prefix, &head, ci);
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s, BOOLEAN allocate) {
  if (allocate) {
    d->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, s->Length ? s->Length : 1, kStringTag));
    if (!d->Buffer) return STATUS_NO_MEMORY;
    // No room is left for a terminator, and none is written.
    d->MaximumLength = s->Length;
  } else if (s->Length > d->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < Chars(s); ++i) d->Buffer[i] = RtlUpcaseUnicodeChar(s->Buffer[i]);
  d->Length = s->Length;
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING s) {
  // The fields are reset, so a second call on the same string frees nothing.
  if (s->Buffer) ExFreePoolWithTag(s->Buffer, kStringTag);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

void RtlFreeOemString(POEM_STRING s) {
  if (s->Buffer) ExFreePoolWithTag(s->Buffer, kStringTag);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}
