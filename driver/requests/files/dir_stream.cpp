// Directory stream access: a cursor over a directory's File Identifier
// Descriptors, read through the directory's internal stream in 256 KB views.
// A FID that crosses the end of a view is joined into a copy; every FID is
// checked against the stream's end, the sector size and its tag before its
// fields are used.
#include <cstddef>

#include "udf/udf_records.h"
#include "udf_files.h"

namespace {

// Pool tags: kJoinedTag marks copies of FIDs that cross a view boundary, kNameTag the decoded-name
// buffer and kShortNameTag the short-name buffer; each free below passes the tag its allocation
// used.
constexpr ULONG kJoinedTag = TAG("Udfi");
constexpr ULONG kNameTag = TAG("Udf5");
constexpr ULONG kShortNameTag = TAG("Udf4");
// The size of the descriptor's fixed fields; the implementation-use area and then the identifier
// follow it.
constexpr ULONG kFixedPart = sizeof(udf::FileIdentifierDescriptor);
constexpr ULONG kViewBytes = VACB_MAPPING_GRANULARITY;
constexpr ULONG kShortNameBytes = 24;
// 510 bytes is 255 UTF-16 characters; a decoded name longer than that is shown translated.
constexpr ULONG kLongestShownName = 510;
const WCHAR kDot[] = u"..";

// Reads a field by copying its bytes, so a FID's fields need no alignment for their type.
template <typename T>
T Field(const UCHAR* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

UCHAR Characteristics(const UCHAR* fid) { return fid[offsetof(udf::FileIdentifierDescriptor, FileCharacteristics)]; }
ULONG NameLength(const UCHAR* fid) { return fid[offsetof(udf::FileIdentifierDescriptor, LengthOfFileIdentifier)]; }
ULONG ImplementationUseLength(const UCHAR* fid) {
  return Field<USHORT>(fid + offsetof(udf::FileIdentifierDescriptor, LengthOfImplementationUse));
}
// Whole FID size, padded to a multiple of 4: if the fixed part and both lengths add up to 47, the
// FID takes 48 bytes; a sum of 48 stays 48.
ULONG FidSize(const UCHAR* fid) { return (kFixedPart + ImplementationUseLength(fid) + NameLength(fid) + 3) & ~3u; }
const UCHAR* Identifier(const UCHAR* fid) { return fid + kFixedPart + ImplementationUseLength(fid); }

ULONGLONG StreamSize(PFCB directory) { return static_cast<ULONGLONG>(directory->Header.FileSize.QuadPart); }

// Unpins the view if there is one and clears both pointers, so calling it on an unmapped cursor
// does nothing.
void Unmap(FidContext* fid) {
  if (fid->ViewBcb) CcUnpinData(fid->ViewBcb);
  fid->ViewBcb = nullptr;
  fid->ViewData = nullptr;
}

// Frees Fid only when it is a joined copy; otherwise Fid points into the mapped view, which Unmap
// releases.
void DropJoined(FidContext* fid) {
  if (fid->Flags & FID_CONTEXT_JOINED) ExFreePoolWithTag(fid->Fid, kJoinedTag);
  fid->Flags &= ~ULONG(FID_CONTEXT_JOINED);
  fid->Fid = nullptr;
}

// Maps the view starting at `offset` (a multiple of 256 KB): 256 KB, or what
// is left of the stream.
NTSTATUS MapView(PFCB directory, FidContext* fid, ULONGLONG offset) {
  // The previous view is released first, so a failure below leaves the cursor with no view.
  Unmap(fid);
  ULONGLONG size = StreamSize(directory);
  fid->ViewOffset = offset;
  // Example: a 300000-byte stream has views at 0 (262144 bytes) and at 262144 (37856 bytes); an
  // offset at or past the end gives 0, and the stream counts as corrupt because a FID was expected
  // there.
  fid->ViewLength = size > offset ? static_cast<ULONG>(std::min<ULONGLONG>(kViewBytes, size - offset)) : 0;
  if (fid->ViewLength == 0) return STATUS_FILE_CORRUPT_ERROR;
  NTSTATUS status = STATUS_SUCCESS;
  // CcMapData raises on failure instead of returning it; the filter catches only statuses the
  // runtime treats as expected, and any other exception keeps unwinding.
  NtTryExcept(
      [&] {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        CcMapData(UdfIndexFcb(directory)->StreamFileObject, &at, fid->ViewLength, MAP_WAIT, &fid->ViewBcb,
                  &fid->ViewData);
      },
      [](PEXCEPTION_POINTERS p) {
        return FsRtlIsNtstatusExpected(p->ExceptionRecord->ExceptionCode) ? EXCEPTION_EXECUTE_HANDLER
                                                                          : EXCEPTION_CONTINUE_SEARCH;
      },
      [&](NTSTATUS code) {
        // Both pointers are cleared so a later Unmap does not unpin a mapping that was never made.
        fid->ViewBcb = nullptr;
        fid->ViewData = nullptr;
        // A medium that changed or went is the verify's business, not a
        // failed read.
        status = UdfIsMediumStatus(code) ? code : STATUS_IO_DEVICE_ERROR;
      });
  return status;
}

const UCHAR* ViewAt(const FidContext* fid, ULONG position) { return static_cast<const UCHAR*>(fid->ViewData) + position; }

// Loads and checks the FID at the cursor's position.
NTSTATUS LoadFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid) {
  PVCB vcb = directory->Vcb;
  ULONGLONG size = StreamSize(directory);
  // The previous joined copy is freed first, so each return before the new FID is set leaves Fid
  // null, and UdfNextFid then stops.
  DropJoined(fid);
  fid->Split = 0;
  // The fixed part must end within the stream before any of its bytes are read.
  if (fid->ViewOffset + fid->Position + kFixedPart > size) return STATUS_FILE_CORRUPT_ERROR;
  if (fid->Position >= fid->ViewLength) {
    // The FID begins where the view ends: it is read from the next view.
    NTSTATUS status = MapView(directory, fid, fid->ViewOffset + kViewBytes);
    if (!NT_SUCCESS(status)) return status;
    fid->Position = 0;
  }
  UCHAR fixed[kFixedPart];
  ULONG split = 0;
  const UCHAR* head = ViewAt(fid, fid->Position);
  // The fixed part itself straddles two views: its first `split` bytes come from the end of this
  // view and the rest from the start of the next, joined in `fixed` so FidSize can read the
  // lengths. Example: Position 262140 in a full view gives split 4.
  if (fid->Position + kFixedPart > fid->ViewLength) {
    split = fid->ViewLength - fid->Position;
    std::memcpy(fixed, head, split);
    NTSTATUS status = MapView(directory, fid, fid->ViewOffset + kViewBytes);
    if (!NT_SUCCESS(status)) return status;
    fid->Position = 0;
    std::memcpy(fixed + split, ViewAt(fid, 0), kFixedPart - split);
    head = fixed;
  }
  ULONG bytes = FidSize(head);
  // After a split, Position is 0 in the new view, so subtracting split gives the FID's stream
  // offset: 262144 + 0 - 4 = 262140.
  ULONGLONG start = fid->ViewOffset + fid->Position - split;
  // The whole FID must end within the stream and be no larger than a sector; the sector bound also
  // caps the size of the pool copy below.
  if (start + bytes > size || bytes > vcb->SectorSize) return STATUS_FILE_CORRUPT_ERROR;
  // A FID whose fixed part or later bytes cross the view end is joined into a pool copy, so Fid
  // always points at one contiguous FID.
  if (split || fid->Position + bytes > fid->ViewLength) {
    auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kJoinedTag));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    // Only the tail crosses: the head is still in the current view and must be copied before the
    // next view replaces it.
    if (!split) {
      split = fid->ViewLength - fid->Position;
      std::memcpy(copy, ViewAt(fid, fid->Position), split);
      NTSTATUS status = MapView(directory, fid, fid->ViewOffset + kViewBytes);
      // The copy is not in Fid yet, so it is freed here or it would leak.
      if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, kJoinedTag);
        return status;
      }
      fid->Position = 0;
    } else {
      std::memcpy(copy, fixed, split);
    }
    std::memcpy(copy + split, ViewAt(fid, 0), bytes - split);
    fid->Fid = copy;
    fid->Flags |= FID_CONTEXT_JOINED;
  } else {
    // Fid points straight into the view and is valid only while this view stays mapped.
    fid->Fid = const_cast<UCHAR*>(head);
  }
  // Split records how many of the FID's bytes lay in the previous view, while Position is 0 in the
  // new one.
  fid->Split = split;
  // The location handed to the check is the one recorded in the FID's own tag.
  ULONG location = Field<ULONG>(fid->Fid + offsetof(udf::DescriptorTag, TagLocation));
  if (!UdfCheckDescriptorTag(context, fid->Fid, udf::TAG_FID, bytes, location)) return STATUS_FILE_CORRUPT_ERROR;
  // NextPosition is relative to the current view: a joined 60-byte FID with split 10 puts the next
  // FID at 50; when it equals ViewLength, the next LoadFid maps the following view.
  fid->NextPosition = fid->Position + bytes - split;
  return STATUS_SUCCESS;
}

// Places the cursor at a stream offset and loads the FID there.
NTSTATUS LoadAt(PIRP_CONTEXT context, PFCB directory, FidContext* fid, ULONGLONG offset) {
  // The mask needs kViewBytes to be a power of two; offset 300000 maps the view at 262144 and sets
  // Position to 37856.
  NTSTATUS status = MapView(directory, fid, offset & ~ULONGLONG(kViewBytes - 1));
  if (!NT_SUCCESS(status)) return status;
  fid->Position = static_cast<ULONG>(offset & (kViewBytes - 1));
  return LoadFid(context, directory, fid);
}

// Only index nodes have a directory stream; any other node is reported as a corrupt directory.
NTSTATUS OpenStream(PIRP_CONTEXT context, PFCB directory) {
  if (!UdfIsIndexKind(directory->Header.NodeTypeCode)) return STATUS_FILE_CORRUPT_ERROR;
  return UdfOpenStreamFile(context, directory->Vcb, directory);
}

// A FID of the stream at `offset`, decoded, with named entries allowed at once.
NTSTATUS MapDecoded(PIRP_CONTEXT context, PFCB directory, FidContext* fid, ULONGLONG offset, BOOLEAN upcase) {
  // The cursor is released and zeroed first, freeing name buffers, joined copy and view from
  // earlier use.
  UdfReleaseFidContext(context, fid);
  NTSTATUS status = OpenStream(context, directory);
  if (!NT_SUCCESS(status)) return status;
  // PARENT_SEEN alone lets a named FID decode without a parent entry before it, while NAMED_SEEN
  // stays clear so a parent entry here is accepted too.
  fid->Flags = FID_CONTEXT_PARENT_SEEN;
  status = LoadAt(context, directory, fid, offset);
  if (NT_SUCCESS(status)) status = UdfDecodeFidName(context, fid, upcase);
  return status;
}

// All three names point at the static "..", one or two characters long; no pool buffer backs them,
// so none is freed for them.
void SetDots(FidContext* fid, USHORT chars) {
  UNICODE_STRING dots{static_cast<USHORT>(chars * sizeof(WCHAR)), static_cast<USHORT>(chars * sizeof(WCHAR)),
                      const_cast<PWCH>(kDot)};
  fid->ShownName = fid->UpcasedName = fid->RawName = dots;
}

}  // namespace

// A nonzero start sets both seen flags, so named FIDs decode at once and a later parent FID is
// rejected; a start at 0 sets neither, so the parent entry must come before every named one.
NTSTATUS UdfStartFidScan(PIRP_CONTEXT context, PFCB directory, FidContext* fid, ULONG startOffset) {
  NTSTATUS status = OpenStream(context, directory);
  if (!NT_SUCCESS(status)) return status;
  // A cursor used again still owns its joined copy until the load frees it.
  fid->Flags = (fid->Flags & FID_CONTEXT_JOINED) | (startOffset ? FID_CONTEXT_NAMED_SEEN | FID_CONTEXT_PARENT_SEEN : 0);
  return LoadAt(context, directory, fid, startOffset);
}

// FALSE at the end of the stream. A FID that cannot be loaded raises its
// status: a scan that stopped there quietly would pass for the whole
// directory and miss the names behind it.
BOOLEAN UdfNextFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid) {
  // Stops when no FID is loaded (the last load failed or none happened) or the next FID would
  // start at or past the stream end.
  if (!fid->Fid || fid->ViewOffset + fid->NextPosition >= StreamSize(directory)) return FALSE;
  fid->Position = fid->NextPosition;
  NTSTATUS status = LoadFid(context, directory, fid);
  if (!NT_SUCCESS(status)) UdfRaiseWithStatus(context, status);
  return TRUE;
}

NTSTATUS UdfDecodeFidName(PIRP_CONTEXT context, FidContext* fid, BOOLEAN upcase) {
  // A cursor without a FID is named ".".
  if (!fid->Fid) {
    SetDots(fid, 1);
    return STATUS_SUCCESS;
  }
  const UCHAR* d = fid->Fid;
  ULONG length = NameLength(d);
  // A parent entry must have an empty identifier and precede every named entry of the scan;
  // decoding it records that it was seen.
  if (Characteristics(d) & udf::FID_PARENT) {
    if ((fid->Flags & FID_CONTEXT_NAMED_SEEN) || length != 0) return STATUS_FILE_CORRUPT_ERROR;
    fid->Flags |= FID_CONTEXT_PARENT_SEEN;
    SetDots(fid, 2);
    return STATUS_SUCCESS;
  }
  // A named entry before the parent entry is corrupt, unless a mid-directory start or a direct
  // mapping preset PARENT_SEEN.
  if (!(fid->Flags & FID_CONTEXT_PARENT_SEEN)) return STATUS_FILE_CORRUPT_ERROR;
  fid->Flags |= FID_CONTEXT_NAMED_SEEN;
  const UCHAR* cs0 = Identifier(d);
  if (!UdfIsValidCs0(cs0, length, length)) return STATUS_FILE_CORRUPT_ERROR;

  // UTF-16 bytes needed: compression 8 gives two output bytes per input byte, 16 gives one.
  // Example: length 9 needs 16 bytes at compression 8 and 8 bytes (4 characters) at 16.
  ULONG room = (16 / cs0[0]) * (length - 1);
  // A name over 255 characters, or one with characters illegal here, is shown translated, and its
  // raw decoding gets a slice of its own.
  bool translate = room > kLongestShownName || !UdfIsLegalCs0Name(cs0, length);
  if (translate) room = std::max<ULONG>(room + 10, UDF_TRANSLATED_NAME_BYTES);
  if (room < 24) room = 24;
  // One `room`-byte slice per name kept: shown always, upcased when asked, raw when translated.
  // Example: 16 bytes raised to 24, with upcasing and no translation, needs 48.
  ULONG needed = room * (1 + (upcase ? 1 : 0) + (translate ? 1 : 0));
  // The buffer is kept across FIDs and replaced only when too small; after a failed allocation it
  // is null with size 0, so the next call allocates again.
  if (fid->NameBufferSize < needed) {
    if (fid->NameBuffer) ExFreePoolWithTag(fid->NameBuffer, kNameTag);
    fid->NameBufferSize = 0;
    fid->NameBuffer = ExAllocatePoolWithTag(PagedPool, needed, kNameTag);
    if (!fid->NameBuffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(fid->NameBuffer, 0, needed);
    fid->NameBufferSize = needed;
  }
  auto* next = static_cast<UCHAR*>(fid->NameBuffer);
  // Hands out consecutive `room`-byte slices of NameBuffer; `needed` counted exactly the slices
  // taken below.
  auto take = [&](UNICODE_STRING* s) {
    *s = UNICODE_STRING{0, static_cast<USHORT>(room), reinterpret_cast<PWCH>(next)};
    next += room;
  };
  take(&fid->ShownName);
  if (translate) {
    take(&fid->RawName);
    UdfCs0ToUnicode(cs0, length, length, &fid->RawName);
    UdfTranslateLongName(&fid->RawName, &fid->ShownName);
  } else {
    UdfCs0ToUnicode(cs0, length, length, &fid->ShownName);
    // Untranslated, RawName shares the shown slice instead of taking one.
    fid->RawName = fid->ShownName;
  }
  if (upcase) {
    take(&fid->UpcasedName);
    // The upcased name is made from the shown one, translated or not, so case-insensitive lookups
    // compare shown forms.
    RtlUpcaseUnicodeString(&fid->UpcasedName, &fid->ShownName, FALSE);
  } else {
    // Cleared so no pointer into an earlier buffer layout remains.
    fid->UpcasedName = UNICODE_STRING{};
  }
  return STATUS_SUCCESS;
}

NTSTATUS UdfMapLinkFid(PIRP_CONTEXT context, FidContext* fid, LinkEntry* link, BOOLEAN upcase) {
  return MapDecoded(context, link->Parent, fid, link->DirectoryOffset, upcase);
}

NTSTATUS UdfRemapCurrentFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid) {
  // Reloads the FID at the directory's saved ScanOffset, always with an upcased name.
  return MapDecoded(context, directory, fid, UdfIndexFcb(directory)->ScanOffset, TRUE);
}

BOOLEAN UdfMapFcbFid(PIRP_CONTEXT context, PFCB parent, PFCB fcb, FidContext* fid) {
  // Only the first parent link is used; FALSE covers both a record without links and any failure
  // to load or decode.
  if (IsListEmpty(&fcb->ParentLinkQueue)) return FALSE;
  LinkEntry* link = CONTAINING_RECORD(fcb->ParentLinkQueue.Flink, LinkEntry, ChildLinks);
  return NT_SUCCESS(MapDecoded(context, parent, fid, link->DirectoryOffset, TRUE));
}

NTSTATUS UdfStartEnumAt(PIRP_CONTEXT context, PFCB directory, POPEN_CONTEXT open, FidContext* fid, ULONG offset,
                        LinkEntry** link) {
  *link = nullptr;
  if (offset) {
    // Walks the known child links from the back of the queue; an offset from a link's recorded FID
    // offset d up to but not including d + 36 is served by mapping that link's FID directly
    // instead of scanning.
    for (PLIST_ENTRY e = directory->ChildLinkQueue.Blink; e != &directory->ChildLinkQueue; e = e->Blink) {
      LinkEntry* candidate = CONTAINING_RECORD(e, LinkEntry, ParentLinks);
      ULONG d = candidate->DirectoryOffset;
      if (d <= offset && offset < d + 36) {
        *link = candidate;
        return UdfMapLinkFid(context, fid, candidate,
                             open && (open->Flags & OPEN_FLAG_IGNORE_CASE) ? TRUE : FALSE);
      }
    }
  }
  NTSTATUS status = UdfStartFidScan(context, directory, fid, offset);
  // After a start at 0, or at any offset when no links are known, both seen flags are cleared, so
  // decoding from here needs a parent entry before any named one.
  if (!offset || IsListEmpty(&directory->ChildLinkQueue)) fid->Flags &= ~ULONG(FID_CONTEXT_NAMED_SEEN | FID_CONTEXT_PARENT_SEEN);
  return status;
}

// Frees every pool buffer the cursor owns and unpins its view, then zeroes it so it can be used
// again from scratch.
void UdfReleaseFidContext(PIRP_CONTEXT, FidContext* fid) {
  if (fid->NameBuffer) ExFreePoolWithTag(fid->NameBuffer, kNameTag);
  if (fid->ShortName.Buffer) ExFreePoolWithTag(fid->ShortName.Buffer, kShortNameTag);
  DropJoined(fid);
  Unmap(fid);
  *fid = FidContext{};
}

BOOLEAN UdfFindFidByName(PIRP_CONTEXT context, PFCB directory, PCUNICODE_STRING name, BOOLEAN ignoreCase,
                         BOOLEAN shortName, FidContext* fid) {
  WCHAR keyBuffer[UDF_TRANSLATED_NAME_BYTES / sizeof(WCHAR)];
  UNICODE_STRING key{0, sizeof keyBuffer, keyBuffer};
  // The key must fit UDF_TRANSLATED_NAME_BYTES; a longer name cannot match and gives FALSE.
  if (name->Length > sizeof keyBuffer) return FALSE;
  // With ignoreCase the key is upcased once and compared with each FID's UpcasedName, which the
  // decode builds on request.
  if (ignoreCase) RtlUpcaseUnicodeString(&key, name, FALSE);
  else RtlCopyUnicodeString(&key, name);
  if (!NT_SUCCESS(UdfStartFidScan(context, directory, fid, 0))) return FALSE;
  // A `continue` in this do-while goes to the UdfNextFid condition, so skipped entries still
  // advance the cursor; UdfNextFid raises, rather than returns, on a FID it cannot load.
  do {
    // Deleted entries are skipped before decoding, so they take no part in the parent-before-named
    // order.
    if (Characteristics(fid->Fid) & udf::FID_DELETED) continue;
    if (!NT_SUCCESS(UdfDecodeFidName(context, fid, ignoreCase))) return FALSE;
    if (Characteristics(fid->Fid) & udf::FID_PARENT) continue;
    if (!shortName) {
      if (UdfCompareNames(&key, ignoreCase ? &fid->UpcasedName : &fid->ShownName) == 0) return TRUE;
      continue;
    }
    // A name already in 8.3 form has no generated short name to match.
    if (UdfIs8dot3Name(&fid->ShownName)) continue;
    // Allocated once per cursor and freed by UdfReleaseFidContext; 24 bytes hold 12 characters.
    if (!fid->ShortName.Buffer) {
      fid->ShortName.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, kShortNameBytes, kShortNameTag));
      if (!fid->ShortName.Buffer) return FALSE;
      fid->ShortName.MaximumLength = kShortNameBytes;
    }
    UdfGenerate8dot3Name(&fid->ShownName, &fid->ShortName);
    // On TRUE the cursor stays on the matching FID with its names decoded.
    if (UdfCompareNames(&key, &fid->ShortName) == 0) return TRUE;
  } while (UdfNextFid(context, directory, fid));
  return FALSE;
}
