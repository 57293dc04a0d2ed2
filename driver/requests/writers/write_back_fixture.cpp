/*
 * Fixture for the write-back tests, run once for each writable disc kind. It prepares a disc
 * (builder image or formatted), mounts it writable and keeps an IRP context open inside a critical
 * region until Remount or TearDown. Helpers plant files by writing entries and the root stream
 * directly, read and shrink the root stream, force deferred closes out, copy the disc and run the
 * external checker and udfclient on the copy. UserWriteBack adds a test process so writes and
 * reads come from its user buffers. Files opened through OpenFcb or HoldForWrite stay in opened_
 * until Remount closes them.
 */
#include "write_back_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "nt/harness_services.h"
#include "nt/idle.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "entry_fields.h"
#include "udf_space.h"
#include "udf_test_support.h"
#include "udfcheck.h"
#include "udfclient_tools.h"

namespace udfdrv::testing {

// Each kind names the drive model, profile, capacity, format revision and the space manager type
// the mount must create. The kind with no revision is a write-once disc whose volume Prepare
// builds itself.
std::vector<WritableKind> WritableKinds() {
  return {
      {"dvd_plus_rw_bitmap200", "dvd-rw-nomrw", 0x1A, 40000, "2.00", UdfSpaceBitmap},
      {"dvd_r_virtual200", "dvd-rw", 0x11, 20000, nullptr, UdfSpaceVirtual},
      {"dvd_plus_rw_metadata250", "dvd-rw-nomrw", 0x1A, 40000, "2.50", UdfSpaceMetadataBitmap},
  };
}

void EntryWriteBack::SetUp() {
  OpenTest::SetUp();
  // No write-back timer fires on its own: the tests run the clock.
  clock_.emplace();
  UdfData.ChangesAccepted = TRUE;
}

// The critical region MountWritable entered is left before the context is freed. The temporary
// directory and the disc copy are removed only if they were made.
void EntryWriteBack::TearDown() {
  if (context_) {
    KeLeaveCriticalRegion();
    FreeContext(context_);
    context_ = nullptr;
  }
  OpenTest::TearDown();
  if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
  if (!copy_.empty()) std::remove(copy_.c_str());
}

// A kind without a revision gets a 5000-block builder image on a blank disc. Its last track is
// left open: next writable address just past the image, last recorded address the image's last
// block, disc incomplete. This lets the virtual partition grow past it. Other kinds are formatted
// with the named revision.
void EntryWriteBack::Prepare() {
  const WritableKind& k = GetParam();
  using namespace ostrel::mmc;
  // The process id keeps the directory apart from other test processes; it is emptied and
  // recreated each time.
  dir_ = ::testing::TempDir() + "/entry-files-" + std::to_string(getpid());
  Shell("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'");
  if (!k.Version) {
    Build(udf::test::WriteOnceRequest(1, 5000));
    Insert(DiscSpec{k.Profile, k.Model, "blank", k.Capacity, 0});
    {
      CDriveSession s(letter_);
      DiscState* d = s.Disc();
      ASSERT_NE(nullptr, d);
      Track& t = d->Tracks.back();
      t.Nwa = imageBlocks_;
      t.Lra = int64_t(imageBlocks_) - 1;
      d->Status = DiscStatus::Incomplete;
      s.MarkDiscDirty();
    }
    ASSERT_NO_FATAL_FAILURE(MountWritable());
    return;
  }
  ASSERT_NO_FATAL_FAILURE(FormatWithPlimsett(k.Model, k.Profile, k.Capacity, k.Version, "ENTRIES"));
  ASSERT_NO_FATAL_FAILURE(MountWritable());
}

namespace {

// A File Identifier Descriptor naming `name` (8-bit characters) at `icb`.
std::vector<UCHAR> Identifier(const std::string& name, udf::LbAddr icb, ULONG uniqueId, USHORT version) {
  udf::FileIdentifierDescriptor f{};
  f.Tag.TagIdentifier = udf::TAG_FID;
  f.Tag.DescriptorVersion = version;
  f.FileVersionNumber = 1;
  f.LengthOfFileIdentifier = UCHAR(name.size() + 1);
  f.Icb.ExtentLength = 2048;
  f.Icb.ExtentLocation = icb;
  std::memcpy(f.Icb.ImplementationUse + 2, &uniqueId, 4);
  std::vector<UCHAR> b((sizeof f + name.size() + 1 + 3) & ~size_t(3), 0);
  udf::StoreRecord(b.data(), f);
  b[sizeof f] = 8;
  std::memcpy(b.data() + sizeof f + 1, name.data(), name.size());
  udf_writers::SealDescriptor(b.data(), ULONG(b.size() - sizeof(udf::DescriptorTag)));
  return b;
}

}  // namespace

// Each name gets its own data run holding a copy of `bytes`, its own entry block with a fresh
// unique id and one long descriptor, and an identifier appended to the root stream. The root
// stream and entry are then rewritten, and the volume is remounted so later steps see what the
// disc holds.
void EntryWriteBack::PlantFiles(const std::vector<std::string>& names, const std::vector<UCHAR>& bytes) {
  PIRP_CONTEXT c = context_;
  const PPARTITION_TABLE t = vcb_->PartitionTable;
  const USHORT dataRef = t->PhysicalReference;
  const ULONG dataStart = t->Entries[dataRef].Start;
  // Rounded up to whole blocks and zero-padded: 5000 bytes take 3 blocks.
  const ULONG blocks = ULONG((bytes.size() + 2047) / 2048);
  std::vector<UCHAR> padded(size_t(blocks) * 2048, 0);
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  PFCB root = vcb_->RootIndexFcb;
  ASSERT_NE(nullptr, root);

  // The root's stream as it stands, then an identifier for each new file.
  std::vector<UCHAR> stream = RootStream();
  for (const std::string& name : names) {
    const ULONG data = blocks ? UdfAllocateRun(c, vcb_, dataRef, blocks, 0) : 0;
    ASSERT_NE(UDF_NO_BLOCK, data);
    if (blocks) {
      // The run is relative to the physical partition; adding its start gives the disc block, and
      // the shift by 11 turns 2048-byte blocks into bytes.
      ASSERT_EQ(STATUS_SUCCESS, UdfWriteBlocks(c, padded.data(), ULONGLONG(dataStart + data) << 11, blocks * 2048));
    }
    const udf::LbAddr icb = UdfAllocateIcbBlock(c, vcb_);
    ASSERT_NE(UDF_NO_BLOCK, icb.LogicalBlockNumber);
    const ULONGLONG id = vcb_->VolumeUniqueId++;
    vcb_->FileCount++;
    std::vector<UCHAR> entry(2048);
    ASSERT_EQ(STATUS_SUCCESS, UdfBuildEntry(c, entry.data(), icb.LogicalBlockNumber, ULONG(id), ULONG(id >> 32),
                                            udf::FT_REGULAR, nullptr));
    UCHAR* e = entry.data();
    UDF_ENTRY_SET(e, FileLinkCount, USHORT(1));
    if (blocks) {
      udf::LongAd ad{};
      ad.ExtentLength = ULONG(bytes.size());
      ad.ExtentLocation = udf::LbAddr{data, dataRef};
      udf::StoreAt(e, udf_writers::AreaStart(e), ad);
      UDF_ENTRY_SET(e, LengthOfAllocationDescriptors, ULONG(sizeof ad));
      UDF_ENTRY_SET(e, LogicalBlocksRecorded, ULONGLONG(blocks));
      UdfSetAllocationType(c, e, udf::ICB_ALLOC_LONG);
    }
    UdfSetFeLength(c, e, bytes.size());
    ASSERT_EQ(STATUS_SUCCESS, udf_writers::WriteMetadataBlocks(c, vcb_, icb.PartitionReferenceNumber,
                                                               icb.LogicalBlockNumber, e, 1, nullptr));
    const auto fid = Identifier(name, icb, ULONG(id), UDF_FIELD(e, DescriptorTag, DescriptorVersion));
    stream.insert(stream.end(), fid.begin(), fid.end());
  }
  // The root's new stream and its entry.
  const USHORT rootRef = USHORT(root->FileId.HighPart & 0xFFFF);
  // The stream goes into the metadata partition when the root entry lives there, else into the
  // physical partition.
  const USHORT streamRef = udf_writers::IsMetadataReference(vcb_, rootRef) ? rootRef : dataRef;
  std::vector<UCHAR> rounded((stream.size() + 2047) / 2048 * 2048, 0);
  std::copy(stream.begin(), stream.end(), rounded.begin());
  // The order is kept under the root's exclusive lock: write the new stream (old records the runs
  // it replaced), load and relocate the root entry, write it, and only then free the old runs. The
  // blocks the entry still names are thus never released before the new entry is on disc.
  udf_writers::OldRuns old;
  UdfAcquireFileExclusive(c, root, FALSE);
  NTSTATUS status =
      udf_writers::WriteDirectoryStream(c, vcb_, root, rounded.data(), ULONG(stream.size()), streamRef, &old);
  UCHAR* rootEntry = nullptr;
  if (NT_SUCCESS(status)) status = UdfLoadFileEntry(c, root, &rootEntry);
  if (NT_SUCCESS(status) && UdfSpaceAdjust(c, vcb_, udf::LbAddr{root->FileId.LowPart, rootRef}) == UDF_NO_BLOCK)
    status = STATUS_DISK_FULL;
  if (NT_SUCCESS(status))
    status = udf_writers::WriteMetadataBlocks(c, vcb_, rootRef, root->FileId.LowPart, rootEntry, 1, nullptr);
  if (NT_SUCCESS(status)) udf_writers::FreeOldRuns(c, vcb_, &old);
  UdfReleaseFile(c, root);
  ASSERT_EQ(STATUS_SUCCESS, status);
  ASSERT_NO_FATAL_FAILURE(Remount());
}

// A builder disc mounts read-only because no one answers the mount's question. It is made writable
// only when no write refusal was recorded and the drive reports write ability.
void EntryWriteBack::MountWritable() {
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  vcb_ = Vcb();
  ASSERT_NE(nullptr, vcb_);
  // The builder's disc is not one our format program made: the mount asks
  // the user, and no tray answers here. Yes, it may be written.
  if (!GetParam().Version && NT_SUCCESS(vcb_->WriteRefusal) && (vcb_->DriveContext->DriveFlags & UDF_DRIVE_WRITE_FLAGS))
    vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
  ASSERT_FALSE(vcb_->VcbState & VCB_STATE_READ_ONLY) << "a disc the drive can write mounts writable";
  ASSERT_TRUE(vcb_->VcbState & VCB_STATE_PACKET_CACHE_MADE);
  ASSERT_NE(nullptr, vcb_->SpaceManager);
  ASSERT_EQ(GetParam().SpaceType, vcb_->SpaceManager->Type);
  context_ = Context(vcb_);
  KeEnterCriticalRegion();  // as every request of the driver runs
}

PFCB EntryWriteBack::OpenFcb(const std::u16string& name) {
  OpenResult r = Open(name);
  EXPECT_EQ(STATUS_SUCCESS, r.Status);
  if (!r.File) return nullptr;
  opened_.push_back(r.File);
  PFCB fcb = nullptr;
  UdfDecodeFcb(r.File, &fcb);
  return fcb;
}

// The whole root stream, FileSize bytes, read through the stream's cache after making sure the
// stream file is open.
std::vector<UCHAR> EntryWriteBack::RootStream() {
  PFCB root = vcb_->RootIndexFcb;
  std::vector<UCHAR> stream(size_t(root->Header.FileSize.QuadPart));
  EXPECT_EQ(STATUS_SUCCESS, UdfOpenStreamFile(context_, vcb_, root));
  LARGE_INTEGER at{};
  IO_STATUS_BLOCK iosb{};
  EXPECT_TRUE(CcCopyRead(UdfIndexFcb(root)->StreamFileObject, &at, ULONG(stream.size()), TRUE, stream.data(), &iosb));
  return stream;
}

// The stream may only keep its size or shrink. The mapped bytes are overwritten, then FileSize and
// ValidDataLength are cut to the new length and handed to the cache manager.
void EntryWriteBack::SetRootStream(const std::vector<UCHAR>& stream) {
  PFCB root = vcb_->RootIndexFcb;
  ASSERT_LE(LONGLONG(stream.size()), root->Header.FileSize.QuadPart) << "a stream that shrinks";
  PFILE_OBJECT fo = UdfIndexFcb(root)->StreamFileObject;
  LARGE_INTEGER at{};
  PVOID bcb = nullptr, data = nullptr;
  ASSERT_TRUE(CcMapData(fo, &at, ULONG(stream.size()), MAP_WAIT, &bcb, &data));
  std::memcpy(data, stream.data(), stream.size());
  CcUnpinData(bcb);
  root->Header.FileSize.QuadPart = root->Header.ValidDataLength.QuadPart = LONGLONG(stream.size());
  CC_FILE_SIZES sizes{root->Header.AllocationSize, root->Header.FileSize, root->Header.ValidDataLength};
  CcSetFileSizes(fo, &sizes);
}

// Marks the file modified and queues it for deferred close; a threshold of 0 makes the drain write
// the whole batch. The drain must restore the usual threshold of 32, and the clock then runs 60
// seconds until the system is idle.
void EntryWriteBack::DrainAll(PFCB fcb) {
  UdfAcquireFcbMutex(context_, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(context_, fcb);
  UdfQueueDeferredClose(context_, fcb);
  ASSERT_TRUE(fcb->FcbState & FCB_STATE_DEFERRED_CLOSE);
  vcb_->DeferredCloseThreshold = 0;
  UdfDrainDeferredCloses(vcb_);
  EXPECT_EQ(0u, vcb_->DeferredCloseCount);
  EXPECT_FALSE(fcb->FcbState & (FCB_STATE_MODIFIED | FCB_STATE_DEFERRED_CLOSE | FCB_STATE_WRITE_BACK_TAKEN));
  EXPECT_EQ(32u, vcb_->DeferredCloseThreshold) << "back to the usual once the volume's batch is written";
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
}

// Opened files are closed newest first, before the context is freed and the volume dismounted.
void EntryWriteBack::Remount() {
  while (!opened_.empty()) {
    Close(opened_.back());
    opened_.pop_back();
  }
  KeLeaveCriticalRegion();
  FreeContext(context_);
  context_ = nullptr;
  Dismount();
  ASSERT_NO_FATAL_FAILURE(MountWritable());
}

// Copies up to the end of the volume stream plus one block for a trailing anchor. With a virtual
// partition it copies instead up to and including the VAT block. Reads go 256 blocks at a time; a
// failed chunk is retried as one block, and the first unreadable block ends the copy, which can
// then be short.
std::string EntryWriteBack::CopyDisc() {
  copy_ = udf::test::TempImagePath(std::string("entry-copy-") + GetParam().Name);
  std::ofstream out(copy_, std::ios::binary);
  // Up to the end of what is recorded (a write-once disc ends earlier than
  // its volume), and the anchor past the partitions where one is there.
  ULONG blocks = ULONG(vcb_->VolumeStreamFcb->Header.AllocationSize.QuadPart >> 11) + 1;
  // Readers look for the VAT in the last block of an image.
  if (vcb_->VatPosition != ULONG(-1)) {
    const PartitionTable* t = vcb_->PartitionTable;
    blocks = t->Entries[t->PhysicalReference].Start + vcb_->VatPosition + 1;
  }
  std::vector<UCHAR> data(256 * 2048);
  for (ULONG b = 0; b < blocks;) {
    ULONG n = std::min<ULONG>(256, blocks - b);
    if (!NT_SUCCESS(UdfReadPhysicalBlocks(vcb_, b, n, data.data()))) n = 1;
    if (n == 1 && !NT_SUCCESS(UdfReadPhysicalBlocks(vcb_, b, 1, data.data()))) break;
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(n) * 2048);
    b += n;
  }
  return copy_;
}

// With a virtual partition, the checker is told the VAT's physical block.
std::vector<std::string> EntryWriteBack::CheckerErrors(const std::string& copy) {
  udfcheck::CheckOptions options;
  if (vcb_->VatPosition != ULONG(-1)) {
    const PartitionTable* t = vcb_->PartitionTable;
    options.VatBlock = t->Entries[t->PhysicalReference].Start + vcb_->VatPosition;
  }
  return udfcheck::CheckUdfImage(copy, options).Errors;
}

void EntryWriteBack::ExpectCheckerAccepts(const std::string& copy) {
  const std::vector<std::string> found = CheckerErrors(copy);
  std::string errors;
  for (const auto& e : found) errors += e + "\n";
  EXPECT_TRUE(found.empty()) << errors;
}

// A virtual volume reports the in-memory counts. Otherwise the counts are read from the integrity
// descriptor, whose implementation use starts after the fixed part and 8 bytes per partition: with
// one partition, sizeof plus 8.
std::pair<ULONG, ULONG> EntryWriteBack::IntegrityCounts() {
  if (vcb_->VatPosition != ULONG(-1)) return {vcb_->FileCount, vcb_->DirectoryCount};
  std::vector<UCHAR> lvid(2048);
  EXPECT_EQ(STATUS_SUCCESS, UdfReadPhysicalBlocks(vcb_, vcb_->IntegrityBlock, 1, lvid.data()));
  const ULONG n = UDF_FIELD(lvid.data(), LogicalVolumeIntegrityDescriptor, NumberOfPartitions);
  const ULONG use = sizeof(udf::LogicalVolumeIntegrityDescriptor) + 8 * n;
  return {udf::LoadAt<ULONG>(lvid.data(), use + offsetof(udf::LvidImplementationUse, NumberOfFiles)),
          udf::LoadAt<ULONG>(lvid.data(), use + offsetof(udf::LvidImplementationUse, NumberOfDirectories))};
}

// Any earlier output is removed first, so a failed get yields an empty vector. The scripted
// session changes to the volume, sets the local directory, fetches the file under a read- prefix
// and quits, limited to 60 seconds.
std::vector<UCHAR> EntryWriteBack::UdfclientRead(const std::string& copy, const std::string& name) {
  const std::string out = dir_ + "/read-" + name;
  std::remove(out.c_str());
  Shell("printf 'cd " + UdfclientVolume(copy) + "\\nlcd " + dir_ + "\\nget " + name + " read-" + name +
        "\\nquit\\n' | timeout 60 udfclient -b 2048 '" + copy + "'");
  std::ifstream in(out, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
}

// Byte i is seed + 13i + i/2048, truncated to 8 bits, so blocks differ: byte 2048 is seed + 26625,
// which is seed + 1 mod 256.
std::vector<UCHAR> TestPattern(size_t n, UCHAR seed) {
  std::vector<UCHAR> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = UCHAR(seed + i * 13 + i / 2048);
  return b;
}

// Every later call on this thread runs as the test process, so user buffers belong to it.
void UserWriteBack::SetUp() {
  EntryWriteBack::SetUp();
  app_ = PsCreateTestProcess("writer");
  PsSetCurrentThreadProcess(app_);
}

// The base teardown closes files and frees the context before the buffers are freed and the thread
// returns to the system process.
void UserWriteBack::TearDown() {
  EntryWriteBack::TearDown();
  for (PVOID b : buffers_) MmFreeUserBuffer(b);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app_);
}

UCHAR* UserWriteBack::UserBuffer(size_t bytes) {
  buffers_.push_back(MmAllocateUserBuffer(app_, bytes));
  return static_cast<UCHAR*>(buffers_.back());
}

PFILE_OBJECT UserWriteBack::OpenForWrite(const std::u16string& name, ULONG options) {
  OpenResult r = Open(name, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | options, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_EQ(STATUS_SUCCESS, r.Status);
  return r.File;
}

// The handle stays in opened_ and is closed at the next Remount.
PFILE_OBJECT UserWriteBack::HoldForWrite(const std::u16string& name, PFCB* fcb) {
  *fcb = nullptr;
  PFILE_OBJECT holder = OpenForWrite(name, 0);
  if (!holder) return nullptr;
  opened_.push_back(holder);
  UdfDecodeFcb(holder, fcb);
  return holder;
}

// The data is copied into a buffer of the test process, so the write arrives from user memory.
NTSTATUS UserWriteBack::Write(PFILE_OBJECT fo, LONGLONG offset, const std::vector<UCHAR>& data) {
  UCHAR* buffer = UserBuffer(data.size());
  std::memcpy(MmAccessUserBuffer(buffer, data.size()), data.data(), data.size());
  IO_STATUS_BLOCK iosb{};
  return IoHarnessWrite(fo, offset, ULONG(data.size()), buffer, &iosb);
}

// Reads unbuffered in 64 KiB pieces until a short or failed read. A failure before any data gives
// an empty result.
std::vector<UCHAR> UserWriteBack::ReadWhole(const std::u16string& name) {
  PFILE_OBJECT fo = OpenForWrite(name, FILE_NO_INTERMEDIATE_BUFFERING);
  std::vector<UCHAR> out;
  if (!fo) return out;
  const ULONG piece = 0x10000;
  UCHAR* buffer = UserBuffer(piece);
  for (LONGLONG at = 0;; at += piece) {
    IO_STATUS_BLOCK iosb{};
    if (IoHarnessRead(fo, at, piece, buffer, &iosb) != STATUS_SUCCESS) break;
    const auto* got = static_cast<const UCHAR*>(MmAccessUserBuffer(buffer, iosb.Information));
    out.insert(out.end(), got, got + iosb.Information);
    if (iosb.Information < piece) break;
  }
  Close(fo);
  return out;
}

}  // namespace udfdrv::testing
