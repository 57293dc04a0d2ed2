// Directory control: listing a directory's entries into the caller's buffer
// and waiting for changes under a directory.
#include <algorithm>
#include <cstddef>

#include "nt/infoclass.h"
#include "nt/notify.h"
#include "udf/record_readers.h"
#include "udf_mount.h"
#include "udf_files.h"
#include "udf_requests.h"

namespace {

constexpr ULONG kExpressionTag = TAG("Udfd");

// Enumeration bits of a handle's OpenContext flags.
constexpr ULONG kIgnoreCase = 0x4;
constexpr ULONG kWildcards = 0x10000;
constexpr ULONG kMatchAll = 0x20000;
constexpr ULONG kReturned = 0x40000;     // the entry at the saved position has been returned
constexpr ULONG kInitialized = 0x80000;  // the search expression is set
constexpr ULONG kRoot = 0x100000;        // "." and ".." are not listed

const WCHAR kDot[] = u".";

// Where a listing stands: position 0 is "." (the directory itself, which has
// no FID); any other position is a FID's stream offset plus 1.
struct Enumeration {
  PFCB Directory;
  POPEN_CONTEXT Open;
  FidContext Fid;
  ULONGLONG Position;
  LinkEntry* Link;   // the link the current entry came through
  PLIST_ENTRY NextLink;  // where the search for the next entry's link starts
  bool Decoded;
  bool ShortMatch;   // matched by its generated 8.3 name
  WCHAR ShortBuffer[UDF_SHORT_NAME_CHARS];
  UNICODE_STRING ShortName;
  bool IgnoreCase() const { return Open->Flags & kIgnoreCase; }
};

// What a listing entry shows of a file.
struct EntryValues {
  LARGE_INTEGER Creation, LastWrite, Change, LastAccess;
  LONGLONG EndOfFile;
  ULONG Attributes;
};

static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, ShortName) == offsetof(FILE_ID_BOTH_DIR_INFORMATION, ShortName));
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) == 104 &&
              offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName) == 80);

bool CarriesShortName(ULONG infoClass) {
  return infoClass == FileBothDirectoryInformation || infoClass == FileIdBothDirectoryInformation;
}

UCHAR Characteristics(const Enumeration& e) {
  return e.Fid.Fid ? UDF_FIELD(e.Fid.Fid, FileIdentifierDescriptor, FileCharacteristics) : 0;
}
bool IsDots(const Enumeration& e) { return e.Position == 0 || (Characteristics(e) & udf::FID_PARENT); }

UNICODE_STRING DotName() { return UNICODE_STRING{2, 2, const_cast<PWCHAR>(kDot)}; }

// The entry's name as shown, and as matched (upcased for case-insensitive handles).
UNICODE_STRING ShownName(const Enumeration& e) { return e.Position == 0 ? DotName() : e.Fid.ShownName; }
UNICODE_STRING MatchName(const Enumeration& e) {
  if (e.Position == 0) return DotName();
  return e.IgnoreCase() ? e.Fid.UpcasedName : e.Fid.ShownName;
}

void Raise(PIRP_CONTEXT context, NTSTATUS status) {
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
}

// Decodes the current entry's name and finds the link that names it, so
// that the link's cached values serve. A deleted entry, which a listing may
// stop at and go on from, has no name to decode (its name was made
// unreadable when it was deleted) and is never shown.
void Decode(PIRP_CONTEXT context, Enumeration* e) {
  if (e->Decoded) return;
  e->ShortMatch = false;
  e->Link = nullptr;
  if (e->Position != 0 && !(Characteristics(*e) & udf::FID_DELETED)) {
    Raise(context, UdfDecodeFidName(context, &e->Fid, TRUE));
    e->Link = UdfFindLinkAt(context, e->Directory, &e->Fid.UpcasedName, static_cast<ULONG>(e->Position - 1),
                            &e->NextLink);
  }
  e->Decoded = true;
}

void Position(PIRP_CONTEXT context, Enumeration* e, ULONGLONG position) {
  UdfReleaseFidContext(context, &e->Fid);
  e->Fid = FidContext{};
  e->Position = position;
  e->Decoded = false;
  if (position == 0) return;
  LinkEntry* link = nullptr;
  if (position - 1 > MAXULONG) UdfRaiseWithStatus(context, STATUS_INVALID_PARAMETER);
  Raise(context, UdfStartEnumAt(context, e->Directory, e->Open, &e->Fid, static_cast<ULONG>(position - 1), &link));
  // The search for the entry's link starts at the link found here, not at
  // the queue's start: a listing resumed deep in a large directory would
  // walk the queue up to its place at every request.
  e->NextLink = link ? &link->ParentLinks : nullptr;
}

// Steps to the next FID; false at the end of the stream.
bool EnumerateNext(PIRP_CONTEXT context, Enumeration* e) {
  PFCB dir = e->Directory;
  if (e->Position == 0) {
    if (dir->Header.FileSize.QuadPart == 0) return false;
    Raise(context, UdfStartFidScan(context, dir, &e->Fid, 0));
  } else {
    ULONGLONG next = e->Fid.ViewOffset + e->Fid.NextPosition;
    if (next >= ULONGLONG(dir->Header.FileSize.QuadPart)) return false;
    // Before the end, a FID that cannot be loaded is damage, not the end.
    if (!UdfNextFid(context, dir, &e->Fid)) UdfRaiseWithStatus(context, STATUS_FILE_CORRUPT_ERROR);
  }
  e->Position = UdfFidOffset(&e->Fid) + 1;
  e->Decoded = false;
  return true;
}

// The entry's generated 8.3 name when its shown name is not a legal one.
bool GenerateShortName(Enumeration* e) {
  UNICODE_STRING shown = ShownName(*e);
  if (IsDots(*e) || UdfIs8dot3Name(&shown)) return false;
  e->ShortName = UNICODE_STRING{0, sizeof e->ShortBuffer, e->ShortBuffer};
  UdfGenerate8dot3Name(&shown, &e->ShortName);
  return true;
}

bool NextMatchingEntry(PIRP_CONTEXT context, Enumeration* e, bool moveOn) {
  POPEN_CONTEXT open = e->Open;
  for (;; moveOn = true) {
    if (moveOn && !EnumerateNext(context, e)) return false;
    if (e->Position != 0 && (Characteristics(*e) & udf::FID_DELETED)) continue;
    Decode(context, e);
    if (IsDots(*e) && (open->Flags & kRoot)) continue;
    if (open->Flags & kMatchAll) return true;
    UNICODE_STRING name = MatchName(*e);
    BOOLEAN wild = (open->Flags & kWildcards) != 0;
    if (UdfIsNameMatch(&name, &open->SearchExpression, wild)) return true;
    if (GenerateShortName(e) && UdfIsNameMatch(&e->ShortName, &open->SearchExpression, wild)) {
      e->ShortMatch = true;
      return true;
    }
  }
}

bool LookupExactEntry(PIRP_CONTEXT context, Enumeration* e, bool moveOn) {
  POPEN_CONTEXT open = e->Open;
  PCUNICODE_STRING expression = &open->SearchExpression;
  if (moveOn && (e->Position != 0 || !(open->Flags & kRoot))) {
    Decode(context, e);
    UNICODE_STRING name = MatchName(*e);
    if (UdfIsNameMatch(&name, expression, FALSE)) return false;
    if (GenerateShortName(e) && UdfIsNameMatch(&e->ShortName, expression, FALSE)) return false;
  }
  LinkEntry* link = UdfLookupName(context, e->Directory, expression, e->IgnoreCase(), FALSE);
  if (!link) return false;
  if (moveOn && ULONGLONG(link->DirectoryOffset) + 1 <= open->EnumerationOffset) return false;
  UdfReleaseFidContext(context, &e->Fid);
  e->Fid = FidContext{};
  Raise(context, UdfMapLinkFid(context, &e->Fid, link, TRUE));
  e->Position = ULONGLONG(link->DirectoryOffset) + 1;
  e->Decoded = true;
  e->Link = link;
  e->ShortMatch = false;
  if ((Characteristics(*e) & udf::FID_PARENT) && (open->Flags & kRoot)) return false;
  if (Characteristics(*e) & udf::FID_DELETED) return false;
  // Found by its generated 8.3 name: that is the short name it shows.
  UNICODE_STRING name = MatchName(*e);
  e->ShortMatch = !UdfIsNameMatch(&name, expression, FALSE) && GenerateShortName(e);
  return true;
}

// Reads the current entry's File Entry: times, size and attributes.
NTSTATUS ReadEntryIcb(PIRP_CONTEXT context, Enumeration* e, EntryValues* v) {
  PFCB dir = e->Directory;
  PVCB vcb = dir->Vcb;
  IcbContext icb{};
  NtFinally release([&](bool) { UdfReleaseIcbContext(context, &icb); });
  NTSTATUS status;
  UCHAR characteristics = 0;
  if (e->Position == 0) {
    status = UdfReadIcbBlock(context, &icb, dir);
  } else {
    const UCHAR* fid = e->Fid.Fid;
    if (udf::TagIdentifierOf(fid) != udf::TAG_FID) return STATUS_FILE_CORRUPT_ERROR;
    characteristics = Characteristics(*e);
    udf::LongAd ad = UDF_FIELD(fid, FileIdentifierDescriptor, Icb);
    ULONG block = ad.ExtentLocation.LogicalBlockNumber;
    USHORT partition = ad.ExtentLocation.PartitionReferenceNumber;
    if ((characteristics & udf::FID_PARENT) && block == 0 && dir->ParentFcb) {
      block = dir->ParentFcb->FileId.LowPart;
      partition = static_cast<USHORT>(dir->ParentFcb->FileId.HighPart);
    }
    ULONG length = ad.ExtentLength & 0x3FFFFFFF;
    // An entry that failed before is not read again.
    UdfAcquireVcbMutex(context, vcb);
    status = UdfKnownIcbFailure(vcb, partition, block);
    UdfReleaseVcbMutex(context, vcb);
    if (!NT_SUCCESS(status)) return status;
    status = UdfReadIcbAt(context, &icb, vcb, partition, block, length ? length : vcb->SectorSize);
    if (NT_SUCCESS(status)) status = UdfFindActiveFe(context, &icb, 10);
    if (!NT_SUCCESS(status)) {
      UdfAcquireVcbMutex(context, vcb);
      UdfNoteIcbFailure(vcb, partition, block, status);
      UdfReleaseVcbMutex(context, vcb);
    }
  }
  if (e->Position == 0 && NT_SUCCESS(status)) status = UdfFindActiveFe(context, &icb, 10);
  if (!NT_SUCCESS(status)) return status;
  FileEntryLayout layout;
  status = UdfCheckFileEntry(icb.Entry.Data, vcb->SectorSize, &layout);
  if (!NT_SUCCESS(status)) return status;
  bool directory = layout.FileType == udf::FT_DIRECTORY;
  if ((characteristics & udf::FID_DIRECTORY) && !directory) return STATUS_FILE_CORRUPT_ERROR;
  switch (layout.FileType) {
    case 4: case 5: case 6: case 7: case 9: case 10: case 12:
      break;
    default:
      return STATUS_FILE_CORRUPT_ERROR;
  }
  LARGE_INTEGER times[3];
  UdfGetFileTimes(context, &icb, times);
  v->Creation = times[0];
  v->LastAccess = times[1];
  v->LastWrite = v->Change = times[2];
  v->Attributes = 0;
  if (e->Position != 0) UdfAttributesFromFid(e->Fid.Fid, &v->Attributes);
  UdfAttributesFromFe(icb.Entry.Data, &v->Attributes);
  if (directory) {
    v->EndOfFile = 0;
    v->Attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    if (layout.InformationLength > ULONGLONG(MAXLONGLONG) - vcb->SectorSize) return STATUS_FILE_CORRUPT_ERROR;
    v->EndOfFile = static_cast<LONGLONG>(layout.InformationLength);
  }
  if (UdfChangesRefused(vcb)) v->Attributes |= FILE_ATTRIBUTE_READONLY;
  return STATUS_SUCCESS;
}

// The values of a file whose record is in memory, as a query of it answers
// them: its size and times run ahead of its File Entry until the entry is
// written back, and a program that lists the directory and then reads or
// appends must not find the file shorter than it is.
bool RecordValuesOf(PIRP_CONTEXT context, Enumeration* e, EntryValues* v) {
  LinkEntry* link = e->Link;
  PFCB dir = e->Directory;
  FILE_NETWORK_OPEN_INFORMATION info;
  UdfAcquireVcbMutex(context, dir->Vcb);
  UdfAcquireFcbMutex(context, dir);
  PFCB child = link->Child;
  const bool known = child && UdfFillNetworkOpenInfo(child, link, &info);
  UdfReleaseFcbMutex(context, dir);
  UdfReleaseVcbMutex(context, dir->Vcb);
  if (known)
    *v = EntryValues{info.CreationTime, info.LastWriteTime, info.ChangeTime, info.LastAccessTime,
                     info.EndOfFile.QuadPart, info.FileAttributes};
  return known;
}

// The values of the current entry: from its file record when it is in
// memory, else from its link when the link has them, else read from its
// File Entry (and kept in the link). False when the entry cannot be read and
// is left out.
bool EntryValuesOf(PIRP_CONTEXT context, Enumeration* e, EntryValues* v) {
  LinkEntry* link = e->Link;
  PFCB dir = e->Directory;
  if (link) {
    if (RecordValuesOf(context, e, v)) return true;
    UdfAcquireFcbMutex(context, dir);
    bool cached = link->Flags & LINK_FLAG_CACHED_VALUES;
    if (cached)
      *v = EntryValues{link->CreationTime, link->LastWriteTime, link->ChangeTime, link->LastAccessTime,
                       link->EndOfFile.QuadPart, link->Attributes};
    UdfReleaseFcbMutex(context, dir);
    if (cached) return true;
  }
  if (!NT_SUCCESS(ReadEntryIcb(context, e, v))) return false;
  if (link) {
    UdfAcquireFcbMutex(context, dir);
    link->CreationTime = v->Creation;
    link->LastWriteTime = v->LastWrite;
    link->ChangeTime = v->Change;
    link->LastAccessTime = v->LastAccess;
    link->EndOfFile.QuadPart = v->EndOfFile;
    link->Attributes = v->Attributes;
    link->Flags |= LINK_FLAG_CACHED_VALUES;
    UdfReleaseFcbMutex(context, dir);
  }
  return true;
}

// The id a query of the entry's file answers (FileInternalInformation),
// without an open of it: its record's when the file is in memory (a new
// file's id is provisional until its entry is written back), else the place
// of the ICB its FID names, with the flag of a directory.
LARGE_INTEGER EntryFileId(PIRP_CONTEXT context, const Enumeration& e) {
  PFCB dir = e.Directory;
  PVCB vcb = dir->Vcb;
  LARGE_INTEGER id{};
  bool known = false;
  UdfAcquireVcbMutex(context, vcb);
  UdfAcquireFcbMutex(context, dir);
  if (e.Position == 0) {
    id = dir->FileId;
    known = true;
  } else if (Characteristics(e) & udf::FID_PARENT) {
    if (dir->ParentFcb) {
      id = dir->ParentFcb->FileId;
      known = true;
    }
  } else if (e.Link && e.Link->Child) {
    id = e.Link->Child->FileId;
    known = true;
  }
  UdfReleaseFcbMutex(context, dir);
  UdfReleaseVcbMutex(context, vcb);
  if (known) return id;
  udf::LongAd ad = UDF_FIELD(e.Fid.Fid, FileIdentifierDescriptor, Icb);
  id.LowPart = ad.ExtentLocation.LogicalBlockNumber;
  id.HighPart = ad.ExtentLocation.PartitionReferenceNumber;
  return (Characteristics(e) & udf::FID_DIRECTORY) ? UdfDirectoryRecordId(vcb, id) : id;
}

ULONG FixedSize(ULONG infoClass) {
  switch (infoClass) {
    case FileIdBothDirectoryInformation:
      return offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
    case FileIdFullDirectoryInformation:
      return offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName);
    case FileDirectoryInformation:
      return offsetof(FILE_DIRECTORY_INFORMATION, FileName);
    case FileFullDirectoryInformation:
      return offsetof(FILE_FULL_DIR_INFORMATION, FileName);
    case FileBothDirectoryInformation:
      return offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
    case FileNamesInformation:
      return offsetof(FILE_NAMES_INFORMATION, FileName);
    default:
      return 0;
  }
}

// Writes one entry at `out` (its fixed part cleared by the caller).
void WriteEntry(PIRP_CONTEXT context, PVCB vcb, ULONG infoClass, UCHAR* out, const Enumeration& e,
                const EntryValues& v, ULONG nameBytes, bool overflow) {
  UNICODE_STRING shown = ShownName(e);
  ULONG index = e.Position <= MAXULONG ? static_cast<ULONG>(e.Position) : 0;
  if (infoClass == FileNamesInformation) {
    auto* n = reinterpret_cast<FILE_NAMES_INFORMATION*>(out);
    n->FileIndex = index;
    n->FileNameLength = shown.Length;
    std::memcpy(out + offsetof(FILE_NAMES_INFORMATION, FileName), shown.Buffer, nameBytes);
    return;
  }
  // The other classes share their layout up to the name length.
  auto* d = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(out);
  d->FileIndex = index;
  d->CreationTime = v.Creation;
  d->LastAccessTime = v.LastAccess;
  d->LastWriteTime = v.LastWrite;
  d->ChangeTime = v.Change;
  d->EndOfFile.QuadPart = v.EndOfFile;
  d->AllocationSize.QuadPart = (v.EndOfFile + vcb->SectorSize - 1) & ~LONGLONG(vcb->SectorSize - 1);
  d->FileAttributes = v.Attributes;
  d->FileNameLength = shown.Length;
  std::memcpy(out + FixedSize(infoClass), shown.Buffer, nameBytes);
  if (infoClass == FileIdBothDirectoryInformation)
    reinterpret_cast<FILE_ID_BOTH_DIR_INFORMATION*>(out)->FileId = EntryFileId(context, e);
  if (infoClass == FileIdFullDirectoryInformation)
    reinterpret_cast<FILE_ID_FULL_DIR_INFORMATION*>(out)->FileId = EntryFileId(context, e);
  if (!CarriesShortName(infoClass) || overflow || IsDots(e)) return;
  // The short name lies at the same place in both classes that carry one.
  auto* b = reinterpret_cast<FILE_BOTH_DIR_INFORMATION*>(out);
  WCHAR buffer[UDF_SHORT_NAME_CHARS];
  UNICODE_STRING shortName{0, sizeof buffer, buffer};
  if (e.ShortMatch) {
    shortName = e.ShortName;
  } else if (e.Link) {
    // The link made the same name from the same upcased name when it was
    // put into the table.
    shortName = UNICODE_STRING{static_cast<USHORT>(std::max<CHAR>(e.Link->ShortNameLength, 0)), sizeof e.Link->ShortName,
                               e.Link->ShortName};
  } else if (!UdfIs8dot3Name(&shown)) {
    UdfGenerate8dot3Name(&shown, &shortName);
  }
  b->ShortNameLength = static_cast<CHAR>(shortName.Length);
  std::memcpy(out + offsetof(FILE_BOTH_DIR_INFORMATION, ShortName), shortName.Buffer, shortName.Length);
}

struct Start {
  ULONGLONG Position;
  bool MoveOn;
  bool FromBeginning;
};

Start InitializeEnumeration(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, Enumeration* e) {
  POPEN_CONTEXT open = e->Open;
  PFCB dir = e->Directory;
  PUNICODE_STRING fileName = sl->Parameters.QueryDirectory.FileName;
  if (!(open->Flags & kInitialized)) {
    ULONG flags = 0;
    UNICODE_STRING expression{};
    bool star = fileName && fileName->Length == 2 && fileName->Buffer[0] == u'*';
    if (!fileName || fileName->Length == 0 || star) {
      flags |= kMatchAll;
    } else {
      expression.Buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, fileName->Length, kExpressionTag));
      if (!expression.Buffer) UdfRaiseWithStatus(context, STATUS_INSUFFICIENT_RESOURCES);
      expression.Length = expression.MaximumLength = fileName->Length;
      if (open->Flags & kIgnoreCase) {
        RtlUpcaseUnicodeString(&expression, fileName, FALSE);
      } else {
        std::memcpy(expression.Buffer, fileName->Buffer, fileName->Length);
      }
      if (FsRtlDoesNameContainWildCards(&expression)) flags |= kWildcards;
    }
    if (dir->Header.NodeTypeCode == UDF_NTC_FCB_ROOT) flags |= kRoot;
    UdfAcquireFcbMutex(context, dir);
    if (!(open->Flags & kInitialized)) {
      open->EnumerationOffset = 0;
      open->SearchExpression = expression;
      expression.Buffer = nullptr;
      open->Flags |= flags | kInitialized;
    }
    UdfReleaseFcbMutex(context, dir);
    if (expression.Buffer) ExFreePoolWithTag(expression.Buffer, kExpressionTag);
  }

  Start start{};
  bool resume = (sl->Flags & SL_INDEX_SPECIFIED) && fileName && fileName->Length;
  if (resume) {
    start = {sl->Parameters.QueryDirectory.FileIndex, true, false};
  } else if (sl->Flags & SL_RESTART_SCAN) {
    start = {0, false, true};
  } else {
    UdfAcquireFcbMutex(context, dir);
    start = {open->EnumerationOffset, (open->Flags & kReturned) != 0, false};
    UdfReleaseFcbMutex(context, dir);
    start.FromBeginning = start.Position == 0 && !start.MoveOn;
  }

  if (!resume) {
    Position(context, e, start.Position);
  } else if (fileName->Length == 2 && fileName->Buffer[0] == u'.') {
    start.Position = 0;
    Position(context, e, 0);
  } else {
    // Resuming after a named entry: find it.
    WCHAR buffer[UDF_MAX_COMPONENT_CHARS];
    UNICODE_STRING wanted{0, sizeof buffer, buffer};
    if (fileName->Length > sizeof buffer) UdfRaiseWithStatus(context, STATUS_OBJECT_NAME_INVALID);
    if (open->Flags & kIgnoreCase) {
      RtlUpcaseUnicodeString(&wanted, fileName, FALSE);
    } else {
      RtlCopyUnicodeString(&wanted, fileName);
    }
    ULONGLONG from = start.Position;
    if (from == 0) from = open->HighestEnumerationOffset ? open->HighestEnumerationOffset : 1;
    Position(context, e, from);
    for (;;) {
      Decode(context, e);
      UNICODE_STRING name = MatchName(*e);
      if (UdfIsNameMatch(&name, &wanted, FALSE) || !EnumerateNext(context, e)) break;
    }
    start.Position = e->Position;
  }
  Decode(context, e);
  return start;
}

NTSTATUS QueryDirectory(PIRP_CONTEXT context, PIRP irp, PIO_STACK_LOCATION sl, PFCB dir, POPEN_CONTEXT open) {
  PVCB vcb = dir->Vcb;
  // The medium first: a directory of a volume found to be another disc's
  // must not be read from the disc now in the drive.
  UdfCheckFcbState(context, dir);
  UdfLoadDirectoryLinks(context, dir);
  ULONG infoClass = sl->Parameters.QueryDirectory.FileInformationClass;
  ULONG fixed = FixedSize(infoClass);
  if (!fixed) {
    UdfFinishRequest(context, irp, STATUS_INVALID_INFO_CLASS);
    return STATUS_INVALID_INFO_CLASS;
  }
  ULONG length = sl->Parameters.QueryDirectory.Length;
  auto* buffer = static_cast<UCHAR*>(UdfMapUserBuffer(context, irp, length));

  Enumeration e{};
  e.Directory = dir;
  e.Open = open;
  bool held = false;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG written = 0, next = 0, last = MAXULONG;
  ULONGLONG returnedAt = ~0ULL;  // the position of the last entry written
  NtFinally finish([&](bool) {
    UdfReleaseFidContext(context, &e.Fid);
    if (held) UdfReleaseFile(context, dir);
  });
  if (!UdfAcquireFileShared(context, dir)) UdfRaiseWithStatus(context, STATUS_CANT_WAIT);
  held = true;
  UdfCheckFcbState(context, dir);

  NtTryExcept(
      [&] {
        Start start = InitializeEnumeration(context, sl, &e);
        bool single = sl->Flags & SL_RETURN_SINGLE_ENTRY;
        bool exact = !(open->Flags & (kWildcards | kMatchAll));
        for (bool moveOn = start.MoveOn;; moveOn = true) {
          bool found = exact ? LookupExactEntry(context, &e, moveOn) : NextMatchingEntry(context, &e, moveOn);
          if (!found) {
            if (written == 0) status = start.FromBeginning ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
            break;
          }
          if (next > length) break;  // returned next time
          UNICODE_STRING shown = ShownName(e);
          ULONG room = (length - next) & ~1u;
          ULONG nameBytes = shown.Length;
          bool overflow = false;
          if (fixed + nameBytes > room) {
            if (written) break;
            nameBytes = room > fixed ? room - fixed : 0;
            overflow = true;
          }
          EntryValues v{};
          if (infoClass != FileNamesInformation && !EntryValuesOf(context, &e, &v)) continue;  // left out
          UCHAR* out = buffer + next;
          std::memset(out, 0, fixed);
          WriteEntry(context, vcb, infoClass, out, e, v, nameBytes, overflow);
          if (last != MAXULONG) reinterpret_cast<ULONG*>(buffer + last)[0] = next - last;
          last = next;
          returnedAt = e.Position;
          written = next + fixed + nameBytes;
          next = (written + 7) & ~7u;
          if (overflow) {
            status = STATUS_BUFFER_OVERFLOW;
            break;
          }
          if (single) break;
        }
      },
      [&](PEXCEPTION_POINTERS p) {
        // Entries already written make the request a success.
        return written && FsRtlIsNtstatusExpected(p->ExceptionRecord->ExceptionCode) ? EXCEPTION_EXECUTE_HANDLER
                                                                                   : EXCEPTION_CONTINUE_SEARCH;
      },
      [&](NTSTATUS) { context->ExceptionStatus = STATUS_SUCCESS; });

  if (!NT_ERROR(status)) {
    UdfAcquireFcbMutex(context, dir);
    open->EnumerationOffset = e.Position;
    if (e.Position <= MAXULONG && e.Position > open->HighestEnumerationOffset)
      open->HighestEnumerationOffset = static_cast<ULONG>(e.Position);
    // At the end of the stream the last entry looked at is done with too.
    if (e.Position == returnedAt || status == STATUS_NO_MORE_FILES) {
      open->Flags |= kReturned;
    } else {
      open->Flags &= ~kReturned;
    }
    UdfReleaseFcbMutex(context, dir);
  }
  irp->IoStatus.Information = written;
  UdfReleaseFidContext(context, &e.Fid);
  UdfReleaseFile(context, dir);
  held = false;
  UdfFinishRequest(context, irp, status);
  return status;
}

NTSTATUS NotifyChangeDirectory(PIRP_CONTEXT context, PIRP irp, PIO_STACK_LOCATION sl, PFCB dir, POPEN_CONTEXT open) {
  PVCB vcb = dir->Vcb;
  context->Flags |= IRP_CONTEXT_FLAG_WAIT;
  UdfAcquireVolumeShared(context, vcb, FALSE);
  {
    NtFinally release([&](bool) { UdfReleaseVcb(context, vcb); });
    UdfCheckVolumeState(context, vcb);
    // The notify package owns the request from here: it completes it when a
    // change comes, or when it is cancelled or its handle cleaned up.
    FsRtlNotifyFullChangeDirectory(vcb->NotifySync, &vcb->DirNotifyList, open,
                                   reinterpret_cast<PSTRING>(&dir->FullName), (sl->Flags & SL_WATCH_TREE) != 0, FALSE,
                                   sl->Parameters.NotifyDirectory.CompletionFilter, irp, nullptr, nullptr);
  }
  UdfCleanupRequestContext(context, FALSE);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS UdfDispatchDirectoryControl(PIRP_CONTEXT context, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFCB fcb = nullptr;
  POPEN_CONTEXT open = nullptr;
  if (UdfDecodeOpen(sl->FileObject, &fcb, &open) != UserDirectoryOpen) {
    UdfFinishRequest(context, irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  switch (sl->MinorFunction) {
    case IRP_MN_QUERY_DIRECTORY:
      return QueryDirectory(context, irp, sl, fcb, open);
    case IRP_MN_NOTIFY_CHANGE_DIRECTORY:
      return NotifyChangeDirectory(context, irp, sl, fcb, open);
    default:
      UdfFinishRequest(context, irp, STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

void UdfReportChange(PIRP_CONTEXT, PVCB vcb, PFCB fcb, ULONG filter, ULONG action) {
  if (!fcb->FullName.Buffer) return;
  auto offset = static_cast<USHORT>(fcb->FullName.Length - fcb->FinalNameLength);
  FsRtlNotifyFullReportChange(vcb->NotifySync, &vcb->DirNotifyList, reinterpret_cast<PSTRING>(&fcb->FullName), offset,
                              nullptr, nullptr, filter, action, nullptr);
}

void UdfInstallDirectoryControlRoutines() { UdfSetCommonRoutine(IRP_MJ_DIRECTORY_CONTROL, UdfDispatchDirectoryControl); }
