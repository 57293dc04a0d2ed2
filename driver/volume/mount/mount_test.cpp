// Mounting volumes of every kind the builder makes through the CD-ROM class
// device, and the refusals and read-only mounts of damaged ones.
#include <map>
#include <set>
#include <string>

#include "volume_cases.h"
#include "udf_test_support.h"

namespace {

using namespace udfdrv::testing;
using udf::UdfBuildRequest;

class MountTable : public VolumeTest, public ::testing::WithParamInterface<MountCase> {};

// The volumes whose space bitmap or metadata bitmap this driver runs, on
// discs written in place by drives that write them: writable. The others
// stay read-only, each with the reason when the drive could have written it.
const std::set<std::string> kWritable = {"packets150_anchor312", "plain150", "plain200", "sparable150", "sparable200", "mrw150_mrw_drive",
                                         "bridge200_start64", "metadata250", "metadata260_mirror"};

TEST_P(MountTable, MountsWithItsPartitionsWritableWhereTheDriverMay) {
  const MountCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BuildAndInsert(*this, c));
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  EXPECT_EQ(ULONG(VcbMounted), vcb->VcbCondition);
  EXPECT_EQ(c.Kinds, vcb->PartitionTable->KindsPresent & c.Kinds);
  const bool writable = kWritable.count(c.Name) != 0;
  EXPECT_EQ(!writable, bool(vcb->VcbState & VCB_STATE_READ_ONLY)) << std::hex << vcb->WriteRefusal;
  if (writable) {
    const ULONG expected = std::string(c.Name).starts_with("metadata") ? UdfSpaceMetadataBitmap : UdfSpaceBitmap;
    EXPECT_TRUE(vcb->SpaceManager && vcb->SpaceManager->Type == expected && NT_SUCCESS(vcb->WriteRefusal));
  }
  EXPECT_EQ(c.DriveFlags, vcb->DriveContext->DriveFlags & c.DriveFlags) << std::hex << vcb->DriveContext->DriveFlags;
  EXPECT_EQ(c.State, vcb->VcbState & c.State);
  EXPECT_EQ(c.State & VCB_STATE_FIXED_PACKET, vcb->VcbState & VCB_STATE_FIXED_PACKET);
  ASSERT_NE(nullptr, vcb->RootIndexFcb);
  EXPECT_TRUE(vcb->RootIndexFcb->FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_GT(vcb->RootIndexFcb->Header.FileSize.QuadPart, 0);
  EXPECT_EQ(14, cdrom_->Vpb->VolumeLabelLength);  // "TESTVOL"
  EXPECT_EQ(u'T', cdrom_->Vpb->VolumeLabel[0]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MountTable, ::testing::ValuesIn(MountCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

namespace {

using Histogram = std::map<UCHAR, int>;

struct TraceCase {
  const char* Name;
  udf::UdfBuildRequest Request;
  DiscSpec Disc;
  Histogram Commands;  // operation code -> commands a mount sends
};

std::vector<TraceCase> TraceCases() {
  using namespace udf::test;
  return {
      // TEST UNIT READY before each command that needs a ready unit, one
      // REQUEST SENSE, the profile and the feature queries, the disc and
      // track information, the TOC of a closed session, the drive's defect
      // management features (asked for its reallocation: two questions, one
      // where the drive manages defects itself), one READ(10) per
      // descriptor block (entries come through the metadata stream's cache,
      // with the blocks after them read ahead), the disc structures of the
      // profile's rules; on a volume with a space bitmap, the bitmap and the
      // integrity descriptor once more before it may be written.
      {"dvd_plus_rw", RewritableRequest(1, 20000, false), DiscSpec{},
       {{0x00, 8}, {0x03, 1}, {0x28, 14}, {0x43, 1}, {0x46, 4}, {0x51, 1}, {0x52, 2}, {0x5A, 1}, {0xAD, 2}}},
      {"dvd_plus_rw_4_7gb", RewritableRequest(1, 2295104, false), DiscSpec{0x1A, "dvd-rw", "complete", 2295104, 0},
       {{0x00, 8}, {0x03, 1}, {0x28, 17}, {0x43, 1}, {0x46, 4}, {0x51, 1}, {0x52, 2}, {0x5A, 1}, {0xAD, 2}}},
      {"dvd_r_vat", WriteOnceRequest(1, 5000), DiscSpec{0x11, "dvd-rw", "complete", 20000, 0},
       {{0x00, 7}, {0x03, 1}, {0x28, 11}, {0x43, 1}, {0x46, 3}, {0x51, 1}, {0x52, 2}, {0x5A, 1}}},
      // The defect tables (READ CAPACITY, the "SIP" block and the 49 blocks
      // of the seven table copies) and the write parameters tried on the raw
      // fixed-packet track.
      {"cd_rw_mrw_legacy", [] { auto r = RewritableRequest(0, 12000, false); r.MountRainier = true; return r; }(),
       DiscSpec{0x0A, "cd-rw-nomrw", "mrw", 20000, 0},
       {{0x00, 12}, {0x03, 1}, {0x25, 1}, {0x28, 63}, {0x43, 1}, {0x46, 5}, {0x51, 1}, {0x52, 2}, {0x55, 2}, {0x5A, 3},
        {0xAD, 1}}},
      // On pseudo-overwrite media the space manager reads the disc and the
      // track information again for its writable ranges, and the probe the
      // drive's spare area information.
      {"bd_r_pow", PseudoOverwriteRequest(40000), DiscSpec{0x41, "bd-pow", "pow", 60000, 0, false, true},
       {{0x00, 9}, {0x03, 1}, {0x28, 11}, {0x46, 3}, {0x51, 2}, {0x52, 3}, {0x5A, 1}, {0xAD, 3}}},
  };
}

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.Name; }

class MountTrace : public VolumeTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(MountTrace, CommandsOfAMountArePinned) {
  const TraceCase& c = GetParam();
  Build(c.Request);
  DiscSpec disc = c.Disc;
  if (disc.Profile == 0x11) disc.DataBlocks = imageBlocks_;
  Insert(disc);
  CdRomTakeTrace(cdrom_);
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  Histogram seen;
  ULONG blocksRead = 0;
  for (const auto& cdb : CdRomTakeTrace(cdrom_)) {
    seen[cdb[0]]++;
    if (cdb[0] == 0x28) blocksRead += ULONG(cdb[7]) << 8 | cdb[8];
  }
  std::string got;
  for (auto [op, n] : seen) got += std::to_string(op) + ":" + std::to_string(n) + " ";
  EXPECT_EQ(c.Commands, seen) << got;
  // One block per READ(10) for the anchor, the descriptor sequences, the
  // integrity descriptor and the file set, a page (two blocks) for the
  // entries read through the metadata stream, and 64 KB for the entries
  // after the first one read (read ahead); never the directories. The space
  // bitmap is read whole once, by the space manager.
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  const ULONG bitmap = vcb->SpaceManager && vcb->SpaceManager->Type == UdfSpaceBitmap
                           ? vcb->SpaceManager->Bitmap.BufferLength / 2048 : 0;
  EXPECT_LE(ULONG(seen[0x28]), blocksRead);
  EXPECT_GE(2 * ULONG(seen[0x28]) + 32 + bitmap, blocksRead);
}

INSTANTIATE_TEST_SUITE_P(Profiles, MountTrace, ::testing::ValuesIn(TraceCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
