#include "request_fixture.h"

#include <algorithm>

namespace udfdrv::testing {

void RequestTest::SetUp() {
  PopulatedVolume::SetUp();
  app_ = PsCreateTestProcess("reader");
  PsSetCurrentThreadProcess(app_);
}

void RequestTest::TearDown() {
  while (!open_.empty()) Close(open_.back());
  for (PVOID b : buffers_) MmFreeUserBuffer(b);
  buffers_.clear();
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PopulatedVolume::TearDown();
  PsDeleteTestProcess(app_);
}

NTSTATUS RequestTest::TryOpen(const std::u16string& path, ACCESS_MASK access, ULONG options,
                              PFILE_OBJECT* fileObject) {
  IO_STATUS_BLOCK iosb{};
  ULONG flags = (options & (FILE_SYNCHRONOUS_IO_NONALERT | FILE_SYNCHRONOUS_IO_ALERT)) ? FO_SYNCHRONOUS_IO : 0;
  *fileObject = nullptr;
  NTSTATUS status = IoHarnessOpen(cdrom_, path.c_str(), access, FILE_OPEN, options,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, flags, fileObject, &iosb);
  if (NT_SUCCESS(status)) open_.push_back(*fileObject);
  return status;
}

PFILE_OBJECT RequestTest::Open(const std::u16string& path, ACCESS_MASK access, ULONG options) {
  PFILE_OBJECT fo = nullptr;
  NTSTATUS status = TryOpen(path, access, options, &fo);
  EXPECT_EQ(STATUS_SUCCESS, status) << std::string(path.begin(), path.end());
  return fo;
}

PFILE_OBJECT RequestTest::OpenDirectory(const std::u16string& path) {
  return Open(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
}

void RequestTest::Close(PFILE_OBJECT fileObject) {
  auto it = std::find(open_.begin(), open_.end(), fileObject);
  if (it == open_.end()) return;
  open_.erase(it);
  IoHarnessCloseHandle(fileObject);
}

UCHAR* RequestTest::UserBuffer(size_t bytes) {
  PVOID b = MmAllocateUserBuffer(app_, bytes ? bytes : 1);
  buffers_.push_back(b);
  return static_cast<UCHAR*>(b);
}

std::vector<UCHAR> RequestTest::Bytes(const UCHAR* buffer, size_t bytes) {
  std::vector<UCHAR> out(bytes);
  if (bytes) std::memcpy(out.data(), MmAccessUserBuffer(const_cast<UCHAR*>(buffer), bytes), bytes);
  return out;
}

NTSTATUS RequestTest::SendRead(PFILE_OBJECT fileObject, LONGLONG offset, ULONG length, UCHAR minor, ULONG irpFlags,
                               PVOID buffer, PIO_STATUS_BLOCK iosb, PMDL* mdlChain) {
  PDEVICE_OBJECT target = IoHarnessTargetDevice(fileObject);
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK local{};
  if (irpFlags & IRP_PAGING_IO) {
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    MmBuildMdlForNonPagedPool(mdl);
  } else {
    irp->UserBuffer = buffer;
  }
  irp->Flags = irpFlags | IRP_READ_OPERATION;
  irp->RequestorMode = (irpFlags & IRP_PAGING_IO) || minor ? KernelMode : UserMode;
  irp->UserEvent = &done;
  irp->UserIosb = &local;
  irp->FreeOnCompletion = FALSE;
  irp->Tail.Overlay.OriginalFileObject = fileObject;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_READ;
  sl->MinorFunction = minor;
  sl->FileObject = fileObject;
  sl->Parameters.Read.Length = length;
  sl->Parameters.Read.ByteOffset.QuadPart = offset;
  NTSTATUS status = IoCallDriver(target, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // The request's own MDLs (the paging MDL, or one the driver locked over the
  // user buffer) go with it; an MDL read's chain belongs to the cache.
  if (mdlChain) {
    *mdlChain = irp->MdlAddress;
  } else {
    for (PMDL m = irp->MdlAddress; m;) {
      PMDL next = m->Next;
      if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
      IoFreeMdl(m);
      m = next;
    }
  }
  irp->MdlAddress = nullptr;
  IoFreeIrp(irp);
  if (iosb) *iosb = local;
  return local.Status;
}

PFCB RequestTest::FcbOf(PFILE_OBJECT fileObject) const {
  PFCB fcb = nullptr;
  UdfDecodeFcb(fileObject, &fcb);
  return fcb;
}

void ForeignVolumeTest::SetUp() {
  RequestTest::SetUp();
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  if (IsSkipped()) return;
  ASSERT_EQ(STATUS_SUCCESS, Mount());
}

}  // namespace udfdrv::testing
