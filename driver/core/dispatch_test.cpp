// Driver entry, routing through the dispatch, the in-place retry, top-level
// contexts and the mapping of raised statuses.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "driver_fixture.h"

namespace {

// Builds a stack location with only the major and minor codes set and every other field zeroed; it
// is returned by value, so each call gets its own copy.
IO_STACK_LOCATION Location(UCHAR major, UCHAR minor = 0) {
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = major;
  sl.MinorFunction = minor;
  return sl;
}

// Loads the driver and checks its setup: the control device under both names, its type and
// shutdown registration, exactly 15 majors sent to UdfDispatchRequest, and the fast I/O hook.
// Unloading must then leave no pool allocation behind.
TEST(DriverEntryTest, RegistersTheControlDeviceAndRoutesFifteenMajors) {
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, LoadUdfDriver(&driver));
  PDEVICE_OBJECT control = IoLookupDevice(u"\\OstrelUDF");
  ASSERT_NE(nullptr, control);
  EXPECT_EQ(control, IoLookupDevice(u"\\DosDevices\\OstrelUDF"));
  EXPECT_EQ(static_cast<ULONG>(FILE_DEVICE_CD_ROM_FILE_SYSTEM), control->DeviceType);
  EXPECT_TRUE(control->Flags & DO_SHUTDOWN_REGISTERED);
  int routed = 0;
  // Each comparison adds 1 or 0, so `routed` counts the table entries that point at the common
  // dispatch.
  for (auto f : driver->MajorFunction) routed += f == UdfDispatchRequest;
  EXPECT_EQ(15, routed);
  EXPECT_EQ(UdfDispatchShutdown, driver->MajorFunction[IRP_MJ_SHUTDOWN]);
  // Query EA is left off the common dispatch, yet a request for it on the control device must
  // still fail with STATUS_INVALID_DEVICE_REQUEST.
  EXPECT_NE(UdfDispatchRequest, driver->MajorFunction[IRP_MJ_QUERY_EA]);
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
            IoHarnessCall(control, nullptr, Location(IRP_MJ_QUERY_EA), nullptr, 0, nullptr));
  EXPECT_EQ(UdfAcquireForCreateSection, UdfFastIoDispatch.AcquireFileForNtCreateSection);
  EXPECT_EQ(UDF_NTC_GLOBAL_DATA, UdfData.NodeTypeCode);
  UnloadUdfDriver(driver);
  // The leak report is built and printed only when the check fails.
  EXPECT_TRUE(UdfPoolInUse().empty()) << ExFormatLeakReport(UdfPoolInUse());
}

// Each row gives the delayed-close limits and lookaside depths expected for one system size. The
// data-record lookaside depth is not listed because it is derived as Max minus Min.
TEST(DriverEntryTest, LimitsAndLookasideDepthsFollowTheSystemSize) {
  struct Row {
    MM_SYSTEMSIZE Size;
    ULONG Max, Min;
    USHORT RequestDepth, IndexDepth, LinkDepth;
  };
  // Worked values for the data-record depth: small 10 - 2 = 8, medium 32 - 8 = 24, large 72 - 18 =
  // 54.
  for (Row r : {Row{MmSmallSystem, 10, 2, 4, 4, 16}, Row{MmMediumSystem, 32, 8, 8, 12, 48},
                Row{MmLargeSystem, 72, 18, 24, 27, 108}}) {
    MmSetSystemSizeForTest(r.Size);
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, LoadUdfDriver(&driver));
    EXPECT_EQ(r.Max, UdfData.MaxDelayedCloseCount);
    EXPECT_EQ(r.Min, UdfData.MinDelayedCloseCount);
    EXPECT_EQ(r.RequestDepth, UdfData.Lookasides.RequestContexts.L.MaximumDepth);
    EXPECT_EQ(r.IndexDepth, UdfData.Lookasides.IndexFcbs.L.MaximumDepth);
    EXPECT_EQ(r.LinkDepth, UdfData.Lookasides.ShortLinks.L.MaximumDepth);
    EXPECT_EQ(r.Max - r.Min, UdfData.Lookasides.DataFcbs.L.MaximumDepth);
    UnloadUdfDriver(driver);
  }
  // The loop's last row set the size to large; this puts the harness back to medium for the tests
  // that follow.
  MmSetSystemSizeForTest(MmMediumSystem);
}

// Fails the first pool allocation tagged "Devi". The load must then report
// STATUS_INSUFFICIENT_RESOURCES, keep the driver pointer null, and leave neither the symbolic link
// nor the device name registered.
TEST(DriverEntryTest, AFailedControlDeviceLeavesNothingBehind) {
  ExPoolFailNthAllocation(TAG("Devi"), 1);
  PDRIVER_OBJECT driver = nullptr;
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, LoadUdfDriver(&driver));
  EXPECT_EQ(nullptr, driver);
  EXPECT_FALSE(IoSymbolicLinkExists(u"\\DosDevices\\OstrelUDF"));
  EXPECT_EQ(nullptr, IoLookupDevice(u"\\OstrelUDF"));
}

// ---- Routing --------------------------------------------------------------------

struct Seen {
  // The only field the tests compare as a running count. DispatchTest::SetUp resets it together
  // with Context; Flags, Vcb and Thread keep whatever the last call wrote.
  std::atomic<int> Calls{0};
  PIRP_CONTEXT Context = nullptr;
  ULONG Flags = 0;
  // Written only by CantWaitOnce, on the pass that does not raise.
  NTSTATUS ExceptionStatusAtEntry = 0;
  PKTHREAD Thread = nullptr;
  PVCB Vcb = nullptr;
};
Seen g_seen;

// Records the context it was given, then completes the request itself with STATUS_SUCCESS before
// returning that same status.
NTSTATUS CompleteWithSuccess(PIRP_CONTEXT c, PIRP irp) {
  g_seen.Calls++;
  g_seen.Context = c;
  g_seen.Flags = c->Flags;
  g_seen.Vcb = c->Vcb;
  g_seen.Thread = KeGetCurrentThread();
  UdfFinishRequest(c, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Each test starts with a zero call count and no recorded context. The other Seen fields are
// overwritten on each call, so they are read only after a call in the same test.
class DispatchTest : public UdfDriverTest {
 protected:
  void SetUp() override {
    UdfDriverTest::SetUp();
    g_seen.Calls = 0;
    g_seen.Context = nullptr;
  }
};

// Only READ and CLEANUP are exercised. A READ on a file object of the control device must be
// refused before it reaches the routine, leaving the count at 0. A CLEANUP must reach the routine
// with no volume attached.
TEST_F(DispatchTest, TheControlDeviceTakesOnlyItsFourMajorsWithAFileObject) {
  Route(IRP_MJ_READ, CompleteWithSuccess);
  Route(IRP_MJ_CLEANUP, CompleteWithSuccess);
  PDEVICE_OBJECT control = UdfData.FileSystemDeviceObject;
  PFILE_OBJECT fo = IoHarnessCreateFileObject(control, nullptr, FO_SYNCHRONOUS_IO);
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, IoHarnessCall(nullptr, fo, Location(IRP_MJ_READ), nullptr, 0, nullptr));
  EXPECT_EQ(0, g_seen.Calls.load());
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessCall(nullptr, fo, Location(IRP_MJ_CLEANUP), nullptr, 0, nullptr));
  EXPECT_EQ(1, g_seen.Calls.load());
  EXPECT_EQ(nullptr, g_seen.Vcb) << "no volume for the control device";
  ObDereferenceObject(fo);
  // A major function with no common routine is rejected by the dispatch.
  Route(IRP_MJ_LOCK_CONTROL, nullptr);
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
            IoHarnessCall(nullptr, OpenOnVolume(true), Location(IRP_MJ_LOCK_CONTROL), nullptr, 0, nullptr));
}

// Routes every major the driver sends to UdfDispatchRequest, then issues each one on a volume file
// object. Each must reach its routine once, carrying the volume's Vcb and both the WAIT and
// TOP_LEVEL flags. Afterwards no top-level IRP and no critical region may remain.
TEST_F(DispatchTest, EveryRoutedMajorReachesItsCommonRoutineWithTheVolume) {
  for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
    if (driver_->MajorFunction[major] == UdfDispatchRequest) Route(major, CompleteWithSuccess);
  PFILE_OBJECT fo = OpenOnVolume(true);
  int expected = 0;
  for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    if (driver_->MajorFunction[major] != UdfDispatchRequest) continue;
    // The major number is streamed into the message so a failure names the function that failed.
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessCall(nullptr, fo, Location(major), nullptr, 0, nullptr)) << int(major);
    EXPECT_EQ(++expected, g_seen.Calls.load());
    EXPECT_EQ(volume_.Vcb, g_seen.Vcb);
    EXPECT_TRUE(g_seen.Flags & IRP_CONTEXT_FLAG_WAIT);
    EXPECT_TRUE(g_seen.Flags & IRP_CONTEXT_FLAG_TOP_LEVEL);
  }
  // This matches the 15 routed majors counted in DriverEntryTest.
  EXPECT_EQ(15, expected);
  EXPECT_EQ(nullptr, IoGetTopLevelIrp());
  EXPECT_EQ(0u, KiCriticalRegionCount());
}

// ---- The in-place retry -----------------------------------------------------------

// First pass: cannot wait (as a cache copy that would block); second pass: `second`.
NTSTATUS g_secondPassRaise = STATUS_SUCCESS;
// The first call raises STATUS_CANT_WAIT before recording anything, so the recorded fields
// describe the retry only. Calls beyond the third complete with STATUS_UNSUCCESSFUL, so a retry
// loop ends and the count shows it.
NTSTATUS CantWaitOnce(PIRP_CONTEXT c, PIRP irp) {
  int call = ++g_seen.Calls;
  if (call == 1) UdfRaiseWithStatus(c, STATUS_CANT_WAIT);
  g_seen.Context = c;
  g_seen.Flags = c->Flags;
  g_seen.ExceptionStatusAtEntry = c->ExceptionStatus;
  g_seen.Thread = KeGetCurrentThread();
  if (call > 3) {  // a stuck retry: end it so the test can report it
    UdfFinishRequest(c, irp, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // This raise takes no context argument, unlike UdfRaiseWithStatus; the dispatch must map the
  // status from the raise itself.
  if (g_secondPassRaise != STATUS_SUCCESS) ExRaiseStatus(g_secondPassRaise);  // the system's raise
  UdfFinishRequest(c, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// The retry must happen once (2 calls in all), on the caller's own thread. On re-entry the context
// must show STATUS_SUCCESS as its exception status, no MORE_PROCESSING flag, and the WAIT flag
// still set.
TEST_F(DispatchTest, ASynchronousRequestIsRetriedInPlaceWithAFreshStatus) {
  Route(IRP_MJ_READ, CantWaitOnce);
  // The global is reset here because an earlier test may have left a failing status in it.
  g_secondPassRaise = STATUS_SUCCESS;
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessCall(nullptr, OpenOnVolume(true), Location(IRP_MJ_READ), nullptr, 0, nullptr));
  EXPECT_EQ(2, g_seen.Calls.load());
  EXPECT_EQ(KeGetCurrentThread(), g_seen.Thread);
  EXPECT_EQ(STATUS_SUCCESS, g_seen.ExceptionStatusAtEntry);
  EXPECT_FALSE(g_seen.Flags & IRP_CONTEXT_FLAG_MORE_PROCESSING);
  EXPECT_TRUE(g_seen.Flags & IRP_CONTEXT_FLAG_WAIT);
}

// The first pass raised STATUS_CANT_WAIT and the second raises STATUS_DISK_FULL; the request must
// end with STATUS_DISK_FULL.
TEST_F(DispatchTest, AStatusRaisedAfterARetryIsNotMistakenForTheEarlierOne) {
  Route(IRP_MJ_READ, CantWaitOnce);
  g_secondPassRaise = STATUS_DISK_FULL;
  EXPECT_EQ(STATUS_DISK_FULL, IoHarnessCall(nullptr, OpenOnVolume(true), Location(IRP_MJ_READ), nullptr, 0, nullptr));
  EXPECT_EQ(2, g_seen.Calls.load());
  // EXPECT checks do not stop the test, so this reset always runs before later tests reuse
  // CantWaitOnce.
  g_secondPassRaise = STATUS_SUCCESS;
}

// ---- Nested requests keep one top-level context ------------------------------------

struct Nesting {
  PIRP_CONTEXT Outer = nullptr;
  PIRP_CONTEXT InnerTopLevel = nullptr;
  ULONG InnerFlags = 0;
  PIRP TopLevelDuringInner = nullptr;
  PIRP TopLevelAfterInner = nullptr;
  PIRP OuterTopLevel = nullptr;
  // Starts as STATUS_PENDING, so an inner request that never completed stays visible as pending.
  NTSTATUS InnerStatus = STATUS_PENDING;
  // The volume device the outer read sends its paging read to; the test fills it in before
  // routing.
  PDEVICE_OBJECT Volume = nullptr;
} g_nest;

// The same routine serves both frames and tells them apart by IRP_PAGING_IO. The inner paging read
// records its context and the top-level IRP, then raises STATUS_DEVICE_DATA_ERROR. The outer read
// sends that paging read, waits for it, and raises whatever status the inner read completed with.
NTSTATUS ReadNesting(PIRP_CONTEXT c, PIRP irp) {
  if (irp->Flags & IRP_PAGING_IO) {
    g_nest.InnerTopLevel = c->TopLevel;
    g_nest.InnerFlags = c->Flags;
    g_nest.TopLevelDuringInner = IoGetTopLevelIrp();
    UdfRaiseWithStatus(c, STATUS_DEVICE_DATA_ERROR);
  }
  g_nest.Outer = c;
  g_nest.OuterTopLevel = IoGetTopLevelIrp();
  // A paging read of the same volume on this thread, as a cache miss sends it.
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  LARGE_INTEGER offset = MakeLargeInteger(0);
  // Reads 2048 bytes at offset 0 of the volume. The event and status block receive the inner
  // request's completion.
  PIRP paging = IoBuildSynchronousFsdRequest(IRP_MJ_READ, g_nest.Volume, nullptr, 2048, &offset, &done, &iosb);
  paging->Flags |= IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO;
  // Copies the outer request's file object onto the paging IRP, so both frames address the same
  // open file.
  IoGetNextIrpStackLocation(paging)->FileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // The wait is needed only when the volume returned STATUS_PENDING; a request completed in place
  // has already set the status block.
  if (IoCallDriver(g_nest.Volume, paging) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  g_nest.InnerStatus = iosb.Status;
  g_nest.TopLevelAfterInner = IoGetTopLevelIrp();
  UdfRaiseWithStatus(c, iosb.Status);
}

// The outer read must fail with the inner status. The inner context must point at the outer one as
// its TopLevel and carry neither top-level flag. The thread's top-level IRP must stay unchanged
// during and after the inner frame, and be cleared once the outer request returns.
TEST_F(DispatchTest, ANestedPagingReadKeepsTheOuterTopLevelContext) {
  Route(IRP_MJ_READ, ReadNesting);
  g_nest = Nesting{};
  g_nest.Volume = &volume_.Volume->DeviceObject;
  EXPECT_EQ(STATUS_DEVICE_DATA_ERROR,
            IoHarnessCall(nullptr, OpenOnVolume(true), Location(IRP_MJ_READ), nullptr, 0, nullptr));
  EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, g_nest.InnerStatus) << "the inner frame completed its request";
  EXPECT_EQ(g_nest.Outer, g_nest.InnerTopLevel);
  EXPECT_FALSE(g_nest.InnerFlags & (IRP_CONTEXT_FLAG_TOP_LEVEL | IRP_CONTEXT_FLAG_TOP_LEVEL_UDFS));
  EXPECT_EQ(g_nest.OuterTopLevel, g_nest.TopLevelDuringInner);
  EXPECT_EQ(g_nest.OuterTopLevel, g_nest.TopLevelAfterInner);
  EXPECT_EQ(UDFS_SIGNATURE, 0x53464455u);
  EXPECT_EQ(nullptr, IoGetTopLevelIrp());
}

// ---- Exception mapping ---------------------------------------------------------------

struct RaiseCase {
  const char* Name;
  NTSTATUS Raised;
  bool InPage;             // raised as an in-page error carrying the status
  bool DeviceToVerify;     // the request's thread has a device to verify
  bool DisablePopups;
  NTSTATUS Returned;       // from the dispatch
  NTSTATUS Completed;      // the request's final status
  size_t Popups;
};
// The case the current test is running, read by RaiseTheCase.
RaiseCase g_case;
// GoogleTest uses this overload to print a parameter, so failure messages show the case name
// instead of raw bytes.
void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.Name; }

// Sets Information to 77 before raising. This lets the test check that a failed input request was
// reset to 0 bytes.
NTSTATUS RaiseTheCase(PIRP_CONTEXT c, PIRP irp) {
  if (g_case.DisablePopups) c->Flags |= IRP_CONTEXT_FLAG_DISABLE_POPUPS;
  irp->IoStatus.Information = 77;
  if (g_case.InPage) ExRaiseInPageError(g_case.Raised);
  UdfRaiseWithStatus(c, g_case.Raised);
}

class ExceptionMappingTest : public UdfDriverTest, public ::testing::WithParamInterface<RaiseCase> {};

// Sends the read without waiting, then compares the dispatch's return value and the final
// completion status. It also checks the popup log and the thread's device to verify against the
// row.
TEST_P(ExceptionMappingTest, CompletesPostsOrRaisesThePopup) {
  g_case = GetParam();
  Route(IRP_MJ_READ, RaiseTheCase);
  // Clears the log so the popup count reflects only this case.
  IoClearHardErrorLog();
  if (g_case.DeviceToVerify) IoSetDeviceToVerify(KeGetCurrentThread(), volume_.Storage);
  IO_HARNESS_REQUEST request;
  NTSTATUS returned =
      IoHarnessSend(nullptr, OpenOnVolume(true), Location(IRP_MJ_READ), nullptr, IRP_INPUT_OPERATION, &request);
  EXPECT_EQ(g_case.Returned, returned);
  EXPECT_EQ(g_case.Completed, IoHarnessWait(&request));
  // A return of STATUS_PENDING means the request was posted, as in PopupForWriteProtect. Only
  // requests that failed directly are checked for a zero Information.
  if (NT_ERROR(g_case.Completed) && returned != STATUS_PENDING) {
    EXPECT_EQ(0u, request.Iosb.Information) << "an input request that failed returns no data";
  }
  EXPECT_EQ(g_case.Popups, IoHardErrorLog().size());
  // The popup takes the device to verify; otherwise it stays for a later verify.
  EXPECT_EQ(g_case.Popups == 0 && g_case.DeviceToVerify ? volume_.Storage : nullptr,
            IoGetDeviceToVerify(KeGetCurrentThread()));
  // Clears the thread's verify device so it cannot reach the next case.
  IoSetDeviceToVerify(KeGetCurrentThread(), nullptr);
}

// Corrupt comes back as raised. InPageNotReady unwraps to its status. PopupForWriteProtect is
// posted and completed later with one popup. PopupsDisabled fails at once without a popup.
// VerifyWithoutDevice becomes STATUS_DRIVER_INTERNAL_ERROR because no device was set to verify.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ExceptionMappingTest,
    ::testing::Values(
        RaiseCase{"Corrupt", STATUS_FILE_CORRUPT_ERROR, false, false, false, STATUS_FILE_CORRUPT_ERROR,
                  STATUS_FILE_CORRUPT_ERROR, 0},
        RaiseCase{"InPageNotReady", STATUS_DEVICE_NOT_READY, true, false, false, STATUS_DEVICE_NOT_READY,
                  STATUS_DEVICE_NOT_READY, 0},
        RaiseCase{"PopupForWriteProtect", STATUS_MEDIA_WRITE_PROTECTED, false, true, false, STATUS_PENDING,
                  STATUS_MEDIA_WRITE_PROTECTED, 1},
        RaiseCase{"PopupsDisabled", STATUS_NO_MEDIA_IN_DEVICE, false, true, true, STATUS_NO_MEDIA_IN_DEVICE,
                  STATUS_NO_MEDIA_IN_DEVICE, 0},
        RaiseCase{"VerifyWithoutDevice", STATUS_VERIFY_REQUIRED, false, false, false, STATUS_DRIVER_INTERNAL_ERROR,
                  STATUS_DRIVER_INTERNAL_ERROR, 0}),
    [](const ::testing::TestParamInfo<RaiseCase>& info) { return std::string(info.param.Name); });

// Records the device the verify routine was handed.
PDEVICE_OBJECT g_verifiedDevice = nullptr;
TEST_F(DispatchTest, VerifyRequiredHandsTheDeviceToTheVerify) {
  // Only the raised status matters here; the expected-result fields are left at zero and never
  // read.
  g_case = RaiseCase{"", STATUS_VERIFY_REQUIRED, false, false, false, 0, 0, 0};
  Route(IRP_MJ_READ, RaiseTheCase);
  // The substitute verify routine completes the request with success. The read therefore succeeds
  // through the verify path alone.
  UdfSetVerifyRoutine([](PIRP_CONTEXT c, PIRP irp, PDEVICE_OBJECT device) {
    g_verifiedDevice = device;
    UdfFinishRequest(c, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  });
  // The thread's device to verify must be passed to the verify routine, and must be cleared once
  // the request is done.
  IoSetDeviceToVerify(KeGetCurrentThread(), volume_.Storage);
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessCall(nullptr, OpenOnVolume(true), Location(IRP_MJ_READ), nullptr, 0, nullptr));
  EXPECT_EQ(volume_.Storage, g_verifiedDevice);
  EXPECT_EQ(nullptr, IoGetDeviceToVerify(KeGetCurrentThread()));
}

NTSTATUS g_shutdownFlags = 0;
// The shutdown routine must run with the WAIT flag and the IN_FSP flag both set.
TEST_F(DispatchTest, ShutdownRunsItsWorkOnTheCallersThreadAndMayBlock) {
  UdfSetShutdownRoutine([](PIRP_CONTEXT c, PIRP irp) {
    g_shutdownFlags = static_cast<NTSTATUS>(c->Flags);
    UdfFinishRequest(c, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  });
  IoShutdownSystem();
  EXPECT_TRUE(g_shutdownFlags & IRP_CONTEXT_FLAG_WAIT);
  EXPECT_TRUE(g_shutdownFlags & IRP_CONTEXT_FLAG_IN_FSP);
}

// ---- Bug checks ----------------------------------------------------------------------------

NTSTATUS RaiseAccessViolation(PIRP_CONTEXT, PIRP) { ExRaiseStatus(STATUS_ACCESS_VIOLATION); }
// Raises a C++ exception that is not a system status, for the second death case.
NTSTATUS ThrowForeign(PIRP_CONTEXT, PIRP) { throw std::runtime_error("driver bug"); }

// Both unexpected exceptions must stop the process with a STOP message. The pattern fixes the stop
// code and the third parameter, and leaves the low digits of the first parameter open. The access
// violation must show its own status; the C++ throw must show a different code.
TEST_F(DispatchTest, AnUnexpectedExceptionStopsTheSystem) {
  Route(IRP_MJ_READ, RaiseAccessViolation);
  PFILE_OBJECT fo = OpenOnVolume(true);
  EXPECT_DEATH(IoHarnessCall(nullptr, fo, Location(IRP_MJ_READ), nullptr, 0, nullptr),
               "STOP: 0x0000009B \\(0x14[0-9A-F]{4},.*,0xC0000005,");
  Route(IRP_MJ_READ, ThrowForeign);
  EXPECT_DEATH(IoHarnessCall(nullptr, fo, Location(IRP_MJ_READ), nullptr, 0, nullptr),
               "STOP: 0x0000009B \\(0x14[0-9A-F]{4},.*,0xE06D7363,");
}

}  // namespace
