// File-system run-time library: large MCBs, name expressions, legal names and
// byte-range locks.
#include <gtest/gtest.h>

#include <algorithm>

#include "nt/fsrtl.h"
#include "nt/harness.h"

namespace {

// One run: its first virtual block, its first logical block (-1 for a hole) and its length in
// blocks.
struct McbRun {
  LONGLONG Vbn, Lbn, Count;
  bool operator==(const McbRun&) const = default;
};
// Enumerates runs by index until the call fails; holes between mapped runs are returned as runs
// with Lbn -1.
std::vector<McbRun> Runs(PLARGE_MCB mcb) {
  std::vector<McbRun> out;
  McbRun r;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(mcb, i, &r.Vbn, &r.Lbn, &r.Count); ++i) out.push_back(r);
  return out;
}

// Every block up to `end` looks up as the listed runs place it.
void ExpectLookupsFollowTheRuns(PLARGE_MCB mcb, LONGLONG end) {
  std::vector<McbRun> runs = Runs(mcb);
  for (LONGLONG vbn = 0; vbn < end; ++vbn) {
    LONGLONG lbn = 0, count = 0, start = 0, whole = 0;
    ULONG index = 0;
    BOOLEAN found = FsRtlLookupLargeMcbEntry(mcb, vbn, &lbn, &count, &start, &whole, &index);
    auto in = std::find_if(runs.begin(), runs.end(), [&](const McbRun& r) { return vbn >= r.Vbn && vbn < r.Vbn + r.Count; });
    ASSERT_EQ(in != runs.end(), found != FALSE) << vbn;
    if (!found) continue;
    EXPECT_EQ(static_cast<ULONG>(in - runs.begin()), index) << vbn;
    // Example with run {5, 105, 3}: vbn 6 gives lbn 106, count 5 + 3 - 6 = 2, start 105 and whole
    // 3. In a hole, lbn stays -1.
    EXPECT_EQ(in->Lbn == -1 ? -1 : in->Lbn + (vbn - in->Vbn), lbn) << vbn;
    EXPECT_EQ(in->Vbn + in->Count - vbn, count) << vbn;
    EXPECT_EQ(in->Lbn, start) << vbn;
    EXPECT_EQ(in->Count, whole) << vbn;
  }
}

TEST(LargeMcbTest, MapsRunsWithHolesMergesAndRefusesConflicts) {
  LARGE_MCB mcb;
  FsRtlInitializeLargeMcb(&mcb, PagedPool);
  EXPECT_TRUE(FsRtlAddLargeMcbEntry(&mcb, 0, 100, 4));
  // The run continues the first in both block numbers, so {0,100,4} and {4,104,4} become
  // {0,100,8}.
  EXPECT_TRUE(FsRtlAddLargeMcbEntry(&mcb, 4, 104, 4)) << "contiguous: one run";
  // Adding at VBN 12 leaves blocks 8 to 11 unmapped, and they list as the hole {8,-1,4}.
  EXPECT_TRUE(FsRtlAddLargeMcbEntry(&mcb, 12, 300, 2));
  EXPECT_TRUE(FsRtlAddLargeMcbEntry(&mcb, 2, 102, 2)) << "the same mapping again";
  // VBNs 6 and 7 already map to 106 and 107, so the add is refused and the runs stay unchanged.
  EXPECT_FALSE(FsRtlAddLargeMcbEntry(&mcb, 6, 500, 4)) << "overlaps blocks mapped elsewhere";
  EXPECT_EQ((std::vector<McbRun>{{0, 100, 8}, {8, -1, 4}, {12, 300, 2}}), Runs(&mcb));
  LONGLONG lbn, count;
  ASSERT_TRUE(FsRtlLookupLargeMcbEntry(&mcb, 5, &lbn, &count, nullptr, nullptr, nullptr));
  EXPECT_EQ(105, lbn);
  // Count is the number of blocks left in the run from VBN 5: blocks 5, 6 and 7.
  EXPECT_EQ(3, count);
  ASSERT_TRUE(FsRtlLookupLargeMcbEntry(&mcb, 9, &lbn, &count, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, lbn);
  EXPECT_FALSE(FsRtlLookupLargeMcbEntry(&mcb, 14, &lbn, &count, nullptr, nullptr, nullptr));
  // Removing blocks 2 to 4 splits {0,100,8} into {0,100,2}, the hole {2,-1,3} and {5,105,3}.
  FsRtlRemoveLargeMcbEntry(&mcb, 2, 3);
  EXPECT_EQ((std::vector<McbRun>{{0, 100, 2}, {2, -1, 3}, {5, 105, 3}, {8, -1, 4}, {12, 300, 2}}), Runs(&mcb));
  ExpectLookupsFollowTheRuns(&mcb, 16);
  EXPECT_FALSE(FsRtlLookupLargeMcbEntry(&mcb, -1, &lbn, &count, nullptr, nullptr, nullptr)) << "before block 0";
  LONGLONG lastVbn, lastLbn;
  ASSERT_TRUE(FsRtlLookupLastLargeMcbEntry(&mcb, &lastVbn, &lastLbn));
  // The last mapped block is 12 + 2 - 1 = 13, which maps to 300 + 1 = 301.
  EXPECT_EQ(13, lastVbn);
  EXPECT_EQ(301, lastLbn);
  // Truncating to 6 blocks keeps VBNs 0 to 5: {5,105,3} shrinks to one block and later runs are
  // dropped.
  FsRtlTruncateLargeMcb(&mcb, 6);
  EXPECT_EQ((std::vector<McbRun>{{0, 100, 2}, {2, -1, 3}, {5, 105, 1}}), Runs(&mcb));
  FsRtlResetLargeMcb(&mcb, FALSE);
  EXPECT_EQ(0u, FsRtlNumberOfRunsInLargeMcb(&mcb));
  EXPECT_TRUE(FsRtlAddLargeMcbEntry(&mcb, 3, 200, 2));
  EXPECT_TRUE(FsRtlAddLargeMcbEntry(&mcb, 9, 206, 1));
  // Blocks 5 to 8 at 202 to 205 continue {3,200,2} and are continued by {9,206,1}, so all three
  // merge into {3,200,7}. Blocks 0 to 2 list as a leading hole.
  EXPECT_TRUE(FsRtlAddLargeMcbEntry(&mcb, 5, 202, 4)) << "fills the gap between two runs it continues";
  EXPECT_EQ((std::vector<McbRun>{{0, -1, 3}, {3, 200, 7}}), Runs(&mcb));
  ExpectLookupsFollowTheRuns(&mcb, 12);
  FsRtlUninitializeLargeMcb(&mcb);
  // After uninitialising, no pool tagged FSrm is still allocated.
  EXPECT_EQ(0u, ExPoolTagAllocations(TAG("FSrm")));
}

UNICODE_STRING U(const char16_t* s) {
  UNICODE_STRING u;
  // Length is in bytes, so the failure message below halves it to get the character count.
  RtlInitUnicodeString(&u, s);
  return u;
}

TEST(NameExpressionTest, MatchesWildcardsAndTheDosForms) {
  struct Row {
    const char16_t* Expression;
    const char16_t* Name;
    bool Match;
  };
  // Expressions are given in upper case and matched with ignore-case TRUE; the last check shows
  // case matters once that flag is FALSE.
  for (Row r : {Row{u"*", u"anything.txt", true}, Row{u"*.TXT", u"notes.txt", true},
                Row{u"*.TXT", u"notes.txt.bak", false}, Row{u"A?C", u"abc", true}, Row{u"A?C", u"ac", false},
                Row{u"<.TXT", u"a.b.txt", true},       // DOS_STAR stops at the last period
                Row{u"<", u"a.b.txt", false},           // ... and may not swallow it
                Row{u"<\"*", u"a.b.txt", true},
                Row{u"FILE>>>>.TXT", u"file1.txt", true},  // DOS_QM also matches nothing before a period
                Row{u"FILE>.TXT", u"file12.txt", false},
                Row{u"NAME\"", u"name", true},  // DOS_DOT: a period or nothing at the end
                Row{u"NAME\"TXT", u"name.txt", true}, Row{u"NAME\"TXT", u"nametxt", false},
                Row{u"*\"*", u"name", true}, Row{u"", u"", true}, Row{u"", u"x", false}}) {
    UNICODE_STRING e = U(r.Expression), n = U(r.Name);
    EXPECT_EQ(r.Match, FsRtlIsNameInExpression(&e, &n, TRUE, nullptr) != FALSE)
        << std::string(r.Expression, r.Expression + e.Length / 2).c_str();
  }
  UNICODE_STRING e = U(u"ABC"), n = U(u"abc");
  EXPECT_FALSE(FsRtlIsNameInExpression(&e, &n, FALSE, nullptr)) << "case matters without ignore-case";
  UNICODE_STRING wild = U(u"a<b"), plain = U(u"a.b");
  EXPECT_TRUE(FsRtlDoesNameContainWildCards(&wild));
  EXPECT_FALSE(FsRtlDoesNameContainWildCards(&plain));
}

TEST(LegalNameTest, EightDotThreeNamesAndTheCharacterTable) {
  struct Row {
    const char* Name;
    BOOLEAN Wild, Path, Leading;
    bool Legal;
  };
  // Wild allows "*" and Path allows backslashes, while a leading backslash needs both Path and
  // Leading. Illegal rows come from a nine-character base, a four-character extension, two
  // periods, '+', a trailing period and an empty name.
  for (Row r : {Row{"README.TXT", 0, 0, 0, true}, Row{"LONGNAME1.TXT", 0, 0, 0, false},
                Row{"NAME.TEXT", 0, 0, 0, false}, Row{"A.B.C", 0, 0, 0, false}, Row{"A+B.TXT", 0, 0, 0, false},
                Row{"*.TXT", 1, 0, 0, true}, Row{"*.TXT", 0, 0, 0, false}, Row{"DIR\\FILE.C", 0, 1, 0, true},
                Row{"DIR\\FILE.C", 0, 0, 0, false}, Row{"\\DIR", 0, 1, 1, true}, Row{"\\DIR", 0, 1, 0, false},
                Row{"..", 0, 0, 0, true}, Row{"NAME.", 0, 0, 0, false}, Row{"", 0, 0, 0, false}}) {
    STRING s;
    RtlInitString(&s, r.Name);
    EXPECT_EQ(r.Legal, FsRtlIsFatDbcsLegal(s, r.Wild, r.Path, r.Leading) != FALSE) << r.Name;
  }
  EXPECT_TRUE(FsRtlIsAnsiCharacterLegalNtfs('+', FALSE));
  EXPECT_FALSE(FsRtlIsAnsiCharacterLegalFat('+', FALSE));
  // '|' is refused even with the second argument TRUE.
  EXPECT_FALSE(FsRtlIsAnsiCharacterLegalNtfs('|', TRUE));
  EXPECT_TRUE(FsRtlIsUnicodeCharacterWild(DOS_QM));
}

// ---- Byte-range locks ------------------------------------------------------------------

// An exclusive lock request as the I/O manager sends it, from `process`.
struct LockRequest {
  // The IRP holds the addresses of Done, Iosb and Length, so a LockRequest must stay where it was
  // built. FreeOnCompletion leaves freeing the IRP to completion, and tests read the outcome
  // through Done and Iosb.
  LockRequest(PEPROCESS process, PFILE_OBJECT fo, LONGLONG offset, LONGLONG length) {
    Length = MakeLargeInteger(length);
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    Irp = IoAllocateIrp(1, FALSE);
    Irp->UserEvent = &Done;
    Irp->UserIosb = &Iosb;
    Irp->FreeOnCompletion = TRUE;
    PsSetCurrentThreadProcess(process);  // the requester's process is its thread's (the fixture puts it back)
    Irp->Tail.Overlay.Thread = KeGetCurrentThread();
    // The stack location is advanced first, so the location filled below is the current one a file
    // system receiving the IRP reads.
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
    sl->MajorFunction = IRP_MJ_LOCK_CONTROL;
    sl->MinorFunction = IRP_MN_LOCK;
    // Without a fail-immediately flag, a conflicting request is queued rather than refused.
    sl->Flags = SL_EXCLUSIVE_LOCK;
    sl->FileObject = fo;
    sl->Parameters.LockControl.ByteOffset = MakeLargeInteger(offset);
    sl->Parameters.LockControl.Length = &Length;
  }
  PIRP Irp;
  KEVENT Done;
  IO_STATUS_BLOCK Iosb{};
  LARGE_INTEGER Length;
};

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = FsRtlAllocateFileLock(nullptr, nullptr);
    a_ = PsCreateTestProcess("a");
    b_ = PsCreateTestProcess("b");
  }
  void TearDown() override {
    // LockRequest switched this thread's process, so it is put back before the test processes are
    // deleted.
    PsSetCurrentThreadProcess(PsInitialSystemProcess);
    FsRtlFreeFileLock(lock_);
    PsDeleteTestProcess(a_);
    PsDeleteTestProcess(b_);
    EXPECT_EQ(0u, ExPoolTagAllocations(TAG("FSfl")));
  }
  bool Lock(PEPROCESS p, FILE_OBJECT* fo, LONGLONG offset, LONGLONG length, bool exclusive) {
    LARGE_INTEGER o = MakeLargeInteger(offset), l = MakeLargeInteger(length);
    IO_STATUS_BLOCK iosb{};
    // FsRtlFastLock returns TRUE when it handled the request, and the lock's own result is in
    // iosb. Fail-immediately TRUE makes a conflict a failure status instead of a wait.
    EXPECT_TRUE(FsRtlFastLock(lock_, fo, &o, &l, p, 0, TRUE, exclusive, &iosb, nullptr, FALSE));
    return iosb.Status == STATUS_SUCCESS;
  }
  bool CanRead(PEPROCESS p, FILE_OBJECT* fo, LONGLONG offset, LONGLONG length) {
    LARGE_INTEGER o = MakeLargeInteger(offset), l = MakeLargeInteger(length);
    return FsRtlFastCheckLockForRead(lock_, &o, &l, 0, fo, p);
  }
  bool CanWrite(PEPROCESS p, FILE_OBJECT* fo, LONGLONG offset, LONGLONG length) {
    LARGE_INTEGER o = MakeLargeInteger(offset), l = MakeLargeInteger(length);
    return FsRtlFastCheckLockForWrite(lock_, &o, &l, 0, fo, p);
  }
  PFILE_LOCK lock_ = nullptr;
  PEPROCESS a_ = nullptr, b_ = nullptr;
  FILE_OBJECT foA_{}, foB_{};
};

TEST_F(FileLockTest, ExclusiveAndSharedRangesGateReadsAndWrites) {
  ASSERT_TRUE(Lock(a_, &foA_, 100, 50, true));
  // Bytes 120 to 129 lie inside a's exclusive bytes 100 to 149.
  EXPECT_FALSE(Lock(b_, &foB_, 120, 10, false)) << "overlaps an exclusive lock";
  EXPECT_TRUE(CanRead(a_, &foA_, 100, 10));
  EXPECT_TRUE(CanWrite(a_, &foA_, 100, 10));
  // Bytes 149 and 150 include a's last locked byte; the range starting at 150 lies past it.
  EXPECT_FALSE(CanRead(b_, &foB_, 149, 2));
  EXPECT_TRUE(CanRead(b_, &foB_, 150, 10));
  ASSERT_TRUE(Lock(b_, &foB_, 200, 10, false));
  ASSERT_TRUE(Lock(a_, &foA_, 205, 10, false)) << "shared locks overlap";
  EXPECT_TRUE(CanRead(a_, &foA_, 200, 5));
  // b holds the shared range itself but still may not write there.
  EXPECT_FALSE(CanWrite(b_, &foB_, 200, 5)) << "a shared lock lets nobody write";
  EXPECT_TRUE(CanWrite(b_, &foB_, 0, 0)) << "zero length never conflicts";
  EXPECT_TRUE(FsRtlAreThereCurrentFileLocks(lock_));
  LARGE_INTEGER o = MakeLargeInteger(100), l = MakeLargeInteger(49);
  // An unlock must match a lock exactly: 100+49 is not the 100+50 lock, so the lock stays.
  EXPECT_EQ(STATUS_RANGE_NOT_LOCKED, FsRtlFastUnlockSingle(lock_, &foA_, &o, &l, a_, 0, nullptr, FALSE));
  EXPECT_EQ(STATUS_SUCCESS, FsRtlFastUnlockAll(lock_, &foA_, a_, nullptr));
  EXPECT_TRUE(CanRead(b_, &foB_, 100, 50));
}

TEST_F(FileLockTest, AWaitingLockRequestIsGrantedWhenTheConflictGoes) {
  ASSERT_TRUE(Lock(a_, &foA_, 0, 10, true));
  LockRequest request(b_, &foB_, 5, 5);
  KEVENT& done = request.Done;
  IO_STATUS_BLOCK& iosb = request.Iosb;
  EXPECT_EQ(STATUS_PENDING, FsRtlProcessFileLock(lock_, request.Irp, nullptr));
  LARGE_INTEGER poll = MakeLargeInteger(0);
  // A zero timeout polls: the request is still queued, so Done is unsignalled.
  EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &poll));
  // Removing a's lock grants the queued request, which completes the IRP and sets Done.
  EXPECT_EQ(STATUS_SUCCESS, FsRtlFastUnlockAll(lock_, &foA_, a_, nullptr));
  EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &poll));
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  EXPECT_FALSE(CanRead(a_, &foA_, 5, 1)) << "now b holds it";
}

TEST_F(FileLockTest, WaitingRequestsEndWithTheirHandleOrWhenCancelled) {
  ASSERT_TRUE(Lock(a_, &foA_, 0, 10, true));
  LockRequest byHandle(b_, &foB_, 0, 1), cancelled(b_, &foB_, 2, 1);
  ASSERT_EQ(STATUS_PENDING, FsRtlProcessFileLock(lock_, byHandle.Irp, nullptr));
  ASSERT_EQ(STATUS_PENDING, FsRtlProcessFileLock(lock_, cancelled.Irp, nullptr));
  // Cancelling completes the queued IRP at once with STATUS_CANCELLED.
  EXPECT_TRUE(IoCancelIrp(cancelled.Irp));
  EXPECT_EQ(STATUS_CANCELLED, cancelled.Iosb.Status);
  // The cleanup of b's handle unlocks all it holds and ends what it waits for.
  EXPECT_EQ(STATUS_SUCCESS, FsRtlFastUnlockAll(lock_, &foB_, b_, nullptr));
  // The request still waiting ends with STATUS_RANGE_NOT_LOCKED instead of being granted.
  EXPECT_EQ(STATUS_RANGE_NOT_LOCKED, byHandle.Iosb.Status);
  EXPECT_FALSE(CanRead(b_, &foB_, 0, 1)) << "a's lock stays";
}

TEST_F(FileLockTest, RangesAreUnsignedAndMayNotRunPastTheLastOffset) {
  struct Row {
    LONGLONG Offset, Length;
    NTSTATUS Expected;
  };
  // Offsets are unsigned: -2 is the second-to-last offset, so length 2 ends exactly at the end and
  // length 3 runs past it. 0x7FFF...F plus 2 crosses the signed boundary and is accepted. Length
  // -1 is a huge unsigned length and is refused.
  for (Row r : {Row{-2, 2, STATUS_SUCCESS},  // the last two offsets of a 64-bit file
                Row{-2, 3, STATUS_INVALID_LOCK_RANGE}, Row{0x7FFFFFFFFFFFFFFF, 2, STATUS_SUCCESS},
                Row{2, -1, STATUS_INVALID_LOCK_RANGE}, Row{100, 0, STATUS_SUCCESS}}) {
    LARGE_INTEGER o = MakeLargeInteger(r.Offset), l = MakeLargeInteger(r.Length);
    IO_STATUS_BLOCK iosb{};
    EXPECT_TRUE(FsRtlFastLock(lock_, &foA_, &o, &l, a_, 0, TRUE, TRUE, &iosb, nullptr, FALSE));
    EXPECT_EQ(r.Expected, iosb.Status) << r.Offset << "+" << r.Length;
  }
  // Offset -1 is the last byte, locked by the first row.
  EXPECT_FALSE(CanWrite(b_, &foB_, -1, 1)) << "the last byte is locked";
  // The read covers 0x7FFF...FFFF and 0x8000...0000, which the third row locked.
  EXPECT_FALSE(CanRead(b_, &foB_, 0x7FFFFFFFFFFFFFF0, 0x20)) << "a read across the signed boundary";
  LockRequest bad(a_, &foA_, -1, 2);
  // -1 plus 2 runs past the last offset. The IRP path returns the same status it completes the IRP
  // with.
  EXPECT_EQ(STATUS_INVALID_LOCK_RANGE, FsRtlProcessFileLock(lock_, bad.Irp, nullptr));
  EXPECT_EQ(STATUS_INVALID_LOCK_RANGE, bad.Iosb.Status);
}

}  // namespace
