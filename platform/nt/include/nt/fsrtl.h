// File-system run-time library: the common FCB header, expected statuses,
// large MCBs, file locks, name expressions and the
// legal-character tables.
#pragma once

#include "nt/io.h"
#include "nt/notify.h"
#include "nt/oplock.h"
#include "nt/rtl.h"
#include "nt/security.h"

// ---- Common FCB header ---------------------------------------------------------
enum FAST_IO_POSSIBLE { FastIoIsNotPossible = 0, FastIoIsPossible, FastIoIsQuestionable };

struct FSRTL_COMMON_FCB_HEADER {
  CSHORT NodeTypeCode;
  CSHORT NodeByteSize;
  UCHAR Flags;
  UCHAR IsFastIoPossible;
  UCHAR Flags2;
  UCHAR Reserved;
  PERESOURCE Resource;
  PERESOURCE PagingIoResource;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER FileSize;
  LARGE_INTEGER ValidDataLength;
};
typedef FSRTL_COMMON_FCB_HEADER* PFSRTL_COMMON_FCB_HEADER;
#define FSRTL_FLAG_ACQUIRE_MAIN_RSRC_EX 0x08  // the modified page writer takes Resource exclusive
#define FSRTL_FLAG_ACQUIRE_MAIN_RSRC_SH 0x10  // the modified page writer takes Resource shared
#define FSRTL_FLAG_USER_MAPPED_FILE 0x20

// ---- Statuses ----------------------------------------------------------------------
// FALSE for the statuses of processor faults (and, here, for a C++ exception
// that is not a raised status: the equivalent of a fault in driver code).
BOOLEAN FsRtlIsNtstatusExpected(NTSTATUS status);
NTSTATUS FsRtlNormalizeNtstatus(NTSTATUS exception, NTSTATUS genericException);

// ---- Large MCBs -----------------------------------------------------------------------
// A map of virtual block numbers to logical block numbers in runs; unmapped
// stretches below the highest mapped block are holes with LBN -1.
struct LargeMcbRuns;
struct LARGE_MCB {
  LargeMcbRuns* Runs;
  POOL_TYPE PoolType;
};
typedef LARGE_MCB* PLARGE_MCB;

void FsRtlInitializeLargeMcb(PLARGE_MCB mcb, POOL_TYPE poolType);
void FsRtlUninitializeLargeMcb(PLARGE_MCB mcb);
void FsRtlResetLargeMcb(PLARGE_MCB mcb, BOOLEAN selfSynchronized);
// FALSE when part of the range is already mapped to other LBNs.
BOOLEAN FsRtlAddLargeMcbEntry(PLARGE_MCB mcb, LONGLONG vbn, LONGLONG lbn, LONGLONG sectorCount);
void FsRtlRemoveLargeMcbEntry(PLARGE_MCB mcb, LONGLONG vbn, LONGLONG sectorCount);
void FsRtlTruncateLargeMcb(PLARGE_MCB mcb, LONGLONG vbn);
// FALSE beyond the last run. In a hole *lbn is -1.
BOOLEAN FsRtlLookupLargeMcbEntry(PLARGE_MCB mcb, LONGLONG vbn, PLONGLONG lbn, PLONGLONG sectorCountFromLbn,
                                 PLONGLONG startingLbn, PLONGLONG sectorCountFromStartingLbn, PULONG index);
BOOLEAN FsRtlLookupLastLargeMcbEntry(PLARGE_MCB mcb, PLONGLONG vbn, PLONGLONG lbn);
// Runs in order, holes included.
BOOLEAN FsRtlGetNextLargeMcbEntry(PLARGE_MCB mcb, ULONG runIndex, PLONGLONG vbn, PLONGLONG lbn,
                                  PLONGLONG sectorCount);
ULONG FsRtlNumberOfRunsInLargeMcb(PLARGE_MCB mcb);

// ---- Names -----------------------------------------------------------------------------
#define FSRTL_FAT_LEGAL 0x01
#define FSRTL_HPFS_LEGAL 0x02
#define FSRTL_NTFS_LEGAL 0x04
#define FSRTL_WILD_CHARACTER 0x08
#define FSRTL_OLE_LEGAL 0x10
extern const UCHAR* const FsRtlLegalAnsiCharacterArray;  // 128 entries
#define FsRtlIsAnsiCharacterWild(c) \
  (static_cast<UCHAR>(c) < 0x80 && (FsRtlLegalAnsiCharacterArray[static_cast<UCHAR>(c)] & FSRTL_WILD_CHARACTER))
#define FsRtlIsAnsiCharacterLegalFat(c, wildOk)                                                       \
  (static_cast<UCHAR>(c) >= 0x80 ||                                                                 \
   (FsRtlLegalAnsiCharacterArray[static_cast<UCHAR>(c)] & (FSRTL_FAT_LEGAL | ((wildOk) ? FSRTL_WILD_CHARACTER : 0))))
#define FsRtlIsAnsiCharacterLegalNtfs(c, wildOk)                                                      \
  (static_cast<UCHAR>(c) >= 0x80 ||                                                                 \
   (FsRtlLegalAnsiCharacterArray[static_cast<UCHAR>(c)] & (FSRTL_NTFS_LEGAL | ((wildOk) ? FSRTL_WILD_CHARACTER : 0))))
#define FsRtlIsUnicodeCharacterWild(c) \
  ((c) < 0x80 && (FsRtlLegalAnsiCharacterArray[(c)] & FSRTL_WILD_CHARACTER))
#define FsRtlIsLeadDbcsCharacter(c) RtlIsLeadDbcsCharacter(static_cast<UCHAR>(c))

// The DOS wildcards: DOS_STAR '<', DOS_QM '>', DOS_DOT '"'.
#define DOS_STAR u'<'
#define DOS_QM u'>'
#define DOS_DOT u'"'
BOOLEAN FsRtlDoesNameContainWildCards(PCUNICODE_STRING name);
// With ignoreCase the expression must already be upcased; the name is
// upcased with `upcaseTable` (NULL: the system's table).
BOOLEAN FsRtlIsNameInExpression(PCUNICODE_STRING expression, PCUNICODE_STRING name, BOOLEAN ignoreCase,
                                const WCHAR* upcaseTable);
// An 8.3 name (or path of them) in the OEM code page.
BOOLEAN FsRtlIsFatDbcsLegal(STRING dbcsName, BOOLEAN wildCardsPermissible, BOOLEAN pathNamePermissible,
                            BOOLEAN leadingBackslashPermissible);

// ---- Byte-range locks ---------------------------------------------------------------
// Locks belong to (process, file object, key) and are mandatory on I/O.
struct FileLockState;
struct FILE_LOCK {
  FileLockState* State;
  PIO_COMPLETION_ROUTINE CompleteLockIrpRoutine;
  BOOLEAN FastIoIsQuestionable;
};
typedef FILE_LOCK* PFILE_LOCK;
typedef NTSTATUS (*PCOMPLETE_LOCK_IRP_ROUTINE)(PVOID context, PIRP irp);
PFILE_LOCK FsRtlAllocateFileLock(PCOMPLETE_LOCK_IRP_ROUTINE completeRoutine, PVOID unlockRoutine);
void FsRtlFreeFileLock(PFILE_LOCK lock);
BOOLEAN FsRtlFastLock(PFILE_LOCK lock, PFILE_OBJECT fileObject, PLARGE_INTEGER offset, PLARGE_INTEGER length,
                      PEPROCESS process, ULONG key, BOOLEAN failImmediately, BOOLEAN exclusive,
                      PIO_STATUS_BLOCK iosb, PVOID context, BOOLEAN alreadySynchronized);
NTSTATUS FsRtlFastUnlockSingle(PFILE_LOCK lock, PFILE_OBJECT fileObject, PLARGE_INTEGER offset,
                               PLARGE_INTEGER length, PEPROCESS process, ULONG key, PVOID context,
                               BOOLEAN alreadySynchronized);
NTSTATUS FsRtlFastUnlockAll(PFILE_LOCK lock, PFILE_OBJECT fileObject, PEPROCESS process, PVOID context);
NTSTATUS FsRtlFastUnlockAllByKey(PFILE_LOCK lock, PFILE_OBJECT fileObject, PEPROCESS process, ULONG key,
                                 PVOID context);
BOOLEAN FsRtlFastCheckLockForRead(PFILE_LOCK lock, PLARGE_INTEGER offset, PLARGE_INTEGER length, ULONG key,
                                  PFILE_OBJECT fileObject, PEPROCESS process);
BOOLEAN FsRtlFastCheckLockForWrite(PFILE_LOCK lock, PLARGE_INTEGER offset, PLARGE_INTEGER length, ULONG key,
                                   PFILE_OBJECT fileObject, PEPROCESS process);
BOOLEAN FsRtlCheckLockForReadAccess(PFILE_LOCK lock, PIRP irp);
BOOLEAN FsRtlCheckLockForWriteAccess(PFILE_LOCK lock, PIRP irp);
// Handles an IRP_MJ_LOCK_CONTROL request; a lock that must wait stays pending
// and is granted (and completed) when the conflicting locks go.
NTSTATUS FsRtlProcessFileLock(PFILE_LOCK lock, PIRP irp, PVOID context);
BOOLEAN FsRtlAreThereCurrentFileLocks(PFILE_LOCK lock);
