// The virtual machine manager substitute (see vmm.h).
#include "ostrel/vxd/vmm.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace vxd {
namespace {

// Heap, Pages and Locked record every live block so frees can be checked and counted; one mutex
// guards all of it, including the id signals.
struct VmmState {
  std::mutex Lock;
  uint32_t Version = 0x40A;
  uint32_t FreePages = 65536;
  // -1 means no failures; a value n lets n more allocations succeed (see TakeSuccess).
  int HeapSuccessesLeft = -1;
  int PageSuccessesLeft = -1;
  bool FailLock = false;
  std::set<void*> Heap;
  std::map<void*, uint32_t> Pages;    // block -> page count
  std::map<void*, uint32_t> Locked;   // block -> lock count
  std::string Trace;
  std::deque<std::pair<AppyTimeFn, uintptr_t>> Appy;
  std::condition_variable IdSignal;
  // A set, so two signals given before a block count as one.
  std::set<uintptr_t> Signalled;
};

VmmState& State() {
  static VmmState s;
  return s;
}

// With left at 2: true (1 left), true (0 left), then false on every later call; a negative value
// always succeeds and is never changed.
bool TakeSuccess(int& left) {
  if (left < 0) return true;
  if (left == 0) return false;
  --left;
  return true;
}

}  // namespace

bool VMM_SystemControl(const DDB& ddb, uint32_t message) { return ddb.DDB_Control_Proc(message); }

bool VMM_LoadDynamicDevice(const DDB& ddb) { return !VMM_SystemControl(ddb, Sys_Dynamic_Device_Init); }

uint32_t Get_VMM_Version() {
  std::lock_guard<std::mutex> g(State().Lock);
  return State().Version;
}

void* _HeapAllocate(uint32_t bytes, uint32_t flags) {
  VmmState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  if (!TakeSuccess(s.HeapSuccessesLeft)) return nullptr;
  // A zero-byte request still gets a distinct non-null block so it can be tracked and freed; the
  // fill then writes nothing.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) return nullptr;
  std::memset(p, (flags & HEAPZEROINIT) ? 0 : 0xCD, bytes);
  s.Heap.insert(p);
  return p;
}

void _HeapFree(void* block, uint32_t) {
  if (block == nullptr) return;
  VmmState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  // Only blocks from _HeapAllocate are accepted; null is ignored above.
  if (s.Heap.erase(block) == 0) std::abort();  // not a heap block: the system would stop here
  std::free(block);
}

void* _PageAllocate(uint32_t pages, uint32_t, uint32_t flags) {
  VmmState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  // A count of zero or above the free counter fails without using up a success.
  if (pages == 0 || pages > s.FreePages || !TakeSuccess(s.PageSuccessesLeft)) return nullptr;
  void* p = std::aligned_alloc(kPageSize, size_t(pages) * kPageSize);
  if (p == nullptr) return nullptr;
  std::memset(p, (flags & PAGEZEROINIT) ? 0 : 0xCD, size_t(pages) * kPageSize);
  s.Pages[p] = pages;
  s.FreePages -= pages;
  return p;
}

bool _PageFree(void* pages, uint32_t) {
  VmmState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto it = s.Pages.find(pages);
  if (it == s.Pages.end()) return false;
  s.FreePages += it->second;
  s.Pages.erase(it);
  // Freeing drops any lock record on that address regardless of its count.
  s.Locked.erase(pages);
  std::free(pages);
  return true;
}

bool _PageLock(void* pages, uint32_t count, uint32_t) {
  VmmState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  if (s.FailLock || count == 0) return false;
  // The range must lie inside one allocated block.
  auto it = s.Pages.upper_bound(pages);
  if (it == s.Pages.begin()) return false;
  --it;
  uintptr_t base = reinterpret_cast<uintptr_t>(it->first), at = reinterpret_cast<uintptr_t>(pages);
  if (at + size_t(count) * kPageSize > base + size_t(it->second) * kPageSize) return false;
  // Counted by start address, so _PageUnLock must be given the same address, once per successful
  // lock.
  ++s.Locked[pages];
  return true;
}

bool _PageUnLock(void* pages, uint32_t, uint32_t) {
  VmmState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  auto it = s.Locked.find(pages);
  if (it == s.Locked.end()) return false;
  if (--it->second == 0) s.Locked.erase(it);
  return true;
}

uint32_t _GetFreePageCount(uint32_t* lockable) {
  std::lock_guard<std::mutex> g(State().Lock);
  if (lockable != nullptr) *lockable = State().FreePages;
  return State().FreePages;
}

// Lists: each node carries its links in front of the caller's bytes.
struct ListNode {
  ListNode* Prev;
  ListNode* Next;
  HLIST Owner;
  bool Attached;
};

struct VmmList {
  uint32_t Flags;
  uint32_t NodeSize;
  ListNode* First = nullptr;
  ListNode* Last = nullptr;
  // Every allocated node, attached or not; List_Destroy frees from this set and Checked uses it to
  // reject foreign pointers.
  std::set<ListNode*> All{};
};

namespace {
ListNode* NodeOf(void* p) { return reinterpret_cast<ListNode*>(static_cast<char*>(p) - sizeof(ListNode)); }
void* Body(ListNode* n) { return n == nullptr ? nullptr : reinterpret_cast<char*>(n) + sizeof(ListNode); }
ListNode* Checked(HLIST list, void* p) {
  ListNode* n = NodeOf(p);
  if (list->All.count(n) == 0) std::abort();  // a node of another list: the system would stop
  return n;
}
}  // namespace

HLIST List_Create(uint32_t flags, uint32_t nodeSize) {
  void* mem = _HeapAllocate(sizeof(VmmList), HEAPZEROINIT);
  if (mem == nullptr) return nullptr;
  // Built in a heap block so it counts in HeapBlocksInUse; List_Destroy runs the destructor before
  // freeing it.
  auto* l = new (mem) VmmList();
  l->Flags = flags;
  l->NodeSize = nodeSize;
  return l;
}

void List_Destroy(HLIST list) {
  if (list == nullptr) return;
  for (ListNode* n : list->All) _HeapFree(n, 0);
  list->~VmmList();
  _HeapFree(list, 0);
}

void* List_Allocate(HLIST list) {
  // Header plus body come from one heap block, so node allocations share the heap failure
  // countdown; without LF_ALLOC_ERROR a failure stops the process.
  void* mem = _HeapAllocate(uint32_t(sizeof(ListNode) + list->NodeSize), 0);
  if (mem == nullptr) {
    if (!(list->Flags & LF_ALLOC_ERROR)) std::abort();
    return nullptr;
  }
  ListNode* n = static_cast<ListNode*>(mem);
  *n = ListNode{nullptr, nullptr, list, false};
  list->All.insert(n);
  return Body(n);
}

void List_Deallocate(HLIST list, void* node) {
  ListNode* n = Checked(list, node);
  if (n->Attached) List_Remove(list, node);
  list->All.erase(n);
  _HeapFree(n, 0);
}

void List_Insert(HLIST list, void* node, void* after) {
  ListNode* n = Checked(list, node);
  // A node can sit in the list only once; inserting an attached node stops the process.
  if (n->Attached) std::abort();
  ListNode* a = after == nullptr ? nullptr : Checked(list, after);
  n->Prev = a;
  n->Next = a == nullptr ? list->First : a->Next;
  if (n->Next != nullptr) n->Next->Prev = n;
  else list->Last = n;
  if (a != nullptr) a->Next = n;
  else list->First = n;
  n->Attached = true;
}

void List_Attach(HLIST list, void* node) { List_Insert(list, node, nullptr); }

// On an empty list Last is null, so this inserts at the head, which is also the tail.
void List_Attach_Tail(HLIST list, void* node) { List_Insert(list, node, Body(list->Last)); }

bool List_Remove(HLIST list, void* node) {
  ListNode* n = Checked(list, node);
  if (!n->Attached) return false;
  if (n->Prev != nullptr) n->Prev->Next = n->Next;
  else list->First = n->Next;
  if (n->Next != nullptr) n->Next->Prev = n->Prev;
  else list->Last = n->Prev;
  n->Prev = n->Next = nullptr;
  n->Attached = false;
  return true;
}

void* List_Remove_First(HLIST list) {
  void* first = Body(list->First);
  if (first != nullptr) List_Remove(list, first);
  return first;
}

void* List_Get_First(HLIST list) { return Body(list->First); }

void* List_Get_Next(HLIST list, void* node) {
  ListNode* n = Checked(list, node);
  // A detached node has no successor and yields null.
  return n->Attached ? Body(n->Next) : nullptr;
}

struct VmmMutex {
  std::mutex Lock;
  std::condition_variable Free;
  // Meaningful only while Depth is above zero.
  std::thread::id Owner;
  int Depth = 0;
};

HMUTEX _CreateMutex(int, uint32_t) {
  void* mem = _HeapAllocate(sizeof(VmmMutex), HEAPZEROINIT);
  if (mem == nullptr) return nullptr;
  return new (mem) VmmMutex();
}

void _DestroyMutex(HMUTEX m) {
  if (m == nullptr) return;
  m->~VmmMutex();
  _HeapFree(m, 0);
}

void _EnterMutex(HMUTEX m, uint32_t) {
  std::unique_lock<std::mutex> g(m->Lock);
  const std::thread::id me = std::this_thread::get_id();
  if (m->Depth > 0 && m->Owner == me) {
    ++m->Depth;
    return;
  }
  // Other threads wait here until the owner's Depth returns to zero.
  m->Free.wait(g, [&] { return m->Depth == 0; });
  m->Owner = me;
  m->Depth = 1;
}

void _LeaveMutex(HMUTEX m) {
  std::lock_guard<std::mutex> g(m->Lock);
  if (m->Depth == 0 || m->Owner != std::this_thread::get_id()) std::abort();  // not the owner
  if (--m->Depth == 0) m->Free.notify_all();
}

bool _OwnsMutex(HMUTEX m) {
  std::lock_guard<std::mutex> g(m->Lock);
  return m->Depth > 0 && m->Owner == std::this_thread::get_id();
}

void _BlockOnID(uintptr_t id, uint32_t) {
  VmmState& s = State();
  std::unique_lock<std::mutex> g(s.Lock);
  // Waiters on all ids share one condition variable, hence notify_all; a signal is consumed by the
  // one block that sees it.
  s.IdSignal.wait(g, [&] { return s.Signalled.count(id) != 0; });
  s.Signalled.erase(id);
}

void _SignalID(uintptr_t id) {
  VmmState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  s.Signalled.insert(id);
  s.IdSignal.notify_all();
}

void Out_Debug_String(const char* text) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().Trace += text;
}

void Debug_Printf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // Output longer than 511 characters is cut off.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  Out_Debug_String(buf);
}

bool _SHELL_CallAtAppyTime(AppyTimeFn fn, uintptr_t refData, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().Appy.emplace_back(fn, refData);
  return true;
}

namespace testing {

void ResetVmm() {
  VmmState& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  s.Version = 0x40A;
  s.FreePages = 65536;
  // Blocks still held keep their pages: with a 3-page block live, the count restarts at 65533.
  for (auto& [p, n] : s.Pages) s.FreePages -= n;
  s.HeapSuccessesLeft = s.PageSuccessesLeft = -1;
  s.FailLock = false;
  s.Trace.clear();
  s.Appy.clear();
  s.Signalled.clear();
}
void SetVmmVersion(uint32_t version) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().Version = version;
}
void SetFreePageCount(uint32_t pages) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().FreePages = pages;
}
void FailHeapAfter(int successes) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().HeapSuccessesLeft = successes;
}
void FailPagesAfter(int successes) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().PageSuccessesLeft = successes;
}
void FailPageLock(bool fail) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().FailLock = fail;
}
size_t HeapBlocksInUse() {
  std::lock_guard<std::mutex> g(State().Lock);
  return State().Heap.size();
}
size_t PageBlocksInUse() {
  std::lock_guard<std::mutex> g(State().Lock);
  return State().Pages.size();
}
size_t LockedPageBlocks() {
  std::lock_guard<std::mutex> g(State().Lock);
  return State().Locked.size();
}
std::string DebugTrace() {
  std::lock_guard<std::mutex> g(State().Lock);
  return State().Trace;
}
void ClearDebugTrace() {
  std::lock_guard<std::mutex> g(State().Lock);
  State().Trace.clear();
}
size_t AppyTimePending() {
  std::lock_guard<std::mutex> g(State().Lock);
  return State().Appy.size();
}
size_t RunAppyTimeQueue() {
  size_t ran = 0;
  // The lock is released before each call so the call can queue more; the guard stops after 10000
  // calls in case a call keeps requeueing itself.
  for (int guard = 0; guard < 10000; ++guard) {
    std::pair<AppyTimeFn, uintptr_t> call;
    {
      std::lock_guard<std::mutex> g(State().Lock);
      if (State().Appy.empty()) break;
      call = State().Appy.front();
      State().Appy.pop_front();
    }
    call.first(call.second);
    ++ran;
  }
  return ran;
}

}  // namespace testing
}  // namespace vxd
