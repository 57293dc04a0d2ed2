// The metadata writers (requests/writers/): File Entries and their
// allocation descriptors, directory streams, File Identifier Descriptors
// and the volume label, changed in the cache and written back through the
// packet write cache. New files, the write requests, set-information and
// cleanup build on them; the close worker below reaches the File Entry
// write-back through the routine the writers install.
#pragma once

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
NTSTATUS UdfSetAccessTime(PIRP_CONTEXT context, UCHAR* entry, const UCHAR* timestamp);
NTSTATUS UdfSetModificationTime(PIRP_CONTEXT context, UCHAR* entry, const UCHAR* timestamp);
// The creation time of the entry's File Times (or Information Times)
// attribute; nothing without one.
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
// for the close worker by UdfInstallWriterRoutines.
void UdfWriteFileEntry(PIRP_CONTEXT context, PFCB fcb);
void UdfInstallWriterRoutines();


// ---- File Identifier Descriptors, relinking and the label --------------------------------
