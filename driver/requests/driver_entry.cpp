// Driver entry: the control device, the dispatch table, the fast-I/O table,
// the global data with its lookaside lists, and every layer's routines
// installed (the top of the driver: it knows every module).
#include "udf_mount.h"
#include "udf_requests.h"

namespace {

// Every major in this list goes to the one dispatcher UdfDispatchRequest. Shutdown has its own
// routine, and any major not listed here keeps the entry the I/O manager gave it.
const UCHAR kDispatchedMajors[] = {IRP_MJ_CREATE,
                                   IRP_MJ_CLOSE,
                                   IRP_MJ_READ,
                                   IRP_MJ_WRITE,
                                   IRP_MJ_QUERY_INFORMATION,
                                   IRP_MJ_SET_INFORMATION,
                                   IRP_MJ_FLUSH_BUFFERS,
                                   IRP_MJ_QUERY_VOLUME_INFORMATION,
                                   IRP_MJ_SET_VOLUME_INFORMATION,
                                   IRP_MJ_DIRECTORY_CONTROL,
                                   IRP_MJ_FILE_SYSTEM_CONTROL,
                                   IRP_MJ_DEVICE_CONTROL,
                                   IRP_MJ_LOCK_CONTROL,
                                   IRP_MJ_CLEANUP,
                                   IRP_MJ_PNP};

}  // namespace

// Registration order matters here. UdfInitGlobalData zeroes the fast-I/O table, so every install
// routine that fills its slots, including UdfInstallFastIoRoutines, must run after it.
// IoRegisterFileSystem comes after all of them, so mount requests reach a driver whose tables are
// complete.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\OstrelUDF");
  PDEVICE_OBJECT device = nullptr;
  // If the control device cannot be created, the driver returns that status before any table or
  // global data is touched.
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // User programs open the control device through this link; without it the
  // driver still works.
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\OstrelUDF");
  IoCreateSymbolicLink(&link, &name);
  for (UCHAR major : kDispatchedMajors) driver->MajorFunction[major] = UdfDispatchRequest;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = UdfDispatchShutdown;
  driver->FastIoDispatch = &UdfFastIoDispatch;
  // The address of the local pointer is passed in, and only the device it points to is stored as
  // the file system device.
  UdfInitGlobalData(driver, &device);
  UdfInstallMountRoutines();
  UdfInstallVerifyRoutines();
  UdfInstallFileInfoRoutines();
  UdfInstallVolumeInfoRoutines();
  UdfInstallCloseRoutines();
  UdfInstallFlushRoutines();
  UdfInstallCreateRoutines();
  UdfInstallCleanupRoutines();
  UdfInstallPnpRoutines();
  UdfInstallReadRoutines();
  UdfInstallWriteRoutines();
  UdfInstallWriterRoutines();
  UdfInstallFastIoRoutines();
  UdfInstallLockControlRoutines();
  UdfInstallDeviceControlRoutines();
  UdfInstallDirectoryControlRoutines();
  IoRegisterFileSystem(device);
  // Shutdown notification is requested for the same control device whose IRP_MJ_SHUTDOWN slot was
  // set to UdfDispatchShutdown above.
  IoRegisterShutdownNotification(device);
  return STATUS_SUCCESS;
}

// Sets up the global record in three parts: the fast-I/O table's section-creation slots, the
// global data record, and the lookaside lists. The lookaside depths are scaled to the system size.
void UdfInitGlobalData(PDRIVER_OBJECT driver, PDEVICE_OBJECT* fileSystemDevice) {
  FAST_IO_DISPATCH& f = UdfFastIoDispatch;
  // The table is zeroed and its size is set before any slot is filled. The install routines later
  // add only their own slots.
  std::memset(&f, 0, sizeof(f));
  f.SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
  // The read, write, query and lock slots belong to the fast-I/O module;
  // while they are empty the I/O manager builds requests instead.
  f.AcquireFileForNtCreateSection = UdfAcquireForCreateSection;
  f.ReleaseFileForNtCreateSection = UdfReleaseForCreateSection;

  UdfBuildCrcTable(0x1021);

  GlobalDataRecord& g = UdfData;
  // Zeroing the whole record first leaves every field not set below at zero or null.
  std::memset(static_cast<void*>(&g), 0, sizeof(g));
  g.NodeTypeCode = UDF_NTC_GLOBAL_DATA;
  g.NodeByteSize = sizeof(GlobalDataRecord);
  g.DriverObject = driver;
  g.FileSystemDeviceObject = *fileSystemDevice;
  g.GlobalFlags = 0;
  // Requests change writable volumes (the one switch: udf_core.h).
  g.ChangesAccepted = TRUE;
  InitializeListHead(&g.VcbQueue);
  InitializeListHead(&g.LostWriteNotes);
  ExInitializeResourceLite(&g.GlobalResource);
  ExSetLockClass(&g.GlobalResource, &UdfGlobalResourceClass);
  // The four callbacks are listed in the order the cache manager's callback structure declares
  // them: lazy-write acquire and release, then read-ahead acquire and release.
  g.CacheManagerCallbacks = {UdfAcquireForLazyWrite, UdfReleaseFromLazyWrite, UdfAcquireForReadAhead,
                             UdfReleaseFromReadAhead};
  ExInitializeFastMutex(&g.CloseMutex);
  ExSetLockClass(&g.CloseMutex, &UdfCloseMutexClass);
  InitializeListHead(&g.AsyncCloseQueue);
  InitializeListHead(&g.DelayedCloseQueue);
  InitializeListHead(&g.DeferredDataCloseQueue);
  InitializeListHead(&g.DeferredIndexCloseQueue);
  g.CloseWorkItem = nullptr;
  KeInitializeEvent(&g.CloseThrottleEnded, NotificationEvent, FALSE);
  KeInitializeSpinLock(&g.GeneralSpinLock);
  ExSetLockClass(&g.GeneralSpinLock, &UdfSpinLockClass);

  USHORT requestDepth;
  // Small, medium and large systems each get their own delayed-close bounds and request-context
  // depth. Any other answer falls into the default case.
  switch (MmQuerySystemSize()) {
    case MmSmallSystem:
      g.MaxDelayedCloseCount = 10;
      g.MinDelayedCloseCount = 2;
      requestDepth = 4;
      break;
    case MmLargeSystem:
      g.MaxDelayedCloseCount = 72;
      g.MinDelayedCloseCount = 18;
      requestDepth = 24;
      break;
    default:
      g.MaxDelayedCloseCount = 32;
      g.MinDelayedCloseCount = 8;
      requestDepth = 8;
      break;
  }
  // The spread between the close bounds becomes the depth for most lists. In the default case it
  // is 32 − 8 = 24, which gives index FCBs 12 and short links 48. A small system gets 8, and a
  // large one gets 54.
  auto d = static_cast<USHORT>(g.MaxDelayedCloseCount - g.MinDelayedCloseCount);
  LookasideLists& l = g.Lookasides;
  ExInitializeNPagedLookasideList(&l.RequestContexts, nullptr, nullptr, 0, sizeof(RequestContext), TAG("Udfn"),
                                  requestDepth);
  ExInitializeNPagedLookasideList(&l.NonpagedFcbs, nullptr, nullptr, 0, sizeof(FileControlBlockNonpaged),
                                  TAG("Udfg"), d);
  ExInitializeNPagedLookasideList(&l.Resources, nullptr, nullptr, 0, sizeof(ERESOURCE), TAG("Udfh"), d);
  ExInitializeNPagedLookasideList(&l.DirtyPackets, nullptr, nullptr, 0, 32, TAG("UdfI"), 0);
  ExInitializePagedLookasideList(&l.OpenContexts, nullptr, nullptr, 0, sizeof(OpenContext), TAG("Udfa"), d);
  ExInitializePagedLookasideList(&l.IndexFcbs, nullptr, nullptr, 0, sizeof(IndexFcb), TAG("Udff"),
                                 static_cast<USHORT>(d / 2));
  ExInitializePagedLookasideList(&l.DataFcbs, nullptr, nullptr, 0, sizeof(DataFcb), TAG("Udfe"), d);
  // Each entry holds a LinkEntry followed by 2 * UDF_LINK_SHORT_NAME_LIMIT bytes of name, so a
  // short name fits in the same allocation.
  ExInitializePagedLookasideList(&l.ShortLinks, nullptr, nullptr, 0,
                                 sizeof(LinkEntry) + 2 * UDF_LINK_SHORT_NAME_LIMIT, TAG("Udfp"),
                                 static_cast<USHORT>(2 * d));
}
