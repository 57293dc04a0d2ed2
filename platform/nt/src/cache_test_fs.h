// Test support for the cache manager: a minimal file system registered
// through the harness. Its one "disc" file per FCB answers paging reads and
// writes from a byte buffer and logs every request and cache callback with
// the thread and top-level IRP it came with. Cached READ and WRITE requests
// go through the cache manager as a driver's would.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "nt/cc.h"
#include "nt/harness.h"
#include "nt/idle.h"
#include "nt/mm.h"

namespace cachetest {

// One request or cache callback as the file system saw it; Note stamps Thread, and fields a kind
// of event does not use keep their defaults.
struct Event {
  std::string What;  // "READ", "WRITE", "SETINFO", "AcquireForLazyWrite", ...
  ULONG Flags = 0;   // IRP flags
  LONGLONG Offset = 0;
  ULONG Length = 0;
  PIRP TopLevel = nullptr;  // the thread's top-level IRP (callbacks: before they set it)
  PKTHREAD Thread = nullptr;
  ULONG InfoClass = 0;
  BOOLEAN AdvanceOnly = FALSE;
  // Both come from the resource queries on the thread that runs the paging request, so they show
  // what that thread held when the request reached the file system.
  bool MainExclusive = false;  // paging I/O: the FCB's resources as the writer held them
  bool PagingShared = false;
};

// The cache manager reads the sizes from Header, and paging I/O reads and writes Disc, which
// starts out filled with Pattern so that a test can check every byte it reads back.
struct TestFcb {
  FSRTL_COMMON_FCB_HEADER Header{};
  ERESOURCE Resource;
  ERESOURCE PagingIo;
  SECTION_OBJECT_POINTERS Sop{};
  std::vector<UCHAR> Disc;

  // The allocation size is never below the file size: TestFcb(100, 4096) gives file size and valid
  // data length 100 with allocation 4096, while TestFcb(100, 50) gives allocation 100.
  explicit TestFcb(LONGLONG size, LONGLONG allocation = 0) : Disc(static_cast<size_t>(size)) {
    ExInitializeResourceLite(&Resource);
    ExInitializeResourceLite(&PagingIo);
    Header.Resource = &Resource;
    Header.PagingIoResource = &PagingIo;
    Header.IsFastIoPossible = FastIoIsPossible;
    Header.FileSize.QuadPart = Header.ValidDataLength.QuadPart = size;
    Header.AllocationSize.QuadPart = allocation > size ? allocation : size;
    for (size_t i = 0; i < Disc.size(); ++i) Disc[i] = Pattern(i);
  }
  ~TestFcb() {
    ExDeleteResourceLite(&Resource);
    ExDeleteResourceLite(&PagingIo);
  }
  // The byte index times seven plus its page number, truncated to a byte; for example, index 37
  // gives 259, which is stored as 3.
  static UCHAR Pattern(size_t i) { return static_cast<UCHAR>(i * 7 + i / PAGE_SIZE); }
  // The values go in the same order as the fields of CC_FILE_SIZES: allocation, file size, then
  // valid data length.
  CC_FILE_SIZES Sizes() const { return {Header.AllocationSize, Header.FileSize, Header.ValidDataLength}; }
};

// Everything is static, so state carries from one test to the next unless CacheTest::SetUp resets
// it.
class CacheFs {
 public:
  static inline PDEVICE_OBJECT Control = nullptr;
  static inline PDEVICE_OBJECT Storage = nullptr;
  static inline PDEVICE_OBJECT Volume = nullptr;
  // Failure injection: a paging read or write completes with this status once it has been logged.
  static inline NTSTATUS FailReads = STATUS_SUCCESS;
  static inline NTSTATUS FailWrites = STATUS_SUCCESS;
  // When set, AcquireForLazyWrite logs the attempt and returns FALSE.
  static inline bool RefuseLazyWrite = false;
  static inline PKEVENT HoldReads = nullptr;  // paging reads wait for it once logged
  static inline int Closes = 0;
  static inline int CachedRequests = 0;
  // Filled by ReadWrite for every cached write, MDL writes included.
  static inline std::vector<std::pair<UCHAR, UCHAR>> CachedWrites;  // minor function, stack flags
  // Entry points the driver at this table and SetUp zeroes it, so a test can fill in entries
  // before the driver loads.
  static inline FAST_IO_DISPATCH FastIo{};

  // Returns a copy taken under the lock, so callers can walk it while other threads go on logging.
  static std::vector<Event> Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  static void ClearLog() {
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
  }
  static std::vector<Event> Named(const std::string& what) {
    std::vector<Event> out;
    for (auto& e : Log())
      if (e.What == what) out.push_back(e);
    return out;
  }
  // One table is shared by every cache map; each callback casts its context back to the TestFcb
  // that was passed when the map was initialized.
  static CACHE_MANAGER_CALLBACKS* Callbacks() {
    static CACHE_MANAGER_CALLBACKS c{AcquireForLazyWrite, ReleaseFromLazyWrite, AcquireForReadAhead,
                                     ReleaseFromReadAhead};
    return &c;
  }

  // Device creation stops at the first failure, and the control device is registered only when all
  // three exist.
  static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_READ] = ReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = ReadWrite;
    driver->MajorFunction[IRP_MJ_SET_INFORMATION] = SetInformation;
    driver->MajorFunction[IRP_MJ_CLOSE] = Close;
    driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = Mount;
    driver->FastIoDispatch = &FastIo;
    UNICODE_STRING control = RTL_CONSTANT_STRING(u"\\CacheTestFs");
    UNICODE_STRING storage = RTL_CONSTANT_STRING(u"\\Device\\CacheTestDisk");
    NTSTATUS s = IoCreateDevice(driver, 0, &control, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &Control);
    if (NT_SUCCESS(s)) s = IoCreateDevice(driver, 0, &storage, FILE_DEVICE_DISK, 0, FALSE, &Storage);
    // The unnamed volume device is what Mount hands out through the VPB.
    if (NT_SUCCESS(s)) s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &Volume);
    if (NT_SUCCESS(s)) IoRegisterFileSystem(Control);
    return s;
  }

  static void Note(Event e) {
    e.Thread = KeGetCurrentThread();
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(e);
  }

 private:
  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  // A paging request is served from Disc on the spot, while any other request is passed to the
  // cache manager on the caller's thread.
  static NTSTATUS ReadWrite(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto* fcb = static_cast<TestFcb*>(sl->FileObject->FsContext);
    bool read = sl->MajorFunction == IRP_MJ_READ;
    LONGLONG offset = sl->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = sl->Parameters.Read.Length;
    if (irp->Flags & IRP_PAGING_IO) {
      Event e{read ? "READ" : "WRITE", irp->Flags, offset, length, IoGetTopLevelIrp()};
      e.MainExclusive = ExIsResourceAcquiredExclusiveLite(&fcb->Resource);
      e.PagingShared = ExIsResourceAcquiredSharedLite(&fcb->PagingIo) != 0;
      Note(e);
      // The wait comes after the event is logged, so a test can see the read was issued while it
      // is still held.
      if (read && HoldReads) KeWaitForSingleObject(HoldReads, Executive, KernelMode, FALSE, nullptr);
      NTSTATUS fail = read ? FailReads : FailWrites;
      // The failure comes after logging, so failed requests still appear in the log.
      if (!NT_SUCCESS(fail)) return Complete(irp, fail, 0);
      LONGLONG size = fcb->Header.FileSize.QuadPart;
      // Like a driver: nothing valid at or beyond the valid data length.
      if (read && offset >= fcb->Header.ValidDataLength.QuadPart) return Complete(irp, STATUS_END_OF_FILE, 0);
      // The transfer is clipped at the file size: size 100, offset 64 and length 4096 give n = 36,
      // and an offset at or past the size gives 0.
      ULONG n = offset >= size ? 0 : static_cast<ULONG>(std::min<LONGLONG>(length, size - offset));
      auto* buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      // A paging write past the end of Disc grows it to offset + n.
      if (fcb->Disc.size() < static_cast<size_t>(offset + n)) fcb->Disc.resize(static_cast<size_t>(offset + n));
      if (read) {  // bytes past the valid data length read as zeros
        // The earlier check makes offset fall below the valid data length here: with valid data
        // length 80, offset 64 and n 36, valid is 16, so bytes 16 to 35 of the buffer stay zero.
        LONGLONG valid = std::min<LONGLONG>(n, fcb->Header.ValidDataLength.QuadPart - offset);
        std::memset(buffer, 0, n);
        std::memcpy(buffer, fcb->Disc.data() + offset, static_cast<size_t>(valid));
      } else {
        // Only n bytes are stored, so anything the request carries past the file size is dropped.
        std::memcpy(fcb->Disc.data() + offset, buffer, n);
      }
      return Complete(irp, STATUS_SUCCESS, n);
    }
    // A cached request, on the caller's thread with this request as top level.
    CachedRequests++;
    PFILE_OBJECT fo = sl->FileObject;
    // Paging I/O that the cache manager issues on this thread logs this IRP as its TopLevel; it is
    // cleared again whether or not an exception was raised.
    IoSetTopLevelIrp(irp);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // A status raised by the cache manager becomes the completion status, with information left at
    // zero.
    try {
      // The first cached request on a file object creates its cache map, without pin access.
      if (!fo->PrivateCacheMap) {
        CC_FILE_SIZES sizes = fcb->Sizes();
        CcInitializeCacheMap(fo, &sizes, FALSE, Callbacks(), fcb);
      }
      LARGE_INTEGER at = MakeLargeInteger(offset);
      if (!read) CachedWrites.emplace_back(sl->MinorFunction, sl->Flags);
      if (sl->MinorFunction == IRP_MN_MDL) {  // (a write: no test reads by MDL here)
        IO_STATUS_BLOCK iosb{};
        // The cache's MDL chain goes back to the caller in the IRP and returns with the
        // IRP_MN_COMPLETE_MDL request.
        CcPrepareMdlWrite(fo, &at, length, &irp->MdlAddress, &iosb);
        information = iosb.Information;
      } else if (sl->MinorFunction == IRP_MN_COMPLETE_MDL) {
        CcMdlWriteComplete(fo, &at, irp->MdlAddress);
        // CcMdlWriteComplete frees every MDL in the chain, so the IRP must no longer point at it.
        irp->MdlAddress = nullptr;
      } else if (read) {
        IO_STATUS_BLOCK iosb{};
        CcCopyRead(fo, &at, length, TRUE, irp->UserBuffer, &iosb);
        information = iosb.Information;
      } else {
        // The sizes grow before the copy so the cache accepts the range: with file size 100, a
        // write of 20 at offset 90 makes the file size 110 and the allocation at least 110, while
        // the valid data length stays as it was.
        if (offset + length > fcb->Header.FileSize.QuadPart) {
          fcb->Header.FileSize.QuadPart = offset + length;
          if (fcb->Header.AllocationSize.QuadPart < offset + length) fcb->Header.AllocationSize.QuadPart = offset + length;
          CC_FILE_SIZES sizes = fcb->Sizes();
          CcSetFileSizes(fo, &sizes);
        }
        CcCopyWrite(fo, &at, length, TRUE, irp->UserBuffer);
        information = length;
      }
    } catch (const NtStatusException& e) {
      status = e.Code();
    }
    IoSetTopLevelIrp(nullptr);
    return Complete(irp, status, information);
  }

  static NTSTATUS SetInformation(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // The first eight bytes of the system buffer are logged as Offset.
    Event e{"SETINFO", irp->Flags, static_cast<PLARGE_INTEGER>(irp->AssociatedIrp.SystemBuffer)->QuadPart,
            sl->Parameters.SetFile.Length, IoGetTopLevelIrp()};
    e.InfoClass = sl->Parameters.SetFile.FileInformationClass;
    e.AdvanceOnly = sl->Parameters.SetFile.AdvanceOnly;
    Note(e);
    return Complete(irp, STATUS_SUCCESS, 0);
  }

  static NTSTATUS Close(PDEVICE_OBJECT, PIRP irp) {
    Closes++;
    return Complete(irp, STATUS_SUCCESS, 0);
  }

  static NTSTATUS Mount(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // Only mount requests succeed, and each one attaches the same Volume device.
    if (sl->MinorFunction != IRP_MN_MOUNT_VOLUME) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    sl->Parameters.MountVolume.Vpb->DeviceObject = Volume;
    return Complete(irp, STATUS_SUCCESS, 0);
  }

  // The attempt is logged before the refusal check, so a refused lazy write still appears in the
  // log.
  static BOOLEAN AcquireForLazyWrite(PVOID context, BOOLEAN wait) {
    Note({"AcquireForLazyWrite", 0, 0, 0, IoGetTopLevelIrp()});
    if (RefuseLazyWrite) return FALSE;
    KeEnterCriticalRegion();
    // The paging resource is taken shared inside a critical region, and the region is left again
    // if the resource cannot be had without waiting.
    if (!ExAcquireResourceSharedLite(&static_cast<TestFcb*>(context)->PagingIo, wait)) {
      KeLeaveCriticalRegion();
      return FALSE;
    }
    // Paging writes issued under this acquisition log this marker as their TopLevel.
    IoSetTopLevelIrp(FSRTL_CACHE_TOP_LEVEL_IRP);
    return TRUE;
  }
  static void ReleaseFromLazyWrite(PVOID context) {
    // Logged before the top level is cleared, so the event records the marker set at acquisition.
    Note({"ReleaseFromLazyWrite", 0, 0, 0, IoGetTopLevelIrp()});
    IoSetTopLevelIrp(nullptr);
    ExReleaseResourceLite(&static_cast<TestFcb*>(context)->PagingIo);
    KeLeaveCriticalRegion();
  }
  static BOOLEAN AcquireForReadAhead(PVOID context, BOOLEAN wait) {
    Note({"AcquireForReadAhead", 0, 0, 0, IoGetTopLevelIrp()});
    KeEnterCriticalRegion();
    // Read-ahead takes the main resource shared, not the paging resource, and it has no refusal
    // setting.
    if (!ExAcquireResourceSharedLite(&static_cast<TestFcb*>(context)->Resource, wait)) {
      KeLeaveCriticalRegion();
      return FALSE;
    }
    IoSetTopLevelIrp(FSRTL_CACHE_TOP_LEVEL_IRP);
    return TRUE;
  }
  static void ReleaseFromReadAhead(PVOID context) {
    IoSetTopLevelIrp(nullptr);
    ExReleaseResourceLite(&static_cast<TestFcb*>(context)->Resource);
    KeLeaveCriticalRegion();
  }

  // The mutex guards the log only; the other statics are read and written without it.
  static inline std::mutex mu_;
  static inline std::vector<Event> log_;
};

// Loads and mounts the file system; at the end checks that every cache map
// is gone and nothing leaked.
class CacheTest : public ::testing::Test {
 protected:
  // All CacheFs state is reset before the driver loads, so each test starts with no injected
  // failures, no held reads and an empty log.
  void SetUp() override {
    CacheFs::ClearLog();
    CacheFs::FailReads = CacheFs::FailWrites = STATUS_SUCCESS;
    CacheFs::Closes = CacheFs::CachedRequests = 0;
    CacheFs::CachedWrites.clear();
    CacheFs::RefuseLazyWrite = false;
    CacheFs::HoldReads = nullptr;
    CacheFs::FastIo = FAST_IO_DISPATCH{};
    ASSERT_EQ(STATUS_SUCCESS, IoLoadDriver(CacheFs::Entry, u"CacheTestFs", &driver_));
    ASSERT_EQ(STATUS_SUCCESS, IoMountVolume(CacheFs::Storage));
    CcWaitForCurrentLazyWriterActivity();  // no pass left armed by an earlier test
  }
  // The waits come before the devices are deleted, so that no lazy write or other pending work is
  // still using them, and the leak check comes last.
  void TearDown() override {
    ExPoolClearFailures();
    CcWaitForCurrentLazyWriterActivity();
    EXPECT_TRUE(NtWaitForIdle());
    IoUnregisterFileSystem(CacheFs::Control);
    IoDeleteDevice(CacheFs::Volume);
    IoDeleteDevice(CacheFs::Storage);
    IoDeleteDevice(CacheFs::Control);
    IoFreeDriverObject(driver_);
    EXPECT_TRUE(ExPoolLeakReport("").empty()) << ExFormatLeakReport(ExPoolLeakReport(""));
  }

  // A file object of `fcb` on the mounted volume.
  static PFILE_OBJECT Open(TestFcb& fcb, ULONG flags = 0) {
    // The FCB is linked only through FsContext and the section object pointers; no cache map is
    // created, so the first cached request through ReadWrite creates one.
    PFILE_OBJECT fo = IoHarnessCreateFileObject(CacheFs::Storage, u"\\file", flags);
    fo->FsContext = &fcb;
    fo->SectionObjectPointer = &fcb.Sop;
    return fo;
  }
  static PFILE_OBJECT OpenCached(TestFcb& fcb, ULONG flags = 0) {
    PFILE_OBJECT fo = Open(fcb, flags);
    CC_FILE_SIZES sizes = fcb.Sizes();
    // Unlike ReadWrite, this initializes the map with pin access and passes the FCB as the
    // callback context.
    CcInitializeCacheMap(fo, &sizes, TRUE, CacheFs::Callbacks(), &fcb);
    return fo;
  }
  // Writes what is dirty, drops the file object's cache map and reference
  // and waits until the shared map is gone.
  static void Close(PFILE_OBJECT fo) {
    PSECTION_OBJECT_POINTERS sop = fo->SectionObjectPointer;
    IO_STATUS_BLOCK iosb;
    // A null offset flushes the whole file.
    CcFlushCache(sop, nullptr, 0, &iosb);
    EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
    CACHE_UNINITIALIZE_EVENT done;
    KeInitializeEvent(&done.Event, NotificationEvent, FALSE);
    // The wait lets the shared map finish its teardown before the reference is dropped.
    CcUninitializeCacheMap(fo, nullptr, &done);
    KeWaitForSingleObject(&done.Event, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(fo);
    EXPECT_TRUE(NtWaitForIdle());
    EXPECT_EQ(nullptr, sop->SharedCacheMap);
  }
  static std::vector<UCHAR> Read(PFILE_OBJECT fo, LONGLONG offset, ULONG length) {
    std::vector<UCHAR> out(length);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at = MakeLargeInteger(offset);
    // Only the return value is checked, and the status block is ignored.
    EXPECT_TRUE(CcCopyRead(fo, &at, length, TRUE, out.data(), &iosb));
    return out;
  }
  // The same through the cache's own pages, as the file server reads.
  static std::vector<UCHAR> MdlRead(PFILE_OBJECT fo, LONGLONG offset, ULONG length) {
    std::vector<UCHAR> out;
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at = MakeLargeInteger(offset);
    PMDL chain = nullptr;
    CcMdlRead(fo, &at, length, &chain, &iosb);
    // Each MDL of the chain covers one view, so the bytes are joined in chain order before the
    // chain is handed back to release those views.
    for (PMDL m = chain; m; m = m->Next) {
      auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
      out.insert(out.end(), p, p + MmGetMdlByteCount(m));
    }
    CcMdlReadComplete(fo, chain);
    return out;
  }
  static void Write(PFILE_OBJECT fo, LONGLONG offset, const std::vector<UCHAR>& data) {
    LARGE_INTEGER at = MakeLargeInteger(offset);
    EXPECT_TRUE(CcCopyWrite(fo, &at, static_cast<ULONG>(data.size()), TRUE, const_cast<UCHAR*>(data.data())));
  }
  static std::vector<UCHAR> Expected(LONGLONG offset, ULONG length) {
    std::vector<UCHAR> out(length);
    // This matches what a fresh TestFcb holds: Expected(4, 2) is {Pattern(4), Pattern(5)}.
    for (ULONG i = 0; i < length; ++i) out[i] = TestFcb::Pattern(static_cast<size_t>(offset + i));
    return out;
  }
  PVPB Vpb() const { return CacheFs::Storage->Vpb; }

  PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace cachetest
