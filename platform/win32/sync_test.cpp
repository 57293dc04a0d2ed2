/*
 * Tests for the Win32 synchronisation layer: events, waits, mutexes, threads, APCs, semaphores,
 * critical sections and named objects shared between processes. Private-object tests work inside
 * this process and use zero or short timeouts to check a state without blocking. Named-object
 * tests start the win32_probe program as a child process. They read its first output line before
 * acting, so the child has created, opened or begun waiting on the object first. One test runs
 * waits on a virtual clock, and one reads the kernel's view of a blocked thread to tell a sleeping
 * wait from a polling one.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/win32_sync.h"

namespace {

using ostrel::testing::ChildProcess;
using ostrel::testing::TestProgram;

// The manual event stays signaled across two waits until ResetEvent. The automatic one is created
// signaled, so its first wait succeeds and clears it, and the second times out.
TEST(Events, ManualStaysSetAutoResetsOnRelease) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST(Waits, AnyReturnsTheFirstSignalledAllNeedsEvery) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetEvent(e[2]);
  // A wait-any returns WAIT_OBJECT_0 plus the index of the signaled handle, here 2. A wait-all
  // times out until all three are set.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(e[0]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
  // e[0] is already signaled, yet the whole wait fails because the second value is not a handle
  // any call here returned.
  HANDLE bogus[2] = {e[0], reinterpret_cast<HANDLE>(0x7777)};
  EXPECT_EQ(WaitForMultipleObjects(2, bogus, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  for (auto h : e) CloseHandle(h);
}

TEST(Waits, TimeOutRunsOnTheVirtualClock) {
  ostrel::VirtualClockScope clock(/*autoAdvance=*/false);
  for (const char* name : {static_cast<const char*>(nullptr), "Shared on the virtual clock"}) {
    SCOPED_TRACE(name ? name : "private");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(event, 600000); });
    // Asleep with its deadline fixed: only the advance below can end the wait.
    ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleeping(waiter.get_id()));
    // The sentinel is still in place, so the wait has not returned before the clock moves.
    EXPECT_EQ(result, 0xDEADu);
    ostrel::Clock::Instance().Advance(600000);
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);
    CloseHandle(event);
  }
}

TEST(Mutexes, RecursiveOwnershipAndNotOwnerRelease) {
  // initialOwner TRUE gives one hold, and the wait below adds a second. Two releases therefore
  // succeed and the third fails.
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursion
  std::atomic<DWORD> other{0};
  std::thread t([&] {
    other = WaitForSingleObject(mutex, 0);
    other = other * 16 + (ReleaseMutex(mutex) ? 1 : 0);
    if (GetLastError() == ERROR_NOT_OWNER) other = other * 16 + 2;
  });
  t.join();
  // Traced for the other thread: the zero-timeout wait fails with WAIT_TIMEOUT, the failed release
  // adds 0 after shifting by 16, and ERROR_NOT_OWNER adds 2 after another shift, giving
  // WAIT_TIMEOUT * 256 + 2.
  EXPECT_EQ(other, WAIT_TIMEOUT * 256 + 2);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

// Ends the thread through ExitThread while it still holds the mutex, so the mutex is left
// abandoned.
DWORD WINAPI TakeMutexAndExit(LPVOID mutex) {
  WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
  ExitThread(7);
}

TEST(Mutexes, AThreadThatEndsOwningOneAbandonsIt) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, TakeMutexAndExit, mutex, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  // The first wait after the owner died reports WAIT_ABANDONED_0 and still grants ownership, which
  // is why the release that follows succeeds.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(thread);
  CloseHandle(mutex);
}

DWORD WINAPI ReturnParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  DWORD id = 0;
  // A 64 KiB stack is asked for; CreateThread raises it to its floor.
  HANDLE thread = CreateThread(nullptr, 64 * 1024, ReturnParameter, reinterpret_cast<LPVOID>(42),
                               CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  // A 50 ms timeout, with the exit code still STILL_ACTIVE, shows that the start routine has not
  // run while the thread is suspended.
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  ResumeThread(thread);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 42u);
  CloseHandle(thread);
}

std::atomic<int> g_apcRuns{0};
void CALLBACK CountApc(ULONG_PTR add) { g_apcRuns += static_cast<int>(add); }

struct ApcTarget {
  HANDLE ready;
  HANDLE never;
  std::atomic<DWORD> plainResult{0};
  std::atomic<DWORD> alertResult{0};
  std::atomic<int> runsAfterPlain{-1};
};

// The first wait is not alertable, so the APC stays queued even if it arrives during that wait.
// The second, alertable wait on an event nobody sets can only end by running the APC.
DWORD WINAPI WaitTwice(LPVOID p) {
  auto* t = static_cast<ApcTarget*>(p);
  SetEvent(t->ready);
  t->plainResult = WaitForSingleObject(t->never, 100);  // APC must not run here
  t->runsAfterPlain = g_apcRuns.load();
  t->alertResult = WaitForSingleObjectEx(t->never, INFINITE, TRUE);
  return 0;
}

TEST(Apcs, RunOnlyInAnAlertableWaitWhichThenReturnsIoCompletion) {
  ApcTarget target;
  target.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  target.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, WaitTwice, &target, 0, nullptr);
  WaitForSingleObject(target.ready, INFINITE);
  // QueueUserAPC returns 1 when queued. The value 5 is what CountApc adds to the counter.
  EXPECT_EQ(QueueUserAPC(CountApc, thread, 5), 1u);
  WaitForSingleObject(thread, INFINITE);
  EXPECT_EQ(target.plainResult, WAIT_TIMEOUT);
  // Zero runs after the plain wait proves it did not run the APC. WAIT_IO_COMPLETION and a total
  // of 5 show that the alertable wait ran it once and then returned.
  EXPECT_EQ(target.runsAfterPlain, 0);
  EXPECT_EQ(target.alertResult, WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcRuns, 5);
  EXPECT_EQ(QueueUserAPC(CountApc, thread, 1), 0u);  // thread is gone
  for (HANDLE h : {thread, target.ready, target.never}) CloseHandle(h);
}

TEST(Semaphores, CountsAndRefusesPostsOverTheMaximum) {
  // Initial count 1, maximum 2. One wait takes the count to 0, the next times out, and releasing 2
  // gives previous 0 and count 2, so one more post would exceed the maximum.
  HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  CloseHandle(s);
}

TEST(CriticalSections, AreRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The owner may enter again. Another thread's try fails, and two leaves match the two entries.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> other{TRUE};
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(NamedObjects, InvalidNamesAndTypeClashesFailWithWin32Errors) {
  // A backslash after the optional prefix gives ERROR_BAD_PATHNAME. A 300-character name, which is
  // at least MAX_PATH, gives ERROR_FILENAME_EXCED_RANGE.
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "bad\\name"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, std::string(300, 'x').c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "NoSuchEvent"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE m = CreateMutexA(nullptr, FALSE, "Clash");
  // The name already belongs to a mutex, so creating an event with it fails with
  // ERROR_INVALID_HANDLE rather than returning the mutex.
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Clash"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(m);
}

TEST(NamedObjects, GlobalAndPlainNamesAreOneObjectAndCloseEndsIt) {
  // The Global prefix and the plain name reach one object. The second create reports
  // ERROR_ALREADY_EXISTS, and setting through one handle is seen through the other.
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Global\\Shared1");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, "Shared1");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
  // With both handles closed, the name no longer exists.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Shared1"), nullptr);
}

TEST(NamedObjects, MutexHeldByAnotherProcessIsSeenAndGoesWithItsDeath) {
  // The child creates the mutex owned and keeps it. "created" is read before anything here touches
  // the name.
  ChildProcess holder(TestProgram("win32_probe"), {"hold-mutex", "OSTREL-DISC-E"});
  ASSERT_EQ(holder.ReadLine(), "created");

  HANDLE mine = CreateMutexA(nullptr, FALSE, "OSTREL-DISC-E");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(mine, 50), WAIT_TIMEOUT);  // owned over there
  holder.Kill();
  // Our handle keeps the object; its dead owner's hold is abandoned.
  EXPECT_EQ(WaitForSingleObject(mine, 5000), WAIT_ABANDONED_0);
  ReleaseMutex(mine);
  CloseHandle(mine);

  ChildProcess second(TestProgram("win32_probe"), {"hold-mutex", "OSTREL-DISC-F"});
  ASSERT_EQ(second.ReadLine(), "created");
  HANDLE seen = OpenMutexA(SYNCHRONIZE, FALSE, "OSTREL-DISC-F");
  EXPECT_NE(seen, nullptr);
  CloseHandle(seen);
  second.Kill();
  // After the kill, no handle is left anywhere, so the name is gone and a new create reports
  // ERROR_SUCCESS.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "OSTREL-DISC-F"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE fresh = CreateMutexA(nullptr, FALSE, "OSTREL-DISC-F");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(fresh);
}

// Names up to the longest Windows allows are objects of their own, across
// processes, also when they share a long beginning or one is the start of
// another.
TEST(NamedObjects, LongNamesAreSharedAndKeptApart) {
  // Seven prefix characters plus MAX_PATH - 8 others give MAX_PATH - 1, the longest name
  // ValidObjectName accepts.
  const std::string longest = "Global\\" + std::string(MAX_PATH - 8, 'n');
  // sameStart has the same length as longest's part after the prefix and differs only in its last
  // character. itsStart is a 120-character beginning of it.
  const std::string sameStart = std::string(MAX_PATH - 9, 'n') + "x";
  const std::string itsStart = std::string(120, 'n');
  ChildProcess holder(TestProgram("win32_probe"), {"hold-mutex", longest});
  ASSERT_EQ(holder.ReadLine(), "created");
  HANDLE seen = OpenMutexA(SYNCHRONIZE, FALSE, longest.c_str());
  EXPECT_NE(seen, nullptr) << GetLastError();
  CloseHandle(seen);
  for (const std::string& other : {sameStart, itsStart}) {
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, other.c_str()), nullptr) << other.size();
    // A create that returns ERROR_SUCCESS shows that neither name was taken as the child's object.
    HANDLE mine = CreateMutexA(nullptr, TRUE, other.c_str());
    ASSERT_NE(mine, nullptr) << other.size();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(mine);
  }
  holder.Kill();
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, longest.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A thread waiting without limit on a shared event sleeps until the event is
// set, whoever sets it: it is not woken again and again to look.
TEST(NamedObjects, AWaitOnASharedEventSleepsUntilAnotherProcessSetsIt) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "KSO Ostrel CloseEvent5");
  std::atomic<pid_t> waiterTid{0};
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    result = WaitForSingleObject(event, INFINITE);
  });
  // Waits until one thread sleeps on the clock, which here can only be the waiter.
  ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleepers(1));
  // The waiter's system call, as the kernel shows it: "202 addr op val
  // timeout ..." while it sleeps in a futex; a poll would sleep with a
  // timeout (or in nanosleep) between its looks.
  auto blockedIn = [&] {
    std::ifstream f("/proc/self/task/" + std::to_string(waiterTid.load()) + "/syscall");
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    return fields;
  };
  std::vector<std::string> call = blockedIn();
  // Retries, up to a million yields, until the file has the call number and arguments rather than
  // "running".
  for (int i = 0; i < 1000000 && (call.size() < 5 || call[0] == "running"); ++i) {
    std::this_thread::yield();
    call = blockedIn();
  }
  ASSERT_GE(call.size(), 5u) << "the waiter's system call could not be read";
  // Going by the layout described above, field 0 is the call number and field 4 is the timeout
  // argument, which is "0x0" for a sleep without a limit.
  EXPECT_EQ(call[0], "202") << "the waiter is not asleep in a futex";
  EXPECT_EQ(call[4], "0x0") << "the waiter sleeps with a timeout: it polls";
  EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_FAILED));

  // The child opens the event by name and sets it; only that can end the waiter's infinite wait.
  ChildProcess setter(TestProgram("win32_probe"), {"set-event", "KSO Ostrel CloseEvent5"});
  EXPECT_EQ(setter.ReadLine(), "set");
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(event);
}

TEST(NamedObjects, EventSetHereWakesAWaiterInAnotherProcess) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "KSO Ostrel CloseEvent4");
  // The child opens the event and waits up to 20000 ms. It prints "waiting" before the wait, so
  // SetEvent below reaches a waiter that is already in place or about to be.
  ChildProcess waiter(TestProgram("win32_probe"), {"wait-event", "KSO Ostrel CloseEvent4", "20000"});
  ASSERT_EQ(waiter.ReadLine(), "waiting");
  SetEvent(event);
  // The child prints its wait result in hex, so "0" is WAIT_OBJECT_0.
  EXPECT_EQ(waiter.ReadLine(), "0");
  EXPECT_EQ(waiter.Wait(), 0);
  CloseHandle(event);
}

}  // namespace
