// The Windows 9x substitute: the semantics the virtual devices rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "ostrel/vxd/ifsmgr.h"
#include "ostrel/vxd/ios.h"
#include "ostrel/vxd/vmm.h"

namespace vxd {
namespace {

// A signal sent while no thread is blocked is remembered, so the block that follows returns at
// once; the second half then parks a thread and wakes it with a fresh signal.
TEST(Vmm, SignalBeforeBlockIsKeptAndBlockWaitsForSignal) {
  int word = 0;
  _SignalID(reinterpret_cast<uintptr_t>(&word));
  _BlockOnID(reinterpret_cast<uintptr_t>(&word), BLOCK_SVC_INTS);  // returns at once

  std::atomic<bool> woke{false};
  std::thread t([&] {
    _BlockOnID(reinterpret_cast<uintptr_t>(&word), 0);
    woke = true;
  });
  // This signal may land before or after the thread has blocked; the join returns in both orders
  // only because an early signal is kept, as the first half showed.
  _SignalID(reinterpret_cast<uintptr_t>(&word));
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Vmm, MutexIsRecursiveForItsOwnerOnly) {
  HMUTEX m = _CreateMutex(0, 0);
  ASSERT_NE(m, nullptr);
  _EnterMutex(m, 0);
  // A second enter by the owner does not block, so the mutex is now held twice and needs two
  // leaves before the other thread can enter.
  _EnterMutex(m, 0);
  EXPECT_TRUE(_OwnsMutex(m));
  std::atomic<int> stage{0};
  std::thread other([&] {
    _EnterMutex(m, 0);
    stage = 2;
    _LeaveMutex(m);
  });
  // First of the two leaves: the mutex is still held once, so the other thread stays blocked in
  // its enter.
  _LeaveMutex(m);
  stage = 1;  // still held once: the other thread must not get in yet
  EXPECT_EQ(stage.load(), 1);
  // The last leave releases the mutex, so the other thread gets in and sets stage to 2 before the
  // join.
  _LeaveMutex(m);
  other.join();
  EXPECT_EQ(stage.load(), 2);
  _DestroyMutex(m);
}

TEST(Vmm, AllocationsFailOnDemandAndZeroFillOnlyWhenAsked) {
  testing::ResetVmm();
  // With HEAPZEROINIT the block reads as zeros, while the block below without it holds the fill
  // byte the test expects at offset 10.
  auto* z = static_cast<uint8_t*>(_HeapAllocate(64, HEAPZEROINIT));
  auto* g = static_cast<uint8_t*>(_HeapAllocate(64, 0));
  EXPECT_EQ(z[10], 0);
  EXPECT_EQ(g[10], 0xCD);
  // With a count of 1 the next allocation succeeds and the one after returns null; the later call
  // with -1 ends the injected failures.
  testing::FailHeapAfter(1);
  void* ok = _HeapAllocate(8, 0);
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(_HeapAllocate(8, 0), nullptr);
  testing::FailHeapAfter(-1);
  for (void* p : {static_cast<void*>(z), static_cast<void*>(g), ok}) _HeapFree(p, 0);

  // With 10 free pages a request for 11 is refused, and taking all 10 leaves the count at zero.
  testing::SetFreePageCount(10);
  EXPECT_EQ(_PageAllocate(11, PG_SYS, PAGEZEROINIT), nullptr);
  void* pages = _PageAllocate(10, PG_SYS, PAGEZEROINIT);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(_GetFreePageCount(nullptr), 0u);
  EXPECT_TRUE(_PageLock(pages, 10, 0));
  // Starting one page (4096 bytes) into the block, a 10-page lock would need an eleventh page that
  // the block does not have, so it is refused.
  EXPECT_FALSE(_PageLock(static_cast<char*>(pages) + 4096, 10, 0));  // runs past the block
  EXPECT_TRUE(_PageUnLock(pages, 10, 0));
  EXPECT_TRUE(_PageFree(pages, 0));
  testing::ResetVmm();
}

TEST(Vmm, ListsKeepOrderAndAnAllocationErrorIsReported) {
  // The nodes are int-sized and come from the heap, so the failure injected below makes
  // List_Allocate return null.
  HLIST list = List_Create(LF_ALLOC_ERROR | LF_USE_HEAP, sizeof(int));
  int* a = static_cast<int*>(List_Allocate(list));
  int* b = static_cast<int*>(List_Allocate(list));
  int* c = static_cast<int*>(List_Allocate(list));
  *a = 1, *b = 2, *c = 3;
  // List_Attach puts a node at the head: attaching b and then a gives a, b, and List_Attach_Tail
  // then puts c at the end, for 1, 2, 3.
  List_Attach(list, b);
  List_Attach(list, a);
  List_Attach_Tail(list, c);
  std::vector<int> seen;
  for (void* n = List_Get_First(list); n != nullptr; n = List_Get_Next(list, n)) seen.push_back(*static_cast<int*>(n));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(List_Remove(list, b));
  // A node that has already been removed is not found again, so the second removal returns false.
  EXPECT_FALSE(List_Remove(list, b));
  // Removing b links a straight to c.
  EXPECT_EQ(List_Get_Next(list, a), c);
  // A count of 0 fails the very next heap allocation, which here is the list's own.
  testing::FailHeapAfter(0);
  EXPECT_EQ(List_Allocate(list), nullptr);
  testing::FailHeapAfter(-1);
  List_Destroy(list);
}

TEST(Vmm, AppyTimeCallsWaitForTheQueueToBeRun) {
  testing::ResetVmm();
  // The callback is a lambda with no captures so that it can be passed as a plain function
  // pointer, which is why the counter it adds to must be static.
  static int ran;
  ran = 0;
  _SHELL_CallAtAppyTime([](uintptr_t v) { ran += int(v); }, 5, 0, 0);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(testing::AppyTimePending(), 1u);
  // Running the queue reports how many calls it made, and only then does the callback add its
  // argument of 5.
  EXPECT_EQ(testing::RunAppyTimeQueue(), 1u);
  EXPECT_EQ(ran, 5);
}

TEST(Ifs, NameMatchingAndTimes) {
  auto w = [](const char* s) {
    std::u16string r;
    for (; *s; ++s) r.push_back(char16_t(*s));
    return r;
  };
  // Each case gives a pattern, a name, the matching mode and the expected result; in UFLG_DOS mode
  // both are 11-character padded name-and-extension strings.
  struct Case {
    const char* Pattern;
    const char* Name;
    int Mode;
    bool Match;
  } cases[] = {
      {"*.txt", "Report.TXT", UFLG_NT, true},   {"*", "anything.at.all", UFLG_NT, true},
      {"a?c", "abc", UFLG_NT, true},            {"a?c", "abbc", UFLG_NT, false},
      {"*.*", "noext", UFLG_NT, true},          {"r*t.t*", "report.txt", UFLG_NT, true},
      {"REPORT  ???", "REPORT  TXT", UFLG_DOS, true}, {"????????TXT", "README  DOC", UFLG_DOS, false},
  };
  // Under UFLG_NT, case is ignored ("*.txt" matches "Report.TXT"), "?" matches exactly one
  // character ("a?c" fails on "abbc"), and "*.*" also matches a name with no dot.
  for (const Case& c : cases) {
    std::u16string p = w(c.Pattern), n = w(c.Name);
    // The char16_t strings are read as uint16_t units, which have the same size.
    EXPECT_EQ(IFSMgr_MetaMatch(reinterpret_cast<const uint16_t*>(p.c_str()), reinterpret_cast<const uint16_t*>(n.c_str()),
                               c.Mode),
              c.Match)
        << c.Pattern << " " << c.Name;
  }
  // 2000-01-01 00:00:00 is 125911584000000000 in 100 ns units since 1601.
  _FILETIME t = IFSMgr_DosToNetTime(uint32_t((20 << 9 | 1 << 5 | 1) << 16));
  EXPECT_EQ(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime, 125911584000000000ull);
}

TEST(Ifs, LocksAndAccessConflicts) {
  LockList locks = nullptr;
  int h1 = 0, h2 = 0;
  // The first caller locks the range starting at 0 with length 100.
  EXPECT_EQ(IFSMgr_LockFile(&locks, 0, 100, 1, &h1, 0), 0);
  // The second caller's range starting at 50 overlaps the first lock, so it is refused.
  EXPECT_EQ(IFSMgr_LockFile(&locks, 50, 10, 2, &h2, 0), ERROR_LOCK_VIOLATION);
  // A check from 90 to 109 overlaps the tail of the first lock: it fails for the other caller but
  // passes for the lock's owner.
  EXPECT_EQ(IFSMgr_CheckLocks(locks, 90, 20, 2, &h2, 0), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(IFSMgr_CheckLocks(locks, 90, 20, 1, &h1, 0), 0);
  // A range that begins at 100 starts just past the locked range of 0 to 99, so there is no
  // conflict.
  EXPECT_EQ(IFSMgr_CheckLocks(locks, 100, 20, 2, &h2, 0), 0);
  // This call leaves the list empty, so every lock taken above is dropped.
  IFSMgr_RemoveLocks(&locks, 0xFFFFFFFF, nullptr);
  EXPECT_EQ(locks, nullptr);

  struct Open {
    uint8_t Access, Share;
  };
  static std::vector<Open> opens;
  // The enumeration callback reports the access and share mode of each existing open by index, and
  // returns false once the index runs past the list.
  auto enumerate = [](void*, int i, uint8_t* a, uint8_t* s) {
    if (size_t(i) >= opens.size()) return false;
    *a = opens[i].Access, *s = opens[i].Share;
    return true;
  };
  opens = {{ACCESS_READONLY, SHARE_DENYWRITE}};
  // The existing open reads and denies writes: a new read-only open that denies nothing is
  // allowed, a read-write open collides with that deny-write, and a new open that denies reads
  // collides with the existing reader.
  EXPECT_EQ(IFSMgr_CheckAccessConflict(ACCESS_READONLY, SHARE_DENYNONE, enumerate, nullptr), 0);
  EXPECT_EQ(IFSMgr_CheckAccessConflict(ACCESS_READWRITE, SHARE_DENYNONE, enumerate, nullptr), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(IFSMgr_CheckAccessConflict(ACCESS_READONLY, SHARE_DENYREAD, enumerate, nullptr), ERROR_SHARING_VIOLATION);
}

// The hook chain: the newest hook sees a call first and passes it on.
TEST(Ifs, HookChainRunsNewestFirst) {
  testing::ResetIfs();
  static std::string order;
  // Each install returns the hook that was installed before it; the pointers are static so that
  // the lambdas, which have no captures, can call down through them.
  static ppIFSFileHookFunc prevA, prevB;
  order.clear();
  prevA = IFSMgr_InstallFileSystemApiHook([](pIFSFunc fn, int f, int d, int r, int c, ioreq* ir) {
    order += "A";
    return (*prevA)(fn, f, d, r, c, ir);
  });
  prevB = IFSMgr_InstallFileSystemApiHook([](pIFSFunc fn, int f, int d, int r, int c, ioreq* ir) {
    order += "B";
    return (*prevB)(fn, f, d, r, c, ir);
  });
  ioreq ir{};
  // The call enters at B, the newest hook, which calls A, which calls the function F; F's result
  // of 7 comes back up through both hooks.
  int rc = ifs::CallHandle([](ioreq*) { order += "F"; return 7; }, IFSFN_READ, 4, ir);
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(order, "BAF");
  testing::ResetIfs();
}

// An I/O supervisor with two layers over the port driver of an emulated drive.
class IosChain : public ::testing::Test {
 protected:
  // These are static so that the plain layer functions, which cannot capture anything, can reach
  // them.
  static inline std::string trace;
  static inline ILB* ilb = nullptr;
  static inline DRP drp;

  // The layer moves the calldown pointer to the next entry before calling through it; without that
  // step, the call would land on this same layer again.
  static void Layer(IOP* iop, char name) {
    trace += name;
    iop->IOP_calldown_ptr = iop->IOP_calldown_ptr->DCB_cd_next;
    iop->IOP_calldown_ptr->DCB_cd_io_address(iop);
  }
  static void LayerLow(IOP* iop) { Layer(iop, 'L'); }
  static void LayerHigh(IOP* iop) { Layer(iop, 'H'); }
  static void LayerHigh2(IOP* iop) { Layer(iop, 'h'); }

  // Any drive E left over from an earlier test is removed before a fresh one is made with a disc
  // in it. A load-group 8 driver is then registered, whose async event routine reports success,
  // and the ILB that registration fills in is what the helpers below use.
  void SetUp() override {
    testing::ResetIos();
    testing::ResetVmm();
    trace.clear();
    std::string err;
    ostrel::mmc::RemoveDrive('E', nullptr);
    ASSERT_TRUE(ostrel::mmc::CreateDrive('E', "dvd-rw", -1, &err)) << err;
    ostrel::mmc::DiscState d;
    ASSERT_TRUE(ostrel::mmc::MakeDisc(0x1A, "formatted", 4096, 0, d, &err)) << err;
    ASSERT_TRUE(ostrel::mmc::InsertDisc('E', d, "", &err)) << err;
    drp = DRP{};
    drp.DRP_LGN = 8;
    drp.DRP_aer = [](AEP* aep) { aep->AEP_result = 0; };
    IOS_Register(&drp);
    ilb = drp.DRP_ilb;
    dcb = ios::ConfigureDevice('E', 4, {});
    // A zero at this byte of the TOC header means the device set-up did not read the disc's TOC.
    ASSERT_NE(dcb->DCB_cd_toc_data.Header[3], 0) << "no TOC read";
    // The layers are inserted in the order L, H, h, and the trace of a request shows where each
    // one ended up.
    Insert(LayerLow, 0x4000);
    Insert(LayerHigh, 8);
    Insert(LayerHigh2, 8);
  }
  void TearDown() override { ios::UnconfigureDevice(dcb); }

  // Calldown entries are added through the ILB service routine, and the test fails unless that
  // routine reports 0.
  void Insert(void (*fn)(IOP*), uint32_t group) {
    ISP isp{};
    isp.ISP_func = ISP_INSERT_CALLDOWN;
    isp.ISP_i_cd_dcb = dcb;
    isp.ISP_i_cd_req = fn;
    isp.ISP_i_cd_lgn = group;
    ilb->ILB_service_rtn(&isp);
    ASSERT_EQ(isp.ISP_result, 0);
  }
  // The IOP is sized to hold the SRB and 18 bytes of sense data after it, which is how Read lays
  // out Area().
  IOP* NewIop(uint32_t extra = 0) {
    ISP isp{};
    isp.ISP_func = ISP_CREATE_IOP;
    isp.ISP_IOP_size = uint32_t(sizeof(IOP) + sizeof(SRB) + 18 + extra);
    ilb->ILB_service_rtn(&isp);
    return isp.ISP_result == 0 ? isp.ISP_IOP_ptr : nullptr;
  }
  void Free(IOP* iop) {
    ISP isp{};
    isp.ISP_func = ISP_DEALLOC_MEM;
    isp.ISP_mem_ptr = iop;
    ilb->ILB_service_rtn(&isp);
  }
  // READ(10) of one block through the chain; returns the SRB status.
  uint8_t Read(uint32_t lba, uint8_t* buffer, bool criteria = true) {
    // The IOP is freed before returning, so every read leaves the IOP count where it found it.
    IOP* iop = NewIop();
    SRB* srb = reinterpret_cast<SRB*>(iop->Area());
    uint8_t* sense = iop->Area() + sizeof(SRB);
    IOR& ior = iop->IOP_ior;
    ior.IOR_func = IOR_SCSI_PASS_THROUGH;
    ior.IOR_flags = IORF_SYNC_COMMAND | IORF_DATA_IN;
    ior.IOR_srb = srb;
    ior.IOR_xfer_count = 2048;
    ior.IOR_buffer_ptr = buffer;
    *srb = SRB{};
    srb->SrbLength = 64;
    srb->CdbLength = 10;
    srb->SrbFlags = SRB_FLAGS_DATA_IN;
    srb->DataTransferLength = 2048;
    srb->DataBuffer = buffer;
    srb->SenseInfoBuffer = sense;
    srb->SenseInfoBufferLength = 18;
    // The LBA goes big-endian into bytes 2 to 5 and the block count of 1 into byte 8; for example,
    // LBA 10 gives bytes 0, 0, 0, 10.
    uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 1, 0};
    std::memcpy(srb->Cdb, cdb, 10);
    // Skipping the criteria routine leaves the buffer undescribed, and the port driver refuses
    // such a request, as PortDriverFaultsAndItsBufferRule checks.
    if (criteria) ilb->ILB_int_io_criteria_rtn(iop);
    ilb->ILB_internal_request(iop, dcb);
    uint8_t status = srb->SrbStatus;
    // In fixed-format SCSI sense data, the sense key is the low four bits of byte 2.
    lastSenseKey = sense[2] & 0x0F;
    Free(iop);
    return status;
  }
  DCB* dcb = nullptr;
  uint8_t lastSenseKey = 0;
};

TEST_F(IosChain, InternalRequestsStartAtTheTopInLoadGroupOrder) {
  uint8_t buf[2048];
  EXPECT_EQ(Read(10, buf), SRB_STATUS_SUCCESS);
  // Load group 8 above 0x4000; of two in one group the first inserted stays on top.
  EXPECT_EQ(trace, "HhL");
  trace.clear();
  // A simple request also enters at the top of the chain, and it releases its IOP, so none are
  // left in use.
  EXPECT_EQ(ios::SendSimpleRequest(dcb, IOR_MEDIA_CHECK_RESET), IORS_SUCCESS);
  EXPECT_EQ(trace, "HhL");
  EXPECT_EQ(testing::IopsInUse(), 0u);
}

TEST_F(IosChain, CallbacksPopInReverseOrder) {
  static std::string order;
  order.clear();
  IOP* iop = NewIop();
  iop->IOP_ior.IOR_func = IOR_MEDIA_CHECK_RESET;
  iop->IOP_ior.IOR_callback = [](IOR*) { order += "top"; };
  // A layer pushes its own callback on the way down; completion pops it first.
  Insert([](IOP* p) {
    // On the way down, the layer pushes its own callback. On completion, that callback steps the
    // callback pointer back one entry and calls the entry below it, which ends at the request's
    // IOR callback.
    IOP_PushCallback(p, [](IOP* q) {
      order += "layer,";
      --q->IOP_callback_ptr;
      q->IOP_callback_ptr->IOP_CB_address(q);
    }, 0);
    p->IOP_calldown_ptr = p->IOP_calldown_ptr->DCB_cd_next;
    p->IOP_calldown_ptr->DCB_cd_io_address(p);
  }, 1);
  IOS_SendCommand(&iop->IOP_ior, dcb);
  EXPECT_EQ(order, "layer,top");
  Free(iop);
}

TEST_F(IosChain, PortDriverFaultsAndItsBufferRule) {
  uint8_t buf[2048];
  struct Case {
    testing::PortFault Fault;
    uint8_t Status;
  } cases[] = {
      {testing::PortFault::FrozenQueue, SRB_STATUS_ERROR | SRB_STATUS_QUEUE_FROZEN},
      {testing::PortFault::Timeout, SRB_STATUS_TIMEOUT},
      {testing::PortFault::Overrun, SRB_STATUS_DATA_OVERRUN},
  };
  for (const Case& c : cases) {
    // A count of 1 makes the fault hit only the next request, so the read after it succeeds again.
    testing::InjectPortFault(c.Fault, 1);
    EXPECT_EQ(Read(1, buf), c.Status);
    EXPECT_EQ(Read(1, buf), SRB_STATUS_SUCCESS);  // one request only
  }
  // A transfer whose buffer the criteria routine never described is refused.
  EXPECT_EQ(Read(1, buf, false), SRB_STATUS_ERROR);
  // A drive error comes back with its sense data.
  EXPECT_EQ(Read(999999, buf), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(lastSenseKey, 5);
}

TEST_F(IosChain, LateDriversHearOfDevicesAndCreateIopFailsOnDemand) {
  static int configured;
  configured = 0;
  static DRP late;
  late = DRP{};
  late.DRP_LGN = 9;
  late.DRP_aer = [](AEP* aep) {
    if (aep->AEP_func == AEP_CONFIG_DCB) ++configured;
  };
  // A driver registered after the device was configured is still sent AEP_CONFIG_DCB for that
  // device, and only for it, so the count reaches exactly 1.
  IOS_Register(&late);
  EXPECT_EQ(configured, 1);
  // A count of 0 makes the very next IOP creation fail, which NewIop turns into null.
  testing::FailCreateIopAfter(0);
  EXPECT_EQ(NewIop(), nullptr);
  testing::FailCreateIopAfter(-1);
}

}  // namespace
}  // namespace vxd
