// Run-time library: splay links and generic tables; counted strings with the
// upcase table and an OEM code page; bitmaps; time conversion.
#pragma once

#include "nt/ex.h"

// ---- Splay links ---------------------------------------------------------------
struct RTL_SPLAY_LINKS {
  RTL_SPLAY_LINKS* Parent;  // the root is its own parent
  RTL_SPLAY_LINKS* LeftChild;
  RTL_SPLAY_LINKS* RightChild;
};
typedef RTL_SPLAY_LINKS* PRTL_SPLAY_LINKS;

inline void RtlInitializeSplayLinks(PRTL_SPLAY_LINKS l) {
  l->Parent = l;
  l->LeftChild = l->RightChild = nullptr;
}
inline PRTL_SPLAY_LINKS RtlParent(PRTL_SPLAY_LINKS l) { return l->Parent; }
inline PRTL_SPLAY_LINKS RtlLeftChild(PRTL_SPLAY_LINKS l) { return l->LeftChild; }
inline PRTL_SPLAY_LINKS RtlRightChild(PRTL_SPLAY_LINKS l) { return l->RightChild; }
inline BOOLEAN RtlIsRoot(PRTL_SPLAY_LINKS l) { return l->Parent == l; }
inline BOOLEAN RtlIsLeftChild(PRTL_SPLAY_LINKS l) { return !RtlIsRoot(l) && l->Parent->LeftChild == l; }
inline BOOLEAN RtlIsRightChild(PRTL_SPLAY_LINKS l) { return !RtlIsRoot(l) && l->Parent->RightChild == l; }
inline void RtlInsertAsLeftChild(PRTL_SPLAY_LINKS parent, PRTL_SPLAY_LINKS child) {
  parent->LeftChild = child;
  child->Parent = parent;
}
inline void RtlInsertAsRightChild(PRTL_SPLAY_LINKS parent, PRTL_SPLAY_LINKS child) {
  parent->RightChild = child;
  child->Parent = parent;
}
// Splays `links` to the root of its tree; returns the new root.
PRTL_SPLAY_LINKS RtlSplay(PRTL_SPLAY_LINKS links);
// Deletes `links` from its tree; returns the new root (NULL for an empty tree).
PRTL_SPLAY_LINKS RtlDelete(PRTL_SPLAY_LINKS links);
PRTL_SPLAY_LINKS RtlSubtreeSuccessor(PRTL_SPLAY_LINKS links);
PRTL_SPLAY_LINKS RtlSubtreePredecessor(PRTL_SPLAY_LINKS links);
PRTL_SPLAY_LINKS RtlRealSuccessor(PRTL_SPLAY_LINKS links);
PRTL_SPLAY_LINKS RtlRealPredecessor(PRTL_SPLAY_LINKS links);

// ---- Generic tables ----------------------------------------------------------------
enum RTL_GENERIC_COMPARE_RESULTS { GenericLessThan, GenericGreaterThan, GenericEqual };
struct RTL_GENERIC_TABLE;
typedef RTL_GENERIC_TABLE* PRTL_GENERIC_TABLE;
typedef RTL_GENERIC_COMPARE_RESULTS (*PRTL_GENERIC_COMPARE_ROUTINE)(PRTL_GENERIC_TABLE, PVOID first, PVOID second);
typedef PVOID (*PRTL_GENERIC_ALLOCATE_ROUTINE)(PRTL_GENERIC_TABLE, ULONG bytes);
typedef void (*PRTL_GENERIC_FREE_ROUTINE)(PRTL_GENERIC_TABLE, PVOID buffer);

struct RTL_GENERIC_TABLE {
  PRTL_SPLAY_LINKS TableRoot;
  LIST_ENTRY InsertOrderList;
  PLIST_ENTRY OrderedPointer;
  ULONG WhichOrderedElement;
  ULONG NumberGenericTableElements;
  PRTL_GENERIC_COMPARE_ROUTINE CompareRoutine;
  PRTL_GENERIC_ALLOCATE_ROUTINE AllocateRoutine;
  PRTL_GENERIC_FREE_ROUTINE FreeRoutine;
  PVOID TableContext;
};

// A node is the splay links and the insert-order link, then the element. The
// allocate routine is asked for that header plus the element's size.
#define RTL_GENERIC_TABLE_HEADER_SIZE (sizeof(RTL_SPLAY_LINKS) + sizeof(LIST_ENTRY))

void RtlInitializeGenericTable(PRTL_GENERIC_TABLE table, PRTL_GENERIC_COMPARE_ROUTINE compare,
                               PRTL_GENERIC_ALLOCATE_ROUTINE allocate, PRTL_GENERIC_FREE_ROUTINE free, PVOID context);
// Inserts a copy of the buffer; an equal element already present is returned
// instead (newElement FALSE). NULL when the allocation fails.
PVOID RtlInsertElementGenericTable(PRTL_GENERIC_TABLE table, PVOID buffer, ULONG bufferSize, PBOOLEAN newElement);
// Lookups splay the tree: they change it and need the table's lock like inserts.
PVOID RtlLookupElementGenericTable(PRTL_GENERIC_TABLE table, PVOID buffer);
BOOLEAN RtlDeleteElementGenericTable(PRTL_GENERIC_TABLE table, PVOID buffer);
PVOID RtlEnumerateGenericTableWithoutSplaying(PRTL_GENERIC_TABLE table, PVOID* restartKey);
PVOID RtlGetElementGenericTable(PRTL_GENERIC_TABLE table, ULONG index);  // in insert order
ULONG RtlNumberGenericTableElements(PRTL_GENERIC_TABLE table);
BOOLEAN RtlIsGenericTableEmpty(PRTL_GENERIC_TABLE table);

// ---- Time --------------------------------------------------------------------------
struct TIME_FIELDS {
  CSHORT Year;  // 1601...
  CSHORT Month;  // 1..12
  CSHORT Day;    // 1..31
  CSHORT Hour;
  CSHORT Minute;
  CSHORT Second;
  CSHORT Milliseconds;
  CSHORT Weekday;  // 0 = Sunday
};
typedef TIME_FIELDS* PTIME_FIELDS;
void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS fields);
// FALSE when a field is out of range (the weekday is ignored).
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS fields, PLARGE_INTEGER time);
// Local time = system time - bias; the bias (100-ns units, as the time-zone
// bias in minutes x 600000000) is a test setting, 0 by default.
void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime);
void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime);
void ExSetTimeZoneBiasForTest(LONGLONG bias100ns);

// ---- Counted strings ------------------------------------------------------------------
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitString(PSTRING destination, const char* source);
#define RtlInitAnsiString RtlInitString
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string, BOOLEAN caseInsensitive);
// The upcase table covers the whole Basic Multilingual Plane.
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
// With `allocate` the buffer comes from pool and goes back with RtlFreeUnicodeString.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlFreeOemString(POEM_STRING string);

// ---- OEM code page ---------------------------------------------------------------------
// The OEM code page is 437 unless a test selects 932 (double-byte).
void RtlSetOemCodePageForTest(USHORT codePage);
USHORT RtlOemCodePage();
BOOLEAN RtlOemCodePageIsDbcs();
#define NLS_MB_OEM_CODE_PAGE_TAG RtlOemCodePageIsDbcs()
BOOLEAN RtlIsLeadDbcsCharacter(UCHAR c);
NTSTATUS RtlOemToUnicodeN(PWCH unicode, ULONG maxBytes, PULONG resultBytes, const CHAR* oem, ULONG oemBytes);
NTSTATUS RtlUnicodeToOemN(PCHAR oem, ULONG maxBytes, PULONG resultBytes, const WCHAR* unicode, ULONG unicodeBytes);
NTSTATUS RtlUpcaseUnicodeToOemN(PCHAR oem, ULONG maxBytes, PULONG resultBytes, const WCHAR* unicode,
                                ULONG unicodeBytes);
// Counted forms: STATUS_UNMAPPABLE_CHARACTER when a character has no OEM form.
NTSTATUS RtlOemStringToCountedUnicodeString(PUNICODE_STRING destination, PCOEM_STRING source, BOOLEAN allocate);
NTSTATUS RtlUnicodeStringToCountedOemString(POEM_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate);
NTSTATUS RtlUpcaseUnicodeStringToCountedOemString(POEM_STRING destination, PCUNICODE_STRING source,
                                                  BOOLEAN allocate);

// ---- Bitmaps ---------------------------------------------------------------------------
struct RTL_BITMAP {
  ULONG SizeOfBitMap;
  PULONG Buffer;
};
typedef RTL_BITMAP* PRTL_BITMAP;
void RtlInitializeBitMap(PRTL_BITMAP header, PULONG buffer, ULONG size);
void RtlClearAllBits(PRTL_BITMAP header);
void RtlSetAllBits(PRTL_BITMAP header);
void RtlClearBits(PRTL_BITMAP header, ULONG start, ULONG count);
void RtlSetBits(PRTL_BITMAP header, ULONG start, ULONG count);
BOOLEAN RtlCheckBit(PRTL_BITMAP header, ULONG bit);
BOOLEAN RtlAreBitsClear(PRTL_BITMAP header, ULONG start, ULONG length);
BOOLEAN RtlAreBitsSet(PRTL_BITMAP header, ULONG start, ULONG length);
ULONG RtlNumberOfClearBits(PRTL_BITMAP header);
ULONG RtlNumberOfSetBits(PRTL_BITMAP header);
// The first run of `count` clear bits at or after the hint, wrapping round to
// the start; 0xFFFFFFFF when there is none.
ULONG RtlFindClearBits(PRTL_BITMAP header, ULONG count, ULONG hint);
ULONG RtlFindSetBits(PRTL_BITMAP header, ULONG count, ULONG hint);
ULONG RtlFindClearBitsAndSet(PRTL_BITMAP header, ULONG count, ULONG hint);
// The longest clear run: its length, and its start in *start.
ULONG RtlFindLongestRunClear(PRTL_BITMAP header, PULONG start);
// The first clear run from bit 0: its length, and its start in *start; 0
// when every bit is set (then *start is the bitmap's size).
ULONG RtlFindFirstRunClear(PRTL_BITMAP header, PULONG start);
// The clear run that ends just before `from`, searching backwards: its length
// and start.
ULONG RtlFindLastBackwardRunClear(PRTL_BITMAP header, ULONG from, PULONG start);
ULONG RtlFindNextForwardRunClear(PRTL_BITMAP header, ULONG from, PULONG start);
