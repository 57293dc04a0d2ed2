// The 32-bit result codes of the user-side engine (0 = success).
//
//  - SenseError: a drive failure, operation code << 24 | sense byte 2 << 16 |
//    additional sense code << 8 | qualifier; 0 when the three sense bytes are 0.
//  - AspiStatusError: an ASPI request status of 0x80 or more, passed on as is.
//  - SourceLineError: an internal failure, 0x80000000 | module << 16 | line.
#pragma once

#include <cstdint>

// Module numbers of SourceLineError.
enum EngineModule : uint32_t {
  kModuleDefaults = 1,
  kModuleDesc = 2,
  kModuleExtent = 3,
  kModuleFile = 4,
  kModuleFormatDialog = 5,
  kModuleLibUdffs = 6,
  kModuleMemMana = 7,
  kModuleMkudffs = 8,
  kModuleScsiDrv = 9,
  kModuleUnicode = 10,
  kModuleUtils = 11,
};

inline constexpr uint32_t SenseError(uint8_t opcode, uint8_t senseByte2, uint8_t asc, uint8_t ascq) {
  if (senseByte2 == 0 && asc == 0 && ascq == 0) return 0;
  return static_cast<uint32_t>(opcode) << 24 | static_cast<uint32_t>(senseByte2) << 16 |
         static_cast<uint32_t>(asc) << 8 | ascq;
}

// From 18 bytes of fixed-format sense data (bytes 2, 12 and 13 are used).
inline constexpr uint32_t SenseError(uint8_t opcode, const uint8_t* sense) {
  return SenseError(opcode, sense[2], sense[12], sense[13]);
}

// The poll thread's form: the sense part without an operation code.
inline constexpr uint32_t PollSenseCode(const uint8_t* sense) { return SenseError(0, sense); }

inline constexpr uint32_t AspiStatusError(uint8_t status) { return status; }

inline constexpr uint32_t SourceLineError(uint32_t module, uint32_t line) {
  return 0x80000000u | (module & 0x7FFFu) << 16 | (line & 0xFFFFu);
}
#define SOURCE_LINE_ERROR(module) SourceLineError((module), __LINE__)

// Parts of a code, as callers test them.
inline constexpr uint8_t SenseKeyOf(uint32_t code) { return static_cast<uint8_t>((code >> 16) & 0x0F); }
inline constexpr uint8_t AdditionalSenseCode(uint32_t code) { return static_cast<uint8_t>(code >> 8); }
inline constexpr uint16_t SenseCodeAndQualifier(uint32_t code) { return static_cast<uint16_t>(code); }
inline constexpr bool IsAspiStatusError(uint32_t code) { return code >= 0x80 && code <= 0xEB; }
inline constexpr bool IsSourceLineError(uint32_t code) { return (code & 0x80000000u) != 0 && (code >> 24) == 0x80; }

inline constexpr uint8_t kSenseKeyUnitAttention = 0x06;
inline constexpr uint8_t kAscNotReady = 0x04;
inline constexpr uint8_t kAscNoMedium = 0x3A;
inline constexpr uint32_t kCodeNoMediumTestUnitReady = 0x023A00;  // TEST UNIT READY, no medium
inline constexpr uint16_t kCodeLongWriteInProgress = 0x0408;
