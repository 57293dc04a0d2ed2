// The files subsystem (requests/files/): name handling, the open-name table,
// directory streams and the opening of file records. The request
// modules (create, directory control, read...) build on it.
#pragma once

#include "udf_streams.h"

struct FidContext;

// ---- Opening file records ---------------------------------------------------------------
// Information values of a create.
#define FILE_SUPERSEDED 0
#define FILE_OPENED 1
#define FILE_CREATED 2
#define FILE_OVERWRITTEN 3
#define FILE_EXISTS 4
#define FILE_DOES_NOT_EXIST 5

// OpenContext flags set by create.
#define OPEN_FLAG_BY_FILE_ID 0x1
#define OPEN_FLAG_RELATIVE_BY_ID 0x2
#define OPEN_FLAG_IGNORE_CASE 0x4
#define OPEN_FLAG_DELETE_ON_CLOSE 0x10
// Times the caller set (or asked to keep) through this open; cleanup leaves them.
#define OPEN_FLAG_WRITE_TIME_SET 0x20
#define OPEN_FLAG_ACCESS_TIME_SET 0x40
#define OPEN_FLAG_CREATION_TIME_SET 0x80

// The create's disposition and its desired access, from the stack location.
inline ULONG UdfCreateDisposition(PIO_STACK_LOCATION sl) { return sl->Parameters.Create.Options >> 24; }
inline ACCESS_MASK* UdfCreateDesiredAccess(PIO_STACK_LOCATION sl) {
  return &sl->Parameters.Create.SecurityContext->DesiredAccess;
}

// `fcb` is the caller's variable holding the record it has acquired; when the
// oplock package takes the request, the record is released through it (the
// request context's IoContext points at it meanwhile) and *oplockTook is set.
NTSTATUS UdfOpenExistingFcb(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PFCB* fcb, LinkEntry* link,
                            TYPE_OF_OPEN type, BOOLEAN ignoreCase, ULONG disposition, POPEN_CONTEXT related,
                            PBOOLEAN oplockTook);
// Opens the child a link names from the FID under the cursor; `current` is
// the held parent on entry and the held child on success.
NTSTATUS UdfOpenFromLink(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, LinkEntry* link, PFCB* current,
                         BOOLEAN ignoreCase, FidContext* fid, BOOLEAN lastComponent, POPEN_CONTEXT related);
NTSTATUS UdfOpenById(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcb);
// The file id of the directory whose ICB lies at `icb` (partition and block):
// the flag of a directory added, but for the root, whose record carries its
// ICB's place alone.
LARGE_INTEGER UdfDirectoryRecordId(PVCB vcb, LARGE_INTEGER icb);
NTSTATUS UdfOpenTargetDirectory(PIRP_CONTEXT context, PFILE_OBJECT fileObject, PFCB directory,
                                ACCESS_MASK desiredAccess, USHORT shareAccess, BOOLEAN targetExists);
// Overwrite and supersede of a file being opened (the caller holds it
// exclusively and has checked that it may be truncated): its data goes, its
// size and allocation become 0 and its attributes are `attributes` (added to
// its own, or in their place for a supersede). Installed from above
// (UdfSetOverwriteRoutine); until it is, every volume refuses truncation as
// write-protected.
typedef NTSTATUS (*UDF_OVERWRITE_ROUTINE)(PIRP_CONTEXT context, PFILE_OBJECT fileObject, PFCB fcb,
                                          ULONG attributes, BOOLEAN supersede);
void UdfSetOverwriteRoutine(UDF_OVERWRITE_ROUTINE routine);
// Before an open that asks for the exclusive use of the volume (the caller
// holds the volume exclusively and no record): no handle may be open; the
// streams are purged and the queued closes run.
NTSTATUS UdfPrepareVolumeLock(PIRP_CONTEXT context, PVCB vcb);
NTSTATUS UdfCompleteOpen(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcb, LinkEntry* link,
                         TYPE_OF_OPEN type, ULONG openFlags, ACCESS_MASK desiredAccess, PBOOLEAN oplockTook);
NTSTATUS UdfCompleteOpenWithShare(PIRP_CONTEXT context, PIO_STACK_LOCATION sl, PVCB vcb, PFCB* fcb,
                                  LinkEntry* link, TYPE_OF_OPEN type, ULONG openFlags, ACCESS_MASK desiredAccess,
                                  PBOOLEAN oplockTook);

// ---- Name handling (names.cpp) ---------------------------------------------------------
// The longest name component, in characters.
#define UDF_MAX_COMPONENT_CHARS 255
// Room a translated long name needs: 255 characters and "#" with 4 digits.
#define UDF_TRANSLATED_NAME_BYTES ((255 + 5) * sizeof(WCHAR))
#define UDF_SHORT_NAME_CHARS 12

void UdfDissectName(PUNICODE_STRING remaining, PUNICODE_STRING component);
BOOLEAN UdfIsLegalNameChar(WCHAR c);
BOOLEAN UdfIsLegalCs0Name(const UCHAR* cs0, ULONG length);
// `length` 0: the field's last byte holds it (bounded by the field's size).
BOOLEAN UdfIsValidCs0(const UCHAR* cs0, ULONG length, ULONG fieldSize);
void UdfCs0ToUnicode(const UCHAR* cs0, ULONG length, ULONG fieldSize, PUNICODE_STRING out);
void UdfWriteDstring16(PCUNICODE_STRING name, ULONG fieldSize, UCHAR* field);
// A name's CS0 form as a File Identifier Descriptor holds it: compression
// identifier 8 when every character is below 256, else 16. Its length in
// bytes, the identifier byte included (0 for the empty name), and the bytes.
ULONG UdfCs0Length(PCUNICODE_STRING name);
void UdfUnicodeToCs0(PCUNICODE_STRING name, UCHAR* out);
// `out` has room for UDF_TRANSLATED_NAME_BYTES.
void UdfTranslateLongName(PCUNICODE_STRING name, PUNICODE_STRING out);
BOOLEAN UdfIs8dot3Name(PCUNICODE_STRING name);
BOOLEAN UdfIsGenerated8dot3Name(PCUNICODE_STRING name);
// `out` has room for 12 characters; the name is upcased before the CRC is
// taken, so every caller gets the same short name whatever case it passes.
void UdfGenerate8dot3Name(PCUNICODE_STRING name, PUNICODE_STRING out);
BOOLEAN UdfIsNameMatch(PCUNICODE_STRING name, PCUNICODE_STRING expression, BOOLEAN wildcards);
LONG UdfCompareNames(PCUNICODE_STRING a, PCUNICODE_STRING b);
// Raises STATUS_OBJECT_NAME_INVALID for a component no file can have: empty,
// "." or "..", longer than 255 characters, with an illegal character or a
// wildcard.
void UdfCheckComponentName(PIRP_CONTEXT context, PCUNICODE_STRING component);
void UdfSetFcbFullName(PIRP_CONTEXT context, PFCB fcb, PCUNICODE_STRING finalName);
void UdfBuildFullName(PIRP_CONTEXT context, PFCB fcb);
void UdfGetFinalComponent(PIRP_CONTEXT context, PFCB fcb, PUNICODE_STRING out);

// ---- Directory stream cursor (dir_stream.cpp) ---------------------------------------------
#define FID_CONTEXT_NAMED_SEEN 0x1
#define FID_CONTEXT_PARENT_SEEN 0x2
#define FID_CONTEXT_JOINED 0x4

struct FidContext {
  PVOID ViewData;
  PVOID ViewBcb;
  ULONGLONG ViewOffset;
  ULONG ViewLength;
  ULONG Position;
  UCHAR* Fid;  // the current File Identifier Descriptor
  ULONG NextPosition;
  ULONG Flags;
  UNICODE_STRING ShownName;
  UNICODE_STRING UpcasedName;
  UNICODE_STRING RawName;
  UNICODE_STRING ShortName;
  PVOID NameBuffer;
  ULONG NameBufferSize;
  ULONG Split;
};

// Stream offset of the cursor's current FID.
inline ULONGLONG UdfFidOffset(const FidContext* fid) { return fid->ViewOffset + fid->Position - fid->Split; }

NTSTATUS UdfStartFidScan(PIRP_CONTEXT context, PFCB directory, FidContext* fid, ULONG startOffset);
BOOLEAN UdfNextFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid);
NTSTATUS UdfDecodeFidName(PIRP_CONTEXT context, FidContext* fid, BOOLEAN upcase);
NTSTATUS UdfMapLinkFid(PIRP_CONTEXT context, FidContext* fid, LinkEntry* link, BOOLEAN upcase);
// A cursor for a directory enumeration at `offset`; *link is the link whose
// FID lies there, when one does.
NTSTATUS UdfStartEnumAt(PIRP_CONTEXT context, PFCB directory, POPEN_CONTEXT open, FidContext* fid, ULONG offset,
                        LinkEntry** link);
void UdfReleaseFidContext(PIRP_CONTEXT context, FidContext* fid);
// The FID at the directory's scan offset (where a new name goes), decoded upcased.
NTSTATUS UdfRemapCurrentFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid);
// The FID of the record's first name in its parent, decoded upcased.
BOOLEAN UdfMapFcbFid(PIRP_CONTEXT context, PFCB parent, PFCB fcb, FidContext* fid);
// Scans the directory for a name (long names, or the generated 8.3 names of
// entries whose names are not 8.3 themselves); the cursor stays on it.
BOOLEAN UdfFindFidByName(PIRP_CONTEXT context, PFCB directory, PCUNICODE_STRING name, BOOLEAN ignoreCase,
                         BOOLEAN shortName, FidContext* fid);

// ---- Open-name table (open_names.cpp) ------------------------------------------------------
// `name` is the name as the directory shows it; the link keeps it upcased
// (the key of both trees) and as given (for case-sensitive lookups).
LinkEntry* UdfInsertLink(PIRP_CONTEXT context, PFCB child, PCUNICODE_STRING name, ULONG directoryOffset,
                         BOOLEAN shortNameMark, BOOLEAN ignoreCase, PFCB parent, const LARGE_INTEGER* times,
                         const UCHAR* attributes);
// Looks `name` up in one tree. Case-insensitive lookups pass the upcased
// name and no exact name; case-sensitive ones the upcased name and the name
// as given. In short-name mode the links' generated 8.3 names are compared.
LinkEntry* UdfFindLink(PIRP_CONTEXT context, PRTL_SPLAY_LINKS* root, PCUNICODE_STRING name, BOOLEAN shortName,
                       PCUNICODE_STRING exactName = nullptr, BOOLEAN splay = TRUE);
// Both trees of a directory, long names first, then generated 8.3 names.
// Without `splay` the trees are left as they are, for callers that hold the
// directory shared.
LinkEntry* UdfLookupName(PIRP_CONTEXT context, PFCB directory, PCUNICODE_STRING name, BOOLEAN ignoreCase,
                         BOOLEAN splay = TRUE);
// The link of the directory's FID at `offset` named `upcasedName`, or null;
// the trees are left as they are. The search goes round the directory's
// link queue from `*from` (null: its start) and leaves `*from` behind the
// link found: the queue holds a loaded directory's links in stream order,
// so a listing that passes its `from` along walks the queue about once.
LinkEntry* UdfFindLinkAt(PIRP_CONTEXT context, PFCB directory, PCUNICODE_STRING upcasedName, ULONG offset,
                         PLIST_ENTRY* from);
void UdfRemoveLink(PIRP_CONTEXT context, LinkEntry* link);
// One name of a file that another name still links goes from the table
// (`link`, or none loaded); the record keeps its other links.
void UdfDropName(PIRP_CONTEXT context, PFCB fcb, LinkEntry* link);
void UdfLoadDirectoryLinks(PIRP_CONTEXT context, PFCB directory);
LinkEntry* UdfFindPrefix(PIRP_CONTEXT context, PFCB* current, PUNICODE_STRING remaining, BOOLEAN ignoreCase);
void UdfMarkLinkHidden(PIRP_CONTEXT context, LinkEntry* link, const FidContext* fid);
ULONG UdfCountEqualUnits(PIRP_CONTEXT context, const WCHAR* a, const WCHAR* b);
BOOLEAN UdfIsDirectoryEmpty(PIRP_CONTEXT context, PFCB fcb);
ULONG UdfOpenLinkFlags(POPEN_CONTEXT open);
