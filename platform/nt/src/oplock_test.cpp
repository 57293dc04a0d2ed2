// Oplocks: grants, the break that holds a second open pending until the owner
// acknowledges it, close-pending acknowledgements, cancellation and pool failure.
#include <thread>

#include "testfs.h"

namespace {

using testfs::FileOf;

// Fixture that runs a second open of a file on its own thread, so a test can watch that open stay
// pending while the first handle's oplock breaks. Each test that calls OpenElsewhere must call
// JoinOpen before the fixture is destroyed, because destroying or reassigning a joinable
// std::thread terminates the program. For the same reason only one such open can be outstanding at
// a time.
class OplockTest : public testfs::Fixture {
 protected:
  // Opens the file on another thread; the open stays pending while a break runs.
  void OpenElsewhere(const char16_t* name) {
    // The lambda keeps only the name pointer, so the name must outlive the thread; the string
    // literals the tests pass always do.
    opener_ = std::thread([this, name] {
      second_status_ = TryOpen(name, FILE_GENERIC_READ, FILE_SHARE_READ, 0, &second_);
      // Set after second_status_ and second_ are written. Being atomic, it can be read without
      // joining, to check that the open is still blocked; the status itself is read only after
      // JoinOpen.
      second_done_ = true;
    });
  }
  void JoinOpen() { opener_.join(); }
  std::thread opener_;
  std::atomic<bool> second_done_{false};
  // Stays STATUS_PENDING until the thread stores the open's real result.
  NTSTATUS second_status_ = STATUS_PENDING;
  PFILE_OBJECT second_ = nullptr;
};

TEST_F(OplockTest, ABreakHoldsASecondOpenPendingUntilTheOwnerAcknowledges) {
  PFILE_OBJECT owner = Open(u"\\a.txt", FILE_GENERIC_READ, FILE_SHARE_READ, 0);
  IO_HARNESS_REQUEST oplock;
  // The oplock request stays pending while the oplock is held, and its completion is how the owner
  // learns of a break. The tests keep the request alive and wait on it.
  ASSERT_EQ(STATUS_PENDING, IoHarnessFsControl(owner, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, &oplock));
  POPLOCK lock = &FileOf(owner).Oplock;
  EXPECT_TRUE(FsRtlCurrentBatchOplock(lock));
  EXPECT_TRUE(FsRtlOplockIsFastIoPossible(lock)) << "the owner's own fast I/O goes on";

  // The tests expect this read-sharing open to block behind the batch oplock instead of
  // completing.
  OpenElsewhere(u"\\a.txt");
  // The owner is told first: its oplock request completes as broken to level 2.
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWait(&oplock));
  EXPECT_EQ(FILE_OPLOCK_BROKEN_TO_LEVEL_2, oplock.Iosb.Information);
  EXPECT_FALSE(FsRtlOplockIsFastIoPossible(lock)) << "no fast I/O while the break runs";
  EXPECT_FALSE(second_done_) << "the second open waits for the acknowledgement";
  // Checked while the break is still unacknowledged, so exactly this one blocked create is
  // counted.
  EXPECT_EQ(1, testfs::Fs().CreatesWaitingForOplock.load());

  // An asynchronous acknowledgement keeps a level 2 oplock (it stays pending).
  IO_HARNESS_REQUEST ack;
  EXPECT_EQ(STATUS_PENDING,
            IoHarnessFsControl(owner, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr, 0, nullptr, 0, &ack));
  // The acknowledgement is what releases the blocked open. Without it this join would never
  // return.
  JoinOpen();
  EXPECT_EQ(STATUS_SUCCESS, second_status_);
  EXPECT_FALSE(FsRtlCurrentBatchOplock(lock));
  EXPECT_FALSE(FsRtlOplockIsFastIoPossible(lock)) << "level 2 oplocks keep fast I/O off";

  // The owner's cleanup gives its level 2 oplock up.
  Close(owner);
  // Closing breaks the level 2 oplock to none. That completes the acknowledgement left pending
  // above and turns fast I/O back on, since no oplock remains.
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&ack));
  EXPECT_EQ(FILE_OPLOCK_BROKEN_TO_NONE, ack.Iosb.Information);
  EXPECT_TRUE(FsRtlOplockIsFastIoPossible(lock));
}

TEST_F(OplockTest, ACloseAcknowledgementLetsTheOpenGoOnAtTheOwnersCleanup) {
  PFILE_OBJECT owner = Open(u"\\b.txt", FILE_GENERIC_READ, FILE_SHARE_READ, 0);
  IO_HARNESS_REQUEST oplock;
  ASSERT_EQ(STATUS_PENDING, IoHarnessFsControl(owner, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, &oplock));
  OpenElsewhere(u"\\b.txt");
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessWait(&oplock));
  // The close-pending acknowledgement completes at once (no request is passed) but leaves the
  // second open waiting. Only the Close that follows lets the join below return.
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessFsControl(owner, FSCTL_OPBATCH_ACK_CLOSE_PENDING, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(second_done_) << "still waiting: the owner has said it closes, not closed";
  Close(owner);
  JoinOpen();
  EXPECT_EQ(STATUS_SUCCESS, second_status_);
}

TEST_F(OplockTest, CompleteIfOplockedAnswersAtOnceAndStartsTheBreak) {
  PFILE_OBJECT owner = Open(u"\\c.txt", FILE_GENERIC_READ, FILE_SHARE_READ, 0);
  IO_HARNESS_REQUEST oplock;
  ASSERT_EQ(STATUS_PENDING,
            IoHarnessFsControl(owner, FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, 0, nullptr, 0, &oplock));
  PFILE_OBJECT other = nullptr;
  // With FILE_COMPLETE_IF_OPLOCKED the open returns STATUS_OPLOCK_BREAK_IN_PROGRESS with a usable
  // handle instead of blocking. It still starts the break that completes the level 1 request
  // below.
  EXPECT_EQ(STATUS_OPLOCK_BREAK_IN_PROGRESS,
            TryOpen(u"\\c.txt", FILE_GENERIC_READ, FILE_SHARE_READ, FILE_COMPLETE_IF_OPLOCKED, &other));
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&oplock));
  EXPECT_EQ(STATUS_INVALID_OPLOCK_PROTOCOL,
            IoHarnessFsControl(other, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr, 0, nullptr, 0, nullptr))
      << "only the owner acknowledges";
  // Declining level 2 takes the oplock straight to none. That is why fast I/O is possible and a
  // plain open that follows does not block.
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessFsControl(owner, FSCTL_OPLOCK_BREAK_ACK_NO_2, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&FileOf(owner).Oplock)) << "no oplock and no break left";
  EXPECT_NE(nullptr, Open(u"\\c.txt", FILE_GENERIC_READ, FILE_SHARE_READ, 0)) << "nothing left to break";
}

// Each row opens Handles handles to one file, issues Code on the first and expects the same status
// both at issue and after the wait, so none of these requests may stay pending. Every row closes
// its handles, so the next row starts with no opens.
TEST_F(OplockTest, RequestsThatAreNotGrantedOrOutOfTurnComplete) {
  struct Row {
    const char* What;
    ULONG Code;
    bool Synchronous;
    int Handles;
    NTSTATUS Expected;
  };
  // SYNCHRONIZE is in every row's access mask; the Synchronous flag only adds
  // FILE_SYNCHRONOUS_IO_NONALERT to the open options.
  for (Row r : {Row{"level 1 on a synchronous handle", FSCTL_REQUEST_OPLOCK_LEVEL_1, true, 1, STATUS_OPLOCK_NOT_GRANTED},
                Row{"batch with two handles", FSCTL_REQUEST_BATCH_OPLOCK, false, 2, STATUS_OPLOCK_NOT_GRANTED},
                Row{"filter with two handles", FSCTL_REQUEST_FILTER_OPLOCK, false, 2, STATUS_OPLOCK_NOT_GRANTED},
                Row{"acknowledge without a break", FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, false, 1,
                    STATUS_INVALID_OPLOCK_PROTOCOL},
                Row{"close-pending without a break", FSCTL_OPBATCH_ACK_CLOSE_PENDING, false, 1,
                    STATUS_INVALID_OPLOCK_PROTOCOL},
                Row{"break notify without a break", FSCTL_OPLOCK_BREAK_NOTIFY, false, 1, STATUS_SUCCESS}}) {
    std::vector<PFILE_OBJECT> handles;
    for (int i = 0; i < r.Handles; ++i)
      handles.push_back(Open(u"\\grant.txt", FILE_GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ,
                             r.Synchronous ? FILE_SYNCHRONOUS_IO_NONALERT : 0));
    IO_HARNESS_REQUEST request;
    EXPECT_EQ(r.Expected, IoHarnessFsControl(handles[0], r.Code, nullptr, 0, nullptr, 0, &request)) << r.What;
    EXPECT_EQ(r.Expected, IoHarnessWait(&request)) << r.What;
    for (PFILE_OBJECT fo : handles) Close(fo);
  }
  // Level 2 is refused while an exclusive oplock is held.
  PFILE_OBJECT owner = Open(u"\\d.txt", FILE_GENERIC_READ, FILE_SHARE_READ, 0);
  IO_HARNESS_REQUEST exclusive, level2;
  ASSERT_EQ(STATUS_PENDING,
            IoHarnessFsControl(owner, FSCTL_REQUEST_OPLOCK_LEVEL_1, nullptr, 0, nullptr, 0, &exclusive));
  // Requested on the same handle whose level 1 request is still pending.
  EXPECT_EQ(STATUS_OPLOCK_NOT_GRANTED,
            IoHarnessFsControl(owner, FSCTL_REQUEST_OPLOCK_LEVEL_2, nullptr, 0, nullptr, 0, &level2));
}

TEST_F(OplockTest, CancellingTheOplockRequestGivesTheOplockUp) {
  PFILE_OBJECT owner = Open(u"\\e.txt", FILE_GENERIC_READ, FILE_SHARE_READ, 0);
  IO_HARNESS_REQUEST oplock;
  ASSERT_EQ(STATUS_PENDING, IoHarnessFsControl(owner, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, &oplock));
  // Cancelling the pending grant request drops the oplock itself. The open that follows therefore
  // finds nothing to break and returns without a second thread.
  EXPECT_TRUE(IoCancelIrp(oplock.Irp));
  EXPECT_EQ(STATUS_CANCELLED, IoHarnessWait(&oplock));
  EXPECT_FALSE(FsRtlCurrentBatchOplock(&FileOf(owner).Oplock));
  PFILE_OBJECT other = Open(u"\\e.txt", FILE_GENERIC_READ, FILE_SHARE_READ, 0);
  EXPECT_NE(nullptr, other) << "no break to wait for";
}

TEST_F(OplockTest, OutOfPoolTheRequestFailsCleanly) {
  PFILE_OBJECT owner = Open(u"\\f.txt", FILE_GENERIC_READ, FILE_SHARE_READ, 0);
  // Fails the first allocation under this tag, the one the oplock request makes, so its state is
  // never built. Both the issue and the wait report the failure, and the file's Oplock stays null.
  ExPoolFailNthAllocation(TAG("FSol"), 1);
  IO_HARNESS_REQUEST oplock;
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
            IoHarnessFsControl(owner, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, &oplock));
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, IoHarnessWait(&oplock));
  EXPECT_EQ(nullptr, FileOf(owner).Oplock);
}

}  // namespace
