// Base types of the NT kernel substitute, with the sizes the kernel gives them.
// The integer typedefs repeat those of the Win32 substitute exactly, so both
// may be included in one translation unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Gives the NT kernel substitute its base types at fixed widths taken from <cstdint>, plus status
// tests, the LARGE_INTEGER unions, intrusive doubly and singly linked lists, flag and memory
// macros over the C library, and counted strings. A list entry is embedded in its record, and
// CONTAINING_RECORD gets the record back from the entry. A list head must go through
// InitializeListHead before any insert, because an empty list is a head whose links point at
// itself. Counted strings hold byte lengths rather than character counts, and their buffers need
// not be terminated.
typedef void VOID;
typedef void* PVOID;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef char CHAR;
typedef char* PCHAR;
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG;
typedef LONGLONG* PLONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR KAFFINITY;
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The top two bits of a status give its severity: 0 is success, 1 informational, 2 warning and 3
// error. For example, 0x80000000 shifted right by 30 gives 2, a warning; read as a LONG it is
// negative, so NT_SUCCESS is false for it.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
#define NT_INFORMATION(s) ((static_cast<ULONG>(s) >> 30) == 1)
#define NT_WARNING(s) ((static_cast<ULONG>(s) >> 30) == 2)
#define NT_ERROR(s) ((static_cast<ULONG>(s) >> 30) == 3)

// LowPart overlays the first four bytes of QuadPart, so it holds the low 32 bits only on a
// little-endian host. HighPart is signed and carries the sign: a QuadPart of -1 gives LowPart
// 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
  __extension__ struct {
    ULONG LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

union ULARGE_INTEGER {
  __extension__ struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  ULONGLONG QuadPart;
};
typedef ULARGE_INTEGER* PULARGE_INTEGER;

inline LARGE_INTEGER MakeLargeInteger(LONGLONG v) {
  LARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}

// Doubly linked lists as the kernel keeps them.
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
typedef LIST_ENTRY* PLIST_ENTRY;

struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};
typedef SINGLE_LIST_ENTRY* PSINGLE_LIST_ENTRY;

inline void InitializeListHead(PLIST_ENTRY h) { h->Flink = h->Blink = h; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
// Returns TRUE when the entry's two former neighbours are the same node, which can only be the
// head, so the list is now empty. The removed entry's own links are left pointing at those
// neighbours.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY e) {
  PLIST_ENTRY f = e->Flink, b = e->Blink;
  b->Flink = f;
  f->Blink = b;
  return f == b;
}
// The list must not be empty; on an empty list the head itself is unlinked from itself and
// returned.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h) {
  PLIST_ENTRY e = h->Flink;
  RemoveEntryList(e);
  return e;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY h) {
  PLIST_ENTRY e = h->Blink;
  RemoveEntryList(e);
  return e;
}
// Links the entry in just before the head, which is the tail of the circular list, in constant
// time.
inline void InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e) {
  PLIST_ENTRY b = h->Blink;
  e->Flink = h;
  e->Blink = b;
  b->Flink = e;
  h->Blink = e;
}
inline void InsertHeadList(PLIST_ENTRY h, PLIST_ENTRY e) {
  PLIST_ENTRY f = h->Flink;
  e->Flink = f;
  e->Blink = h;
  f->Blink = e;
  h->Flink = e;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY h, PSINGLE_LIST_ENTRY e) {
  e->Next = h->Next;
  h->Next = e;
}
// Returns NULL on an empty list and leaves the head unchanged.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY h) {
  PSINGLE_LIST_ENTRY e = h->Next;
  if (e) h->Next = e->Next;
  return e;
}

// Subtracts the field's offset from the field's address; `address` must point at that field inside
// a real `type` record.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// FlagOn yields the masked bits, not 0 or 1. Stored in an 8-bit BOOLEAN, a result of 0x100 becomes
// 0, which is why BooleanFlagOn compares against zero first.
#define FlagOn(f, b) ((f) & (b))
#define BooleanFlagOn(f, b) (static_cast<BOOLEAN>(((f) & (b)) != 0))
#define SetFlag(f, b) ((f) |= (b))
#define ClearFlag(f, b) ((f) &= ~(b))

#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)

// Counted strings.
struct UNICODE_STRING {
  // Lengths count bytes, so u"AB" has Length 4.
  USHORT Length;         // bytes in use
  USHORT MaximumLength;  // bytes in the buffer
  PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

struct STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
typedef STRING* PSTRING;
typedef STRING ANSI_STRING;
typedef STRING OEM_STRING;
typedef STRING* PANSI_STRING;
typedef STRING* POEM_STRING;
typedef const STRING* PCOEM_STRING;
typedef const STRING* PCSTRING;
typedef const STRING* PCANSI_STRING;

// A counted string over a literal: RTL_CONSTANT_STRING(u"\\Name") or ("text").
template <typename C, size_t N>
constexpr auto RTL_CONSTANT_STRING(const C (&s)[N]) {
  // N counts the terminator. u"\\Name" has N = 6, giving Length 10 and MaximumLength 12; "text"
  // has N = 5, giving Length 4 and MaximumLength 5. Buffer points at the literal itself, so its
  // contents must not be written.
  if constexpr (sizeof(C) == 2) {
    return UNICODE_STRING{static_cast<USHORT>((N - 1) * 2), static_cast<USHORT>(N * 2),
                          const_cast<PWSTR>(reinterpret_cast<const WCHAR*>(s))};
  } else {
    return STRING{static_cast<USHORT>(N - 1), static_cast<USHORT>(N), const_cast<PCHAR>(s)};
  }
}

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};
typedef IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

enum POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
};
// Or-ed into the pool type: raise STATUS_INSUFFICIENT_RESOURCES instead of
// returning NULL.
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16

enum MODE { KernelMode = 0, UserMode = 1 };
typedef CHAR KPROCESSOR_MODE;

#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
#define MAXUSHORT 0xFFFF
// Equals 1 << PAGE_SHIFT.
#define PAGE_SIZE 4096u
#define PAGE_SHIFT 12
