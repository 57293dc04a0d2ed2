// Test support for readers of other layers: the times the Windows 9x reader
// reports for a file of a UDF image, through no header of the substitute.
#pragma once

#include <cstdint>
#include <string>

namespace telvorax::testing {

// A DOS date and time (0: none) and the hundredths of a second past it.
struct ReaderTime {
  uint32_t Dos = 0;
  uint32_t Hundredths = 0;
};
struct ReaderFileTimes {
  int Error = -1;  // 0, or the reader's error for the mount or the file
  ReaderTime Created, Modified;
};

// Loads the reader over an emulated drive E: holding the image (the drive
// made afresh), asks the volume for the file's creation and modification
// times and unloads the reader.
ReaderFileTimes ReadFileTimes(const std::string& image, uint32_t blocks, const std::string& path);

}  // namespace telvorax::testing
