// Test support: a directory of an image rewritten with the entries a test
// or benchmark asks for (many of them, deleted ones, names no tool writes),
// each named file with an empty File Entry of its own (an entry marked a
// directory gets an empty directory, which a later call can fill).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace udfdrv::testing {

struct DirectoryEntry {
  std::string Name;               // 8-bit CS0 characters
  uint8_t Characteristics = 0;    // FID characteristics (deleted, hidden...)
  uint8_t CompressionId = 8;      // 8, or anything else for a name no reader can decode
  uint32_t IcbLength = 2048;      // what the identifier claims of its ICB's extent
};

// Rewrites the directory at `dirPath` ('/'-separated, from the root) of the
// image ("" for the root; one physical partition, as newfs_udf and the
// builder's plain volumes have) to hold its parent entry and then `entries`
// in that order. Their File Entries (empty files, made from the directory's
// own entry) and the new stream take the partition blocks from `freeBlock`
// on. Returns the stream offset of every entry (the parent entry's first),
// or nothing on failure.
std::vector<uint32_t> RewriteDirectory(const std::string& imagePath, const std::string& dirPath,
                                       const std::vector<DirectoryEntry>& entries, uint32_t freeBlock);

}  // namespace udfdrv::testing
