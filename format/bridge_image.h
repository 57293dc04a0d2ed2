// The bridge image "iso1": a 256-sector ISO 9660 image with the UDF volume
// recognition sequence, relocated to the start block of the writable area.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t kBridgeSectors = 256;
inline constexpr uint32_t kBridgeSectorBytes = 2048;

// Adds `start` to every location sector `sector` of the image holds, and sets
// the NSR digit of sector 20 by the revision ('2' for UDF 1.50, else '3').
// Directory records are walked within the sector only.
void RelocateBridgeSector(uint8_t* bytes, uint32_t sector, uint32_t start, int revisionIndex);

// A private copy of a file: made with mkstemp in a folder of its own that only
// this user can enter, removed with the folder when the object ends. Nothing
// is ever created under a fixed name.
class CPrivateCopy {
 public:
  CPrivateCopy() = default;
  ~CPrivateCopy();
  CPrivateCopy(const CPrivateCopy&) = delete;
  CPrivateCopy& operator=(const CPrivateCopy&) = delete;

  // Copies at most `maxBytes` of `source`; false when the source cannot be
  // read or the copy cannot be made.
  bool Make(const std::string& source, uint64_t maxBytes);
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
  uint64_t bytes_ = 0;
};
