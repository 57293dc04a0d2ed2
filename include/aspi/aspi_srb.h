// The ASPI execute-SCSI-command request block and the ASPI codes around it.
//
// The block keeps the standard ASPI for Win32 layout with room for 18 bytes of
// sense data (84 bytes, offsets checked below), because it crosses into
// KsoAspi. That layout has only 32 bits for the data pointer (offset 16),
// which cannot hold a pointer on this 64-bit build. The real pointer travels
// in `DataPointer`, right after the documented 84 bytes; offset 16 keeps the
// low 32 bits of it for anyone who prints the block. KsoAspi reads only
// `DataPointer`. Fill both with AspiSetDataPointer.
#pragma once

#include <cstddef>
#include <cstdint>

// Request codes.
inline constexpr uint8_t SC_HA_INQUIRY = 0x00;
inline constexpr uint8_t SC_GET_DEV_TYPE = 0x01;
inline constexpr uint8_t SC_EXEC_SCSI_CMD = 0x02;

// Request flags.
inline constexpr uint8_t SRB_POSTING = 0x01;
inline constexpr uint8_t SRB_ENABLE_RESIDUAL_COUNT = 0x04;
inline constexpr uint8_t SRB_DIR_IN = 0x08;
inline constexpr uint8_t SRB_DIR_OUT = 0x10;
inline constexpr uint8_t SRB_EVENT_NOTIFY = 0x40;

// Request status (byte 1). Below 0x80: the request ran; 0x80 and above: the
// library or the address failed.
inline constexpr uint8_t SS_PENDING = 0x00;
inline constexpr uint8_t SS_COMP = 0x01;
inline constexpr uint8_t SS_ABORTED = 0x02;
inline constexpr uint8_t SS_ABORT_FAIL = 0x03;
inline constexpr uint8_t SS_ERR = 0x04;
inline constexpr uint8_t SS_INVALID_CMD = 0x80;
inline constexpr uint8_t SS_INVALID_HA = 0x81;
inline constexpr uint8_t SS_NO_DEVICE = 0x82;
inline constexpr uint8_t SS_INVALID_SRB = 0xE0;
inline constexpr uint8_t SS_OLD_MANAGER = 0xE1;
inline constexpr uint8_t SS_BUFFER_ALIGN = 0xE1;
inline constexpr uint8_t SS_ILLEGAL_MODE = 0xE2;
inline constexpr uint8_t SS_NO_ASPI = 0xE3;
inline constexpr uint8_t SS_FAILED_INIT = 0xE4;
inline constexpr uint8_t SS_ASPI_IS_BUSY = 0xE5;
inline constexpr uint8_t SS_BUFFER_TO_BIG = 0xE6;
inline constexpr uint8_t SS_MISMATCHED_COMPONENTS = 0xE7;
inline constexpr uint8_t SS_NO_ADAPTERS = 0xE8;
inline constexpr uint8_t SS_INSUFFICIENT_RESOURCES = 0xE9;
inline constexpr uint8_t SS_ASPI_IS_SHUTDOWN = 0xEA;
inline constexpr uint8_t SS_BAD_INSTALL = 0xEB;

// Host adapter status (byte 22).
inline constexpr uint8_t HASTAT_OK = 0x00;
inline constexpr uint8_t HASTAT_TIMEOUT = 0x09;
inline constexpr uint8_t HASTAT_SEL_TO = 0x11;
inline constexpr uint8_t HASTAT_DO_DU = 0x12;  // data overrun or underrun
inline constexpr uint8_t HASTAT_PHASE_ERR = 0x14;

// Target status (byte 23), as SCSI defines it.
inline constexpr uint8_t STATUS_GOOD = 0x00;
inline constexpr uint8_t STATUS_CHKCOND = 0x02;
inline constexpr uint8_t STATUS_BUSY = 0x08;

inline constexpr uint8_t kAspiSenseLength = 18;

struct AspiExecSrb {
  uint8_t RequestCode;      // 0: SC_EXEC_SCSI_CMD
  uint8_t Status;           // 1: SS_PENDING until the library is done
  uint8_t HostAdapter;      // 2: the drive letter 'A'..'Z'
  uint8_t Flags;            // 3: SRB_DIR_IN or SRB_DIR_OUT
  uint32_t Reserved0;       // 4
  uint8_t Target;           // 8
  uint8_t Lun;              // 9
  uint16_t Reserved1;       // 10
  uint32_t DataLength;      // 12: bytes in the caller's buffer
  uint32_t DataPointer32;   // 16: low half of DataPointer (informational)
  uint8_t SenseLength;      // 20: 18
  uint8_t CdbLength;        // 21: 6, 10, 12 or 16
  uint8_t HostStatus;       // 22
  uint8_t TargetStatus;     // 23
  uint32_t PostRoutine;     // 24: 0, posting is not supported
  uint8_t Reserved2[20];    // 28
  uint8_t Cdb[16];          // 48
  uint8_t SenseArea[20];    // 64: 18 bytes of sense data and 2 spare
  // End of the standard 84 bytes. The full-width data pointer follows.
  void* DataPointer;        // 88
};

static_assert(offsetof(AspiExecSrb, Status) == 1);
static_assert(offsetof(AspiExecSrb, Flags) == 3);
static_assert(offsetof(AspiExecSrb, Target) == 8);
static_assert(offsetof(AspiExecSrb, DataLength) == 12);
static_assert(offsetof(AspiExecSrb, DataPointer32) == 16);
static_assert(offsetof(AspiExecSrb, SenseLength) == 20);
static_assert(offsetof(AspiExecSrb, CdbLength) == 21);
static_assert(offsetof(AspiExecSrb, HostStatus) == 22);
static_assert(offsetof(AspiExecSrb, TargetStatus) == 23);
static_assert(offsetof(AspiExecSrb, PostRoutine) == 24);
static_assert(offsetof(AspiExecSrb, Cdb) == 48);
static_assert(offsetof(AspiExecSrb, SenseArea) == 64);
static_assert(offsetof(AspiExecSrb, DataPointer) >= 84);

// The size of the block in the standard layout (without the wide pointer).
inline constexpr size_t kAspiExecSrbStandardSize = 84;

inline void AspiSetDataPointer(AspiExecSrb& srb, void* data) {
  srb.DataPointer = data;
  srb.DataPointer32 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
}
