// The Windows 9x virtual machine manager, as far as the suite's virtual
// devices use it: control messages with the carry convention, heap and page
// allocation, lists, mutexes, blocking on an id, debug output and calls at
// application time. Everything runs in this process; what ring 0 would do
// with interrupts and virtual machines is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxd {

// Control messages.
constexpr uint32_t Sys_Critical_Init = 0x00;
constexpr uint32_t Device_Init = 0x01;
constexpr uint32_t Init_Complete = 0x02;
constexpr uint32_t Sys_Dynamic_Device_Init = 0x1B;
constexpr uint32_t Sys_Dynamic_Device_Exit = 0x1C;

// The device descriptor block. The control procedure answers with the
// carry flag: true = carry set = failure.
struct DDB {
  char DDB_Name[8];
  uint16_t DDB_SDK_Version;
  uint16_t DDB_Req_Device_Number;
  uint8_t DDB_Dev_Major_Version;
  uint8_t DDB_Dev_Minor_Version;
  uint16_t DDB_Flags;
  uint32_t DDB_Init_Order;
  bool (*DDB_Control_Proc)(uint32_t message);
  void (*DDB_V86_API_Proc)();
  void (*DDB_PM_API_Proc)();
  void* DDB_Service_Table_Ptr;
  uint32_t DDB_Service_Table_Size;
  void* DDB_Reference_Data;
};

// Sends one control message; returns the carry flag.
bool VMM_SystemControl(const DDB& ddb, uint32_t message);
// Loads a dynamic device: Sys_Dynamic_Device_Init; false when it refused.
bool VMM_LoadDynamicDevice(const DDB& ddb);

uint32_t Get_VMM_Version();

// Heap. HEAPZEROINIT zero-fills; without it the block holds garbage (0xCD).
constexpr uint32_t HEAPZEROINIT = 0x00000001;
void* _HeapAllocate(uint32_t bytes, uint32_t flags);
void _HeapFree(void* block, uint32_t flags);

// Pages of 4096 bytes.
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t PG_SYS = 1;
constexpr uint32_t PAGEZEROINIT = 0x00000001;
constexpr uint32_t PAGEFIXED = 0x00000008;
constexpr uint32_t PAGELOCKED = 0x00000080;
void* _PageAllocate(uint32_t pages, uint32_t type, uint32_t flags);
bool _PageFree(void* pages, uint32_t flags);
bool _PageLock(void* pages, uint32_t count, uint32_t flags);
bool _PageUnLock(void* pages, uint32_t count, uint32_t flags);
uint32_t _GetFreePageCount(uint32_t* lockable);

// Lists. LF_ALLOC_ERROR: List_Allocate returns null instead of failing the system.
constexpr uint32_t LF_ASYNC = 0x01;
constexpr uint32_t LF_USE_HEAP = 0x02;
constexpr uint32_t LF_ALLOC_ERROR = 0x04;
constexpr uint32_t LF_SWAP = 0x08;
struct VmmList;
using HLIST = VmmList*;
HLIST List_Create(uint32_t flags, uint32_t nodeSize);
void List_Destroy(HLIST list);             // frees every node, attached or not
void* List_Allocate(HLIST list);           // not zeroed
void List_Deallocate(HLIST list, void* node);
void List_Attach(HLIST list, void* node);  // at the head
void List_Attach_Tail(HLIST list, void* node);
void List_Insert(HLIST list, void* node, void* after);  // after null: at the head
bool List_Remove(HLIST list, void* node);
void* List_Remove_First(HLIST list);
void* List_Get_First(HLIST list);
void* List_Get_Next(HLIST list, void* node);

// Mutexes: recursive for their owner.
struct VmmMutex;
using HMUTEX = VmmMutex*;
HMUTEX _CreateMutex(int boost, uint32_t flags);
void _DestroyMutex(HMUTEX mutex);
void _EnterMutex(HMUTEX mutex, uint32_t flags);
void _LeaveMutex(HMUTEX mutex);
bool _OwnsMutex(HMUTEX mutex);  // the calling thread holds it

// Blocking on an id: a signal given before the block is kept and ends the
// next block on that id at once.
constexpr uint32_t BLOCK_SVC_INTS = 0x01;
constexpr uint32_t BLOCK_THREAD_IDLE = 0x04;
void _BlockOnID(uintptr_t id, uint32_t flags);
void _SignalID(uintptr_t id);

// Debug output, captured.
void Out_Debug_String(const char* text);
void Debug_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The SHELL's call at application time: queued until the test or host drains it.
using AppyTimeFn = void (*)(uintptr_t refData);
bool _SHELL_CallAtAppyTime(AppyTimeFn fn, uintptr_t refData, uint32_t flags, uint32_t timeout);

// Seams for tests and hosts.
namespace testing {
void ResetVmm();                         // version, counters and failures back to their defaults
void SetVmmVersion(uint32_t version);    // default 0x40A (Windows 98)
void SetFreePageCount(uint32_t pages);   // default 65536
// After `successes` more successful allocations, every allocation fails
// (-1: never). Heap (and list nodes) and pages count apart.
void FailHeapAfter(int successes);
void FailPagesAfter(int successes);
void FailPageLock(bool fail);
size_t HeapBlocksInUse();
size_t PageBlocksInUse();
size_t LockedPageBlocks();
std::string DebugTrace();
void ClearDebugTrace();
size_t AppyTimePending();
size_t RunAppyTimeQueue();  // runs what is queued (and what those calls queue); returns how many ran
}  // namespace testing

}  // namespace vxd
