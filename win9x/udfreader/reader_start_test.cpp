// Loading the reader: what it needs of IFSMgr and the IOS, and its answers
// to the IOS's events.
#include <gtest/gtest.h>

#include "reader.h"
#include "telvorax.h"

namespace telvorax {
namespace {

// DRP_ilb is cleared too, as ReaderAsyncEvent copies it into g_Reader.Ilb whenever that is null.
void Fresh() {
  vxd::testing::ResetVmm();
  vxd::testing::ResetIos();
  vxd::testing::ResetIfs();
  testing::ResetReader();
  ReaderDrp.DRP_ilb = nullptr;
}

TEST(ReaderStart, LoadsOnlyOverTheServicesItNeeds) {
  struct Case {
    const char* Name;
    int IfsVersion;
    bool IosPresent;
    uint16_t Registration;
    bool Loads;
  } cases[] = {
      {"ok", 0x22, true, DRP_REMAIN_RESIDENT, true},
      {"old IFSMgr", 0x21, true, DRP_REMAIN_RESIDENT, false},
      {"no IOS", 0x22, false, DRP_REMAIN_RESIDENT, false},
      {"IOS refuses", 0x22, true, DRP_ABORT, false},
      {"IOS minimise", 0x22, true, DRP_MINIMIZE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from nothing, so a load in one case cannot make the next one pass.
    Fresh();
    vxd::testing::SetIfsVersion(c.IfsVersion);
    vxd::testing::SetIosPresent(c.IosPresent);
    vxd::testing::SetRegistrationResult(c.Registration);
    EXPECT_EQ(VMM_LoadDynamicDevice(The_DDB), c.Loads);
    // A driver that did not load leaves no mount routine behind.
    DCB dcb{};
    VRP vrp{};
    vrp.VRP_device = &dcb;
    dcb.DCB_vrp_ptr = &vrp;
    // The minimise case counts as loaded, so it must take the mount the same way as the ok case.
    EXPECT_EQ(ifs::MountDrive(&dcb) == 2, !c.Loads);
    EXPECT_EQ(g_Reader.Volumes != nullptr, c.Loads);
  }
  // Other control messages succeed and do nothing.
  EXPECT_FALSE(VMM_SystemControl(The_DDB, Device_Init));
  Fresh();
}

TEST(ReaderStart, AsyncEventsRecordCdromAndWormDrives) {
  Fresh();
  ASSERT_TRUE(VMM_LoadDynamicDevice(The_DDB));
  struct Case {
    uint16_t Event;
    uint8_t Type;
    uint8_t Drive;
    uint16_t Result;
    bool Recorded;
  } cases[] = {
      {AEP_CONFIG_DCB, DCB_type_worm, 25, AEP_SUCCESS, true},
      {AEP_CONFIG_DCB, DCB_type_worm, 26, AEP_SUCCESS, false},
      {AEP_CONFIG_DCB, DCB_type_cdrom, 3, AEP_SUCCESS, true},
      {AEP_CONFIG_DCB, DCB_type_disk, 2, AEP_SUCCESS, false},
      {AEP_BOOT_COMPLETE, DCB_type_cdrom, 5, AEP_SUCCESS, false},
      {AEP_1_SEC, DCB_type_cdrom, 6, AEP_SUCCESS, false},
      {77, DCB_type_cdrom, 7, AEP_FAILURE, false},
  };
  // Static so the bottom entry of the chain outlives each case's DCB; its routine does nothing.
  static CallDownEntry port{nullptr, [](IOP*) {}, 0, 0xFFFFFFFF, 0};
  for (const Case& c : cases) {
    DCB dcb{};
    dcb.DCB_device_type = c.Type;
    dcb.DCB_drive_lttr_equiv = c.Drive;
    dcb.DCB_ptr_cd = &port;
    AEP aep{};
    aep.AEP_func = c.Event;
    aep.AEP_dcb = &dcb;
    // The load group number is passed through to the call-down insertion request.
    aep.AEP_lgn = 8;
    ReaderAsyncEvent(&aep);
    EXPECT_EQ(aep.AEP_result, c.Result) << c.Event;
    // The bound check comes first, so an out-of-range drive never indexes Devices.
    EXPECT_EQ(c.Drive < kMaxDrives && g_Reader.Devices[c.Drive] == &dcb, c.Recorded) << int(c.Drive);
    if (c.Recorded) {
      EXPECT_EQ(dcb.DCB_ptr_cd->DCB_cd_io_address, ReaderCallDown);  // on top of the chain
      aep.AEP_func = AEP_UNCONFIG_DCB;
      ReaderAsyncEvent(&aep);
      EXPECT_EQ(g_Reader.Devices[c.Drive], nullptr);
      // Frees the call-down entry the insertion placed above port.
      vxd::_HeapFree(dcb.DCB_ptr_cd, 0);
    }
  }
  // Resets everything for the tests that follow.
  Fresh();
}

}  // namespace
}  // namespace telvorax
