// File-system run-time library: the common FCB header, expected statuses,
// large MCBs, notify synchronisation, file locks, name expressions and the
// legal-character tables.
#pragma once

#include "nt/io.h"
#include "nt/rtl.h"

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

// ---- Directory-notify synchronisation ----------------------------------------------
typedef PVOID PNOTIFY_SYNC;
void FsRtlNotifyInitializeSync(PNOTIFY_SYNC* sync);
void FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* sync);
