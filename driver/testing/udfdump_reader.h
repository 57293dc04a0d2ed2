// What udfdump (package udfclient) shows of a volume image, read from its
// verbose dump: every file and directory with the place of its ICB, its link
// count, its information length and its times, as a reader outside this
// system sees them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nt/ntdef.h"

namespace udfdrv::testing {

// A UDF timestamp as udfdump prints it: the recorded fields, without the
// time zone it does not show.
struct DumpedTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  int Microsecond = 0;
  // The fields as if they were UTC, in NT units (100 ns since 1601).
  LONGLONG AsNtTime() const;
};

struct DumpedFile {
  std::string Name;  // "" for the root directory
  ULONG Block = 0;   // of the ICB, in its partition
  USHORT Partition = 0;
  bool Directory = false;
  ULONG Links = 0;
  ULONGLONG Length = 0;
  DumpedTime Access, Modification;
  std::optional<DumpedTime> Creation;  // Extended File Entries only
};

bool HaveUdfdump();
// Runs `udfdump -u 4 -t` on the image; an empty list when it fails.
std::vector<DumpedFile> RunUdfdump(const std::string& image);
// Reads the dump's text (exposed for its own check).
std::vector<DumpedFile> ParseUdfdump(const std::string& text);

}  // namespace udfdrv::testing
