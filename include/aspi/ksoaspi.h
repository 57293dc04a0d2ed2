// KsoAspi: the ASPI library through which every MMC command travels.
//
// The programs bind its functions by ordinal:
//   1 KsoAspiGetSupportInfo, 2 KsoAspiSendSrb, 6 KsoAspiVolumeHandle.
// The drive letter ('A'..'Z' as a character code) is the host-adapter number;
// target and lun are 0.
#pragma once

#include "aspi/aspi_srb.h"
#include "ostrel/win32_files.h"  // FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME

inline constexpr int kKsoAspiOrdinalGetSupportInfo = 1;
inline constexpr int kKsoAspiOrdinalSendSrb = 2;
inline constexpr int kKsoAspiOrdinalVolumeHandle = 6;

extern "C" {

// Bits 8-15: status (SS_COMP when ready), bits 0-7: number of host adapters
// (drives in the drive map).
DWORD KsoAspiGetSupportInfo(void);

// Runs the request block. When it returns, `Status` is final (never
// SS_PENDING): SS_COMP, SS_ERR with the drive's sense in `SenseArea`, or a
// code of 0x80 or more. The same value is returned. A block whose command
// needs more data than `DataLength` gives SS_ERR with HASTAT_DO_DU and is not
// run; nothing is ever copied past `DataLength` bytes of `DataPointer`.
DWORD KsoAspiSendSrb(AspiExecSrb* srb);

// open = 1: opens the volume of the drive `letter` and returns its handle
// (INVALID_HANDLE_VALUE when there is no such drive). The handle accepts
// FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME and FSCTL_UNLOCK_VOLUME and is the
// argument of CTarnwick's constructor. open = 0: releases what an earlier open
// of the same letter gave out (also after a failed open); returns null.
HANDLE KsoAspiVolumeHandle(int letter, int open);

// Not an ordinal of the library: this platform's word on why a drive of the
// map cannot be reached (its state damaged), as its tools say it. Copies at
// most `size` bytes with the terminator; 0 when the drive is sound or unknown.
DWORD KsoAspiDriveProblem(int letter, char* text, DWORD size);

}  // extern "C"
