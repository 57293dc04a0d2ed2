// Byte-range locks through fast I/O and LOCK_CONTROL, the fast-I/O state
// they move, and reads the locks refuse.
#include "request_fixture.h"
#include "udf_requests.h"

namespace {

using namespace udfdrv::testing;

// Byte-range locks are checked from both entry points: the harness's fast-I/O lock calls and real
// LOCK_CONTROL requests built by LockRequest. Each test opens two handles on one file, takes a
// lock through one of them, and checks that the record's IsFastIoPossible goes from possible to
// questionable and back once the lock is released. The tests also check which reads and fast-I/O
// checks each handle is refused, and which opens the lock routines reject.
class LockTest : public RequestTest {
 protected:
  // A lock as LOCK_CONTROL carries it, sent without the fast path.
  NTSTATUS LockRequest(PFILE_OBJECT fo, UCHAR minor, LONGLONG offset, LONGLONG length, bool exclusive) {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_LOCK_CONTROL;
    sl.MinorFunction = minor;
    // SL_FAIL_IMMEDIATELY makes a conflicting lock fail with STATUS_LOCK_NOT_GRANTED instead of
    // waiting. The shared-lock case in the second test depends on that.
    sl.Flags = static_cast<UCHAR>(SL_FAIL_IMMEDIATELY | (exclusive ? SL_EXCLUSIVE_LOCK : 0));
    IO_HARNESS_REQUEST r;
    r.LockLength.QuadPart = length;
    // The stack location holds only a pointer to the length, so the length lives in r, which stays
    // alive until IoHarnessWait returns.
    sl.Parameters.LockControl.Length = &r.LockLength;
    sl.Parameters.LockControl.ByteOffset.QuadPart = offset;
    sl.Parameters.LockControl.Key = 0;
    IoHarnessSend(nullptr, fo, sl, nullptr, 0, &r);
    return IoHarnessWait(&r);
  }
};

TEST_F(LockTest, ALockMakesFastIoQuestionableAndRefusesOtherHandlesReads) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  PFILE_OBJECT owner = OpenFile("page.bin");
  PFILE_OBJECT other = OpenFile("page.bin");
  ASSERT_TRUE(owner && other);
  PFCB fcb = FcbOf(owner);
  EXPECT_EQ(FastIoIsPossible, fcb->Header.IsFastIoPossible);

  // The lock is taken on the fast path.
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessLock(owner, 1000, 100, 0, TRUE, TRUE, nullptr));
  EXPECT_EQ(FastIoIsQuestionable, fcb->Header.IsFastIoPossible);
  UCHAR* user = UserBuffer(200);
  IO_STATUS_BLOCK iosb{};
  for (ULONG flags : {ULONG(0), ULONG(IRP_NOCACHE)}) {
    // Bytes 950 to 1049 overlap the locked 1000 to 1099, so the other handle is refused. Bytes 0
    // to 199 do not overlap, and the owner may read its own range. Both cached and non-cached
    // reads are checked.
    EXPECT_EQ(STATUS_FILE_LOCK_CONFLICT, SendRead(other, 950, 100, 0, flags, user, &iosb)) << flags;
    EXPECT_EQ(STATUS_SUCCESS, SendRead(other, 0, 200, 0, flags, user, &iosb)) << flags;
    EXPECT_EQ(STATUS_SUCCESS, SendRead(owner, 1000, 100, 0, flags, user, &iosb)) << flags;
  }
  // Paging reads are not the lock's business.
  std::vector<UCHAR> page(4096);
  // The paging read covers 0 to 4095, across the lock, and still succeeds.
  EXPECT_EQ(STATUS_SUCCESS, SendRead(other, 0, 4096, 0, IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO,
                                     page.data(), &iosb));
  // While questionable the I/O manager asks before each fast read.
  LARGE_INTEGER at;
  at.QuadPart = 1050;
  // Bytes 1050 to 1059 lie inside the lock, so only the owner's fast read is allowed.
  EXPECT_FALSE(UdfFastIoCheckIfPossible(other, &at, 10, TRUE, 0, TRUE, &iosb, nullptr));
  EXPECT_TRUE(UdfFastIoCheckIfPossible(owner, &at, 10, TRUE, 0, TRUE, &iosb, nullptr));
  at.QuadPart = 0;
  EXPECT_TRUE(UdfFastIoCheckIfPossible(other, &at, 10, TRUE, 0, TRUE, &iosb, nullptr));
  EXPECT_FALSE(UdfFastIoCheckIfPossible(owner, &at, 10, TRUE, 0, FALSE, &iosb, nullptr)) << "read-only volume";

  ASSERT_EQ(STATUS_SUCCESS, IoHarnessUnlock(owner, 1000, 100, 0, &iosb));
  EXPECT_EQ(FastIoIsPossible, fcb->Header.IsFastIoPossible);
  EXPECT_EQ(STATUS_SUCCESS, SendRead(other, 950, 100, 0, 0, user, &iosb));
}

TEST_F(LockTest, LockControlRequestsAndTheirRefusals) {
  PFILE_OBJECT file = OpenFile("page.bin");
  PFILE_OBJECT other = OpenFile("page.bin");
  PFILE_OBJECT dir = OpenDirectory("dir1");
  ASSERT_TRUE(file && other && dir);
  PFCB fcb = FcbOf(file);
  // A directory open does not decode as UserFileOpen, so the dispatch refuses it before any lock
  // work.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, LockRequest(dir, IRP_MN_LOCK, 0, 10, true));
  ASSERT_EQ(STATUS_SUCCESS, LockRequest(file, IRP_MN_LOCK, 0, 10, true));
  EXPECT_EQ(FastIoIsQuestionable, fcb->Header.IsFastIoPossible);
  // A shared lock on 5 to 14 overlaps the exclusive 0 to 9 held through the other handle.
  EXPECT_EQ(STATUS_LOCK_NOT_GRANTED, LockRequest(other, IRP_MN_LOCK, 5, 10, false));
  EXPECT_EQ(STATUS_RANGE_NOT_LOCKED, LockRequest(other, IRP_MN_UNLOCK_SINGLE, 0, 10, false));
  // Unlocking everything leaves no locks, so recomputing the fast-I/O state after
  // FsRtlProcessFileLock restores possible.
  ASSERT_EQ(STATUS_SUCCESS, LockRequest(file, IRP_MN_UNLOCK_ALL, 0, 0, false));
  EXPECT_EQ(FastIoIsPossible, fcb->Header.IsFastIoPossible);
}

TEST_F(LockTest, FastUnlocksWithoutALockAndOnOtherOpens) {
  PFILE_OBJECT file = OpenFile("small.txt");
  PFILE_OBJECT volume = OpenVolume(FILE_READ_DATA | SYNCHRONIZE);
  ASSERT_TRUE(file && volume);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{}, length;
  length.QuadPart = 10;
  // The fast routines return TRUE to say they handled the call; the outcome is in iosb.Status.
  EXPECT_TRUE(UdfFastUnlockSingle(file, &at, &length, app_, 0, &iosb, nullptr));
  EXPECT_EQ(STATUS_RANGE_NOT_LOCKED, iosb.Status);
  EXPECT_TRUE(UdfFastUnlockAll(file, app_, &iosb, nullptr));
  EXPECT_EQ(STATUS_RANGE_NOT_LOCKED, iosb.Status);
  // A volume open is not a user file, so the lock is refused.
  EXPECT_TRUE(UdfFastLock(volume, &at, &length, app_, 0, TRUE, TRUE, &iosb, nullptr));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, iosb.Status);
  EXPECT_TRUE(UdfFastUnlockAllByKey(volume, app_, 0, &iosb, nullptr));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, iosb.Status);
}

}  // namespace
