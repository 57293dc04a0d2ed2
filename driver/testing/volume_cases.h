// The volumes of every kind the builder makes, on the discs they are
// written to: the table the mount tests mount and the request tests read.
#pragma once

#include <ostream>
#include <vector>

#include "udf_test_support.h"
#include "volume_fixture.h"

namespace udfdrv::testing {

struct MountCase {
  const char* Name;
  udf::UdfBuildRequest Request;
  DiscSpec Disc;
  USHORT Kinds;            // partition kinds expected
  ULONG DriveFlags = 0;    // drive flags the probe must set
  ULONG State = 0;         // volume state bits the mount must set
};

inline void PrintTo(const MountCase& c, std::ostream* os) { *os << c.Name; }

inline udf::UdfBuildRequest WithStart(udf::UdfBuildRequest r, uint32_t start) {
  r.StartBlock = start;
  r.Flags |= udf::UDF_FLAG_BRIDGE;
  return r;
}

inline std::vector<MountCase> MountCases() {
  using namespace udf::test;
  udf::UdfBuildRequest mirror = RewritableRequest(3, 20000, false);
  mirror.FullMirror = true;
  DiscSpec dvdPlusRw;
  DiscSpec dvdR{0x11, "dvd-rw", "complete", 20000, 0};
  DiscSpec dvdRAppendable{0x11, "dvd-rw", "appendable", 20000, 0};
  DiscSpec packets{0x1A, "dvd-rw", "complete", 26000, 0, true};
  DiscSpec mrwLegacy{0x0A, "cd-rw-nomrw", "mrw", 20000, 0};
  DiscSpec mrwDrive{0x0A, "cd-rw", "mrw", 20000, 0};
  DiscSpec pow{0x41, "bd-pow", "pow", 60000, 0, false, true};
  udf::UdfBuildRequest mrwRequest = RewritableRequest(0, 12000, false);
  mrwRequest.MountRainier = true;
  return {
      {"packets150_anchor312", RewritableRequest(0, 20000, false), packets, UDF_KIND_TYPE1, UDF_DRIVE_FIXED_PACKETS,
       VCB_STATE_FIXED_PACKET},
      {"mrw150_legacy_drive", mrwRequest, mrwLegacy, UDF_KIND_TYPE1, UDF_DRIVE_MRW_TRANSLATE},
      {"mrw150_mrw_drive", mrwRequest, mrwDrive, UDF_KIND_TYPE1, UDF_DRIVE_MRW_FEATURE},
      {"pow260", PseudoOverwriteRequest(40000), pow, UDF_KIND_TYPE1 | UDF_KIND_METADATA, UDF_DRIVE_PSEUDO_OVERWRITE},
      {"plain150", RewritableRequest(0, 20000, false), dvdPlusRw, UDF_KIND_TYPE1},
      {"plain200", RewritableRequest(1, 20000, false), dvdPlusRw, UDF_KIND_TYPE1},
      {"sparable150", RewritableRequest(0, 20000, true), dvdPlusRw, UDF_KIND_SPARABLE},
      {"sparable200", RewritableRequest(1, 20000, true), dvdPlusRw, UDF_KIND_SPARABLE},
      {"metadata250", RewritableRequest(2, 20000, false), dvdPlusRw, UDF_KIND_TYPE1 | UDF_KIND_METADATA},
      {"metadata260_mirror", mirror, dvdPlusRw, UDF_KIND_TYPE1 | UDF_KIND_METADATA, 0, VCB_STATE_MIRROR_IN_USE},
      {"vat150", WriteOnceRequest(0, 5000), dvdR, UDF_KIND_TYPE1 | UDF_KIND_VIRTUAL},
      {"vat200", WriteOnceRequest(1, 5000), dvdR, UDF_KIND_TYPE1 | UDF_KIND_VIRTUAL},
      {"vat200_appendable", WriteOnceRequest(1, 5000), dvdRAppendable, UDF_KIND_TYPE1 | UDF_KIND_VIRTUAL},
      {"bridge200_start64", WithStart(RewritableRequest(1, 20000 - 64, false), 64), DiscSpec{0x1A, "dvd-rw", "complete", 20000, 0},
       UDF_KIND_TYPE1},
  };
}

// Builds the case's volume and puts its disc into the drive (write-once
// discs recorded up to the image's end).
inline void BuildAndInsert(VolumeTest& test, const MountCase& c) {
  test.Build(c.Request);
  DiscSpec disc = c.Disc;
  if (disc.DataBlocks == 0 && disc.Profile == 0x11) disc.DataBlocks = test.imageBlocks_;
  test.Insert(disc);
}

}  // namespace udfdrv::testing
