// FLUSH_BUFFERS and SHUTDOWN on a writable volume: what the packet write
// cache holds reaches the drive, and the drive's cache is synchronised,
// before a flush succeeds (a power cut right after it loses nothing); the
// shutdown waits for the write-back, but not for ever.
#include <atomic>
#include <filesystem>
#include <thread>

#include "change_fixture.h"
#include "nt/harness_services.h"
#include "udf_test_support.h"
#include "nt/idle.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"

namespace {

using namespace udfdrv::testing;

class FlushTest : public ChangeTest {
 protected:
  void MountWithEntries() {
    ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}, {"dir", 2}}));
  }
  // On the disc mounted again: the file by its name, its length and bytes.
  void ExpectOnTheDisc(const std::u16string& path, const std::vector<UCHAR>& data) {
    OpenResult r = Open(path, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING);
    ASSERT_EQ(STATUS_SUCCESS, r.Status) << "the name is on the disc";
    EXPECT_EQ(LONGLONG(data.size()), Standard(r.File).EndOfFile.QuadPart) << "its length";
    const ULONG room = (ULONG(data.size() + 2047) & ~2047u) + 2048;  // room for more than it should hold
    PVOID user = MmAllocateUserBuffer(PsGetCurrentProcess(), room);
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessRead(r.File, 0, room, user, &iosb));
    const auto* got = static_cast<const UCHAR*>(MmAccessUserBuffer(user, iosb.Information));
    EXPECT_EQ(data, std::vector<UCHAR>(got, got + iosb.Information)) << "its data";
    Close(r.File);
    MmFreeUserBuffer(user);
  }
};

struct FlushCase {
  const char* Name;
  const char16_t* Path;  // opened as a directory when it ends in '/'
};

TEST_F(FlushTest, AFlushSucceedsOnlyOnceTheStagedBlocksAreOnTheMedium) {
  const FlushCase cases[] = {{"volume", u""}, {"file", u"\\file.txt"}, {"directory", u"\\dir"}};
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWithEntries());
  UCHAR tag = 'a';
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(c.Name);
    PFILE_OBJECT fo = OpenForChange(c.Path, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_NE(nullptr, fo);
    auto staged = Stage(9, tag++);
    ASSERT_FALSE(staged.empty());
    ASSERT_NE(0u, UdfDirtyPacketCount(vcb_));

    ASSERT_EQ(STATUS_SUCCESS, Flush(fo));
    EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_)) << "nothing left in the packet cache";
    EXPECT_FALSE(vcb_->DriveCacheDirty) << "the drive's cache synchronised";
    std::string err;
    EXPECT_EQ(0, ostrel::mmc::PowerCut(letter_, false, &err)) << "a power cut loses nothing: " << err;
    for (const auto& [block, content] : staged) EXPECT_EQ(content, DiscBlock(block)) << "block " << block;
    Close(fo);
    ASSERT_TRUE(NtWaitForIdle());
  }
}

// The flush of a new file (fsync) puts its data, its entry and its name on
// the disc: in the root, in a directory of the disc, and in a directory made
// just before and still open, whose own name goes too. The disc as a power
// cut right after the flushes leaves it mounts with the files and their data.
TEST_F(FlushTest, AFileFlushPutsANewFilesDataEntryAndNameOnTheDisc) {
  struct Case {
    const char16_t* Path;
    size_t Length;
  };
  const Case cases[] = {{u"\\root.bin", 3000}, {u"\\dir\\in_dir.bin", 5000}, {u"\\new\\in_new.bin", 70000}};
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWithEntries());
  PEPROCESS app = PsCreateTestProcess("fsync");
  PsSetCurrentThreadProcess(app);
  std::vector<PVOID> buffers;
  auto userCopy = [&](const std::vector<UCHAR>& data) {
    buffers.push_back(MmAllocateUserBuffer(app, data.size()));
    std::memcpy(MmAccessUserBuffer(buffers.back(), data.size()), data.data(), data.size());
    return buffers.back();
  };
  const ACCESS_MASK rw = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  const USHORT share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  std::vector<PFILE_OBJECT> open;
  OpenResult made = Open(u"\\new", FILE_CREATE, FILE_DIRECTORY_FILE, rw, share);
  ASSERT_EQ(STATUS_SUCCESS, made.Status);
  open.push_back(made.File);
  std::vector<std::vector<UCHAR>> contents;
  UCHAR seed = 7;
  for (const Case& c : cases) {
    OpenResult r = Open(c.Path, FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, rw, share);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    open.push_back(r.File);
    std::vector<UCHAR> data(c.Length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(seed + i * 31 + i / 2048);
    ++seed;
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(r.File, 0, ULONG(data.size()), userCopy(data), &iosb));
    ASSERT_EQ(STATUS_SUCCESS, Flush(r.File));
    contents.push_back(std::move(data));
  }
  const std::string copy = MountTheDiscAsCut("fsync-cut", open);
  ASSERT_NE(nullptr, vcb_);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const std::u16string path = cases[k].Path;
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    ExpectOnTheDisc(path, contents[k]);
  }
  for (PVOID b : buffers) MmFreeUserBuffer(b);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
  std::remove(copy.c_str());
}

// A new file's flush while other new names wait in other folders: a new
// folder beside it holds a file another program keeps open and has not
// flushed. The root names both folders, and is written only once each has
// its block, the other one's open file included: the flush must see that
// through, not stop at a root that is not new and still waits. After a cut
// right after the flush the file is on the disc by its name.
TEST_F(FlushTest, AFileFlushPutsItsNameOnTheDiscWhileAnotherNewFolderHoldsAnOpenNewFile) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWithEntries());
  PEPROCESS app = PsCreateTestProcess("fsync");
  PsSetCurrentThreadProcess(app);
  const ACCESS_MASK rw = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  const USHORT share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  std::vector<PFILE_OBJECT> open;
  std::vector<PVOID> buffers;
  auto create = [&](const char16_t* path, ULONG options, size_t length) {
    OpenResult r = Open(path, FILE_CREATE, options, rw, share);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    if (r.Status != STATUS_SUCCESS) return std::vector<UCHAR>{};
    open.push_back(r.File);
    std::vector<UCHAR> data(length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(length + i * 7 + i / 2048);
    if (!data.empty()) {
      buffers.push_back(MmAllocateUserBuffer(app, data.size()));
      std::memcpy(MmAccessUserBuffer(buffers.back(), data.size()), data.data(), data.size());
      IO_STATUS_BLOCK iosb{};
      EXPECT_EQ(STATUS_SUCCESS, IoHarnessWrite(r.File, 0, ULONG(data.size()), buffers.back(), &iosb));
    }
    return data;
  };
  create(u"\\other", FILE_DIRECTORY_FILE, 0);
  create(u"\\mine", FILE_DIRECTORY_FILE, 0);
  create(u"\\other\\open.bin", FILE_SYNCHRONOUS_IO_NONALERT, 40000);
  const std::vector<UCHAR> mine = create(u"\\mine\\f.bin", FILE_SYNCHRONOUS_IO_NONALERT, 9000);
  ASSERT_EQ(4u, open.size());
  ASSERT_EQ(STATUS_SUCCESS, Flush(open.back()));
  const std::string copy = MountTheDiscAsCut("fsync-beside-open", open);
  ASSERT_NE(nullptr, vcb_);
  ExpectOnTheDisc(u"\\mine\\f.bin", mine);
  for (PVOID b : buffers) MmFreeUserBuffer(b);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
  std::remove(copy.c_str());
}

// A volume's flush (a sync) while another drain, the close worker's, has
// taken a new file in a new folder for its write-back: the folder waits for
// the file's block and the root for the folder's. The flush waits that
// write-back out and then writes both, so that the disc a cut right after
// it leaves holds the file by its name.
TEST_F(FlushTest, AVolumeFlushWaitsForAWriteBackAnotherDrainTookAndWritesWhatWaitedForIt) {
  auto& clock = ostrel::Clock::Instance();
  ostrel::VirtualClockScope scope;
  ASSERT_NO_FATAL_FAILURE(MountWithEntries());
  PEPROCESS app = PsCreateTestProcess("sync");
  PsSetCurrentThreadProcess(app);
  const ACCESS_MASK rw = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  const USHORT share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  OpenResult folder = Open(u"\\new", FILE_CREATE, FILE_DIRECTORY_FILE, rw, share);
  ASSERT_EQ(STATUS_SUCCESS, folder.Status);
  OpenResult made = Open(u"\\new\\in.bin", FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, rw, share);
  ASSERT_EQ(STATUS_SUCCESS, made.Status);
  std::vector<UCHAR> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 29 + i / 2048);
  const ULONG room = ULONG(data.size() + 2047) & ~2047u;
  PVOID user = MmAllocateUserBuffer(app, room);
  std::memcpy(MmAccessUserBuffer(user, data.size()), data.data(), data.size());
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(made.File, 0, ULONG(data.size()), user, &iosb));
  PFCB directory = nullptr, file = nullptr;
  UdfDecodeFcb(folder.File, &directory);
  UdfDecodeFcb(made.File, &file);
  // From here time moves only when the test moves it: no timer writes
  // anything back behind the test's back.
  clock.UseVirtual(false);
  Close(made.File);
  Close(folder.File);  // the file, its folder and the root queued
  // Taken as another drain takes it (the driver's own code runs in a
  // critical region).
  KeEnterCriticalRegion();
  CloseContext* taken = UdfNextDeferredClose(nullptr, vcb_);
  KeLeaveCriticalRegion();
  ASSERT_NE(nullptr, taken);
  ASSERT_EQ(file, taken->Fcb) << "files first";
  ExFreePool(taken);

  PFILE_OBJECT volume = OpenForChange(u"", rw);
  ASSERT_NE(nullptr, volume);
  const ULONG flushesBefore = UdfFlushesBegun(vcb_);
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  std::thread sync([&] {
    status = Flush(volume);
    done = true;
  });
  // That drain writes the file back as the drain does: its folder held first.
  auto writeBack = [&] {
    KeEnterCriticalRegion();
    UdfAcquireFileExclusive(context_, directory, FALSE);
    UdfAcquireFileExclusive(context_, file, FALSE);
    UdfWriteFileEntry(context_, file);
    UdfReleaseFile(context_, file);
    UdfReleaseFile(context_, directory);
    KeLeaveCriticalRegion();
  };
  // The flush waits on the clock while the write-back is on its way, before
  // it writes anything: only then does that drain end its write-back.
  for (int poll = 0; poll < 3000 && !done && !clock.AwaitSleeping(sync.get_id(), 10); ++poll) {
  }
  const bool waited = !done && UdfFlushesBegun(vcb_) == flushesBefore;
  if (waited) writeBack();
  // Time moves only while the flush waits on the clock, half a second a
  // step: more than the flush's own bounds (a flush of another thread
  // waited out for two minutes at most).
  for (int step = 0; step < 600 && !done; ++step) {
    for (int poll = 0; poll < 3000 && !done && !clock.AwaitSleeping(sync.get_id(), 10); ++poll) {
    }
    if (done) break;
    const uint64_t sleeps = clock.SleepsBegun(sync.get_id());
    clock.Advance(500);
    // Its sleep over, the flush runs before time moves again: until it
    // sleeps anew or ends.
    for (int poll = 0; poll < 3000 && !done && !clock.AwaitSleepsBegun(sync.get_id(), sleeps + 1, 10); ++poll) {
    }
  }
  sync.join();
  EXPECT_TRUE(waited) << "the flush went on while another drain still had the file";
  if (!waited) writeBack();
  clock.UseVirtual(true);  // the dismount's write-back waits on the clock
  ASSERT_EQ(STATUS_SUCCESS, status);

  const std::string copy = MountTheDiscAsCut("sync-after-taken", {volume});
  ASSERT_NE(nullptr, vcb_);
  ExpectOnTheDisc(u"\\new\\in.bin", data);  // the folder and the file by their names
  MmFreeUserBuffer(user);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
  std::remove(copy.c_str());
}

// A file's flush after the close worker wrote the file and its new folder
// back but not the root, which names the folder in memory only: the root
// waits in its queue for another new folder beside, whose new file another
// program keeps open. The folder's entry on the disc names the file; the
// disc's root does not name the folder. The flush writes every directory
// up the path whose change is still to come, not only those up to the
// first level whose name is written.
TEST_F(FlushTest, AFileFlushWritesEveryDirectoryUpThePathThatStillHoldsItsName) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWithEntries());
  PEPROCESS app = PsCreateTestProcess("fsync");
  PsSetCurrentThreadProcess(app);
  const ACCESS_MASK rw = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  const USHORT share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  OpenResult other = Open(u"\\other", FILE_CREATE, FILE_DIRECTORY_FILE, rw, share);
  ASSERT_EQ(STATUS_SUCCESS, other.Status);
  OpenResult otherFile = Open(u"\\other\\open.bin", FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, rw, share);
  ASSERT_EQ(STATUS_SUCCESS, otherFile.Status);
  OpenResult folder = Open(u"\\new", FILE_CREATE, FILE_DIRECTORY_FILE, rw, share);
  ASSERT_EQ(STATUS_SUCCESS, folder.Status);
  OpenResult made = Open(u"\\new\\in.bin", FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, rw, share);
  ASSERT_EQ(STATUS_SUCCESS, made.Status);
  std::vector<UCHAR> data(6000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 31 + i / 2048);
  PVOID user = MmAllocateUserBuffer(app, data.size());
  std::memcpy(MmAccessUserBuffer(user, data.size()), data.data(), data.size());
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(made.File, 0, ULONG(data.size()), user, &iosb));
  Close(made.File);
  Close(folder.File);
  // The close worker's drain, as it takes and writes back what is due:
  // the file, then its folder; the root waits for the other folder.
  PFCB root = vcb_->RootIndexFcb;
  for (int i = 0; i < 16; ++i) {
    KeEnterCriticalRegion();
    CloseContext* taken = UdfNextDeferredClose(nullptr, vcb_);
    KeLeaveCriticalRegion();
    if (!taken) break;
    PFCB record = taken->Fcb;
    ExFreePool(taken);
    KeEnterCriticalRegion();
    PFCB parent = UdfParentFcb(record);
    if (parent) UdfAcquireFileExclusive(context_, parent, FALSE);
    UdfAcquireFileExclusive(context_, record, FALSE);
    UdfWriteFileEntry(context_, record);
    UdfReleaseFile(context_, record);
    if (parent) UdfReleaseFile(context_, parent);
    KeLeaveCriticalRegion();
  }
  ASSERT_TRUE(root->FcbState & FCB_STATE_DEFERRED_CLOSE) << "the root is still to be written";
  // The file opened again and flushed.
  OpenResult again = Open(u"\\new\\in.bin", FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, rw, share);
  ASSERT_EQ(STATUS_SUCCESS, again.Status);
  ASSERT_EQ(STATUS_SUCCESS, Flush(again.File));

  const std::string copy = MountTheDiscAsCut("fsync-root-behind", {again.File, otherFile.File, other.File});
  ASSERT_NE(nullptr, vcb_);
  ExpectOnTheDisc(u"\\new\\in.bin", data);
  MmFreeUserBuffer(user);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
  std::remove(copy.c_str());
}

TEST_F(FlushTest, AFlushOnAWriteProtectedVolumeWritesNothingAndSucceeds) {
  ostrel::VirtualClockScope clock;
  ASSERT_NO_FATAL_FAILURE(MountWithEntries());
  PFILE_OBJECT fo = OpenForChange(u"", FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  ASSERT_NE(nullptr, fo);
  UdfData.ChangesAccepted = FALSE;
  vcb_->VcbState |= VCB_STATE_READ_ONLY;
  CdRomTakeTrace(cdrom_);
  EXPECT_EQ(STATUS_SUCCESS, Flush(fo));
  for (const auto& cdb : CdRomTakeTrace(cdrom_)) EXPECT_NE(0x2A, cdb[0]) << "no WRITE(10)";
  vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
}

// The drive losing what its cache holds while the host lives: a power cut
// (it answers the next command with a power-on reset), a synchronisation
// that fails and loses the cache (a deferred error), a medium change
// reported. Met while the drive holds writes no synchronisation confirmed,
// it is their loss: the flush fails, every later one too, the volume takes
// no more changes and keeps the sense in its record. With the cache
// synchronised a cut loses nothing: the command that met the reset is sent
// again and the flush succeeds.
struct CacheLossCase {
  const char* Name;
  bool WrittenBeforeLoss;  // blocks in the drive's cache, not synchronised, when it happens
  enum { Cut, SyncLosesCache, MediumChanged } How;
  ULONG Sense;  // in the volume's record; 0: no loss
};

TEST_F(FlushTest, ADriveThatLosesItsCacheWithUnsynchronisedWritesFailsEveryLaterFlush) {
  const CacheLossCase cases[] = {
      {"power cut with writes in the drive's cache", true, CacheLossCase::Cut, 0x062900},
      {"synchronisation that fails and loses the cache", false, CacheLossCase::SyncLosesCache, 0x030C00},
      {"medium change reported with writes in the drive's cache", true, CacheLossCase::MediumChanged, 0x062800},
      {"power cut with the cache synchronised", false, CacheLossCase::Cut, 0},
  };
  ostrel::VirtualClockScope clock;
  for (const CacheLossCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MountWithEntries());
    PFILE_OBJECT fo = OpenForChange(u"", FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_NE(nullptr, fo);
    if (c.WrittenBeforeLoss) {
      // As a flush writes: the blocks in the drive's cache, not yet synchronised.
      KeEnterCriticalRegion();
      const ULONG run = UdfAllocateRun(context_, vcb_, 0, 16, 0);
      KeLeaveCriticalRegion();
      ASSERT_NE(UDF_NO_BLOCK, run);
      std::vector<UCHAR> data(16 * 2048, 'w');
      const ULONG first = vcb_->PartitionTable->Entries[vcb_->PartitionTable->PhysicalReference].Start + run;
      ASSERT_EQ(STATUS_SUCCESS, UdfScsiWrite10(context_, vcb_->DriveContext, first, data.data(), 16));
      ASSERT_TRUE(vcb_->DriveCacheDirty);
    }
    std::string err;
    if (c.How == CacheLossCase::Cut) {
      EXPECT_EQ(c.WrittenBeforeLoss ? 16 : 0, ostrel::mmc::PowerCut(letter_, false, &err)) << err;
    } else {
      // The synchronisation's failure, or the next command's unit attention.
      ostrel::mmc::CDriveSession drive(letter_);
      ostrel::mmc::Fault f;
      const bool sync = c.How == CacheLossCase::SyncLosesCache;
      f.Opcode = sync ? 0x35 : -1;
      f.Key = UCHAR(c.Sense >> 16);
      f.Asc = UCHAR(c.Sense >> 8);
      f.LosesCache = sync;
      drive.Drive().Faults.push_back(f);
      drive.MarkDriveDirty();
      ASSERT_TRUE(drive.Commit());
    }
    const auto staged = Stage(9, 's');
    const NTSTATUS expected = c.Sense ? STATUS_LOST_WRITEBEHIND_DATA : STATUS_SUCCESS;
    EXPECT_EQ(expected, Flush(fo)) << "the flush after the loss";
    EXPECT_EQ(expected, Flush(fo)) << "a later flush";
    EXPECT_EQ(c.Sense != 0, (vcb_->VcbState & VCB_STATE_READ_ONLY) != 0) << "the volume takes no more changes";
    EXPECT_EQ(c.Sense ? UDF_LOST_DRIVE_CACHE : 0u, vcb_->LostWrites.Kinds);
    EXPECT_EQ(c.Sense, vcb_->LostWrites.DriveSense);
    if (!c.Sense) {
      EXPECT_EQ(0, ostrel::mmc::PowerCut(letter_, false, &err)) << "nothing left in the drive's cache: " << err;
      for (const auto& [block, content] : staged) EXPECT_EQ(content, DiscBlock(block)) << "block " << block;
    }
    Close(fo);
    ASSERT_TRUE(NtWaitForIdle());
    FreeContext(context_);
    context_ = nullptr;
    Dismount();
    // The record goes with the drive's device (the host takes it when it lets the drive go).
    for (PLIST_ENTRY e = UdfData.LostWriteNotes.Flink; e != &UdfData.LostWriteNotes;) {
      auto* note = CONTAINING_RECORD(e, LostWriteNote, Links);
      e = e->Flink;
      RemoveEntryList(&note->Links);
      ExFreePool(note);
    }
  }
}

}  // namespace

namespace {

using namespace udfdrv::testing;

class ShutdownTest : public FlushTest {
 protected:
  void SetUp() override {
    ChangeTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MountWritable({{"file.txt"}}));
  }
  NTSTATUS Shutdown() {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_SHUTDOWN;
    IO_STATUS_BLOCK iosb{};
    return IoHarnessCall(UdfData.FileSystemDeviceObject, nullptr, sl, nullptr, 0, &iosb);
  }
  void TearDown() override {
    UdfData.ShutdownStarted = FALSE;
    FlushTest::TearDown();
  }
};

TEST_F(ShutdownTest, WaitsUntilTheStagedDataIsOnTheMediumAndTheMediumUnlocked) {
  ostrel::VirtualClockScope clock;
  auto staged = Stage(40, 's');
  ASSERT_TRUE(vcb_->DriveContext->MediumLocked);
  // The write-back runs on its timers while the shutdown waits.
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  std::thread shutdown([&] {
    status = Shutdown();
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1000));
  shutdown.join();
  ASSERT_EQ(STATUS_SUCCESS, status);
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_SHUTDOWN);
  EXPECT_EQ(0u, UdfDirtyPacketCount(vcb_));
  EXPECT_FALSE(vcb_->DriveContext->MediumLocked);
  EXPECT_EQ(nullptr, vcb_->ShutdownWaitEvent);
  std::string err;
  EXPECT_EQ(0, ostrel::mmc::PowerCut(letter_, false, &err)) << err;
  for (const auto& [block, content] : staged) EXPECT_EQ(content, DiscBlock(block)) << "block " << block;
}

// What was written to a file, and its new length (which an open file's
// entry gets at its flush or write-back), reach the disc with the shutdown
// (a host's stop), whether the file's handle is still open or closed
// already. The disc as a power cut right after the shutdown leaves it holds
// them.
class ShutdownFileTest : public ShutdownTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShutdownFileTest, WhatWasWrittenToAFileIsOnTheDiscAfterTheShutdown) {
  const bool closed = GetParam();
  ostrel::VirtualClockScope clock;
  PEPROCESS app = PsCreateTestProcess("writer");
  PsSetCurrentThreadProcess(app);
  std::vector<UCHAR> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 13 + i / 2048);
  const ULONG room = ULONG(data.size() + 2047) & ~2047u;
  PVOID user = MmAllocateUserBuffer(app, room);
  std::memcpy(MmAccessUserBuffer(user, data.size()), data.data(), data.size());
  std::vector<PFILE_OBJECT> open{
      OpenForChange(u"\\file.txt", FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SYNCHRONOUS_IO_NONALERT)};
  ASSERT_NE(nullptr, open[0]);
  IO_STATUS_BLOCK iosb{};
  const uint64_t written = ostrel::Clock::Instance().NowMs();
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWrite(open[0], 0, ULONG(data.size()), user, &iosb));
  if (closed) {
    Close(open[0]);
    open.clear();
  }
  // Time moves in steps that end before the lazy writer's first pass (3 s
  // after the cache got dirty): only the shutdown writes the data.
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  std::thread shutdown([&] {
    status = Shutdown();
    done = true;
  });
  auto& time = ostrel::Clock::Instance();
  const std::thread::id waiter = shutdown.get_id();
  for (int step = 0; step < 300 && !done; ++step) {
    // Time moves only while the shutdown waits on the clock.
    for (int poll = 0; poll < 3000 && !done && !time.AwaitSleeping(waiter, 10); ++poll) {
    }
    EXPECT_TRUE(NtAdvanceAndRunUntilIdle(100));
  }
  // A shutdown still waiting ends within its minute.
  for (int poll = 0; poll < 3000 && !done && !time.AwaitSleeping(waiter, 10); ++poll) {
  }
  if (!done) time.Advance(61000);
  shutdown.join();
  EXPECT_LT(time.NowMs() - written, 30000u) << "the shutdown waited out its minute";
  ASSERT_EQ(STATUS_SUCCESS, status);

  const std::string copy = MountTheDiscAsCut("shutdown-cut", open);
  ASSERT_NE(nullptr, vcb_);
  ExpectOnTheDisc(u"\\file.txt", data);
  MmFreeUserBuffer(user);
  PsSetCurrentThreadProcess(PsInitialSystemProcess);
  PsDeleteTestProcess(app);
  std::remove(copy.c_str());
}

INSTANTIATE_TEST_SUITE_P(Handle, ShutdownFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Closed" : "Open"; });

// A write-back that never ends (here: a flush that never lets go) keeps the
// shutdown a minute at most; the volume is still marked shut down.
TEST_F(ShutdownTest, AWriteBackThatDoesNotEndIsWaitedForAMinuteAtMost) {
  auto& clock = ostrel::Clock::Instance();
  ostrel::VirtualClockScope scope(false);
  Stage(3, 't');
  vcb_->VcbState |= VCB_STATE_FLUSHER_RUNNING;
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_PENDING;
  std::thread shutdown([&] {
    status = Shutdown();
    done = true;
  });
  ASSERT_TRUE(clock.AwaitSleeping(shutdown.get_id()));
  clock.Advance(59000);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_FALSE(done) << "still waiting within the minute";
  clock.Advance(2000);
  shutdown.join();
  EXPECT_EQ(STATUS_SUCCESS, status);
  EXPECT_TRUE(vcb_->VcbState & VCB_STATE_SHUTDOWN);
  EXPECT_NE(0u, UdfDirtyPacketCount(vcb_));
  // The flush may run again: the dismount writes what is staged.
  vcb_->VcbState &= ~ULONG(VCB_STATE_FLUSHER_RUNNING);
}

}  // namespace
