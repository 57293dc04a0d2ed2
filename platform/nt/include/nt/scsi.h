// SCSI request blocks as the port driver takes them in IRP_MJ_SCSI, and the
// SCSI address of a device.
#pragma once

#include "nt/io.h"

// Defines the SCSI request block that the port driver receives in IRP_MJ_SCSI, together with its
// function, status and flag codes, the SCSI address record, and CTL_CODE for building device
// control codes. A block travels inside an IRP named by OriginalRequest and carries a CDB, a data
// buffer and a sense buffer. SrbStatus reports the outcome, and its two high bits are modifiers
// that SRB_STATUS masks off.
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RELEASE_QUEUE 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15

#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Removes the autosense and frozen-queue bits, so 0x84 reads as 0x04, an error.
#define SRB_STATUS(status) ((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero means neither DATA_IN nor DATA_OUT is set; test both bits with FlagOn rather than comparing
// the flags with this value.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200

#define SRB_SIMPLE_TAG_REQUEST 0x20
#define SP_UNTAGGED 0xFF

#define SCSISTAT_GOOD 0x00
#define SCSISTAT_CHECK_CONDITION 0x02

struct SCSI_REQUEST_BLOCK {
  USHORT Length;  // sizeof(SCSI_REQUEST_BLOCK)
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  UCHAR CdbLength;
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;  // seconds
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;  // the IRP the block travels in
  PVOID SrbExtension;
  ULONG QueueSortKey;
  UCHAR Cdb[16];
};
typedef SCSI_REQUEST_BLOCK* PSCSI_REQUEST_BLOCK;

struct SCSI_ADDRESS {
  ULONG Length;
  UCHAR PortNumber;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
};
typedef SCSI_ADDRESS* PSCSI_ADDRESS;
// The ULONG is followed by four byte fields, so the record has no padding.
static_assert(sizeof(SCSI_ADDRESS) == 8);

// Control codes: CTL_CODE(device type, function, method, access).
constexpr ULONG CTL_CODE(ULONG type, ULONG function, ULONG method, ULONG access) {
  // The device type sits in bits 16 and up, access in bits 14-15, function in bits 2-13 and method
  // in bits 0-1. For example, type 4 << 16 gives 0x40000 and function 0x406 << 2 gives 0x1018;
  // with method and access both 0 the result is 0x41018, as the assertion below checks.
  return (type << 16) | (access << 14) | (function << 2) | method;
}
#define METHOD_BUFFERED 0
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1

#define IOCTL_SCSI_BASE 0x00000004
#define IOCTL_SCSI_GET_ADDRESS CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_SCSI_GET_ADDRESS == 0x41018);
