// Information classes of the file, volume and directory queries and sets.
#pragma once

#include "nt/ntdef.h"

// The numbering is the class code that the services check and that the file system reads from the
// stack location's FileInformationClass. The listed classes run from 1 to 40 with no gaps, so a
// value must not be moved or reused.
enum FILE_INFORMATION_CLASS {
  FileDirectoryInformation = 1,
  FileFullDirectoryInformation = 2,
  FileBothDirectoryInformation = 3,
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileInternalInformation = 6,
  FileEaInformation = 7,
  FileAccessInformation = 8,
  FileNameInformation = 9,
  FileRenameInformation = 10,
  FileLinkInformation = 11,
  FileNamesInformation = 12,
  FileDispositionInformation = 13,
  FilePositionInformation = 14,
  FileFullEaInformation = 15,
  FileModeInformation = 16,
  FileAlignmentInformation = 17,
  FileAllInformation = 18,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
  FileAlternateNameInformation = 21,
  FileStreamInformation = 22,
  FilePipeInformation = 23,
  FilePipeLocalInformation = 24,
  FilePipeRemoteInformation = 25,
  FileMailslotQueryInformation = 26,
  FileMailslotSetInformation = 27,
  FileCompressionInformation = 28,
  FileObjectIdInformation = 29,
  FileCompletionInformation = 30,
  FileMoveClusterInformation = 31,
  FileQuotaInformation = 32,
  FileReparsePointInformation = 33,
  FileNetworkOpenInformation = 34,
  FileAttributeTagInformation = 35,
  FileTrackingInformation = 36,
  FileIdBothDirectoryInformation = 37,
  FileIdFullDirectoryInformation = 38,
  FileValidDataLengthInformation = 39,
  FileShortNameInformation = 40,
  // Its value is 41, one past the last class. A class c is in range when 1 <= c <
  // FileMaximumInformation, and 0 names no class.
  FileMaximumInformation
};

enum FS_INFORMATION_CLASS {
  FileFsVolumeInformation = 1,
  FileFsLabelInformation = 2,
  FileFsSizeInformation = 3,
  FileFsDeviceInformation = 4,
  FileFsAttributeInformation = 5,
  FileFsControlInformation = 6,
  FileFsFullSizeInformation = 7,
  FileFsObjectIdInformation = 8,
  // Likewise this is 9, one past FileFsObjectIdInformation, and is the exclusive upper bound for
  // volume class codes.
  FileFsMaximumInformation
};

// This is the record of FilePositionInformation (14): a single 8-byte offset of the same kind as
// the file object's CurrentByteOffset.
struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};

// ---- Records of the file and volume information classes -----------------------------
// (The basic, standard and network-open records live in io.h with the fast-I/O
// slots that fill them.)
struct FILE_INTERNAL_INFORMATION {
  LARGE_INTEGER IndexNumber;
};
struct FILE_EA_INFORMATION {
  ULONG EaSize;
};
// The record has variable length. FileNameLength counts bytes, and the name runs on past the one
// declared element, so a buffer must hold the offset of FileName plus that count; sizeof is not
// enough.
struct FILE_NAME_INFORMATION {
  ULONG FileNameLength;
  WCHAR FileName[1];
};
// This is the buffer of FileRenameInformation. The request that carries it also has the stack
// location's SetFile parameters, which hold their own ReplaceIfExists and the target-directory
// file object.
struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};
// FileAllInformation: the records in this order, the name last (at byte 96).
#define FILE_ALL_INFORMATION_BASIC 0
// Each offset is the previous one plus the previous record's size, rounded up to that record's
// alignment. Basic is 4×8+4 = 36, padded to 40. Standard is 8+8+4+1+1 = 22, padded to 24, giving
// 64. Then come internal (8) at 72, EA (4) at 76, access (4) at 80, position (8) at 88, mode (4)
// at 92, alignment (4) at 96.
#define FILE_ALL_INFORMATION_STANDARD 40
#define FILE_ALL_INFORMATION_INTERNAL 64
#define FILE_ALL_INFORMATION_EA 72
#define FILE_ALL_INFORMATION_ACCESS 76
#define FILE_ALL_INFORMATION_POSITION 80
#define FILE_ALL_INFORMATION_MODE 88
#define FILE_ALL_INFORMATION_ALIGNMENT 92
#define FILE_ALL_INFORMATION_NAME 96

// The fixed fields take 8+4+4+1 = 17 bytes, and WCHAR alignment adds one pad byte, so the label
// begins at byte 18.
struct FILE_FS_VOLUME_INFORMATION {
  LARGE_INTEGER VolumeCreationTime;
  ULONG VolumeSerialNumber;
  ULONG VolumeLabelLength;
  BOOLEAN SupportsObjects;
  WCHAR VolumeLabel[1];  // at byte 18
};
// Use this macro, not sizeof, to size the record. sizeof rounds 18+2 up to 24 for the 8-byte
// alignment, while a record with a 10-byte label needs exactly 18+10 = 28 bytes.
#define FILE_FS_VOLUME_INFORMATION_FIXED 18
struct FILE_FS_LABEL_INFORMATION {
  ULONG VolumeLabelLength;
  WCHAR VolumeLabel[1];
};
struct FILE_FS_SIZE_INFORMATION {
  LARGE_INTEGER TotalAllocationUnits;
  LARGE_INTEGER AvailableAllocationUnits;
  ULONG SectorsPerAllocationUnit;
  ULONG BytesPerSector;
};
struct FILE_FS_DEVICE_INFORMATION {
  ULONG DeviceType;
  ULONG Characteristics;
};
struct FILE_FS_ATTRIBUTE_INFORMATION {
  ULONG FileSystemAttributes;
  LONG MaximumComponentNameLength;
  ULONG FileSystemNameLength;
  WCHAR FileSystemName[1];
};
// The three ULONGs give 12 bytes, but sizeof is 16, because the one declared WCHAR is padded to
// 4-byte alignment. A file system name of 3 characters therefore needs 12+6 = 18 bytes.
#define FILE_FS_ATTRIBUTE_INFORMATION_FIXED 12
struct FILE_FS_FULL_SIZE_INFORMATION {
  LARGE_INTEGER TotalAllocationUnits;
  LARGE_INTEGER CallerAvailableAllocationUnits;
  LARGE_INTEGER ActualAvailableAllocationUnits;
  ULONG SectorsPerAllocationUnit;
  ULONG BytesPerSector;
};

// These are bits a volume reports, combined with OR, in
// FILE_FS_ATTRIBUTE_INFORMATION.FileSystemAttributes.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004

// ---- File system control codes of volumes (device type 9, buffered, any access) ---------
// (The oplock codes are in oplock.h.)
#ifndef FSCTL_LOCK_VOLUME
#define FSCTL_LOCK_VOLUME 0x00090018u
#define FSCTL_UNLOCK_VOLUME 0x0009001Cu
#define FSCTL_DISMOUNT_VOLUME 0x00090020u
#endif
// Each code is the device type 9 (FILE_DEVICE_FILE_SYSTEM) shifted left 16 bits, ORed with the
// function number times 4. Buffered method and any access add zero. For example, 0x00090028 is
// function 0x28/4 = 10.
#define FSCTL_IS_VOLUME_MOUNTED 0x00090028u
#define FSCTL_IS_PATHNAME_VALID 0x0009002Cu
#define FSCTL_INVALIDATE_VOLUMES 0x00090054u
#define FSCTL_IS_VOLUME_DIRTY 0x00090078u
// ---- Directory queries -----------------------------------------------------------------
// Each entry starts on an 8-byte boundary; the name follows the fixed part.
struct FILE_DIRECTORY_INFORMATION {
  // NextEntryOffset is the byte distance from this entry to the next, and 0 marks the last entry.
  // The name starts at byte 64. A 5-character name (10 bytes) ends the entry at 74, so the next
  // entry begins at 80, the next multiple of 8.
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
struct FILE_FULL_DIR_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;
  WCHAR FileName[1];
};
struct FILE_BOTH_DIR_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;
  // ShortNameLength is in bytes and ShortName has room for 12 characters, enough for an 8.3 name
  // with its dot. ShortNameLength sits at byte 68 and ShortName at 70, so FileName starts at 94.
  CHAR ShortNameLength;
  WCHAR ShortName[12];
  WCHAR FileName[1];
};
// The two classes that carry each entry's file id (what FileInternalInformation
// answers for it), so a listing needs no open per entry to tell it.
struct FILE_ID_BOTH_DIR_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;
  CHAR ShortNameLength;
  WCHAR ShortName[12];
  LARGE_INTEGER FileId;  // at byte 96
  WCHAR FileName[1];     // at byte 104
};
struct FILE_ID_FULL_DIR_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  ULONG EaSize;
  LARGE_INTEGER FileId;  // at byte 72
  WCHAR FileName[1];     // at byte 80
};
// This is the smallest entry: the name follows three ULONGs at byte 12, and the 8-byte boundary
// rule still applies between entries.
struct FILE_NAMES_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
