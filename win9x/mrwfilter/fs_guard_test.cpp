// The file-system hook: which calls are refused as write-protected on a mapped drive,
// and that everything passes on drives that are not mapped.
#include <gtest/gtest.h>

#include "mrw_disc.h"

namespace pelkod {
namespace {

using namespace pelkod::testing;

// Each call that reaches Fsd counts here; Refused resets it to zero before every call.
int g_fsdCalls;
int Fsd(ioreq*) {
  ++g_fsdCalls;
  return 0;
}

// SetUp resets every simulated layer and the filter before Device_Init, so no slot carries over
// from an earlier test; TearDown clears the filter and IFS again.
class MrwGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    vxd::testing::ResetVmm();
    vxd::testing::ResetIos();
    vxd::testing::ResetIfs();
    ResetFilter();
    ASSERT_FALSE(VMM_SystemControl(PELKOD_DDB, Device_Init));
  }
  void TearDown() override {
    ResetFilter();
    vxd::testing::ResetIfs();
  }
  // The call as IFSMgr passes it to the hooks; true when refused.
  static bool Refused(int fn, int drive, uint8_t flags, uint16_t options) {
    ioreq ir{};
    ir.ir_flags = flags;
    ir.ir_options = options;
    g_fsdCalls = 0;
    // The call goes through the installed hook chain, so FsWriteGuard sees it before Fsd does.
    int rc = ifs::CallHandle(Fsd, fn, drive, ir);
    // Only two outcomes are valid: refused with the FSD never called, or passed with 0 and exactly
    // one FSD call; anything else fails here.
    EXPECT_TRUE((rc == ERROR_WRITE_PROTECT && g_fsdCalls == 0) || (rc == 0 && g_fsdCalls == 1)) << fn;
    return rc == ERROR_WRITE_PROTECT;
  }
  // Only its address is used, as the non-null Dcb that the guard requires of a slot.
  DCB fake{};
};

struct Call {
  int Fn;
  uint8_t Flags;
  uint16_t Options;
  bool Refused;
};
// Each row is one call with its flags and options, and whether a mapped drive must refuse it. The
// SHARE_DENYNONE row checks that share bits above the low three access bits do not count as write
// access.
const Call kCalls[] = {
    {IFSFN_READ, 0, 0, false},         {IFSFN_WRITE, 0, 0, true},         {IFSFN_CLOSE, 0, 0, false},
    {IFSFN_COMMIT, 0, 0, true},        {IFSFN_FINDNEXT, 0, 0, false},     {IFSFN_FINDCLOSE, 0, 0, false},
    {IFSFN_FILETIMES, 0, 0, false},    {IFSFN_FILETIMES, 4, 0, false},    {IFSFN_FILETIMES, 6, 0, false},
    {IFSFN_FILETIMES, 1, 0, true},     {IFSFN_FILETIMES, 5, 0, true},     {IFSFN_FILETIMES, 7, 0, true},
    {IFSFN_DELETE, 0, 0, true},        {IFSFN_DIR, 0, 0, true},           {IFSFN_DIR, 1, 0, true},
    {IFSFN_DIR, 2, 0, false},          {IFSFN_FILEATTRIB, 0, 0, false},   {IFSFN_FILEATTRIB, 2, 0, false},
    {IFSFN_FILEATTRIB, 4, 0, false},   {IFSFN_FILEATTRIB, 6, 0, false},   {IFSFN_FILEATTRIB, 8, 0, false},
    {IFSFN_FILEATTRIB, 1, 0, true},    {IFSFN_FILEATTRIB, 3, 0, true},    {IFSFN_FILEATTRIB, 5, 0, true},
    {IFSFN_FILEATTRIB, 7, 0, true},    {IFSFN_FLUSH, 0, 0, true},         {IFSFN_RENAME, 0, 0, true},
    {IFSFN_OPEN, ACCESS_READONLY, ACTION_OPENEXISTING, false},
    {IFSFN_OPEN, SHARE_DENYNONE | ACCESS_READONLY, ACTION_OPENEXISTING, false},
    {IFSFN_OPEN, ACCESS_READONLY, ACTION_OPENALWAYS, true},
    {IFSFN_OPEN, ACCESS_READONLY, ACTION_REPLACEEXISTING, true},
    {IFSFN_OPEN, ACCESS_READONLY, 0x12, true},
    {IFSFN_OPEN, ACCESS_WRITEONLY, ACTION_OPENEXISTING, true},
    {IFSFN_OPEN, ACCESS_READWRITE, ACTION_OPENEXISTING, true},
    {IFSFN_DASDIO, 0, 0, false},       {IFSFN_DASDIO, 1, 0, true},        {IFSFN_SEARCH, 0, 0, false},
    {IFSFN_GETDISKINFO, 0, 0, false},  {IFSFN_IOCTL16DRIVE, 0, 0, false},
};

TEST_F(MrwGuard, OnAMappedDriveCallsThatChangeTheVolumeAreRefused) {
  // The guard reads MrwDriveTable[drive - 1], so slot 4 is drive 5, the drive every call below
  // uses.
  MrwDriveTable[4] = {&fake, nullptr, kMediumExamined | kDriveReadsMethod2 | kDiscMapped};
  for (auto& c : kCalls) EXPECT_EQ(Refused(c.Fn, 5, c.Flags, c.Options), c.Refused) << c.Fn << '/' << int(c.Flags);
}

TEST_F(MrwGuard, OtherDrivesPassEverything) {
  struct Slot {
    DCB* Dcb;
    uint32_t Flags;
  } slots[] = {
      {&fake, kMediumExamined | kDriveReadsMethod2},                                // not a Mount Rainier disc
      {&fake, kMediumExamined | kDriveHasMrw | kDriveReadsMethod2 | kDiscMapped},  // the drive maps it
      {&fake, kMediumExamined | kDiscMapped},                                      // no Method 2
      {nullptr, kMediumExamined | kDriveReadsMethod2 | kDiscMapped},               // no device recorded
  };
  for (auto& s : slots) {
    // Each variant lacks a condition the guard needs: a mapped disc, mapping left to the filter,
    // Method 2 reading, or a recorded device.
    MrwDriveTable[4] = {s.Dcb, nullptr, s.Flags};
    for (auto& c : kCalls) EXPECT_FALSE(Refused(c.Fn, 5, c.Flags, c.Options)) << c.Fn << " flags " << s.Flags;
  }
  MrwDriveTable[4] = {&fake, nullptr, kMediumExamined | kDriveReadsMethod2 | kDiscMapped};
  // Slot 4 is mapped again, so these writes pass only because drives 4 and 6 use neighbouring
  // slots and 0 and -1 lie below the guard's range.
  for (int drive : {0, 4, 6, 27, -1}) EXPECT_FALSE(Refused(IFSFN_WRITE, drive, 0, 0)) << drive;
}

}  // namespace
}  // namespace pelkod
