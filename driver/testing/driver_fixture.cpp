/*
 * Loads the driver over the kernel substitute and builds, for each test, a mounted volume over a
 * CD-ROM device whose own test driver completes every request with success. It also hands out
 * request contexts, file objects and file records tied to that volume. SetUp loads the driver and
 * then makes the volume. TearDown runs the reverse: wait for idle, drop the file objects, destroy
 * the volume, clear every routine the driver installed, wait again, then check that no driver pool
 * is left.
 */
#include "driver_fixture.h"

#include "driver_lifetime.h"

namespace {

// Completes each IRP at once with success, so requests sent down to the storage device never fail
// or pend.
NTSTATUS StorageDispatch(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
NTSTATUS StorageEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Every major function slot points at the same completing routine.
  for (auto& f : driver->MajorFunction) f = StorageDispatch;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS LoadUdfDriver(PDRIVER_OBJECT* driver) { return IoLoadDriver(DriverEntry, u"OstrelUDF", driver); }

void UnloadUdfDriver(PDRIVER_OBJECT driver) {
  UdfHostUnloadDriver(driver);
  // The loop uses <= so the last major function is cleared too, including any routine a test
  // installed through Route.
  for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) UdfSetCommonRoutine(major, nullptr);
  UdfSetCompleteMdlRoutine(nullptr);
  UdfSetShutdownRoutine(nullptr);
  UdfSetVerifyRoutine(nullptr);
  UdfSetDismountRoutine(nullptr);
  UdfSetVolumeTimerRoutines(nullptr, nullptr);
  UdfSetAllocationTimerRoutine(nullptr);
}

std::vector<POOL_TAG_USAGE> UdfPoolInUse() { return UdfHostPoolInUse(); }

TestVolume MakeTestVolume(PDRIVER_OBJECT udf, const char16_t* storageName) {
  TestVolume v;
  PDRIVER_OBJECT storageDriver = nullptr;
  EXPECT_EQ(STATUS_SUCCESS, IoLoadDriver(StorageEntry, u"TestCdRom", &storageDriver));
  // Length counts bytes, two per char16_t: "\\Device\\CdRom0" is 14 characters, so 28 bytes;
  // MaximumLength is then set equal to it, with no terminator counted.
  UNICODE_STRING name{static_cast<USHORT>(std::char_traits<char16_t>::length(storageName) * 2), 0,
                      const_cast<PWSTR>(storageName)};
  name.MaximumLength = name.Length;
  EXPECT_EQ(STATUS_SUCCESS,
            IoCreateDevice(storageDriver, 0, &name, FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA, FALSE, &v.Storage));
  PDEVICE_OBJECT device = nullptr;
  // The extension size is what VolumeDeviceObject adds past DEVICE_OBJECT, which makes the cast to
  // a volume device object valid.
  EXPECT_EQ(STATUS_SUCCESS, IoCreateDevice(udf, sizeof(VolumeDeviceObject) - sizeof(DEVICE_OBJECT), nullptr,
                                           FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &device));
  v.Volume = reinterpret_cast<PVOLUME_DEVICE_OBJECT>(device);
  // The posting counters and overflow queue start zero and empty before any request reaches the
  // volume.
  v.Volume->PostedRequestCount = 0;
  v.Volume->OverflowQueueCount = 0;
  InitializeListHead(&v.Volume->OverflowQueue);
  KeInitializeSpinLock(&v.Volume->OverflowQueueSpinLock);
  ExSetLockClass(&v.Volume->OverflowQueueSpinLock, &UdfSpinLockClass);
  // The mount gives the volume a VPB of its own.
  auto* vpb = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VPB), TAG("Vpb ")));
  // Zeroing leaves every VPB field not set below at zero.
  std::memset(vpb, 0, sizeof(*vpb));
  vpb->Type = IO_TYPE_VPB;
  vpb->RealDevice = v.Storage;
  vpb->DeviceObject = device;
  vpb->Flags = VPB_MOUNTED;
  v.Vcb = &v.Volume->Vcb;
  KeEnterCriticalRegion();
  // UdfInitVolume runs inside a critical region, as the driver's own calls do.
  EXPECT_TRUE(UdfInitVolume(nullptr, v.Vcb, v.Storage, vpb, 2048, 0));
  KeLeaveCriticalRegion();
  v.Vcb->VcbCondition = VcbMounted;
  // One stack location more than the storage device lets a request on the volume be passed down to
  // it.
  device->StackSize = static_cast<CHAR>(v.Storage->StackSize + 1);
  // Until this flag is cleared, the device is still marked as initializing.
  device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  return v;
}

void DestroyTestVolume(TestVolume& v) {
  // A volume never made, or already destroyed (its fields are reset at the end), is left alone.
  if (!v.Vcb) return;
  // The storage driver object is read before IoDeleteDevice, after which v.Storage can no longer
  // be used.
  PDRIVER_OBJECT storageDriver = v.Storage->DriverObject;
  KeEnterCriticalRegion();
  UdfDestroyVolume(nullptr, v.Vcb);
  KeLeaveCriticalRegion();
  IoDeleteDevice(v.Storage);
  IoFreeDriverObject(storageDriver);
  v = TestVolume{};
}

void UdfDriverTest::SetUp() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(STATUS_SUCCESS, LoadUdfDriver(&driver_));
  volume_ = MakeTestVolume(driver_, u"\\Device\\CdRom0");
}

void UdfDriverTest::TearDown() {
  // Posted work must finish before file objects are dropped; the second wait after unload lets
  // deferred frees land before the pool is checked.
  ASSERT_TRUE(NtWaitForIdle());
  for (PFILE_OBJECT fo : files_) ObDereferenceObject(fo);
  DestroyTestVolume(volume_);
  UnloadUdfDriver(driver_);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_TRUE(UdfPoolInUse().empty()) << ExFormatLeakReport(UdfPoolInUse());
  ExPoolClearFailures();
}

PIRP_CONTEXT UdfDriverTest::NewContext(UCHAR major, BOOLEAN wait) {
  auto* c = static_cast<PIRP_CONTEXT>(ExAllocateFromNPagedLookasideList(&UdfData.Lookasides.RequestContexts));
  // Memory from the lookaside list is zeroed, so every field not set here starts at zero.
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->NodeTypeCode = UDF_NTC_REQUEST_CONTEXT;
  c->NodeByteSize = sizeof(RequestContext);
  c->Vcb = volume_.Vcb;
  c->MajorFunction = major;
  // `wait` selects between the two flags: either the request may block or it is forced to post.
  c->Flags = wait ? IRP_CONTEXT_FLAG_WAIT : IRP_CONTEXT_FLAG_FORCE_POST;
  c->TopLevel = c;
  return c;
}

void UdfDriverTest::Route(UCHAR major, UDF_COMMON_ROUTINE routine) { UdfSetCommonRoutine(major, routine); }

PFILE_OBJECT UdfDriverTest::OpenOnVolume(bool synchronous) {
  PFILE_OBJECT fo = IoHarnessCreateFileObject(volume_.Storage, u"\\file", synchronous ? FO_SYNCHRONOUS_IO : 0);
  fo->Vpb = volume_.Vcb->Vpb;
  files_.push_back(fo);
  return fo;
}

PFCB UdfDriverTest::MakeFcb(NODE_TYPE_CODE kind, ULONG block, PFCB parent) {
  PIRP_CONTEXT c = NewContext(IRP_MJ_CREATE, TRUE);
  LARGE_INTEGER id;
  id.LowPart = block;
  id.HighPart = 0;
  BOOLEAN existed = TRUE;
  KeEnterCriticalRegion();
  PFCB fcb = UdfLookupOrCreateFcb(c, id, kind, &existed);
  // The block must not already be in the table; a second MakeFcb for the same block fails this
  // expectation.
  EXPECT_FALSE(existed);
  UdfInsertFcbTable(c, fcb);
  if (parent) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"CHILD");
    // With a parent, the child is linked under the name CHILD, and the parent and VCB counts are
    // raised to match that link.
    EXPECT_NE(nullptr, UdfCreateLinkRecord(c, parent, fcb, &name));
    parent->FcbReference++;
    parent->FcbUserReference++;
    volume_.Vcb->VcbReference++;
    volume_.Vcb->VcbUserReference++;
  }
  KeLeaveCriticalRegion();
  // The context is only needed for these calls and goes back to the lookaside list.
  ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
  return fcb;
}
