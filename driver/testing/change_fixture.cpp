/*
 * Builds a writable volume, optionally rewrites its root with the test's entries, mounts it, and
 * keeps vcb_ and context_ for calls the test makes into the driver. Set-information, rename and
 * flush go through the harness I/O calls as the I/O manager would send them. Stage allocates and
 * writes blocks through the driver, while DiscBlock reads the image directly so the two can be
 * compared. Every dismount frees context_ first, and every mount fetches vcb_ and a fresh context_
 * again.
 */
#include "change_fixture.h"

#include <filesystem>

#include "nt/cc.h"
#include "nt/harness_services.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf_test_support.h"

namespace udfdrv::testing {

namespace {

// Blocks of the partition the test's entries and their stream take: past
// what the builder uses on a 20000-block volume.
constexpr uint32_t kEntriesBlock = 12000;

}  // namespace

void ChangeTest::SetUp() {
  OpenTest::SetUp();
  UdfData.ChangesAccepted = TRUE;
}

void ChangeTest::TearDown() {
  if (context_) FreeContext(context_);
  context_ = nullptr;
  OpenTest::TearDown();
  UdfData.ChangesAccepted = FALSE;
}

void ChangeTest::MountWritable(const std::vector<DirectoryEntry>& entries, int revisionIndex) {
  Build(udf::test::RewritableRequest(revisionIndex, 20000, false));
  if (!entries.empty()) {
    // RewriteDirectory returns one offset per identifier, the parent entry's included, so n
    // entries give n + 1 offsets; an empty result means the rewrite failed.
    ASSERT_EQ(entries.size() + 1, RewriteDirectory(image_, "", entries, kEntriesBlock).size());
  }
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  vcb_ = Vcb();
  ASSERT_NE(nullptr, vcb_);
  ASSERT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "the volume mounts writable: " << std::hex << vcb_->WriteRefusal;
  ASSERT_TRUE(vcb_->PacketCache);
  context_ = Context(vcb_);
}

PFILE_OBJECT ChangeTest::OpenForChange(const std::u16string& name, ACCESS_MASK access, ULONG options) {
  OpenResult r = Open(name, FILE_OPEN, options, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_EQ(STATUS_SUCCESS, r.Status) << "opening the entry";
  return r.File;
}

NTSTATUS ChangeTest::SetInfo(PFILE_OBJECT fo, ULONG cls, PVOID buffer, ULONG length) {
  IO_STATUS_BLOCK iosb{};
  return IoHarnessSetInformation(fo, buffer, length, cls, &iosb);
}

NTSTATUS ChangeTest::Rename(PFILE_OBJECT fo, const std::u16string& newName, BOOLEAN replace,
                            PFILE_OBJECT targetDirectory) {
  // The rename structure is followed by the name with no terminator; FileNameLength counts bytes,
  // so a 5-character name gives 10.
  std::vector<UCHAR> buffer(sizeof(FILE_RENAME_INFORMATION) + newName.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace;
  info->FileNameLength = ULONG(newName.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, newName.data(), info->FileNameLength);
  IO_STATUS_BLOCK iosb{};
  return IoHarnessSetRenameInformation(fo, buffer.data(), ULONG(buffer.size()), targetDirectory, &iosb);
}

void ChangeTest::Remount() {
  // Lets the queued deferred work run until idle, so write-backs reach the disc before the context
  // is freed and the volume dismounted.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(20000));
  FreeContext(context_);
  context_ = nullptr;
  Dismount();
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  vcb_ = Vcb();
  ASSERT_NE(nullptr, vcb_);
  context_ = Context(vcb_);
}

NTSTATUS ChangeTest::Flush(PFILE_OBJECT fo) {
  IO_STATUS_BLOCK iosb{};
  return IoHarnessFlush(fo, &iosb);
}

NTSTATUS ChangeTest::AdvanceValidData(PFILE_OBJECT fo, LONGLONG validData) {
  PVOID fcb = fo->FsContext;
  // The callback is taken as the lazy writer takes it; if it cannot be had, the valid-data request
  // is not sent at all.
  if (!UdfData.CacheManagerCallbacks.AcquireForLazyWrite(fcb, TRUE)) return STATUS_CANT_WAIT;
  NTSTATUS status = CcSendValidDataForTest(fo, validData);
  UdfData.CacheManagerCallbacks.ReleaseFromLazyWrite(fcb);
  return status;
}

std::map<ULONG, std::vector<UCHAR>> ChangeTest::Stage(ULONG count, UCHAR tag) {
  std::map<ULONG, std::vector<UCHAR>> staged;
  KeEnterCriticalRegion();
  const ULONG run = UdfAllocateRun(context_, vcb_, 0, count, 0);
  KeLeaveCriticalRegion();
  EXPECT_NE(UDF_NO_BLOCK, run);
  if (run == UDF_NO_BLOCK) return staged;
  // The run is relative to the partition; adding the physical partition's start gives device
  // blocks, e.g. start 257 and run 12 give block 269.
  const ULONG first = vcb_->PartitionTable->Entries[vcb_->PartitionTable->PhysicalReference].Start + run;
  std::vector<UCHAR> data(size_t(count) * 2048, tag);
  for (ULONG i = 0; i < count; ++i) {
    // Each block's first four bytes hold its index, so no two staged blocks are alike even with
    // one tag.
    std::memcpy(&data[size_t(i) * 2048], &i, sizeof i);
    staged[first + i].assign(data.begin() + i * 2048, data.begin() + (i + 1) * 2048);
  }
  KeEnterCriticalRegion();
  // Device blocks are 2048 bytes, so the byte offset is the block shifted left by 11.
  EXPECT_EQ(STATUS_SUCCESS, UdfWriteBlocks(context_, data.data(), ULONGLONG(first) << 11, count * 2048));
  KeLeaveCriticalRegion();
  return staged;
}

std::vector<UCHAR> ChangeTest::DiscBlock(ULONG block) {
  std::vector<UCHAR> b(2048);
  ReadImage(block, b.data(), b.size());
  return b;
}

std::string ChangeTest::MountTheDiscAsCut(const std::string& name, const std::vector<PFILE_OBJECT>& open) {
  std::string err;
  EXPECT_EQ(0, ostrel::mmc::PowerCut(letter_, false, &err)) << "nothing left in the drive's cache: " << err;
  std::string disc;
  {
    ostrel::mmc::CDriveSession s(letter_);
    disc = s.DiscDir() + "/image";
  }
  const std::string copy = udf::test::TempImagePath(name);
  std::filesystem::copy_file(disc, copy, std::filesystem::copy_options::overwrite_existing);
  // Handles are closed only after the copy, so the copied image holds just what the cut left.
  for (PFILE_OBJECT fo : open) Close(fo);
  FreeContext(context_);
  context_ = nullptr;
  Dismount();
  // Pointing image_ at the copy makes the next Insert put the cut disc in the drive.
  image_ = copy;
  Insert(DiscSpec{});
  EXPECT_EQ(STATUS_SUCCESS, Mount());
  vcb_ = Vcb();
  if (vcb_) context_ = Context(vcb_);
  return copy;
}

}  // namespace udfdrv::testing
