// FsRtlCopyRead and FsRtlCopyWrite: the fast-I/O read and write of a cached
// file, straight into the cache manager under the common FCB header's resource.
#include "cc_internal.h"
#include "nt/harness.h"

namespace {

#define FILE_WRITE_TO_END_OF_FILE 0xFFFFFFFFu

// Asks the driver whether a transfer may bypass the IRP path.
bool DriverAllows(PFILE_OBJECT fo, PLARGE_INTEGER offset, ULONG length, BOOLEAN wait, ULONG lockKey, bool read,
                  PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device) {
  // A caller-supplied device is asked as is; otherwise the question goes to the device the file
  // object resolves to, the volume's file-system device once it is mounted.
  PDEVICE_OBJECT target = device ? device : IoHarnessTargetDevice(fo);
  PFAST_IO_DISPATCH fast = target->DriverObject->FastIoDispatch;
  // No fast-I/O table or no check routine counts as a refusal, so a questionable file then always
  // takes the IRP path.
  return fast && fast->FastIoCheckIfPossible &&
         fast->FastIoCheckIfPossible(fo, offset, length, wait, lockKey, read, iosb, target);
}

// Runs the cache copy as fast I/O: expected failures send the caller to the
// IRP path, others go on.
template <typename Copy>
bool CopyAsFastIo(Copy&& copy) {
  // Marks the thread's top-level IRP as fast I/O for the length of the copy; it is reset to null
  // on both the success path and the expected-failure path.
  IoSetTopLevelIrp(FSRTL_FAST_IO_TOP_LEVEL_IRP);
  bool done = false;
  try {
    done = copy();
  } catch (const NtStatusException& e) {
    IoSetTopLevelIrp(nullptr);
    // A status the file system counts as expected turns into FALSE, so the request is retried as
    // an IRP; any other status propagates to the caller.
    if (!FsRtlIsNtstatusExpected(e.Code())) throw;
    return false;
  }
  IoSetTopLevelIrp(nullptr);
  return done;
}

// Holds the header's resource inside a critical region for the scope.
class HeaderLock {
 public:
  HeaderLock(PFSRTL_COMMON_FCB_HEADER header, bool exclusive, BOOLEAN wait) : header_(header) {
    // The critical region is entered before the acquire and left in the destructor whether or not
    // the acquire succeeded, so the two always pair up; with wait FALSE a busy resource leaves
    // held_ false.
    KeEnterCriticalRegion();
    held_ = exclusive ? ExAcquireResourceExclusiveLite(header->Resource, wait)
                      : ExAcquireResourceSharedLite(header->Resource, wait);
  }
  ~HeaderLock() {
    if (held_) ExReleaseResourceLite(header_->Resource);
    KeLeaveCriticalRegion();
  }
  bool Held() const { return held_; }
  // Copying would release the resource twice.
  HeaderLock(const HeaderLock&) = delete;
  HeaderLock& operator=(const HeaderLock&) = delete;

 private:
  PFSRTL_COMMON_FCB_HEADER header_;
  bool held_;
};

void SetCacheSizes(PFILE_OBJECT fo, PFSRTL_COMMON_FCB_HEADER header) {
  CC_FILE_SIZES sizes{header->AllocationSize, header->FileSize, header->ValidDataLength};
  CcSetFileSizes(fo, &sizes);
}

}  // namespace

BOOLEAN FsRtlCopyRead(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, ULONG lockKey,
                      PVOID buffer, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device) {
  // A zero-length read succeeds before the file object or header is looked at.
  if (length == 0) {
    *iosb = IO_STATUS_BLOCK{STATUS_SUCCESS, 0};
    return TRUE;
  }
  LONGLONG offset = fileOffset->QuadPart;
  auto* header = static_cast<PFSRTL_COMMON_FCB_HEADER>(fo->FsContext);
  // Negative offsets and an offset+length that overflows go to the IRP path, as does a file with
  // no private cache map.
  if (offset < 0 || offset + length < offset || !header || !fo->PrivateCacheMap) return FALSE;
  HeaderLock lock(header, false, wait);
  if (!lock.Held() || header->IsFastIoPossible == FastIoIsNotPossible) return FALSE;
  LONGLONG size = header->FileSize.QuadPart;
  // FileSize is read under the shared resource, so it cannot change before the copy; a read at or
  // past the end completes here with STATUS_END_OF_FILE and 0 bytes.
  if (offset >= size) {
    *iosb = IO_STATUS_BLOCK{STATUS_END_OF_FILE, 0};
    return TRUE;
  }
  // Trims the read to end of file: size 100, offset 90, length 20 gives length 10, and the driver
  // is then asked about the trimmed length.
  if (offset + length > size) length = static_cast<ULONG>(size - offset);
  if (header->IsFastIoPossible == FastIoIsQuestionable &&
      !DriverAllows(fo, fileOffset, length, wait, lockKey, true, iosb, device))
    return FALSE;
  if (!CopyAsFastIo([&] { return CcCopyRead(fo, fileOffset, length, wait, buffer, iosb) != FALSE; })) return FALSE;
  // A synchronous file object keeps a current position, which advances by the bytes the cache
  // manager reports.
  if (fo->Flags & FO_SYNCHRONOUS_IO) fo->CurrentByteOffset.QuadPart = offset + static_cast<LONGLONG>(iosb->Information);
  fo->Flags |= FO_FILE_FAST_IO_READ;
  return TRUE;
}

BOOLEAN FsRtlCopyWrite(PFILE_OBJECT fo, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, ULONG lockKey,
                       PVOID buffer, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device) {
  auto* header = static_cast<PFSRTL_COMMON_FCB_HEADER>(fo->FsContext);
  // A write-through file object is the file system's to write through.
  if (!header || !fo->PrivateCacheMap || (fo->Flags & FO_WRITE_THROUGH) || !CcCanIWrite(fo, length, wait, FALSE))
    return FALSE;
  if (length == 0) {
    *iosb = IO_STATUS_BLOCK{STATUS_SUCCESS, 0};
    return TRUE;
  }
  bool toEnd = fileOffset->LowPart == FILE_WRITE_TO_END_OF_FILE && fileOffset->HighPart == -1;
  // Writes that stay inside ValidDataLength need the resource only shared; a write to end of file,
  // or one past ValidDataLength, changes sizes and takes it exclusive.
  bool exclusive = toEnd || fileOffset->QuadPart + length > header->ValidDataLength.QuadPart;
  HeaderLock lock(header, exclusive, wait);
  if (!lock.Held() || header->IsFastIoPossible == FastIoIsNotPossible) return FALSE;
  LARGE_INTEGER offset = toEnd ? header->FileSize : *fileOffset;
  LONGLONG end = offset.QuadPart + length;
  // Writes starting beyond ValidDataLength, or ending past the allocation, go to the IRP path; for
  // a write to end of file the offset is only known here, under the lock.
  if (offset.QuadPart < 0 || end < offset.QuadPart || offset.QuadPart > header->ValidDataLength.QuadPart ||
      end > header->AllocationSize.QuadPart)
    return FALSE;
  if (end > header->ValidDataLength.QuadPart && !exclusive) return FALSE;  // moved while we waited
  if (header->IsFastIoPossible == FastIoIsQuestionable &&
      !DriverAllows(fo, &offset, length, wait, lockKey, false, iosb, device))
    return FALSE;
  LARGE_INTEGER oldSize = header->FileSize;
  bool extends = end > oldSize.QuadPart;
  // FileSize grows before the copy, so the cache manager maps the new bytes; a failed copy puts
  // the old size back in both the header and the cache.
  if (extends) {
    header->FileSize.QuadPart = end;
    SetCacheSizes(fo, header);
  }
  if (!CopyAsFastIo([&] { return CcCopyWrite(fo, &offset, length, wait, buffer) != FALSE; })) {
    if (extends) {
      header->FileSize = oldSize;
      SetCacheSizes(fo, header);
    }
    return FALSE;
  }
  fo->Flags |= FO_FILE_MODIFIED | (extends ? FO_FILE_SIZE_CHANGED : 0);
  // ValidDataLength only moves forward, and only after the copy has succeeded.
  if (end > header->ValidDataLength.QuadPart) header->ValidDataLength.QuadPart = end;
  if (fo->Flags & FO_SYNCHRONOUS_IO) fo->CurrentByteOffset.QuadPart = end;
  *iosb = IO_STATUS_BLOCK{STATUS_SUCCESS, length};
  return TRUE;
}
