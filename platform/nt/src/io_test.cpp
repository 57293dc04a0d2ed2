// The I/O manager: request stacks and completion, pending requests completed
// on other threads, names, mounts, hard errors, work items and user buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <thread>

#include "nt/harness.h"
#include "nt/idle.h"
#include "ostrel/clock.h"

namespace {

// A storage driver that completes every request later, on its own thread.
struct LowerDriver {
  // Every request returns STATUS_PENDING, so the caller must wait on its own event. Completion
  // then happens on a detached thread, which records itself in Completer.
  static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    // Completes once the caller has gone to wait for it.
    std::thread([irp, caller = std::this_thread::get_id()] {
      // Holds the completion back until the dispatching thread sleeps in its wait, so the
      // completion routine runs on another thread while the caller is blocked, not before it
      // waits.
      ostrel::Clock::Instance().AwaitSleeping(caller);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // 42 is the transfer count the first test reads back through the upper request's status
      // block.
      irp->IoStatus.Information = 42;
      Completer = KeGetCurrentThread();
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }).detach();
    return STATUS_PENDING;
  }
  static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // The device has no routine of its own per function: any request sent to it pends and
    // completes later.
    for (auto& f : driver->MajorFunction) f = Dispatch;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\TestCdRom0");
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA, FALSE, &Device);
  }
  static inline PDEVICE_OBJECT Device = nullptr;
  static inline std::atomic<PKTHREAD> Completer{nullptr};
};

// A file system whose requests go down to the storage device; it mounts
// every medium and keeps the lower request with STATUS_MORE_PROCESSING_REQUIRED.
struct UpperDriver {
  // STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion of the request at this
  // level. Read takes the request back after its wait and completes it a second time itself.
  static NTSTATUS OnLowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    Order.push_back(2);
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  static NTSTATUS Read(PDEVICE_OBJECT, PIRP irp) {
    // The event lives on Read's stack frame. When the lower driver pends, Read waits for
    // OnLowerDone to signal it before the frame goes.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The lower device needs its own stack location holding the same read parameters. There is a
    // next location only because Volume's StackSize is one more than the lower device's.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUEs make the routine run on success, on error and on cancel, so the wait below
    // always ends.
    IoSetCompletionRoutine(irp, OnLowerDone, &done, TRUE, TRUE, TRUE);
    Order.push_back(1);
    // On a non-pending return the routine has already run. Against LowerDriver the call always
    // pends, so Order becomes 1, 2, 3.
    if (IoCallDriver(LowerDriver::Device, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    Order.push_back(3);
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_CD_ROM_INCREMENT);
    return status;
  }
  static NTSTATUS FsControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (sl->MinorFunction == IRP_MN_MOUNT_VOLUME) {
      Mounts++;
      // std::exchange clears the hook before calling it, so the hook runs for one mount only and a
      // mount it starts does not run it again.
      if (auto hook = std::exchange(InMount, nullptr)) hook();
      // Claims every medium offered by pointing the parameter block at Volume.
      sl->Parameters.MountVolume.Vpb->DeviceObject = Volume;
      status = STATUS_SUCCESS;
    } else if (sl->MinorFunction == IRP_MN_VERIFY_VOLUME) {
      status = VerifyAnswer;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  // Opens any name but "\\missing"; counts cleanups and closes.
  static NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // Length counts bytes, so a name of 8 UTF-16 units, such as \missing, is 16 bytes and is
    // treated as absent.
    bool missing = sl->FileObject->FileName.Length == 16;
    // The top 8 bits of the create options carry the disposition. The open with disposition 3
    // reads back 3.
    Disposition = sl->Parameters.Create.Options >> 24;
    NTSTATUS status = missing ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
    if (RemountsLeft > 0) {
      // The medium verified and found another: the name is to be parsed again.
      RemountsLeft--;
      // Tells the I/O manager to parse the name again after a remount. RemountsLeft is static and
      // outlives a test, so each test that sets it must reset it.
      status = STATUS_REPARSE;
      irp->IoStatus.Information = IO_REMOUNT;
    }
    // Marks the file object as opened by this driver, which the tests compare against &Opened.
    if (status == STATUS_SUCCESS) sl->FileObject->FsContext = &Opened;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  static NTSTATUS CleanupOrClose(PDEVICE_OBJECT, PIRP irp) {
    bool close = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLOSE;
    (close ? Closes : Cleanups)++;
    // Records the VPB count at close to show that the file object had given up its VPB reference
    // before IRP_MJ_CLOSE was sent.
    if (close) VpbReferencesAtClose = IoGetCurrentIrpStackLocation(irp)->FileObject->Vpb->ReferenceCount;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CleanupOrClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CleanupOrClose;
    driver->MajorFunction[IRP_MJ_READ] = Read;
    driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = FsControl;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\TestFs");
    NTSTATUS s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &Control);
    if (!NT_SUCCESS(s)) return s;
    // Volume has no name. A mount hands it out through the parameter block, so it must exist
    // before IoRegisterFileSystem lets mounts reach this driver.
    s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &Volume);
    if (!NT_SUCCESS(s)) return s;
    // Reads LowerDriver::Device, so the lower driver has to be loaded first, as SetUp does.
    Volume->StackSize = static_cast<CHAR>(LowerDriver::Device->StackSize + 1);
    IoRegisterFileSystem(Control);
    return STATUS_SUCCESS;
  }
  static inline PDEVICE_OBJECT Control = nullptr;
  static inline PDEVICE_OBJECT Volume = nullptr;
  static inline std::vector<int> Order;
  static inline int Mounts = 0;
  static inline std::function<void()> InMount;  // run by the next mount
  static inline NTSTATUS VerifyAnswer = STATUS_SUCCESS;
  static inline int Opened = 0;
  static inline ULONG Disposition = 0;
  static inline int Cleanups = 0;
  static inline int Closes = 0;
  static inline int RemountsLeft = 0;
  static inline ULONG VpbReferencesAtClose = 0;
};

class IoManagerTest : public ::testing::Test {
 protected:
  // Only Order and Mounts are reset here. Tests that read the other static counters reset them
  // themselves.
  void SetUp() override {
    ASSERT_EQ(STATUS_SUCCESS, IoLoadDriver(LowerDriver::Entry, u"TestCdRom", &lower_));
    ASSERT_EQ(STATUS_SUCCESS, IoLoadDriver(UpperDriver::Entry, u"TestFs", &upper_));
    UpperDriver::Order.clear();
    UpperDriver::Mounts = 0;
  }
  void TearDown() override {
    // Unregisters before deleting Control so no mount can reach devices that are being deleted.
    IoUnregisterFileSystem(UpperDriver::Control);
    IoDeleteDevice(UpperDriver::Volume);
    IoDeleteDevice(UpperDriver::Control);
    IoDeleteDevice(LowerDriver::Device);
    IoFreeDriverObject(upper_);
    IoFreeDriverObject(lower_);
    // Detached completion threads and queued work items must finish before the leak report, or
    // their allocations would count as leaks.
    EXPECT_TRUE(NtWaitForIdle());
    EXPECT_TRUE(ExPoolLeakReport("").empty()) << ExFormatLeakReport(ExPoolLeakReport(""));
  }
  PDRIVER_OBJECT lower_ = nullptr;
  PDRIVER_OBJECT upper_ = nullptr;
};

TEST_F(IoManagerTest, MountsThenRoutesAPendingRequestThroughCompletionRoutines) {
  // An explicit mount. The file object below is then aimed at Volume, the device the mount put
  // into the parameter block.
  ASSERT_EQ(STATUS_SUCCESS, IoMountVolume(LowerDriver::Device));
  EXPECT_EQ(1, UpperDriver::Mounts);
  EXPECT_TRUE(LowerDriver::Device->Vpb->Flags & VPB_MOUNTED);
  PFILE_OBJECT fo = IoHarnessCreateFileObject(LowerDriver::Device, u"\\file", FO_SYNCHRONOUS_IO);
  ASSERT_EQ(UpperDriver::Volume, IoHarnessTargetDevice(fo));
  char buffer[16];
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessRead(fo, 0, sizeof buffer, buffer, &iosb));
  EXPECT_EQ(42u, iosb.Information);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), UpperDriver::Order);
  // Shows the completion came from LowerDriver's thread, not from the test thread.
  EXPECT_NE(KeGetCurrentThread(), LowerDriver::Completer.load());
  ObDereferenceObject(fo);
  // Dropping the last reference releases the file object's hold on the parameter block.
  EXPECT_EQ(0u, LowerDriver::Device->Vpb->ReferenceCount);
}

TEST_F(IoManagerTest, AnOpenMountsSendsCreateAndItsHandleCleansUpAndCloses) {
  UpperDriver::Cleanups = UpperDriver::Closes = 0;
  PFILE_OBJECT fo = nullptr;
  IO_STATUS_BLOCK iosb{};
  // The first open of an unmounted device mounts it before sending the create. \missing fails, so
  // no file object comes back and no close is sent.
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
            IoHarnessOpen(LowerDriver::Device, u"\\missing", 0x80, 1, 0, 7, FO_SYNCHRONOUS_IO, &fo, &iosb));
  EXPECT_EQ(1, UpperDriver::Mounts) << "the open mounted the medium first";
  EXPECT_EQ(nullptr, fo);
  EXPECT_EQ(0, UpperDriver::Closes) << "a failed create is never closed";
  ASSERT_EQ(STATUS_SUCCESS,
            IoHarnessOpen(LowerDriver::Device, u"\\file.txt", 0x80, 3, 0, 7, FO_SYNCHRONOUS_IO, &fo, &iosb));
  EXPECT_EQ(3u, UpperDriver::Disposition);
  EXPECT_EQ(&UpperDriver::Opened, fo->FsContext);
  EXPECT_TRUE(fo->Flags & FO_HANDLE_CREATED);
  // Handle close sends only cleanup. Close waits for this extra reference to go.
  ObReferenceObject(fo);  // a second reference (a section, say) outlives the handle
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessCloseHandle(fo));
  EXPECT_EQ(1, UpperDriver::Cleanups);
  EXPECT_EQ(0, UpperDriver::Closes);
  ObDereferenceObject(fo);
  EXPECT_EQ(1, UpperDriver::Closes);
  EXPECT_EQ(0u, UpperDriver::VpbReferencesAtClose) << "the file object's VPB reference went before its close";
  EXPECT_EQ(1, UpperDriver::Mounts);
}

TEST_F(IoManagerTest, ACreateSentBackForARemountIsParsedAgainAFewTimesAtMost) {
  PFILE_OBJECT fo = nullptr;
  IO_STATUS_BLOCK iosb{};
  UpperDriver::RemountsLeft = 2;
  // With 2 remounts left the create reparses twice and then succeeds. The count of 1 afterwards
  // shows each reparse gave back the VPB reference it had taken.
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessOpen(LowerDriver::Device, u"\\file.txt", 0x80, 1, 0, 7, 0, &fo, &iosb));
  EXPECT_EQ(0, UpperDriver::RemountsLeft);
  EXPECT_EQ(&UpperDriver::Opened, fo->FsContext);
  EXPECT_EQ(1u, LowerDriver::Device->Vpb->ReferenceCount) << "only the open's reference is left";
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessCloseHandle(fo));
  // A file system that never lets the name land ends the parsing.
  UpperDriver::RemountsLeft = 1000;
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
            IoHarnessOpen(LowerDriver::Device, u"\\file.txt", 0x80, 1, 0, 7, 0, &fo, &iosb));
  EXPECT_EQ(nullptr, fo);
  // More than 900 reparses left means parsing stopped after at most about 100 tries, failing the
  // open with STATUS_OBJECT_NAME_NOT_FOUND and leaving no VPB reference behind.
  EXPECT_GT(UpperDriver::RemountsLeft, 900);
  EXPECT_EQ(0u, LowerDriver::Device->Vpb->ReferenceCount);
  UpperDriver::RemountsLeft = 0;
}

TEST_F(IoManagerTest, UnhandledMajorFunctionsAreRejectedByTheDefaultRoutine) {
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_QUERY_EA;
  // UpperDriver sets no IRP_MJ_QUERY_EA routine, so the slot keeps the default, which rejects the
  // request.
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, IoHarnessCall(UpperDriver::Control, nullptr, sl, nullptr, 0, nullptr));
}

TEST_F(IoManagerTest, VerifyOfAChangedMediumOffersItForANewMount) {
  ASSERT_EQ(STATUS_SUCCESS, IoMountVolume(LowerDriver::Device));
  UpperDriver::VerifyAnswer = STATUS_SUCCESS;
  // A verify that succeeds keeps the existing mount, so Mounts stays 1.
  EXPECT_EQ(STATUS_SUCCESS, IoVerifyVolume(LowerDriver::Device, FALSE));
  EXPECT_EQ(1, UpperDriver::Mounts);
  UpperDriver::VerifyAnswer = STATUS_WRONG_VOLUME;
  // STATUS_WRONG_VOLUME makes the I/O manager offer the medium again, which is the second mount.
  EXPECT_EQ(STATUS_WRONG_VOLUME, IoVerifyVolume(LowerDriver::Device, FALSE));
  EXPECT_EQ(2, UpperDriver::Mounts);
  UpperDriver::VerifyAnswer = STATUS_SUCCESS;
}

// Two opens that find the medium unmounted at once mount it once: the
// second waits for the device while the first mounts, then opens on the
// volume mounted (two mounts would share one parameter block).
TEST_F(IoManagerTest, OpensThatFindTheMediumUnmountedAtOnceMountItOnce) {
  std::thread second;
  bool secondWaited = false;
  PFILE_OBJECT secondFile = nullptr;
  // Runs inside the first open's mount, so the second open starts while the mount is under way.
  // secondWaited is true only if that thread was seen sleeping.
  UpperDriver::InMount = [&] {
    second = std::thread([&] {
      IO_STATUS_BLOCK iosb{};
      IoHarnessOpen(LowerDriver::Device, u"\\b.txt", 0x80, 1, 0, 7, 0, &secondFile, &iosb);
    });
    secondWaited = ostrel::Clock::Instance().AwaitSleeping(second.get_id());
  };
  PFILE_OBJECT first = nullptr;
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessOpen(LowerDriver::Device, u"\\a.txt", 0x80, 1, 0, 7, 0, &first, &iosb));
  second.join();
  EXPECT_TRUE(secondWaited) << "the second open waited for the device";
  EXPECT_EQ(1, UpperDriver::Mounts);
  ASSERT_NE(nullptr, secondFile);
  // Each open holds one reference on the single parameter block.
  EXPECT_EQ(2u, LowerDriver::Device->Vpb->ReferenceCount) << "both opens on the one parameter block";
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessCloseHandle(first));
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessCloseHandle(secondFile));
}

TEST_F(IoManagerTest, NamesLinksAndFailedDeviceCreation) {
  PDEVICE_OBJECT d = nullptr;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\TestFs");
  // \TestFs is already Control's name.
  EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, IoCreateDevice(upper_, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &d));
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\TestFs");
  ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(&link, &name));
  EXPECT_EQ(UpperDriver::Control, IoLookupDevice(u"\\DosDevices\\TestFs"));
  EXPECT_EQ(STATUS_SUCCESS, IoDeleteSymbolicLink(&link));
  EXPECT_EQ(nullptr, IoLookupDevice(u"\\DosDevices\\TestFs"));
  // Makes an allocation under the Devi tag fail, so creating the device fails partway.
  ExPoolFailNthAllocation(TAG("Devi"), 1);
  UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\Other");
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, IoCreateDevice(upper_, 8, &other, FILE_DEVICE_DISK, 0, FALSE, &d));
  // A failed creation leaves the output null and registers no name.
  EXPECT_EQ(nullptr, d);
  EXPECT_EQ(nullptr, IoLookupDevice(u"\\Other"));
}

TEST_F(IoManagerTest, AHardErrorIsRecordedAndTheRequestCompletedElsewhere) {
  IoClearHardErrorLog();
  static std::atomic<PKTHREAD> completer{nullptr};
  // Captureless, so the lambda converts to a dispatch routine pointer and replaces upper_'s write
  // slot.
  upper_->MajorFunction[IRP_MJ_WRITE] = [](PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_MEDIA_WRITE_PROTECTED;
    IoMarkIrpPending(irp);
    // The request's status is set before IoRaiseHardError, because that is the status the waiter
    // receives.
    IoRaiseHardError(irp, nullptr, LowerDriver::Device);
    return STATUS_PENDING;
  };
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_WRITE;
  IO_HARNESS_REQUEST request;
  EXPECT_EQ(STATUS_PENDING, IoHarnessSend(UpperDriver::Control, nullptr, sl, nullptr, 0, &request));
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, IoHarnessWait(&request));
  auto log = IoHardErrorLog();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, log[0].Status);
  EXPECT_EQ(LowerDriver::Device, log[0].Device);
  // The log entry names the thread that sent the request.
  EXPECT_EQ(KeGetCurrentThread(), log[0].Thread);
}

TEST_F(IoManagerTest, AQueuedWorkItemKeepsItsDeviceAlive) {
  PDEVICE_OBJECT d = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(upper_, 64, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &d));
  // The routine is a captureless lambda, so what it shares with the test must be static.
  static KEVENT go;
  static std::atomic<bool> sawExtension{false};
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  PIO_WORKITEM item = IoAllocateWorkItem(d);
  IoQueueWorkItem(
      item,
      [](PDEVICE_OBJECT device, PVOID ctx) {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        sawExtension = device->DeviceExtension != nullptr;
        // The item is passed as its own context so the routine can free it after running.
        IoFreeWorkItem(static_cast<PIO_WORKITEM>(ctx));
      },
      DelayedWorkQueue, item);
  size_t before = ExPoolTagAllocations(TAG("Devi"));
  IoDeleteDevice(d);
  // The queued item holds a reference, so the device's Devi allocation survives IoDeleteDevice
  // until the item has run.
  EXPECT_EQ(before, ExPoolTagAllocations(TAG("Devi"))) << "still referenced by the queued item";
  KeSetEvent(&go, 0, FALSE);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_TRUE(sawExtension);
  // Once the item ran and released its reference, the deferred deletion freed the device: exactly
  // one allocation fewer.
  EXPECT_EQ(before - 1, ExPoolTagAllocations(TAG("Devi")));
}

TEST(UserBufferTest, OnlyTheOwningProcessReachesItUnlessAnMdlIsLocked) {
  PEPROCESS app = PsCreateTestProcess("app");
  PsSetCurrentThreadProcess(app);
  auto* buffer = static_cast<char*>(MmAllocateUserBuffer(app, 64));
  EXPECT_NO_THROW(ProbeForWrite(buffer, 64, 1));
  EXPECT_NE(nullptr, MmAccessUserBuffer(buffer, 64));
  PMDL mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
  // Locking the pages while app is current is what later lets a thread outside app reach them.
  MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);

  NTSTATUS direct = STATUS_SUCCESS;
  char* alias = nullptr;
  std::thread worker([&] {
    // Marks the thread as a system thread, outside app, for the accesses below.
    PsMarkCurrentThreadSystem(TRUE);
    try {
      // A direct access from outside the owning process throws STATUS_ACCESS_VIOLATION.
      MmAccessUserBuffer(buffer, 64);
    } catch (const NtStatusException& e) {
      direct = e.Code();
    }
    // The locked MDL gives a system address that works from any thread.
    alias = static_cast<char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    // Copies 7 bytes, terminator included, so EXPECT_STREQ below can read the buffer as a C
    // string.
    std::memcpy(alias, "posted", 7);
    PMDL another = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
    try {
      // Locking needs the owning process to be current, even in KernelMode.
      MmProbeAndLockPages(another, KernelMode, IoWriteAccess);
      ADD_FAILURE() << "locked another process's buffer";
    } catch (const NtStatusException& e) {
      EXPECT_EQ(STATUS_ACCESS_VIOLATION, e.Code());
    }
    IoFreeMdl(another);
  });
  worker.join();
  EXPECT_EQ(STATUS_ACCESS_VIOLATION, direct);
  EXPECT_STREQ("posted", static_cast<char*>(MmAccessUserBuffer(buffer, 64)));
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  MmFreeUserBuffer(buffer);
  // Returns the thread to the system process before app is deleted.
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
}

// Bytes the harness holds for a program (a FUSE request's data) become its
// memory without a copy: reached through the owner's translation or an MDL,
// refused to others, left to their holder when the mapping ends.
TEST(UserBufferTest, MappedBytesAreTheProgramsMemoryUntilTheMappingEnds) {
  PEPROCESS app = PsCreateTestProcess("app");
  PsSetCurrentThreadProcess(app);
  std::vector<char> held(100, 'h');
  // The mapping hands app the address of held's bytes rather than a copy.
  auto* buffer = static_cast<char*>(MmHarnessMapUserBuffer(app, held.data(), held.size()));
  EXPECT_EQ(held.data(), MmAccessUserBuffer(buffer, held.size())) << "the holder's bytes, not a copy";
  EXPECT_THROW(MmAccessUserBuffer(buffer, held.size() + 1), NtStatusException) << "no further than the bytes";
  // The MDL covers bytes 10 to 29, so the 6 bytes written through it land at held[10] to held[15].
  PMDL mdl = IoAllocateMdl(buffer + 10, 20, FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
  NTSTATUS direct = STATUS_SUCCESS;
  std::thread worker([&] {
    PsMarkCurrentThreadSystem(TRUE);
    try {
      MmAccessUserBuffer(buffer, 8);
    } catch (const NtStatusException& e) {
      direct = e.Code();
    }
    std::memcpy(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), "posted", 6);
  });
  worker.join();
  EXPECT_EQ(STATUS_ACCESS_VIOLATION, direct);
  EXPECT_EQ("posted", std::string(held.data() + 10, 6));
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  MmFreeUserBuffer(buffer);
  EXPECT_EQ('h', held[0]) << "the bytes stay their holder's";
  // After MmFreeUserBuffer the mapped address no longer belongs to app, while held keeps its
  // bytes.
  EXPECT_THROW(MmAccessUserBuffer(buffer, 8), NtStatusException) << "the address is nobody's now";
  // Buffers of every size up to 2 MB, one after another, fit the program's
  // address space: a freed range is taken again by the next of its size class.
  std::vector<char> big(size_t{2} << 20);
  for (size_t size = PAGE_SIZE; size <= big.size(); size += PAGE_SIZE) {
    // Both a mapping and an allocation of each page multiple up to 2 MB must fit in turn. That
    // works only if each freed range is reused.
    MmFreeUserBuffer(MmHarnessMapUserBuffer(app, big.data(), size));
    MmFreeUserBuffer(MmAllocateUserBuffer(app, size));
  }
  // Even a zero-byte mapping gets an address that is not null and has to be freed.
  PVOID empty = MmHarnessMapUserBuffer(app, nullptr, 0);
  EXPECT_NE(nullptr, empty);
  MmFreeUserBuffer(empty);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
}

TEST(TopLevelIrpTest, IsPerThreadAndTakesTheSmallMarkers) {
  IoSetTopLevelIrp(FSRTL_CACHE_TOP_LEVEL_IRP);
  // A new thread starts with no top-level IRP, so the value set here is held per thread.
  std::thread([] { EXPECT_EQ(nullptr, IoGetTopLevelIrp()); }).join();
  EXPECT_EQ(FSRTL_CACHE_TOP_LEVEL_IRP, IoGetTopLevelIrp());
  EXPECT_LE(reinterpret_cast<ULONG_PTR>(IoGetTopLevelIrp()), reinterpret_cast<ULONG_PTR>(FSRTL_MAX_TOP_LEVEL_IRP_FLAG));
  // Cleared so later tests on this thread start without a marker.
  IoSetTopLevelIrp(nullptr);
  ULONG_PTR low = 0, high = 0;
  IoGetStackLimits(&low, &high);
  int local = 0;
  // A local of this frame lies between the reported stack limits.
  EXPECT_LT(low, reinterpret_cast<ULONG_PTR>(&local));
  EXPECT_GT(high, reinterpret_cast<ULONG_PTR>(&local));
}

}  // namespace
