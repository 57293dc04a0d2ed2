/*
 * Gives request tests a user process of their own and the mounted foreign volume. SetUp switches
 * the current thread into a new test process, then makes and mounts the volume. OpenFile finds a
 * path by reading the image itself, then opens it by file identifier. SendRead builds a READ IRP
 * by hand and sends it to the volume device. TearDown closes handles through OpenTest first, then
 * frees the user buffers and returns the thread to the system process before the test process is
 * deleted.
 */
#include "request_fixture.h"

#include "udf_image_walk.h"

namespace udfdrv::testing {

namespace {

void EnterUserProcess(PEPROCESS* app) {
  *app = PsCreateTestProcess("reader");
  PsSetCurrentThreadProcess(*app);
}

}  // namespace

void RequestTest::SetUp() {
  OpenTest::SetUp();
  EnterUserProcess(&app_);
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  // A skipped test has no image, so the mount is not tried.
  if (IsSkipped()) return;
  ASSERT_EQ(STATUS_SUCCESS, Mount());
}

// The same process switch, but the test must build and mount its own volume.
void RequestTestWithoutVolume::SetUp() {
  OpenTest::SetUp();
  EnterUserProcess(&app_);
}

void RequestTest::TearDown() {
  OpenTest::TearDown();
  // The buffers belong to app_, so they are freed while it still exists.
  for (PVOID b : buffers_) MmFreeUserBuffer(b);
  buffers_.clear();
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app_);
}

PFILE_OBJECT RequestTest::OpenFile(const std::string& path, ULONG options) {
  ImageEntry entry = FindPath(image_, path);
  // A path not on the image still gets an open attempt, with an identifier built from UINT32_MAX.
  EXPECT_NE(UINT32_MAX, entry.Block) << path << " is not on the image";
  // Partition 0; directories carry the top bit.
  ULONGLONG id = entry.Block | (entry.Directory ? 1ull << 63 : 0);
  // Block 300 of a directory gives the identifier 0x800000000000012C.
  OpenResult r = OpenById(id, FILE_OPEN, options);
  EXPECT_EQ(STATUS_SUCCESS, r.Status) << path;
  return r.File;
}

PFILE_OBJECT RequestTest::OpenDirectory(const std::string& path) {
  return OpenFile(path, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
}

PFILE_OBJECT RequestTest::OpenVolume(ACCESS_MASK access) {
  OpenResult r = Open(u"", FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, access, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(STATUS_SUCCESS, r.Status);
  return r.File;
}

UCHAR* RequestTest::UserBuffer(size_t bytes) {
  // A request for zero bytes gets one byte, so every buffer has an address.
  PVOID b = MmAllocateUserBuffer(app_, bytes ? bytes : 1);
  buffers_.push_back(b);
  return static_cast<UCHAR*>(b);
}

std::vector<UCHAR> RequestTest::Bytes(const UCHAR* buffer, size_t bytes) {
  std::vector<UCHAR> out(bytes);
  // The copy goes through MmAccessUserBuffer, since the buffer lives in the test process; zero
  // bytes give an empty vector.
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
    // Passing the IRP makes the new MDL its MdlAddress, described over the nonpaged buffer.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    MmBuildMdlForNonPagedPool(mdl);
  } else {
    irp->UserBuffer = buffer;
  }
  irp->Flags = irpFlags | IRP_READ_OPERATION;
  // Only a plain read without paging I/O is sent as from user mode, so the driver treats the
  // buffer as a user one.
  irp->RequestorMode = (irpFlags & IRP_PAGING_IO) || minor ? KernelMode : UserMode;
  irp->UserEvent = &done;
  irp->UserIosb = &local;
  // The IRP must outlive completion so its MDLs can be read and freed below.
  irp->FreeOnCompletion = FALSE;
  irp->Tail.Overlay.OriginalFileObject = fileObject;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_READ;
  sl->MinorFunction = minor;
  sl->FileObject = fileObject;
  sl->Parameters.Read.Length = length;
  sl->Parameters.Read.ByteOffset.QuadPart = offset;
  NTSTATUS status = IoCallDriver(target, irp);
  // Waits only when the driver pended; otherwise completion has already filled `local`.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // The request's own MDLs (the paging MDL, or one the driver locked over the
  // user buffer) go with it; an MDL read's chain belongs to the cache.
  if (mdlChain) {
    *mdlChain = irp->MdlAddress;
  } else {
    for (PMDL m = irp->MdlAddress; m;) {
      PMDL next = m->Next;
      // An MDL the driver locked over the user buffer is unlocked before it is freed.
      if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
      IoFreeMdl(m);
      m = next;
    }
  }
  // Cleared so IoFreeIrp does not reach MDLs already freed or handed to the caller.
  irp->MdlAddress = nullptr;
  IoFreeIrp(irp);
  if (iosb) *iosb = local;
  // The result is the completion status, not what IoCallDriver returned.
  return local.Status;
}

PFCB RequestTest::FcbOf(PFILE_OBJECT fileObject) const {
  PFCB fcb = nullptr;
  // The record stays null unless UdfDecodeFcb stores one.
  UdfDecodeFcb(fileObject, &fcb);
  return fcb;
}

const WrittenFile& RequestTest::File(const char* name) {
  // Matches by path suffix, first in list order: "big.bin" finds "dir1/big.bin".
  for (const auto& f : foreign_.Files)
    if (f.Path.ends_with(name)) return f;
  ADD_FAILURE() << name;
  // With no match, the failure is recorded and the first file is returned, so the caller still
  // gets a reference.
  return foreign_.Files.at(0);
}

}  // namespace udfdrv::testing
