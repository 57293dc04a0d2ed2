// The volumes the driver is tested over: one of every kind the builder makes
// (each partition kind, the Mount Rainier and fixed-packet layouts, write-once
// and pseudo-overwrite media, a bridge start), with the disc each goes on and
// what a mount of it must find.
#pragma once

#include <vector>

#include "volume_fixture.h"

namespace udfdrv::testing {

struct MountCase {
  const char* Name;
  udf::UdfBuildRequest Request;
  DiscSpec Disc;
  USHORT Kinds;          // partition kinds expected
  ULONG DriveFlags = 0;  // drive flags the probe must set
  ULONG State = 0;       // volume state bits the mount must set
};

inline void PrintTo(const MountCase& c, std::ostream* os) { *os << c.Name; }

std::vector<MountCase> MountImageCases();

}  // namespace udfdrv::testing
