// The file form of a hive.
//
// A 48-byte header, then the body:
//   header: "OSTRHIVE", u32 format 1, u32 header size 48, u64 generation,
//           u64 nonce (random, new on every write), u64 body length,
//           u32 CRC-32 of the body, u32 CRC-32 of the header's first 44 bytes
//   body:   str hive name, str boot id, u64 next key id, root key
//   key:    u64 id, u32 flags (bit 0 volatile), u32 allowed access,
//           u64 last write time, str name, u32 value count,
//           {str name, u32 type, str data} per value, u32 subkey count, keys
//   str:    u32 length, bytes
// All numbers are little-endian. Generation and nonce identify one written
// version, so a process can tell from the header alone whether its cached
// copy is still the current one.
#pragma once

#include <cstdint>
#include <string>

#include "hive_tree.h"

namespace ostrel::reg {

constexpr size_t kHiveHeaderSize = 48;

struct HiveHeader {
  uint64_t generation = 0;
  uint64_t nonce = 0;
  uint64_t bodyLength = 0;
  uint32_t bodyCrc = 0;
};

uint32_t Crc32(const void* data, size_t size);

std::string SerializeHive(const HiveTree& tree);

// Both return an empty string on success, else what is wrong with the bytes.
std::string ParseHiveHeader(const std::string& bytes, HiveHeader& header);
std::string ParseHive(const std::string& bytes, HiveTree& tree);

}  // namespace ostrel::reg
