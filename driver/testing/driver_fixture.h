// Test fixture: the driver loaded over the kernel substitute, with a mounted
// volume record over a CD-ROM device, and the driver's unload for tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "nt/harness.h"
#include "nt/idle.h"
#include "udf_requests.h"

// Loads the driver; FALSE when DriverEntry failed.
NTSTATUS LoadUdfDriver(PDRIVER_OBJECT* driver);
// Undoes DriverEntry: what the driver never does itself, since it stays loaded.
void UnloadUdfDriver(PDRIVER_OBJECT driver);
// The driver's pool still allocated, without the CRC table it keeps for life.
std::vector<POOL_TAG_USAGE> UdfPoolInUse();

struct TestVolume {
  PDEVICE_OBJECT Storage = nullptr;
  PVOLUME_DEVICE_OBJECT Volume = nullptr;
  PVCB Vcb = nullptr;
};
// A volume device and its VCB over a new CD-ROM device, as the mount makes them.
TestVolume MakeTestVolume(PDRIVER_OBJECT udf, const char16_t* storageName);
void DestroyTestVolume(TestVolume& v);

class UdfDriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A request context of the volume, as dispatch would build it.
  PIRP_CONTEXT NewContext(UCHAR major, BOOLEAN wait);
  // Installs a common routine for the test only.
  void Route(UCHAR major, UDF_COMMON_ROUTINE routine);
  // A file object opened on the volume; `synchronous` gives FO_SYNCHRONOUS_IO.
  PFILE_OBJECT OpenOnVolume(bool synchronous);
  // A file record in the volume's table (directory kinds get a link to `parent`).
  PFCB MakeFcb(NODE_TYPE_CODE kind, ULONG block, PFCB parent);

  PDRIVER_OBJECT driver_ = nullptr;
  TestVolume volume_;
  std::vector<PFILE_OBJECT> files_;
};
