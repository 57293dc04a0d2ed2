// The filter's start and its asynchronous events: registration and hook at
// Device_Init, the call-down inserted on SCSI CD-ROM devices only, the slot
// emptied at unconfiguration, and unknown events answered with failure.
#include <gtest/gtest.h>

#include "mrw_disc.h"
#include "ostrel/mmc/disc_state.h"

namespace pelkod {
namespace {

using namespace pelkod::testing;

// Walks the device's call-down chain. The first entry whose routine is OnIORequest decides, and it
// counts only if it carries the 0x80000 demand bit.
bool Filtered(const DCB* dcb) {
  for (const CallDownEntry* e = dcb->DCB_ptr_cd; e != nullptr; e = e->DCB_cd_next)
    if (e->DCB_cd_io_address == OnIORequest) return (e->DCB_cd_flags & 0x80000) != 0;
  return false;
}

class MrwStart : public ::testing::Test {
 protected:
  // Every test starts with an MRW disc inserted, holding one defect entry at block 70.
  void SetUp() override {
    std::string err;
    MrwDiscLayout layout;
    layout.Defects = {{70, ostrel::mmc::MrwRawSpareBlock(70, 0)}};
    ASSERT_TRUE(InsertMrwDisc(layout, &err)) << err;
  }
  // StopFilter gets null when a test has already stopped the filter itself.
  void TearDown() override { StopFilter(dcb); }
  DCB* dcb = nullptr;
};

TEST_F(MrwStart, DeviceInitRegistersAndHooks) {
  vxd::testing::ClearDebugTrace();
  dcb = StartFilter();
  ASSERT_NE(dcb, nullptr);
  std::string trace = vxd::testing::DebugTrace();
  EXPECT_NE(trace.find("PELKOD:Before DeviceInit\n"), std::string::npos);
  EXPECT_NE(trace.find("PELKOD:After DeviceInit\n"), std::string::npos);
  EXPECT_NE(MrwDrp.DRP_ilb, nullptr);
  EXPECT_NE(MrwPreviousHook, nullptr);
  EXPECT_TRUE(Filtered(dcb));
  // Only Device_Init does anything; the others succeed.
  EXPECT_FALSE(VMM_SystemControl(PELKOD_DDB, Init_Complete));
  EXPECT_FALSE(VMM_SystemControl(PELKOD_DDB, Sys_Critical_Init));
}

TEST_F(MrwStart, OnlySCSICdRomDevicesAreFiltered) {
  struct Case {
    uint8_t Bus, Type;
    bool Filtered;
  } cases[] = {{1, DCB_type_cdrom, true}, {0, DCB_type_cdrom, false}, {1, DCB_type_disk, false}, {1, DCB_type_worm, false}};
  for (auto& c : cases) {
    dcb = StartFilter({c.Bus, c.Type});
    ASSERT_NE(dcb, nullptr);
    EXPECT_EQ(Filtered(dcb), c.Filtered) << int(c.Bus) << ' ' << int(c.Type);
    // On an unfiltered device, requests never reach the filter, so a media check leaves the slot
    // empty.
    if (!c.Filtered) {
      MediaCheck(dcb);
      EXPECT_EQ(MrwDriveTable[kDrive].Dcb, nullptr);
    }
    StopFilter(dcb);
    dcb = nullptr;
  }
}

TEST_F(MrwStart, UnconfigurationEmptiesTheSlot) {
  dcb = StartFilter();
  // The baseline is taken before MediaCheck builds the drive table, so after unconfiguration the
  // count should be no higher.
  size_t before = vxd::testing::HeapBlocksInUse();
  ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);
  ASSERT_NE(MrwDriveTable[kDrive].Table, nullptr);
  ios::UnconfigureDevice(dcb);
  EXPECT_EQ(MrwDriveTable[kDrive].Dcb, nullptr);
  EXPECT_EQ(MrwDriveTable[kDrive].Table, nullptr);
  EXPECT_EQ(MrwDriveTable[kDrive].Flags, 0u);
  EXPECT_LE(vxd::testing::HeapBlocksInUse(), before);  // the table and its entries went
  // The device back: the slot fills at its first request.
  ios::DeviceOptions o;
  o.BusType = 1;
  o.Atapi = false;
  // A device configured again keeps an empty slot until its first request reaches the filter.
  dcb = ios::ConfigureDevice(kLetter, kDrive, o);
  EXPECT_EQ(MrwDriveTable[kDrive].Dcb, nullptr);
  ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);
  EXPECT_EQ(MrwDriveTable[kDrive].Dcb, dcb);
  EXPECT_TRUE(MappingActive(MrwDriveTable[kDrive]));
}

TEST_F(MrwStart, OtherEventsAreAnsweredWithFailure) {
  dcb = StartFilter();
  struct Case {
    uint16_t Func, Result;
    const char* Trace;
  } cases[] = {{AEP_BOOT_COMPLETE, AEP_SUCCESS, "PELKOD:AEP_BOOT_COMPLETE\n"},
               {AEP_INITIALIZE, AEP_FAILURE, "PELKOD:AEP_FAILURE(AEP_func=0x0)\n"},
               {AEP_1_SEC, AEP_FAILURE, "PELKOD:AEP_FAILURE(AEP_func=0x8)\n"},
               {0x1F, AEP_FAILURE, "PELKOD:AEP_FAILURE(AEP_func=0x1f)\n"}};
  // The trace must equal the expected line exactly, so each event prints one line and nothing
  // else.
  for (auto& c : cases) {
    vxd::testing::ClearDebugTrace();
    AEP aep{};
    aep.AEP_func = c.Func;
    aep.AEP_dcb = dcb;
    OnAsyncEvent(&aep);
    EXPECT_EQ(aep.AEP_result, c.Result) << c.Func;
    EXPECT_EQ(vxd::testing::DebugTrace(), c.Trace);
  }
  // Unconfiguring a device numbered beyond Z: touches no slot.
  ASSERT_EQ(MediaCheck(dcb), IORS_SUCCESS);
  DCB other = *dcb;
  // A drive number past the table, as unconfiguration must ignore it.
  other.DCB_drive_lttr_equiv = 40;
  AEP aep{};
  aep.AEP_func = AEP_UNCONFIG_DCB;
  aep.AEP_dcb = &other;
  OnAsyncEvent(&aep);
  EXPECT_EQ(aep.AEP_result, AEP_SUCCESS);
  // The real drive's slot is untouched and still mapping.
  EXPECT_TRUE(MappingActive(MrwDriveTable[kDrive]));
}

}  // namespace
}  // namespace pelkod
