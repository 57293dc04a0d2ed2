// SCSI and MMC operation codes used by the suite.
#pragma once

#include <cstdint>

namespace mmc {

// The top three bits of an operation code give its SCSI command group, which fixes the CDB length
// that goes in CdbLength of the request block: 0x00-0x1F take six bytes, 0x20-0x5F ten, 0x80-0x9F
// sixteen and 0xA0-0xBF twelve. Because this code is 0, it leaves the top byte of a SenseError
// code empty, so TEST UNIT READY failing for lack of medium gives 0x023A00, the same value
// PollSenseCode gives.
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kFormatUnit = 0x04;
inline constexpr uint8_t kWrite6 = 0x0A;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kModeSelect6 = 0x15;
inline constexpr uint8_t kModeSense6 = 0x1A;
inline constexpr uint8_t kStartStopUnit = 0x1B;
inline constexpr uint8_t kPreventAllowMediumRemoval = 0x1E;
inline constexpr uint8_t kReadFormatCapacities = 0x23;
inline constexpr uint8_t kReadCapacity = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kSeek10 = 0x2B;
inline constexpr uint8_t kErase10 = 0x2C;
inline constexpr uint8_t kWriteAndVerify10 = 0x2E;
inline constexpr uint8_t kVerify10 = 0x2F;
inline constexpr uint8_t kSynchronizeCache = 0x35;
inline constexpr uint8_t kWriteLong = 0x3F;
inline constexpr uint8_t kWriteSame = 0x41;
inline constexpr uint8_t kReadToc = 0x43;
inline constexpr uint8_t kGetConfiguration = 0x46;
inline constexpr uint8_t kGetEventStatusNotification = 0x4A;
inline constexpr uint8_t kReadDiscInformation = 0x51;
inline constexpr uint8_t kReadTrackInformation = 0x52;
inline constexpr uint8_t kReserveTrack = 0x53;
inline constexpr uint8_t kSendOpcInformation = 0x54;
inline constexpr uint8_t kModeSelect10 = 0x55;
inline constexpr uint8_t kRepairTrack = 0x58;
inline constexpr uint8_t kModeSense10 = 0x5A;
inline constexpr uint8_t kCloseTrackSession = 0x5B;
inline constexpr uint8_t kReadBufferCapacity = 0x5C;
inline constexpr uint8_t kSendCueSheet = 0x5D;
// 0x8A and 0x8E are in the sixteen-byte group, which has room for a 64-bit block address.
inline constexpr uint8_t kWrite16 = 0x8A;
inline constexpr uint8_t kWriteAndVerify16 = 0x8E;
// From here to 0xBF, every code is a twelve-byte command.
inline constexpr uint8_t kBlank = 0xA1;
inline constexpr uint8_t kSendKey = 0xA3;
inline constexpr uint8_t kReportKey = 0xA4;
inline constexpr uint8_t kLoadUnloadMedium = 0xA6;
inline constexpr uint8_t kSetReadAhead = 0xA7;
inline constexpr uint8_t kRead12 = 0xA8;
inline constexpr uint8_t kWrite12 = 0xAA;
inline constexpr uint8_t kGetPerformance = 0xAC;
inline constexpr uint8_t kReadDiscStructure = 0xAD;
inline constexpr uint8_t kWriteAndVerify12 = 0xAE;
inline constexpr uint8_t kSetStreaming = 0xB6;
inline constexpr uint8_t kReadCdMsf = 0xB9;
inline constexpr uint8_t kSetCdSpeed = 0xBB;
inline constexpr uint8_t kMechanismStatus = 0xBD;
inline constexpr uint8_t kReadCd = 0xBE;
inline constexpr uint8_t kSendDiscStructure = 0xBF;

// FORMAT UNIT format types (format descriptor byte 4 bits 7-2).
inline constexpr uint8_t kFormatFull = 0x00;
// A format type is six bits wide and is shifted left by two before it goes into byte 4. So
// kFormatCdRwDvdRwFull 0x10 becomes 0x40 and kFormatBdR 0x32 becomes 0xC8; written unshifted, a
// type would land in the wrong bits.
inline constexpr uint8_t kFormatSpareAreaExpansion = 0x01;
inline constexpr uint8_t kFormatZeroReformat = 0x04;
inline constexpr uint8_t kFormatCdRwDvdRwFull = 0x10;
inline constexpr uint8_t kFormatCdRwDvdRwGrowSession = 0x11;
inline constexpr uint8_t kFormatCdRwDvdRwAddSession = 0x12;
inline constexpr uint8_t kFormatDvdRwQuickGrow = 0x13;
inline constexpr uint8_t kFormatDvdRwQuickAddSession = 0x14;
inline constexpr uint8_t kFormatDvdRwQuick = 0x15;
inline constexpr uint8_t kFormatMrwFull = 0x24;
inline constexpr uint8_t kFormatDvdPlusRwBasic = 0x26;
inline constexpr uint8_t kFormatBdReWithSpare = 0x30;
inline constexpr uint8_t kFormatBdReWithoutSpare = 0x31;
inline constexpr uint8_t kFormatBdR = 0x32;

// READ FORMAT CAPACITIES current/maximum descriptor types (byte 8 bits 1-0).
inline constexpr uint8_t kCapacityUnformatted = 1;
// Compare these with byte 8 & 0x03 of a descriptor, not with the whole byte, because the upper
// bits are not part of the type.
inline constexpr uint8_t kCapacityFormatted = 2;
inline constexpr uint8_t kCapacityNoMedium = 3;

// CLOSE TRACK/SESSION close functions (byte 2 bits 2-0).
inline constexpr uint8_t kCloseStopBackgroundFormat = 0;
// A close function goes into bits 2-0 of byte 2 with no shift, so only 0-7 fit. kCloseFinalize,
// for example, makes byte 2 equal 0x05 when no other bit there is used.
inline constexpr uint8_t kCloseTrack = 1;
inline constexpr uint8_t kCloseSession = 2;  // also: stop an MRW or DVD+RW background format
inline constexpr uint8_t kCloseFinalizeMinimalRadius = 3;
inline constexpr uint8_t kCloseFinalize30mm = 4;
inline constexpr uint8_t kCloseFinalize = 5;
inline constexpr uint8_t kCloseFinalizeDvdPlusR = 6;

// BLANK types (byte 1 bits 2-0).
inline constexpr uint8_t kBlankDisc = 0;
// As with the close functions, the type sits unshifted in the low three bits, here of byte 1. Any
// other bits of byte 1 have to be ORed in separately.
inline constexpr uint8_t kBlankMinimal = 1;
inline constexpr uint8_t kBlankTrack = 2;
inline constexpr uint8_t kBlankUnreserveTrack = 3;
inline constexpr uint8_t kBlankTrackTail = 4;
inline constexpr uint8_t kBlankUncloseSession = 5;
inline constexpr uint8_t kBlankSession = 6;

// Mode pages.
inline constexpr uint8_t kPageReadWriteErrorRecovery = 0x01;
inline constexpr uint8_t kPageMrw = 0x03;
inline constexpr uint8_t kPageWriteParameters = 0x05;
inline constexpr uint8_t kPageCaching = 0x08;
inline constexpr uint8_t kPageTimeoutProtect = 0x1D;
inline constexpr uint8_t kPageCapabilities = 0x2A;
// Page codes use six bits of the page byte, so 0x3F has every bit set, is the largest code and
// asks MODE SENSE for all pages at once.
inline constexpr uint8_t kPageAll = 0x3F;

// Write types of the write parameters page (byte 2 bits 3-0).
inline constexpr uint8_t kWriteTypePacket = 0;
// A write type is masked into the low four bits of byte 2 of the page. The bits already in the
// rest of that byte must be kept when the type is set.
inline constexpr uint8_t kWriteTypeTrackAtOnce = 1;
inline constexpr uint8_t kWriteTypeSessionAtOnce = 2;
inline constexpr uint8_t kWriteTypeRaw = 3;
inline constexpr uint8_t kWriteTypeLayerJump = 4;

// READ DISC STRUCTURE / SEND DISC STRUCTURE formats used by the suite.
inline constexpr uint8_t kStructPhysical = 0x00;
inline constexpr uint8_t kStructDvdRamMediumStatus = 0x09;
inline constexpr uint8_t kStructBdSpareAreaInformation = 0x0A;  // BD: free and allocated spare blocks
inline constexpr uint8_t kStructTimestamp = 0x0F;
inline constexpr uint8_t kStructLayerBoundary = 0x20;
inline constexpr uint8_t kStructShiftedMiddleArea = 0x21;
inline constexpr uint8_t kStructJumpIntervalSize = 0x22;
inline constexpr uint8_t kStructLayerJumpAddress = 0x23;
inline constexpr uint8_t kStructRemappedAnchorPoint = 0x24;
inline constexpr uint8_t kStructDcb = 0x30;  // DVD: disc control blocks; BD: the PAC identifiers
inline constexpr uint8_t kStructWriteProtection = 0xC0;
// This format asks the drive which structure formats it can return.
inline constexpr uint8_t kStructList = 0xFF;
// These values go in the media type field, the low four bits of byte 1 of READ DISC STRUCTURE.
// Codes such as 0x0A and 0x30 name one structure on DVD and another on BD, so a format code only
// has meaning together with the right media type.
inline constexpr uint8_t kMediaTypeDvd = 0;
inline constexpr uint8_t kMediaTypeBd = 1;

}  // namespace mmc
