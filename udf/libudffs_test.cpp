/*
 * Checks how MakeTimestamp encodes the time zone under zones set through TZ. Checks that
 * InitVolumeImage fills the templates, volume set identifier, dstring lengths and timestamps, and
 * that SetUdfRevision rewrites every revision field. ZoneScope sets TZ for one scope and restores
 * it afterwards, so results do not depend on the machine's zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "defaults.h"
#include "image.h"

namespace udf {
namespace {

class ZoneScope {
 public:
  // tzset makes the C library re-read TZ, which localtime_r inside MakeTimestamp then uses.
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) m_Old = old;
    m_Had = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the earlier TZ, or removes it when there was none.
  ~ZoneScope() {
    if (m_Had) setenv("TZ", m_Old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string m_Old;
  bool m_Had = false;
};

// Sign-extends the twelve-bit offset: 0xED4 is at least 0x800, so it gives 0xED4 - 0x1000 = -300.
int16_t OffsetMinutes(const Timestamp& ts) {
  int v = ts.TypeAndTimezone & 0x0FFF;
  return int16_t(v >= 0x800 ? v - 0x1000 : v);
}

TEST(Timestamp, CarriesTheOffsetInForceSummerAndWinter) {
  ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");  // a zone with daylight-saving rules
  // 12:00 UTC under a -300 minute offset is 07:00 local; in July the offset is -240 and the hour
  // is 08.
  Timestamp winter = MakeTimestamp(1705320000);  // 2024-01-15 12:00 UTC
  EXPECT_EQ(winter.TypeAndTimezone >> 12, 1);
  EXPECT_EQ(OffsetMinutes(winter), -300);
  EXPECT_EQ(winter.Hour, 7);
  Timestamp summer = MakeTimestamp(1721044800);  // 2024-07-15 12:00 UTC
  EXPECT_EQ(OffsetMinutes(summer), -240);
  EXPECT_EQ(summer.Hour, 8);
  EXPECT_EQ(summer.Year, 2024);
  EXPECT_EQ(summer.Month, 7);
  EXPECT_EQ(summer.Day, 15);
}

TEST(Timestamp, ZonesWithoutDaylightSavingAndEastOfUtc) {
  {
    ZoneScope zone("UTC0");
    EXPECT_EQ(OffsetMinutes(MakeTimestamp(1705320000)), 0);
  }
  // POSIX TZ counts west as positive, so IST-5:30 means 330 minutes east.
  ZoneScope zone("IST-5:30");
  EXPECT_EQ(OffsetMinutes(MakeTimestamp(1705320000)), 330);
}

class VolumeImageInit : public ::testing::Test {
 protected:
  void SetUp() override { InitDefaultDescriptors(); }
  CMemPool pool;
  VolumeImage image{};
};

TEST_F(VolumeImageInit, FillsTemplatesTimeAndVolumeSetIdentifier) {
  ZoneScope zone("UTC0");
  // 0x12345678 seconds after the epoch falls in 1979, hence the year checked below.
  ASSERT_TRUE(InitVolumeImage(image, pool, 0x12345678));
  EXPECT_EQ(image.Revision, 0x0201);
  EXPECT_EQ(image.Flags, uint32_t(UDF_FLAG_LABEL_8BIT));
  const uint8_t* vsi = image.Pvd[0]->VolumeSetIdentifier;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vsi + 1), 15), "12345678KSO-UDF");
  // 16 is the length byte: byte 0 plus the fifteen characters compared above, so the text ends
  // there.
  EXPECT_EQ(vsi[127], 16);
  EXPECT_EQ(image.Pvd[0]->VolumeIdentifier[31], 8);
  EXPECT_EQ(image.Iuvd[0]->Lvi.LvInfo2[35], 1 + std::strlen(kLvInfo2));
  EXPECT_EQ(image.Fsd->CopyrightFileIdentifier[31], 10);
  EXPECT_EQ(image.Lvid->RecordingDateAndTime.Year, 1979);
  EXPECT_EQ(std::memcmp(&image.Fsd->RecordingDateAndTime, &image.Pvd[0]->RecordingDateAndTime, 12), 0);
  ASSERT_NE(image.FirstExtent, nullptr);
  EXPECT_EQ(image.FirstExtent->Type, uint32_t(EXT_USPACE));
}

TEST_F(VolumeImageInit, RevisionSetterRewritesEveryRevisionField) {
  ASSERT_TRUE(InitVolumeImage(image, pool, 1000));
  EXPECT_EQ(SetUdfRevision(image, 0x0250), 0);
  EXPECT_EQ(std::string(image.Pd[0]->PartitionContents.Identifier), "+NSR03");
  EXPECT_EQ(image.LvidImplUse->MaximumUdfWriteRevision, 0x0250);
  // A revision outside the supported set returns 1 and leaves the earlier revision in place.
  EXPECT_EQ(SetUdfRevision(image, 0x0300), 1);
  EXPECT_EQ(image.Revision, 0x0250);
  EXPECT_EQ(SetUdfRevision(image, 0x0150), 0);
  EXPECT_EQ(std::string(image.Pd[0]->PartitionContents.Identifier), "+NSR02");
  uint16_t fsdRev, lvdRev, iuvdRev;
  std::memcpy(&fsdRev, image.Fsd->DomainIdentifier.IdentifierSuffix, 2);
  std::memcpy(&lvdRev, reinterpret_cast<LogicalVolumeDescriptor*>(image.Lvd[0])->DomainIdentifier.IdentifierSuffix, 2);
  std::memcpy(&iuvdRev, image.Iuvd[0]->ImplementationIdentifier.IdentifierSuffix, 2);
  // The suffix bytes are compared as host uint16 values, so these checks assume a little-endian
  // host.
  EXPECT_EQ(fsdRev, 0x0150);
  EXPECT_EQ(lvdRev, 0x0150);
  EXPECT_EQ(iuvdRev, 0x0150);
  EXPECT_EQ(image.LvidImplUse->MinimumUdfReadRevision, 0x0150);
}

}  // namespace
}  // namespace udf
