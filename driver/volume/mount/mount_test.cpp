// Mounting volumes of every kind the builder makes through the CD-ROM class
// device, and the refusals and read-only mounts of damaged ones.
#include "../../testing/volume_fixture.h"
#include "test_support.h"

namespace {

using namespace udfdrv::testing;
using udf::UdfBuildRequest;

struct MountCase {
  const char* Name;
  UdfBuildRequest Request;
  DiscSpec Disc;
  USHORT Kinds;  // partition kinds expected
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.Name; }

UdfBuildRequest WithStart(UdfBuildRequest r, uint32_t start) {
  r.StartBlock = start;
  r.Flags |= udf::UDF_FLAG_BRIDGE;
  return r;
}

std::vector<MountCase> Cases() {
  using namespace udf::test;
  UdfBuildRequest mirror = RewritableRequest(3, 20000, false);
  mirror.FullMirror = true;
  DiscSpec dvdPlusRw;
  DiscSpec dvdR{0x11, "dvd-rw", "complete", 20000, 0};
  DiscSpec dvdRAppendable{0x11, "dvd-rw", "appendable", 20000, 0};
  DiscSpec packets{0x1A, "dvd-rw", "complete", 26000, 0, true};
  DiscSpec mrwLegacy{0x0A, "cd-rw-nomrw", "mrw", 20000, 0};
  DiscSpec mrwDrive{0x0A, "cd-rw", "mrw", 20000, 0};
  DiscSpec pow{0x41, "bd-pow", "pow", 60000, 0, false, true};
  UdfBuildRequest mrwRequest = RewritableRequest(0, 12000, false);
  mrwRequest.MountRainier = true;
  return {
      {"packets150_anchor312", RewritableRequest(0, 20000, false), packets, UDF_KIND_TYPE1},
      {"mrw150_legacy_drive", mrwRequest, mrwLegacy, UDF_KIND_TYPE1},
      {"mrw150_mrw_drive", mrwRequest, mrwDrive, UDF_KIND_TYPE1},
      {"pow260", PseudoOverwriteRequest(40000), pow, UDF_KIND_TYPE1 | UDF_KIND_METADATA},
      {"plain150", RewritableRequest(0, 20000, false), dvdPlusRw, UDF_KIND_TYPE1},
      {"plain200", RewritableRequest(1, 20000, false), dvdPlusRw, UDF_KIND_TYPE1},
      {"sparable150", RewritableRequest(0, 20000, true), dvdPlusRw, UDF_KIND_SPARABLE},
      {"sparable200", RewritableRequest(1, 20000, true), dvdPlusRw, UDF_KIND_SPARABLE},
      {"metadata250", RewritableRequest(2, 20000, false), dvdPlusRw, UDF_KIND_TYPE1 | UDF_KIND_METADATA},
      {"metadata260_mirror", mirror, dvdPlusRw, UDF_KIND_TYPE1 | UDF_KIND_METADATA},
      {"vat150", WriteOnceRequest(0, 5000), dvdR, UDF_KIND_TYPE1 | UDF_KIND_VIRTUAL},
      {"vat200", WriteOnceRequest(1, 5000), dvdR, UDF_KIND_TYPE1 | UDF_KIND_VIRTUAL},
      {"vat200_appendable", WriteOnceRequest(1, 5000), dvdRAppendable, UDF_KIND_TYPE1 | UDF_KIND_VIRTUAL},
      {"bridge200_start64", WithStart(RewritableRequest(1, 20000 - 64, false), 64), DiscSpec{0x1A, "dvd-rw", "complete", 20000, 0},
       UDF_KIND_TYPE1},
  };
}

class MountTable : public VolumeTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountTable, MountsReadOnlyWithItsPartitions) {
  const MountCase& c = GetParam();
  Build(c.Request);
  DiscSpec disc = c.Disc;
  if (disc.DataBlocks == 0 && disc.Profile == 0x11) disc.DataBlocks = imageBlocks_;
  Insert(disc);
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  EXPECT_EQ(ULONG(VcbMounted), vcb->VcbCondition);
  EXPECT_EQ(c.Kinds, vcb->PartitionTable->KindsPresent & c.Kinds);
  EXPECT_TRUE(vcb->VcbState & VCB_STATE_READ_ONLY);
  ASSERT_NE(nullptr, vcb->RootIndexFcb);
  EXPECT_TRUE(vcb->RootIndexFcb->FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_GT(vcb->RootIndexFcb->Header.FileSize.QuadPart, 0);
  EXPECT_EQ(14, cdrom_->Vpb->VolumeLabelLength);  // "TESTVOL"
  EXPECT_EQ(u'T', cdrom_->Vpb->VolumeLabel[0]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MountTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
