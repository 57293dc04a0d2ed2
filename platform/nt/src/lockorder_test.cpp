// The lock-order checker over resources, fast mutexes, kernel mutexes and
// spin locks.
#include <gtest/gtest.h>

#include <thread>

#include "nt/ex.h"

namespace {

// Ranks rise outer 10, file 30, short 40, inner 50, leaf 90. File locks may nest with each other,
// and nothing may be taken while the leaf is held.
const LOCK_CLASS kOuter{"outer resource", 10, 0};
const LOCK_CLASS kFile{"file resource", 30, LOCK_CLASS_SAME_RANK};
const LOCK_CLASS kShort{"short mutex", 40, 0};
const LOCK_CLASS kInner{"inner kernel mutex", 50, 0};
const LOCK_CLASS kLeaf{"leaf spin lock", 90, LOCK_CLASS_LEAF};

// Record is installed as the handler, so a violation is collected here and the test goes on
// without a bug check.
std::vector<LOCK_ORDER_VIOLATION> g_seen;
void Record(const LOCK_ORDER_VIOLATION& v) { g_seen.push_back(v); }

class LockOrderTest : public ::testing::Test {
 protected:
  // The critical region is entered here and left in TearDown, so it surrounds every test's
  // resource calls.
  void SetUp() override {
    g_seen.clear();
    LoSetViolationHandler(Record);
    for (auto* r : {&outer_, &fileA_, &fileB_}) ExInitializeResourceLite(r);
    ExSetLockClass(&outer_, &kOuter);
    ExSetLockClass(&fileA_, &kFile);
    ExSetLockClass(&fileB_, &kFile);
    ExInitializeFastMutex(&shortMutex_);
    ExSetLockClass(&shortMutex_, &kShort);
    KeInitializeMutex(&inner_, 0);
    ExSetLockClass(&inner_, &kInner);
    KeInitializeSpinLock(&leaf_);
    ExSetLockClass(&leaf_, &kLeaf);
    KeEnterCriticalRegion();
  }
  void TearDown() override {
    KeLeaveCriticalRegion();
    for (auto* r : {&outer_, &fileA_, &fileB_}) ExDeleteResourceLite(r);
    LoSetViolationHandler(nullptr);
  }
  ERESOURCE outer_, fileA_, fileB_;
  FAST_MUTEX shortMutex_;
  KMUTEX inner_;
  KSPIN_LOCK leaf_;
};

TEST_F(LockOrderTest, TheWrittenOrderIsClean) {
  ExAcquireResourceExclusiveLite(&outer_, TRUE);
  ExAcquireResourceSharedLite(&fileA_, TRUE);
  // Both are rank 30, and the file class allows the same rank.
  ExAcquireResourceExclusiveLite(&fileB_, TRUE);  // a directory, then its child
  // Rank 10 after rank 30 would be an inversion, but outer_ is already held, so the check returns
  // before comparing ranks.
  ExAcquireResourceSharedLite(&outer_, TRUE);     // recursion is never an inversion
  ExAcquireFastMutex(&shortMutex_);
  KeWaitForSingleObject(&inner_, Executive, KernelMode, FALSE, nullptr);
  KIRQL old;
  KeAcquireSpinLock(&leaf_, &old);
  KeReleaseSpinLock(&leaf_, old);
  KeReleaseMutex(&inner_, FALSE);
  ExReleaseFastMutex(&shortMutex_);
  // outer_ is released twice, matching its two acquisitions, which brings its count to zero.
  for (auto* r : {&outer_, &fileB_, &fileA_, &outer_}) ExReleaseResourceLite(r);
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(0u, LoHeldCount());
}

TEST_F(LockOrderTest, InversionsAreReported) {
  ExAcquireFastMutex(&shortMutex_);
  // Holding rank 40 and wanting rank 10 gives one report; with a handler set, the acquisition goes
  // ahead.
  ExAcquireResourceSharedLite(&outer_, TRUE);  // a resource inside a short mutex
  ASSERT_EQ(1u, g_seen.size());
  EXPECT_EQ(&kShort, g_seen[0].Held);
  EXPECT_EQ(&kOuter, g_seen[0].Wanted);
  ExReleaseResourceLite(&outer_);
  ExReleaseFastMutex(&shortMutex_);

  KIRQL old;
  KeAcquireSpinLock(&leaf_, &old);
  // The leaf spin lock is still recorded as held, so waiting on the kernel mutex is checked
  // against it.
  KeLowerIrql(PASSIVE_LEVEL);  // only to reach a wait; the leaf rule is what is checked
  KeWaitForSingleObject(&inner_, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&inner_, FALSE);
  // The IRQL is raised again before release, and release restores PASSIVE_LEVEL as the old IRQL.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeReleaseSpinLock(&leaf_, PASSIVE_LEVEL);
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ(&kLeaf, g_seen[1].Held);
}

// With Wait FALSE, taking rank 30 under rank 40 is expected to give no report, yet both locks are
// expected to be counted as held.
TEST_F(LockOrderTest, TryAcquireIsNotAnInversionButIsTracked) {
  ExAcquireFastMutex(&shortMutex_);
  EXPECT_TRUE(ExAcquireResourceSharedLite(&fileA_, FALSE));
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(2u, LoHeldCount());
  ExReleaseResourceLite(&fileA_);
  ExReleaseFastMutex(&shortMutex_);
}

// The other thread releases by its own thread id; its held-lock record is expected to be empty
// afterwards.
TEST_F(LockOrderTest, ReleaseForAnotherThreadDropsItsRecord) {
  PKTHREAD owner = nullptr;
  std::thread t([&] {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&fileA_, TRUE);
    owner = KeGetCurrentThread();
    ExReleaseResourceForThreadLite(&fileA_, reinterpret_cast<ERESOURCE_THREAD>(owner));
    EXPECT_EQ(0u, LoHeldCount());
    KeLeaveCriticalRegion();
  });
  t.join();
}

// Tree class: locks of one rank are ordered by the parent map, not by the same-rank flag.
const LOCK_CLASS kTreeFile{"file main resource", 30, LOCK_CLASS_TREE};
const LOCK_ORDER_EXCEPTION kTeardown{"teardown of a child nobody else reaches"};

TEST_F(LockOrderTest, AChildThenItsParentIsReportedAndAWrittenExceptionToldApart) {
  ERESOURCE root, dir, child, sibling;
  for (auto* r : {&root, &dir, &child, &sibling}) {
    ExInitializeResourceLite(r);
    ExSetLockClass(r, &kTreeFile);
  }
  // The tree is root <- dir <- {child, sibling}.
  LoSetLockParent(&dir, &root);
  LoSetLockParent(&child, &dir);
  LoSetLockParent(&sibling, &dir);
  auto take = [](std::initializer_list<PERESOURCE> order) {
    for (PERESOURCE r : order) ExAcquireResourceExclusiveLite(r, TRUE);
    for (PERESOURCE r : order) ExReleaseResourceLite(r);
  };
  LoResetViolationCount();
  take({&root, &dir, &child});  // a walk down the path
  // IsAncestor(sibling, child) walks dir and then root, and finds no parent after that, so the
  // result is false.
  take({&child, &sibling});     // two children of one directory
  EXPECT_TRUE(g_seen.empty());
  // Each take is reported: dir is child's parent, and root is its grandparent, two links up.
  take({&child, &dir});
  take({&child, &root});
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ(&child, g_seen[0].HeldLock);
  EXPECT_EQ(&dir, g_seen[0].WantedLock);
  EXPECT_EQ(&root, g_seen[1].WantedLock) << "a grandparent too";
  EXPECT_EQ(nullptr, g_seen[1].Exception);
  EXPECT_EQ(2u, LoViolationCount());

  // The same inversion inside the exception is still passed to the handler, but it counts as
  // excepted, not as a violation.
  LoEnterException(&kTeardown);
  take({&child, &dir});
  LoLeaveException();
  ASSERT_EQ(3u, g_seen.size());
  EXPECT_EQ(&kTeardown, g_seen[2].Exception);
  EXPECT_EQ(2u, LoViolationCount()) << "an excepted acquisition is no violation";
  EXPECT_EQ(1u, LoExceptedCount());
  for (auto* r : {&root, &dir, &child, &sibling}) ExDeleteResourceLite(r);
}

// With no handler set, Report prints its message and bug checks. The pattern matches that line
// followed by the stop text.
TEST(LockOrderDeathTest, AnInversionStopsTheSystemByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ERESOURCE outer;
        FAST_MUTEX m;
        ExInitializeResourceLite(&outer);
        ExSetLockClass(&outer, &kOuter);
        ExInitializeFastMutex(&m);
        ExSetLockClass(&m, &kShort);
        KeEnterCriticalRegion();
        ExAcquireFastMutex(&m);
        ExAcquireResourceExclusiveLite(&outer, TRUE);
      },
      "lock order: 'outer resource' \\(rank 10\\) taken while holding 'short mutex'.*STOP: 0x000000C4 \\(0x1001");
}

}  // namespace
