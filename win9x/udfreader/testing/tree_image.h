// Test support: puts a tree of directories and files onto a UDF image the
// volume builder made (its root directory is replaced), and loads the reader
// over the Windows 9x substitute for an emulated drive holding the image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/vxd/ifsmgr.h"

namespace telvorax::testing {

struct TreeEntry {
  std::string Path;            // "dir/sub/name"; parents are listed first
  bool Directory = false;
  std::vector<uint8_t> Data{};
  bool Embedded = false;       // data inside the file entry
  int Extents = 1;             // data split over this many extents
  bool LongAds = false;
  bool Hidden = false;
  bool Deleted = false;
  bool ReadOnly = false;
  uint8_t NameCompression = 8; // 8 or 16
};

struct TreeLayout {
  uint32_t PartitionStart = 0;
  uint32_t PartitionLength = 0;
  uint32_t RootBlock = 0;
  std::vector<std::pair<std::string, uint32_t>> IcbBlocks;  // path -> partition-relative ICB block
  uint32_t PvdBlock = 0;
  uint32_t LvdBlock = 0;
  uint32_t SparingTable = 0;  // absolute; 0 without a sparable map
  uint32_t Icb(const std::string& path) const {
    for (auto& [p, b] : IcbBlocks)
      if (p == path) return b;
    return 0xFFFFFFFF;
  }
};

// Builds a UDF volume with the builder (revision index, blocks, sparable)
// into `path`; true on success.
bool BuildImage(const std::string& path, int revisionIndex, uint32_t blocks, bool sparable, uint32_t packetLength = 32);
// Reads block `block` of the image, lets `change` alter it and writes it
// back; with `retag` the descriptor tag's CRC (over its recorded length) and
// checksum are made anew.
bool ChangeBlock(const std::string& path, uint32_t block, const std::function<void(uint8_t*)>& change, bool retag);
// Writes `entries` into the image; false when the image is not one it understands.
bool PutTree(const std::string& path, const std::vector<TreeEntry>& entries, TreeLayout* layout);
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed);

// An emulated DVD+RW drive E: holding the image, the substitute reset, the
// reader loaded and the drive configured as E: (drive number 4).
struct LoadedDrive {
  vxd::DCB* Dcb = nullptr;
  int MountError = -1;
};
LoadedDrive LoadReaderOver(const std::string& image, uint32_t blocks, uint16_t profile = 0x1A);
void UnloadReader(LoadedDrive& d);

// File calls through the substitute.
int OpenFile(vxd::VRP* vrp, const std::string& path, uint8_t access, uint16_t action, vxd::ioreq* out);
int ReadWhole(vxd::VRP* vrp, const std::string& path, std::vector<uint8_t>* data);
struct Listed {
  std::string LongName, ShortName;
  uint32_t Attributes;
  uint64_t Size;
};
int List(vxd::VRP* vrp, const std::string& pattern, std::vector<Listed>* out, bool longNames = true);
std::string Narrow(const uint16_t* wide, size_t max);

}  // namespace telvorax::testing
