// Posting: requests that may not block go to worker threads, at most three
// of one volume at a time, and reach the caller's buffer through an MDL.
#include <atomic>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "ostrel/clock.h"
#include "ostrel/testing/wait_for.h"

namespace {

IO_STACK_LOCATION ReadWrite(UCHAR major, ULONG length) {
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = major;
  sl.Parameters.Read.Length = length;
  return sl;
}

// ---- A busy resource posts an asynchronous request -------------------------------

PFCB g_fcb = nullptr;
std::atomic<PKTHREAD> g_ranOn{nullptr};
std::atomic<bool> g_hadMdl{false};

// Reads: takes the file shared, then fills the caller's buffer.
NTSTATUS ReadIntoBuffer(PIRP_CONTEXT c, PIRP irp) {
  UdfAcquireFileShared(c, g_fcb);
  NtFinally release([&](bool) { UdfReleaseFile(c, g_fcb); });
  g_ranOn = KeGetCurrentThread();
  g_hadMdl = irp->MdlAddress != nullptr;
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  std::memset(UdfMapUserBuffer(c, irp, length), 'r', length);
  irp->IoStatus.Information = length;
  release.RunNow();
  UdfFinishRequest(c, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Writes: the caller's data must arrive intact.
char g_written[16];
NTSTATUS WriteFromBuffer(PIRP_CONTEXT c, PIRP irp) {
  UdfAcquireFileShared(c, g_fcb);
  NtFinally release([&](bool) { UdfReleaseFile(c, g_fcb); });
  g_ranOn = KeGetCurrentThread();
  g_hadMdl = irp->MdlAddress != nullptr;
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  std::memcpy(g_written, UdfMapUserBuffer(c, irp, length), length);
  release.RunNow();
  UdfFinishRequest(c, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

class PostingTest : public UdfDriverTest {
 protected:
  void SetUp() override {
    UdfDriverTest::SetUp();
    g_fcb = MakeFcb(UDF_NTC_FCB_DATA, 100, nullptr);
    g_fcb->FcbReference = 1;  // held by the open below
    app_ = PsCreateTestProcess("app");
    PsSetCurrentThreadProcess(app_);
    buffer_ = static_cast<char*>(MmAllocateUserBuffer(app_, 16));
  }
  void TearDown() override {
    PsSetCurrentThreadProcess(PsInitialSystemProcess);
    MmFreeUserBuffer(buffer_);
    PsDeleteTestProcess(app_);
    g_fcb->FcbReference = 0;
    PIRP_CONTEXT c = NewContext(IRP_MJ_CLOSE, TRUE);
    KeEnterCriticalRegion();
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(c, g_fcb, FALSE, &removed);
    KeLeaveCriticalRegion();
    EXPECT_TRUE(removed);
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    UdfDriverTest::TearDown();
  }
  // Holds the file's resource exclusive on another thread until released.
  void HoldFileExclusive() {
    holder_ = std::thread([this] {
      KeEnterCriticalRegion();
      ExAcquireResourceExclusiveLite(g_fcb->Header.Resource, TRUE);
      held_ = true;
      ostrel::testing::WaitFor([this] { return release_.load(); });
      ExReleaseResourceLite(g_fcb->Header.Resource);
      KeLeaveCriticalRegion();
    });
    ASSERT_TRUE(ostrel::testing::WaitFor([this] { return held_.load(); }));
  }
  void ReleaseFile() {
    release_ = true;
    holder_.join();
  }
  PEPROCESS app_ = nullptr;
  char* buffer_ = nullptr;
  std::thread holder_;
  std::atomic<bool> held_{false}, release_{false};
};

TEST_F(PostingTest, AnAsynchronousReadIsPostedAndFillsTheCallersBuffer) {
  Route(IRP_MJ_READ, ReadIntoBuffer);
  HoldFileExclusive();
  IO_HARNESS_REQUEST request;
  EXPECT_EQ(STATUS_PENDING, IoHarnessSend(nullptr, OpenOnVolume(false), ReadWrite(IRP_MJ_READ, 16), buffer_,
                                          IRP_READ_OPERATION, &request));
  EXPECT_EQ(nullptr, g_ranOn.load());
  ReleaseFile();
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&request));
  EXPECT_EQ(16u, request.Iosb.Information);
  EXPECT_NE(KeGetCurrentThread(), g_ranOn.load());
  EXPECT_TRUE(g_hadMdl);
  EXPECT_EQ(std::string(16, 'r'), std::string(static_cast<char*>(MmAccessUserBuffer(buffer_, 16)), 16));
}

TEST_F(PostingTest, TheSameReadIssuedSynchronouslyWaitsInPlace) {
  Route(IRP_MJ_READ, ReadIntoBuffer);
  HoldFileExclusive();
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  PFILE_OBJECT fo = OpenOnVolume(true);
  std::thread caller([&] {
    PsSetCurrentThreadProcess(app_);
    status = IoHarnessCall(nullptr, fo, ReadWrite(IRP_MJ_READ, 16), buffer_, IRP_READ_OPERATION, nullptr);
  });
  ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleeping(caller.get_id())) << "the caller waits for the file";
  EXPECT_EQ(STATUS_PENDING, status);
  ReleaseFile();
  caller.join();
  EXPECT_EQ(STATUS_SUCCESS, status);
  EXPECT_FALSE(g_hadMdl) << "no worker, no MDL";
}

TEST_F(PostingTest, APostedWriteReadsTheCallersBufferThroughALockedMdl) {
  Route(IRP_MJ_WRITE, WriteFromBuffer);
  std::memcpy(MmAccessUserBuffer(buffer_, 16), "from the caller", 16);  // the caller's own translation
  HoldFileExclusive();
  IO_HARNESS_REQUEST request;
  EXPECT_EQ(STATUS_PENDING, IoHarnessSend(nullptr, OpenOnVolume(false), ReadWrite(IRP_MJ_WRITE, 16), buffer_,
                                          IRP_WRITE_OPERATION, &request));
  ReleaseFile();
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&request));
  EXPECT_TRUE(g_hadMdl);
  EXPECT_STREQ("from the caller", g_written);
}

// A create that holds a new file record lets it go before it is posted: the
// record, unreferenced, is torn down with the resource the create held.
PFCB g_createFcb = nullptr;
NTSTATUS CreateHoldingARecord(PIRP_CONTEXT c, PIRP irp) {
  static thread_local PFCB held;
  if (c->Flags & IRP_CONTEXT_FLAG_IN_FSP) {
    EXPECT_EQ(nullptr, c->IoContext);
    UdfFinishRequest(c, irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  held = g_createFcb;
  ExAcquireResourceExclusiveLite(held->Header.Resource, TRUE);
  c->IoContext = &held;
  UdfRaiseWithStatus(c, STATUS_CANT_WAIT);
}

TEST_F(PostingTest, APostedCreateTearsDownTheRecordItHeld) {
  g_createFcb = MakeFcb(UDF_NTC_FCB_DATA, 300, nullptr);
  Route(IRP_MJ_CREATE, CreateHoldingARecord);
  IO_HARNESS_REQUEST request;
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_CREATE;
  EXPECT_EQ(STATUS_PENDING, IoHarnessSend(nullptr, OpenOnVolume(false), sl, nullptr, 0, &request));
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&request));
  LARGE_INTEGER id;
  id.LowPart = 300;
  id.HighPart = 0;
  KeEnterCriticalRegion();
  EXPECT_EQ(nullptr, UdfLookupFcbTable(nullptr, volume_.Vcb, id));
  KeLeaveCriticalRegion();
  EXPECT_EQ(0u, LoHeldCount());
}

// ---- At most three posted requests per volume ------------------------------------------

struct Gate {
  std::atomic<int> Running{0};
  std::atomic<int> Peak{0};
  std::atomic<int> Done{0};
  std::mutex Mu;
  std::vector<std::pair<int, PKTHREAD>> Arrivals;  // request and its thread, in order
  KEVENT Release[8];
};
Gate* g_gate = nullptr;

// Posted at once; on the worker, each request waits for its own release.
NTSTATUS GatedRequest(PIRP_CONTEXT c, PIRP irp) {
  if (!(c->Flags & IRP_CONTEXT_FLAG_IN_FSP)) UdfRaiseWithStatus(c, STATUS_CANT_WAIT);
  int index = static_cast<int>(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Key);
  // Arrived before counted as running: a test that sees N running finds
  // N arrivals.
  {
    std::lock_guard<std::mutex> g(g_gate->Mu);
    g_gate->Arrivals.push_back({index, KeGetCurrentThread()});
  }
  int now = ++g_gate->Running;
  for (int peak = g_gate->Peak; now > peak && !g_gate->Peak.compare_exchange_weak(peak, now);) {
  }
  KeWaitForSingleObject(&g_gate->Release[index], Executive, KernelMode, FALSE, nullptr);
  g_gate->Running--;
  g_gate->Done++;
  UdfFinishRequest(c, irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

TEST_F(PostingTest, FourPostsRunThreeAtOnceAndTheFourthOnAFreedWorker) {
  ExSetWorkQueueThreads(DelayedWorkQueue, 6);  // more workers than the volume may use
  Gate gate;
  g_gate = &gate;
  for (auto& e : gate.Release) KeInitializeEvent(&e, NotificationEvent, FALSE);
  Route(IRP_MJ_QUERY_INFORMATION, GatedRequest);
  PFILE_OBJECT fo = OpenOnVolume(false);
  IO_HARNESS_REQUEST requests[4];
  for (ULONG i = 0; i < 4; ++i) {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_QUERY_INFORMATION;
    sl.Parameters.Read.Key = i;
    EXPECT_EQ(STATUS_PENDING, IoHarnessSend(nullptr, fo, sl, nullptr, 0, &requests[i]));
  }
  // The fourth went to the overflow list as it was sent; only the end of a
  // running one lets it start.
  ASSERT_TRUE(ostrel::testing::WaitFor([&] { return gate.Running == 3; }));
  EXPECT_EQ(3u, volume_.Volume->PostedRequestCount);
  EXPECT_EQ(1u, volume_.Volume->OverflowQueueCount);

  std::pair<int, PKTHREAD> first;
  {
    std::lock_guard<std::mutex> g(gate.Mu);
    ASSERT_EQ(3u, gate.Arrivals.size());
    first = gate.Arrivals[0];
  }
  // The request that ran first ends: the waiting fourth takes its thread.
  KeSetEvent(&gate.Release[first.first], 0, FALSE);
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&requests[first.first]));
  ASSERT_TRUE(ostrel::testing::WaitFor([&] {
    std::lock_guard<std::mutex> g(gate.Mu);
    return gate.Arrivals.size() == 4;
  }));
  EXPECT_EQ(0u, volume_.Volume->OverflowQueueCount);
  EXPECT_EQ(first.second, gate.Arrivals[3].second);
  for (auto& e : gate.Release) KeSetEvent(&e, 0, FALSE);
  for (auto& r : requests) EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&r));
  EXPECT_EQ(3, gate.Peak.load());
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(0u, volume_.Volume->PostedRequestCount);
}

// A worker that finds the overflow list empty must drop its count under the
// list's lock. Here every worker is held up right after it lets the lock go
// (where a processor may be preempted) while a new request is posted: it must
// still find a worker.
PKSPIN_LOCK g_overflowLock = nullptr;
std::atomic<int> g_pausedWorkers{0};
std::atomic<bool> g_newRequestPosted{false};
void PauseWorkersAfterTheListLock(PKSPIN_LOCK lock) {
  if (lock != g_overflowLock || !PsIsSystemThread(PsGetCurrentThread())) return;
  g_pausedWorkers++;
  ostrel::testing::WaitFor([] { return g_newRequestPosted.load(); });
}

TEST_F(PostingTest, ARequestPostedAsWorkersEndIsNotLeftOnTheOverflowList) {
  Gate gate;
  g_gate = &gate;
  for (auto& e : gate.Release) KeInitializeEvent(&e, NotificationEvent, FALSE);
  Route(IRP_MJ_QUERY_INFORMATION, GatedRequest);
  PFILE_OBJECT fo = OpenOnVolume(false);
  IO_HARNESS_REQUEST requests[4];
  IO_STACK_LOCATION sl{};
  sl.MajorFunction = IRP_MJ_QUERY_INFORMATION;
  for (ULONG i = 0; i < 3; ++i) {
    sl.Parameters.Read.Key = i;
    ASSERT_EQ(STATUS_PENDING, IoHarnessSend(nullptr, fo, sl, nullptr, 0, &requests[i]));
  }
  ASSERT_TRUE(ostrel::testing::WaitFor([&] { return gate.Running == 3; }));
  g_overflowLock = &volume_.Volume->OverflowQueueSpinLock;
  g_pausedWorkers = 0;
  g_newRequestPosted = false;
  KeSetSpinLockReleaseHookForTest(PauseWorkersAfterTheListLock);
  for (int i = 0; i < 3; ++i) KeSetEvent(&gate.Release[i], 0, FALSE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&requests[i]));
  ASSERT_TRUE(ostrel::testing::WaitFor([] { return g_pausedWorkers >= 3; }));
  // All three workers are now between the list lock and their end.
  KeSetEvent(&gate.Release[3], 0, FALSE);
  sl.Parameters.Read.Key = 3;
  ASSERT_EQ(STATUS_PENDING, IoHarnessSend(nullptr, fo, sl, nullptr, 0, &requests[3]));
  g_newRequestPosted = true;
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessWait(&requests[3], ostrel::testing::kStateBound.count()))
      << "the request waits on the list with no worker";
  KeSetSpinLockReleaseHookForTest(nullptr);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_EQ(0u, volume_.Volume->PostedRequestCount);
  EXPECT_EQ(0u, volume_.Volume->OverflowQueueCount);
}

}  // namespace
