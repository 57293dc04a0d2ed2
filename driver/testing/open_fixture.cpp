/*
 * Sends IRP_MJ_CREATE to a mounted volume the way the I/O manager does. Open and OpenById build a
 * file object on the drive and pass it to Send, which fills the stack location and security
 * context, waits for completion, and records each successful handle in open_. Close and TakeOver
 * take a handle out of open_ so it is closed only once. TearDown closes what is left, newest
 * first, before the volume goes.
 */
#include "open_fixture.h"

#include "nt/harness_services.h"
#include "udf_mount.h"
#include "udf_test_support.h"

namespace udfdrv::testing {

namespace {

// Pool tag of the eight-byte name buffers OpenById allocates.
constexpr ULONG kNameTag = TAG("IoNm");

}  // namespace

void OpenTest::SetUp() {
  PopulatedVolume::SetUp();
}

void OpenTest::TearDown() {
  while (!open_.empty()) Close(open_.back());
  // The volume is torn down only after every handle opened here is closed.
  PopulatedVolume::TearDown();
}

void OpenTest::MountPlain() {
  Build(udf::test::RewritableRequest(1, 20000, false));
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  ASSERT_NE(nullptr, Vcb());
}

void OpenTest::MountForeign() {
  // A skip raised inside MakeForeignVolume leaves nothing to mount, so the mount is not tried.
  ASSERT_NO_FATAL_FAILURE(MakeForeignVolume());
  if (IsSkipped()) return;
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  ASSERT_NE(nullptr, Vcb());
}

OpenResult OpenTest::Send(PFILE_OBJECT fo, ULONG disposition, ULONG options, ACCESS_MASK access, USHORT share,
                          UCHAR flags, LARGE_INTEGER allocation) {
  ACCESS_STATE state{};
  // PreviouslyGrantedAccess starts at zero, and the handle later takes the union of it and
  // whatever remains of this mask.
  state.OriginalDesiredAccess = state.RemainingDesiredAccess = access;
  state.SubjectSecurityContext.Process = PsGetCurrentProcess();
  IO_SECURITY_CONTEXT security{nullptr, &state, access, options};
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_CREATE;
  sl.Flags = flags;
  sl.Parameters.Create.SecurityContext = &security;
  // The disposition takes the top 8 bits and the options the low 24: FILE_OPEN (1) with options
  // 0x20 gives 0x01000020.
  sl.Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
  sl.Parameters.Create.ShareAccess = share;
  sl.Parameters.Create.FileAttributes = static_cast<USHORT>(createAttributes_);
  IO_HARNESS_REQUEST request{};
  request.AllocationSize = allocation;
  NTSTATUS status = IoHarnessSend(nullptr, fo, sl, nullptr, IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API, &request);
  // The wait is skipped only when the send failed for lack of resources before any IRP existed,
  // leaving nothing to wait on.
  if (status != STATUS_INSUFFICIENT_RESOURCES || request.Irp) status = IoHarnessWait(&request);
  OpenResult r{status, request.Iosb.Information, nullptr};
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(fo);  // never opened: no close is sent
    return r;
  }
  // Only a successful open is given a handle and kept for the closes at TearDown.
  fo->Flags |= FO_HANDLE_CREATED;
  ObHarnessInsertHandle(fo, IoFileObjectType, state.PreviouslyGrantedAccess | state.RemainingDesiredAccess);
  open_.push_back(fo);
  r.File = fo;
  return r;
}

void OpenTest::VerifyWhenAsked() {
  // A refusal as write-protected marks the medium for verification; the
  // system verifies it before the next open gets through.
  if (cdrom_ && (cdrom_->Flags & DO_VERIFY_VOLUME)) IoVerifyVolume(cdrom_, FALSE);
}

OpenResult OpenTest::Open(const std::u16string& name, ULONG disposition, ULONG options, ACCESS_MASK access,
                          USHORT share, UCHAR flags, PFILE_OBJECT related, LARGE_INTEGER allocation) {
  VerifyWhenAsked();
  // An empty name gives a file object with no name; OpenVolume relies on this for the volume open.
  PFILE_OBJECT fo = IoHarnessCreateFileObject(cdrom_, name.empty() ? nullptr : name.c_str(), FO_SYNCHRONOUS_IO);
  fo->RelatedFileObject = related;
  return Send(fo, disposition, options, access, share, flags, allocation);
}

OpenResult OpenTest::OpenById(ULONGLONG id, ULONG disposition, ULONG options, USHORT length, PFILE_OBJECT related) {
  VerifyWhenAsked();
  PFILE_OBJECT fo = IoHarnessCreateFileObject(cdrom_, nullptr, FO_SYNCHRONOUS_IO);
  fo->RelatedFileObject = related;
  fo->FileName.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 8, kNameTag));
  // The identifier is copied in host byte order; a `length` below 8 makes a short name from its
  // first bytes, while MaximumLength stays 8.
  std::memcpy(fo->FileName.Buffer, &id, 8);
  fo->FileName.Length = length;
  fo->FileName.MaximumLength = 8;
  // Opens by identifier always ask for read access and read sharing.
  return Send(fo, disposition, options | FILE_OPEN_BY_FILE_ID, FILE_GENERIC_READ, FILE_SHARE_READ, 0, {});
}

void OpenTest::Close(PFILE_OBJECT file) {
  auto it = std::find(open_.begin(), open_.end(), file);
  // Fails when the handle was not opened here or has already been closed or taken over.
  ASSERT_NE(open_.end(), it);
  open_.erase(it);
  IoHarnessCloseHandle(file);
}

void OpenTest::TakeOver(PFILE_OBJECT file) {
  auto it = std::find(open_.begin(), open_.end(), file);
  ASSERT_NE(open_.end(), it);
  open_.erase(it);
}

FILE_STANDARD_INFORMATION OpenTest::Standard(PFILE_OBJECT file) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(file, &info, sizeof info, FileStandardInformation, &iosb));
  return info;
}

std::u16string OpenTest::Name(PFILE_OBJECT file) {
  // FileName.Length is in bytes, so it is halved to get characters.
  return std::u16string(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
}

}  // namespace udfdrv::testing
