// The metadata writers (requests/writers/): File Entries and their
// allocation descriptors, directory streams, File Identifier Descriptors
// and the volume label, changed in the cache and written back through the
// packet write cache. New files, the write requests, set-information and
// cleanup build on them; the close worker below reaches the File Entry
// write-back through the routine the writers install.
#pragma once

#include "udf/udf_records.h"
#include "udf_files.h"

// ---- File Entries and allocation descriptors ----------------------------------------------
// New entries (entry_builders.cpp): the whole block of `entry` (the
// volume's block size) is zeroed and built for a file of `icbType` (low
// byte the file type, high byte the ICB flags; the allocation type becomes
// embedded): a File Entry below UDF 2.00, an Extended File Entry from 2.00
// (UdfBuildEntry chooses by the volume's revision), with 56 bytes of
// extended attributes holding the creation time. Times are now; the tag
// location is the caller's (provisional for a new file).
NTSTATUS UdfBuildFileEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow,
                           ULONG uniqueIdHigh, ULONG icbType, const ULONG* attributes);
NTSTATUS UdfBuildExtendedFileEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow,
                                   ULONG uniqueIdHigh, ULONG icbType, const ULONG* attributes);
NTSTATUS UdfBuildEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow, ULONG uniqueIdHigh,
                       ULONG icbType, const ULONG* attributes);
// The same entries without extended attributes, for the virtual allocation
// table's entry.
NTSTATUS UdfBuildVatFileEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow,
                              ULONG uniqueIdHigh, ULONG icbType);
NTSTATUS UdfBuildVatExtendedFileEntry(PIRP_CONTEXT context, UCHAR* entry, ULONG tagLocation, ULONG uniqueIdLow,
                                      ULONG uniqueIdHigh, ULONG icbType);
// One copy of the VAT's whole entry for the VAT write-back (vat_entry.cpp;
// the routine UDF_VAT_ENTRY_ROUTINE of udf_space.h, installed by
// UdfInstallWriterRoutines): the entry of the volume's revision, file type
// 248 above UDF 1.50, the table embedded or the blocks that hold it.
NTSTATUS UdfBuildVatEntry(PIRP_CONTEXT context, PVCB vcb, UCHAR* entry, ULONG block, ULONGLONG uniqueId,
                          const UCHAR* table, ULONG length, const udf::LongAd* extents, ULONG extentCount);
// The driver's implementation identifier: "*KSO OstrelUD", suffix "RW" on
// space-bitmap volumes, "R" elsewhere.
NTSTATUS UdfBuildImplementationId(PIRP_CONTEXT context, PVCB vcb, UCHAR* identifier);
// FILE_ATTRIBUTE_ARCHIVE, _SYSTEM and _READONLY onto the entry's ICB flags
// and write permissions.
NTSTATUS UdfApplyAttributes(PIRP_CONTEXT context, UCHAR* entry, ULONG attributes);

// One field of an entry (entry_setters.cpp); each refreshes the entry's
// CRC and checksum.
void UdfSetFeLength(PIRP_CONTEXT context, UCHAR* entry, ULONGLONG length);
// All ones for no entry.
ULONGLONG UdfGetFeLength(PIRP_CONTEXT context, const UCHAR* entry);
// The file's loaded entry gets `length`, or the file size without one.
NTSTATUS UdfUpdateFeLength(PIRP_CONTEXT context, PFCB fcb, const ULONGLONG* length);
// The link count of a file record's loaded entry moved by `delta`: one for
// each identifier that names it, so a directory counts its name in its
// parent and the parent entry of each directory below it. The record's own
// count follows.
NTSTATUS UdfAdjustLinkCount(PIRP_CONTEXT context, PFCB fcb, LONG delta);
// One link fewer for the entry at `icb` that no file record holds (a
// replaced name of a file another name still links): `entry`, its checked
// image, written back at once with the count lowered (file_entry_write.cpp).
NTSTATUS UdfDropLinkAt(PIRP_CONTEXT context, PVCB vcb, const UCHAR* entry, udf::LbAddr icb);
// The file and folder counts `from` (a directory) kept back on a volume
// mapped through a virtual allocation table (fid_common.cpp): passed to `to`,
// the directory whose write-back drops a removed one's name, or (`to` null)
// added to the volume's counts, once the table maps `from`'s new entry.
void UdfJoinUnwrittenCounts(PIRP_CONTEXT context, PFCB from, PFCB to);
// A removed file's storage held on `holder`, the directory whose write-back
// drops its name (entry_storage.cpp): the continuation blocks of `entry` (when
// given) and the entry's own block `icb`; the data runs its descriptors name.
void UdfHoldEntryBlocks(PIRP_CONTEXT context, PFCB holder, UCHAR* entry, udf::LbAddr icb);
void UdfHoldEntryData(PIRP_CONTEXT context, PFCB holder, UCHAR* entry, udf::LbAddr icb);
// The low 32 bits of the unique id of a file record's entry (0 when it
// cannot be loaded): what identifiers naming it record.
ULONG UdfEntryUniqueId(PIRP_CONTEXT context, PFCB fcb);
NTSTATUS UdfSetAccessTime(PIRP_CONTEXT context, UCHAR* entry, const UCHAR* timestamp);
NTSTATUS UdfSetModificationTime(PIRP_CONTEXT context, UCHAR* entry, const UCHAR* timestamp);
// The creation time of the entry's File Times (or Information Times)
// attribute, and of an Extended File Entry itself; nothing without either.
NTSTATUS UdfSetCreationTime(PIRP_CONTEXT context, UCHAR* entry, const UCHAR* timestamp);
void UdfSetAllocationType(PIRP_CONTEXT context, UCHAR* entry, ULONG type);
// The entry moved to `block`: its tag, its attribute header's and, for a
// directory with embedded data, its identifiers' locations.
void UdfSetFeLocation(PIRP_CONTEXT context, PFCB fcb, UCHAR* entry, ULONG block);
// The identifiers of a piece of a directory stream (`length` bytes that
// begin at `firstBlock`) get the block they lie in as tag location; the
// first, the parent entry, names the directory's parent.
void UdfSetFidLocations(PIRP_CONTEXT context, PFCB directory, UCHAR* bytes, ULONG length, ULONG firstBlock);

// A data file's allocation descriptors from its extent map, into its
// loaded entry and continuation blocks (allocation_descriptors.cpp).
NTSTATUS UdfWriteAllocationDescriptors(PIRP_CONTEXT context, PFCB fcb);
// A directory's whole stream written anew, in its entry or new blocks
// (directory_rewrite.cpp).
NTSTATUS UdfRewriteDirectoryData(PIRP_CONTEXT context, PVCB vcb, PFCB directory);
NTSTATUS UdfWriteDirectoryStream(PIRP_CONTEXT context, PVCB vcb, PFCB directory, UCHAR* bytes, ULONG length,
                                 USHORT partition);
// The write-back of a modified file's entry, from the deferred-close drain
// (file_entry_write.cpp); failures end in the lost-data popup. Installed
// for the close worker by UdfInstallWriterRoutines, with the VAT's entry
// for the VAT write-back.
void UdfWriteFileEntry(PIRP_CONTEXT context, PFCB fcb);
void UdfInstallWriterRoutines();


// ---- File Identifier Descriptors, relinking and the label --------------------------------
// Directory changes are made in the directory's cached stream, which the
// writers pin whole (UdfPinDirectory) while they change it; the directory
// reaches the disc with its File Entry's write-back. The caller holds the
// directory's main resource exclusively. The volume's FileCount and
// DirectoryCount follow every FID that turns live or deleted (the parent
// entry of a directory is not counted), on every kind of volume.
//
// Appends a FID at the end of the directory's stream: `icb` is its ICB
// (extent type bits of the length kept, block, partition reference,
// implementation use whose bytes 2 to 5 carry the unique id), `tagLocation`
// the tag's provisional location, an empty name the parent entry. The
// cursor is left on the new FID and the directory's scan offset names it.
// STATUS_NAME_TOO_LONG when the name's CS0 form takes 256 bytes or more.
NTSTATUS UdfInsertFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid, PCUNICODE_STRING name,
                      const udf::LongAd* icb, ULONG tagLocation, UCHAR characteristics);
// Writes the cursor's FID back into the stream when it is a copy joined
// from two views; a FID inside one view was changed in place.
NTSTATUS UdfWriteBackFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid);
// Changes the FID under the cursor: characteristics set and cleared (bits in
// both are dropped from both), a new name (the old FID is marked deleted
// where it lies and a FID with the new name, the same ICB, tag location and
// characteristics is appended; the cursor moves to it), a new tag location,
// a new ICB location, a new unique id for its ICB's implementation use;
// each argument null (or 0 bits) for no change. *previous gets the FID's
// characteristics before the change.
NTSTATUS UdfUpdateFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid, UCHAR set, UCHAR clear,
                      PCUNICODE_STRING newName, const ULONG* newTagLocation, const udf::LbAddr* newIcb,
                      PUCHAR previous = nullptr, const ULONG* newUniqueId = nullptr);
// Marks the FID under the cursor deleted: its ICB zeroed, its name's
// compression identifier 8 or 16 turned into 254 or 255.
NTSTATUS UdfDeleteFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid);
// Empties the open file record named by the FID under the cursor (its
// links, sizes and pending write-back go; it is marked deleted), then
// UdfDeleteFid.
NTSTATUS UdfRemoveFid(PIRP_CONTEXT context, PFCB directory, FidContext* fid);
// Moves the FID under `sourceFid` of `source` to the end of `target`, with
// `newName` or its own name and `tagLocation` or its own; the source FID is
// left deleted. The same cursor on both sides does nothing.
NTSTATUS UdfMoveFid(PIRP_CONTEXT context, PFCB target, FidContext* targetFid, const ULONG* tagLocation,
                    PCUNICODE_STRING newName, PFCB source, FidContext* sourceFid);
// The name of the FID under the cursor, decoded into pool ('Udf1', freed by
// the caller with ExFreePool; no buffer for the parent entry's empty name).
NTSTATUS UdfGetFidName(PIRP_CONTEXT context, FidContext* fid, PUNICODE_STRING name);
// A new entry got its block: the FID naming it in its parent, and for a
// directory the parent entries of its open child directories, point at it.
NTSTATUS UdfRelinkFe(PIRP_CONTEXT context, PFCB fcb, const udf::LbAddr* location);
// The label set-volume-information put into the volume parameter block,
// written into the File Set Descriptor on the disc.
NTSTATUS UdfWriteVolumeLabel(PIRP_CONTEXT context, PVCB vcb);
