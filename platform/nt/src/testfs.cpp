// The test file system: opens any name, checks share access and oplocks the
// way a file system driver does, keeps directory watches, and counts requests.
#include "testfs.h"

namespace testfs {

// The State is heap-allocated on first call and never deleted, so it outlives every test; SetUp
// resets its counters and file map instead of rebuilding it.
State& Fs() {
  static auto* s = new State();
  return *s;
}

// Returns the File that Create stored in FsContext. It is only meaningful for file objects opened
// on the volume, because Create leaves FsContext untouched for opens of the control device.
File& FileOf(PFILE_OBJECT fo) { return *static_cast<File*>(fo->FsContext); }

namespace {

// Stores the status and Information in the IRP and completes it with no priority boost. Returning
// the status lets a dispatch routine end with `return Finish(...)`. The IRP must not be touched
// after this call.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The CD-ROM device succeeds every request with zero Information; it only serves as the device a
// volume is mounted over.
NTSTATUS StorageDispatch(PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS); }

NTSTATUS StorageEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = StorageDispatch;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\TestFsCdRom");
  // FsEntry reads this device's StackSize and TryOpen opens names through it, so this driver must
  // be loaded before the file system driver, as SetUp does.
  return IoCreateDevice(driver, 0, &name, FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA, FALSE, &Fs().Storage);
}

// The part of a create after the oplock check: share access and counts.
NTSTATUS CompleteCreate(PIRP irp, NTSTATUS oplockStatus) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fo = sl->FileObject;
  File& f = FileOf(fo);
  ACCESS_MASK desired = sl->Parameters.Create.SecurityContext->DesiredAccess;
  ULONG share = sl->Parameters.Create.ShareAccess;
  // The first handle to a file records its share access. Later handles are checked against that
  // record, and passing TRUE adds them to it on success. For example, with one handle open for
  // read sharing only read, a second open asking for write fails here; the IRP completes with that
  // status and Handles stays unchanged.
  if (f.Handles == 0) {
    IoSetShareAccess(desired, share, fo, &f.Share);
  } else {
    NTSTATUS s = IoCheckShareAccess(desired, share, fo, &f.Share, TRUE);
    if (!NT_SUCCESS(s)) return Finish(irp, s);
  }
  f.Handles++;
  // The oplock status becomes the create's final status, and Information 1 reports an open of an
  // existing file.
  return Finish(irp, oplockStatus, 1 /* FILE_OPENED */);
}

// Completion routine the oplock package calls once a pended create may go on. It undoes Create's
// increment first. If a failure status was placed in IoStatus, the create completes with it, and
// share access and Handles are left untouched.
void OplockDone(PVOID, PIRP irp) {
  Fs().CreatesWaitingForOplock--;
  if (irp->IoStatus.Status != STATUS_SUCCESS) {
    Finish(irp, irp->IoStatus.Status);
    return;
  }
  CompleteCreate(irp, STATUS_SUCCESS);
}

NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp) {
  Fs().Requests[IRP_MJ_CREATE]++;
  // Opens of the control device succeed without any File.
  if (device == Fs().Control) return Finish(irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fo = sl->FileObject;
  // Kept so a test can inspect the access state the last create carried.
  Fs().LastAccessState = *sl->Parameters.Create.SecurityContext->AccessState;
  // operator[] makes a File the first time a name is seen, which is why any name opens. The key is
  // the name's characters, since Length counts bytes. std::map nodes stay put across inserts, so
  // the FsContext pointer stays valid until SetUp clears the map.
  File& f = Fs().Files[std::u16string(fo->FileName.Buffer, fo->FileName.Length / 2)];
  fo->FsContext = &f;
  NTSTATUS oplock = STATUS_SUCCESS;
  // The first handle to a file skips the oplock check; only opens that meet existing handles can
  // break an oplock.
  if (f.Handles) {
    // Raised before the call because OplockDone may run and lower it. On STATUS_PENDING the IRP
    // now belongs to the oplock package, which finishes it through OplockDone.
    Fs().CreatesWaitingForOplock++;
    oplock = FsRtlCheckOplock(&f.Oplock, irp, nullptr, OplockDone, nullptr);
    if (oplock == STATUS_PENDING) return STATUS_PENDING;
    // No wait happened, so the increment is undone and the create goes on here.
    Fs().CreatesWaitingForOplock--;
  }
  return CompleteCreate(irp, oplock);
}

NTSTATUS Cleanup(PDEVICE_OBJECT device, PIRP irp) {
  Fs().Requests[IRP_MJ_CLEANUP]++;
  PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Control-device handles and file objects without a File have nothing to release.
  if (device != Fs().Control && fo->FsContext) {
    File& f = FileOf(fo);
    // Share access is removed first so later opens are not refused. Then the handle is dropped,
    // the oplock package sees the cleanup, and FsRtlNotifyCleanup ends any watch this file object
    // holds; TearDown expects the notify list to be empty.
    IoRemoveShareAccess(fo, &f.Share);
    f.Handles--;
    FsRtlCheckOplock(&f.Oplock, irp, nullptr, nullptr, nullptr);
    FsRtlNotifyCleanup(Fs().NotifySync, &Fs().NotifyList, fo);
  }
  return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS FsControl(PDEVICE_OBJECT, PIRP irp) {
  Fs().Requests[IRP_MJ_FILE_SYSTEM_CONTROL]++;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MinorFunction == IRP_MN_MOUNT_VOLUME) {
    // Mounting hands the single volume device to the VPB, so every mount over the storage device
    // yields the same volume.
    sl->Parameters.MountVolume.Vpb->DeviceObject = Fs().Volume;
    return Finish(irp, STATUS_SUCCESS);
  }
  if (sl->MinorFunction != IRP_MN_USER_FS_REQUEST) return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
  File& f = FileOf(sl->FileObject);
  ULONG code = sl->Parameters.FileSystemControl.FsControlCode;
  // A level 2 oplock request is given an open count of 0, and every other request the file's
  // handle count. The IRP then belongs to FsRtlOplockFsctrl, and its status is returned as is.
  ULONG openCount = code == FSCTL_REQUEST_OPLOCK_LEVEL_2 ? 0 : f.Handles;
  return FsRtlOplockFsctrl(&f.Oplock, irp, openCount);
}

NTSTATUS DirectoryControl(PDEVICE_OBJECT, PIRP irp) {
  Fs().Requests[IRP_MJ_DIRECTORY_CONTROL]++;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  // Directory requests other than change notification succeed with no data.
  if (sl->MinorFunction != IRP_MN_NOTIFY_CHANGE_DIRECTORY) return Finish(irp, STATUS_SUCCESS);
  PFILE_OBJECT fo = sl->FileObject;
  // Registers a watch owned by this file object, with the file's name as the directory and
  // SL_WATCH_TREE choosing subtree watching. The IRP stays pending in NotifyList until a matching
  // Report or a cleanup of the file object completes it, so nothing is finished here.
  FsRtlNotifyFullChangeDirectory(Fs().NotifySync, &Fs().NotifyList, fo, reinterpret_cast<PSTRING>(&fo->FileName),
                                 (sl->Flags & SL_WATCH_TREE) != 0, FALSE,
                                 sl->Parameters.NotifyDirectory.CompletionFilter, irp, nullptr, nullptr);
  return STATUS_PENDING;
}

// Reads and writes move a synchronous file object's offset, as a file system must.
NTSTATUS ReadWrite(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  Fs().Requests[sl->MajorFunction]++;
  // No data moves; the full length is reported as transferred.
  ULONG length = sl->Parameters.Read.Length;
  // Only synchronous, non-paging I/O moves the offset. For example, a read at offset 100 of length
  // 50 leaves CurrentByteOffset at 150.
  if ((sl->FileObject->Flags & FO_SYNCHRONOUS_IO) && !(irp->Flags & IRP_PAGING_IO))
    sl->FileObject->CurrentByteOffset.QuadPart = sl->Parameters.Read.ByteOffset.QuadPart + length;
  return Finish(irp, STATUS_SUCCESS, length);
}

// Query information answers its whole buffer with 0xAB.
NTSTATUS Other(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  Fs().Requests[sl->MajorFunction]++;
  if (sl->MajorFunction == IRP_MJ_QUERY_INFORMATION) {
    // Every byte of the caller's buffer is filled and the whole length is reported, so a test can
    // see how much was asked for.
    std::memset(irp->AssociatedIrp.SystemBuffer, 0xAB, sl->Parameters.QueryFile.Length);
    return Finish(irp, STATUS_SUCCESS, sl->Parameters.QueryFile.Length);
  }
  return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS FsEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Every major function defaults to Other, and the overrides below take precedence.
  for (auto& f : driver->MajorFunction) f = Other;
  driver->MajorFunction[IRP_MJ_CREATE] = Create;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
  driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = FsControl;
  driver->MajorFunction[IRP_MJ_DIRECTORY_CONTROL] = DirectoryControl;
  driver->MajorFunction[IRP_MJ_READ] = ReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = ReadWrite;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\TestFsControl");
  // The named control device is registered as a file system below, which is how mounts reach
  // FsControl.
  NTSTATUS s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &Fs().Control);
  if (!NT_SUCCESS(s)) return s;
  // The volume device is unnamed; it is reached only through the VPB that FsControl fills on
  // mount.
  s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &Fs().Volume);
  if (!NT_SUCCESS(s)) return s;
  // One more stack location than the storage device, so an IRP built for the volume has room to be
  // passed down to storage.
  Fs().Volume->StackSize = static_cast<CHAR>(Fs().Storage->StackSize + 1);
  // 2048 is the CD-ROM sector size.
  Fs().Volume->SectorSize = 2048;
  IoRegisterFileSystem(Fs().Control);
  return STATUS_SUCCESS;
}

}  // namespace

void Fixture::SetUp() {
  State& s = Fs();
  // Counters, files and the oplock waiting count are reset because State persists across tests.
  for (auto& r : s.Requests) r = 0;
  s.Files.clear();
  s.CreatesWaitingForOplock = 0;
  // The storage driver must load before the file system driver, whose entry reads Storage's stack
  // size.
  ASSERT_EQ(STATUS_SUCCESS, IoLoadDriver(StorageEntry, u"TestFsCdRom", &s.StorageDriver));
  ASSERT_EQ(STATUS_SUCCESS, IoLoadDriver(FsEntry, u"TestFs", &s.FsDriver));
  FsRtlNotifyInitializeSync(&s.NotifySync);
  InitializeListHead(&s.NotifyList);
}

void Fixture::TearDown() {
  State& s = Fs();
  // Handles are closed first, so Cleanup releases share access and ends watches before the list is
  // checked and the notify sync is freed.
  for (PFILE_OBJECT fo : open_) IoHarnessCloseHandle(fo);
  // Oplocks are uninitialized for every file, even files with no handles left.
  for (auto& [name, f] : s.Files) FsRtlUninitializeOplock(&f.Oplock);
  EXPECT_TRUE(IsListEmpty(&s.NotifyList)) << "a watch outlived its handle";
  FsRtlNotifyUninitializeSync(&s.NotifySync);
  // Devices and drivers are released only after the file system is unregistered, and the leak
  // report is taken last, once all work has gone idle.
  IoUnregisterFileSystem(s.Control);
  IoDeleteDevice(s.Volume);
  IoDeleteDevice(s.Control);
  IoDeleteDevice(s.Storage);
  IoFreeDriverObject(s.FsDriver);
  IoFreeDriverObject(s.StorageDriver);
  EXPECT_TRUE(NtWaitForIdle());
  ExPoolClearFailures();
  EXPECT_TRUE(ExPoolLeakReport("").empty()) << ExFormatLeakReport(ExPoolLeakReport(""));
}

NTSTATUS Fixture::TryOpen(const char16_t* name, ACCESS_MASK access, USHORT share, ULONG options, PFILE_OBJECT* fo) {
  IO_STATUS_BLOCK iosb{};
  // Opens through the storage device with FILE_OPEN disposition, and only successful opens are
  // recorded for TearDown to close.
  NTSTATUS s = IoHarnessOpen(Fs().Storage, name, access, FILE_OPEN, options, share, 0, fo, &iosb);
  if (NT_SUCCESS(s)) open_.push_back(*fo);
  return s;
}

PFILE_OBJECT Fixture::Open(const char16_t* name, ACCESS_MASK access, USHORT share, ULONG options) {
  PFILE_OBJECT fo = nullptr;
  // A failed open is recorded as a test failure but does not stop the test; the returned file
  // object stays null.
  EXPECT_EQ(STATUS_SUCCESS, TryOpen(name, access, share, options, &fo));
  return fo;
}

NTSTATUS Fixture::Close(PFILE_OBJECT fo) {
  // Taken out of open_ first, so TearDown never closes it a second time.
  std::erase(open_, fo);
  return IoHarnessCloseHandle(fo);
}

void Fixture::Report(const std::u16string& fullName, size_t finalAt, ULONG filter, ULONG action) {
  // Builds a counted string over fullName's own buffer without copying, so fullName must outlive
  // the call. Lengths are in bytes (characters × 2).
  UNICODE_STRING name{static_cast<USHORT>(fullName.size() * 2), static_cast<USHORT>(fullName.size() * 2),
                      const_cast<PWSTR>(fullName.data())};
  // finalAt is converted to a byte offset too. For example, u"\\dir\\a.txt" (10 characters) with
  // finalAt 5 gives Length 20 and offset 10, pointing at "a.txt".
  FsRtlNotifyFullReportChange(Fs().NotifySync, &Fs().NotifyList, reinterpret_cast<PSTRING>(&name),
                              static_cast<USHORT>(finalAt * 2), nullptr, nullptr, filter, action, nullptr);
}

}  // namespace testfs
