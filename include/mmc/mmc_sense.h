// SCSI sense keys and the additional sense codes the drives report.
#pragma once

#include <cstdint>

namespace mmc {

// Sense keys, the low four bits of fixed-format sense byte 2; keys 0x9 and 0xA have no constant
// here.
inline constexpr uint8_t kSenseNoSense = 0x0;
inline constexpr uint8_t kSenseRecoveredError = 0x1;
inline constexpr uint8_t kSenseNotReady = 0x2;
inline constexpr uint8_t kSenseMediumError = 0x3;
inline constexpr uint8_t kSenseHardwareError = 0x4;
inline constexpr uint8_t kSenseIllegalRequest = 0x5;
inline constexpr uint8_t kSenseUnitAttention = 0x6;
inline constexpr uint8_t kSenseDataProtect = 0x7;
inline constexpr uint8_t kSenseBlankCheck = 0x8;
inline constexpr uint8_t kSenseAbortedCommand = 0xB;

// Bits of sense byte 2 above the sense key.
inline constexpr uint8_t kSenseFlagFilemark = 0x80;
// These flags share byte 2 with the sense key, so the key is byte 2 & 0x0F and each flag is tested
// by its own bit: a byte 2 of 0x43 means end of medium with kSenseMediumError.
inline constexpr uint8_t kSenseFlagEndOfMedium = 0x40;
inline constexpr uint8_t kSenseFlagIncorrectLength = 0x20;

// Fixed-format sense data (response code 0x70), 18 bytes.
inline constexpr uint8_t kSenseResponseCurrent = 0x70;
inline constexpr uint8_t kSenseResponseDeferred = 0x71;  // the error is of an earlier command (a cached write)
// The fixed format puts the sense key in byte 2, the additional sense code in byte 12 and its
// qualifier in byte 13, so a shorter buffer may lack the code and the progress bytes.
inline constexpr uint8_t kSenseDataLength = 18;
// Byte 15 bit 7: sense-key-specific bytes valid; bytes 16-17 then hold the
// progress indication (0..65535) of a long operation.
inline constexpr uint8_t kSenseSksv = 0x80;

// Additional sense code << 8 | qualifier.
inline constexpr uint16_t kAscNone = 0x0000;
// Built from sense bytes 12 and 13: 0x04 and 0x07 give (0x04 << 8) | 0x07 = 0x0407,
// kAscOperationInProgress; codes that share a high byte share the additional sense code and differ
// only in the qualifier.
inline constexpr uint16_t kAscNotReadyCauseNotReportable = 0x0400;
inline constexpr uint16_t kAscBecomingReady = 0x0401;
inline constexpr uint16_t kAscFormatInProgress = 0x0404;
// Not-ready codes such as this one may come with kSenseSksv set; a progress of 32768 out of 65535
// means about half done.
inline constexpr uint16_t kAscOperationInProgress = 0x0407;
inline constexpr uint16_t kAscLongWriteInProgress = 0x0408;
inline constexpr uint16_t kAscWriteError = 0x0C00;
inline constexpr uint16_t kAscUnrecoveredReadError = 0x1100;
inline constexpr uint16_t kAscRecoveredDataWithRetriesAndEcc = 0x1805;
inline constexpr uint16_t kAscParameterListLengthError = 0x1A00;
inline constexpr uint16_t kAscInvalidCommandOperationCode = 0x2000;
inline constexpr uint16_t kAscLbaOutOfRange = 0x2100;
inline constexpr uint16_t kAscInvalidAddressForWrite = 0x2102;
inline constexpr uint16_t kAscInvalidFieldInCdb = 0x2400;
inline constexpr uint16_t kAscInvalidFieldInParameterList = 0x2600;
inline constexpr uint16_t kAscWriteProtected = 0x2700;
inline constexpr uint16_t kAscPersistentWriteProtect = 0x2704;
inline constexpr uint16_t kAscMediumChanged = 0x2800;
inline constexpr uint16_t kAscPowerOnReset = 0x2900;
inline constexpr uint16_t kAscModeParametersChanged = 0x2A01;
inline constexpr uint16_t kAscCommandSequenceError = 0x2C00;
inline constexpr uint16_t kAscIncompatibleMediumInstalled = 0x3000;
inline constexpr uint16_t kAscCannotReadMediumUnknownFormat = 0x3001;
inline constexpr uint16_t kAscCannotWriteMediumIncompatibleFormat = 0x3005;
inline constexpr uint16_t kAscCannotFormatMediumIncompatibleMedium = 0x3006;
inline constexpr uint16_t kAscCleaningFailure = 0x3007;
inline constexpr uint16_t kAscMediumFormatCorrupted = 0x3100;
// The three medium-not-present codes differ only in the qualifier, so testing code >> 8 == 0x3A
// catches all of them, whatever the tray state.
inline constexpr uint16_t kAscMediumNotPresent = 0x3A00;
inline constexpr uint16_t kAscMediumNotPresentTrayClosed = 0x3A01;
inline constexpr uint16_t kAscMediumNotPresentTrayOpen = 0x3A02;
inline constexpr uint16_t kAscSavingParametersNotSupported = 0x3900;
inline constexpr uint16_t kAscNoDefectSpareLocationAvailable = 0x3200;
inline constexpr uint16_t kAscMediumRemovalPrevented = 0x5302;
inline constexpr uint16_t kAscIllegalModeForThisTrack = 0x6400;
inline constexpr uint16_t kAscInvalidPacketSize = 0x6401;
inline constexpr uint16_t kAscSessionFixationError = 0x7100;
inline constexpr uint16_t kAscEmptyOrPartiallyWrittenReservedTrack = 0x7204;
inline constexpr uint16_t kAscNoMoreTrackReservationsAllowed = 0x7205;
inline constexpr uint16_t kAscPowerCalibrationAreaError = 0x7303;

}  // namespace mmc
