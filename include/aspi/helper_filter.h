// The helper filter OstrelHLP: one device per drive, "\\.\OstrelHLP%d" and
// "\\.\Global\OstrelHLP%d" (instance 0..26), and its private control codes.
#pragma once

#include <cstdint>

// Device type 4, read and write access, buffered: CTL_CODE(4, function, 0, 3).
inline constexpr uint32_t HelperControlCode(uint32_t function) { return (4u << 16) | (3u << 14) | (function << 2); }

inline constexpr uint32_t IOCTL_HELPER_BLOCK_COMMAND = HelperControlCode(0xBC6);    // 0x4EF18
inline constexpr uint32_t IOCTL_HELPER_GET_LETTER = HelperControlCode(0xBC7);       // 0x4EF1C
inline constexpr uint32_t IOCTL_HELPER_SET_CLOSE_EVENT = HelperControlCode(0xBC8);  // 0x4EF20
inline constexpr uint32_t IOCTL_HELPER_SIGNAL = HelperControlCode(0xBC9);           // 0x4EF24
inline constexpr uint32_t IOCTL_HELPER_GET_STATUS = HelperControlCode(0xBCA);       // 0x4EF28
static_assert(IOCTL_HELPER_BLOCK_COMMAND == 0x4EF18);
static_assert(IOCTL_HELPER_GET_STATUS == 0x4EF28);

inline constexpr int kHelperInstanceCount = 27;  // 0..26
inline constexpr uint32_t kHelperBlockCommandLength = 24;
inline constexpr uint32_t kHelperSignalWordLength = 6;
// The default of the HelperSignalWord setting; programs read the setting
// (HelperSignalWord()), not this literal.
inline constexpr char kDefaultHelperSignalWord[kHelperSignalWordLength + 1] = "OSTREL";

// GET_STATUS bit 0: the drive is free (no program holds it).
inline constexpr uint32_t kHelperStatusFree = 0x1;

#include <string>

// The word IOCTL_HELPER_SIGNAL must carry: the setting "helper_signal_word"
// of the drive map, kDefaultHelperSignalWord when it is not set. Always
// kHelperSignalWordLength characters. Implemented in the OstrelHLP library.
std::string HelperSignalWord();
