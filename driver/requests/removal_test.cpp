// Taking a mounted volume away: shutdown, and the PnP removal requests for
// the CD-ROM device under it. The fixture's teardown dismounts and checks
// that no pool is left.
#include "nt/cdrom_class.h"
#include "udf_requests.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

class RemovalTest : public VolumeTest {
 protected:
  void MountDvdPlusRw(int backgroundFormat = -1) {
    ASSERT_NO_FATAL_FAILURE(Build(udf::test::RewritableRequest(1, 20000, false)));
    DiscSpec disc;
    disc.BackgroundFormat = backgroundFormat;
    ASSERT_NO_FATAL_FAILURE(Insert(disc));
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    ASSERT_NE(nullptr, Vcb());
  }
  static ULONG Count(const std::vector<std::vector<UCHAR>>& trace, UCHAR opcode) {
    ULONG n = 0;
    for (const auto& cdb : trace) n += !cdb.empty() && cdb[0] == opcode;
    return n;
  }
};

TEST_F(RemovalTest, ShutdownTellsTheDeviceOnceAndTheVolumeStillDismountsClean) {
  ASSERT_NO_FATAL_FAILURE(MountDvdPlusRw());
  CdRomTakeTrace(cdrom_);
  IoShutdownSystem();
  EXPECT_TRUE(Vcb()->VcbState & VCB_STATE_SHUTDOWN);
  EXPECT_TRUE(UdfData.ShutdownStarted);
  EXPECT_EQ(1u, CdRomCounters(cdrom_).Shutdowns);
  EXPECT_EQ(0u, Count(CdRomTakeTrace(cdrom_), 0x5B)) << "no background format to stop";
  IoShutdownSystem();
  EXPECT_EQ(1u, CdRomCounters(cdrom_).Shutdowns) << "a volume is shut down once";
}

TEST_F(RemovalTest, ShutdownStopsABackgroundFormatStillRunning) {
  ASSERT_NO_FATAL_FAILURE(MountDvdPlusRw(2));
  CdRomTakeTrace(cdrom_);
  IoShutdownSystem();
  auto trace = CdRomTakeTrace(cdrom_);
  ASSERT_EQ(1u, Count(trace, 0x5B));
  for (const auto& cdb : trace)
    if (cdb[0] == 0x5B) {
      EXPECT_EQ(1, cdb[1] & 1) << "immediate";
      EXPECT_EQ(0, cdb[2]) << "DVD+RW stops with close function 0";
    }
  UCHAR info[UDF_DISC_INFO_LENGTH];
  ASSERT_EQ(STATUS_SUCCESS, UdfReadDiscInfo(Vcb()->DriveContext, info));
  EXPECT_NE(2, info[7] & 3) << "the format no longer runs";
  EXPECT_FALSE(Vcb()->DriveContext->MediumLocked) << "the medium is unlocked again";
  EXPECT_EQ(1u, CdRomCounters(cdrom_).Shutdowns);
}

}  // namespace
