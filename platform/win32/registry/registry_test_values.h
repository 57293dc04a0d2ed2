// Values shared by the registry tests and their helper process: one of every
// value type, with the bytes each must read back as.
#pragma once

#include <string>
#include <vector>

#include "ostrel/registry.h"

namespace ostrel::regtest {

struct TypedValue {
  std::string name;
  DWORD type;
  std::string data;
};

// A string literal with every byte it holds, embedded zeros included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

inline std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return data;
}

// The value a churning writer sets in `round`: the round number in the first
// four bytes, then a pattern of that round.
inline std::string RoundValue(size_t size, unsigned round) {
  std::string data = Pattern(size, round);
  for (size_t i = 0; i < 4 && i < size; ++i) data[i] = static_cast<char>((round >> (8 * i)) & 0xFF);
  return data;
}

inline std::vector<TypedValue> TypedValues() {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  return {
      {"None", REG_NONE, ""},
      {"NoneWithBytes", REG_NONE, Bytes("\x01\x00\x02")},
      {"Directory", REG_SZ, Bytes("C:\\Program Files\\Tolvane\\Ostrel Disc\\\0")},
      {"EmptyText", REG_SZ, Bytes("\0")},
      {"Unterminated", REG_SZ, "abc"},
      {"Expand", REG_EXPAND_SZ, Bytes("%SystemRoot%\\System32\\\0")},
      {"LowerFilters", REG_MULTI_SZ, Bytes("imapi\0OstrelHLP\0\0")},
      {"EmptyList", REG_MULTI_SZ, Bytes("\0")},
      {"Number", REG_DWORD, Bytes("\x78\x56\x34\x12")},
      {"Binary", REG_BINARY, allBytes},
      {"Large", REG_BINARY, Pattern(300000, 5)},
      {"", REG_SZ, Bytes("default\0")},
      {"Own Type", 0x12345, "xyz"},
  };
}

}  // namespace ostrel::regtest
