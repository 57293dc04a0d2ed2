// Fast I/O: cached reads and writes and the byte-range lock calls the I/O
// manager makes without building a request, and the check it asks while a
// file's fast I/O is questionable. (The fast queries belong to the file
// information module.)
#include "nt/oplock.h"
#include "udf_requests.h"

namespace {

PFILE_LOCK FileLockOf(PFCB fcb) { return static_cast<PFILE_LOCK>(UdfDataFcb(fcb)->FileLock); }

// The file record of a file open, or null.
PFCB FileOpenFcb(PFILE_OBJECT fileObject) {
  PFCB fcb = nullptr;
  return UdfDecodeFcb(fileObject, &fcb) == UserFileOpen ? fcb : nullptr;
}

bool OplockRefusesFastIo(PFCB fcb) { return !FsRtlOplockIsFastIoPossible(&UdfDataFcb(fcb)->Oplock); }

// The lock package's answer after an unlock: back to possible once the file
// lock no longer makes it questionable.
void RecomputeAfterUnlock(PFCB fcb) {
  PFILE_LOCK lock = FileLockOf(fcb);
  if (!lock->FastIoIsQuestionable && fcb->Header.IsFastIoPossible != FastIoIsPossible)
    UdfRecomputeFastIo(nullptr, fcb);
}

}  // namespace

BOOLEAN UdfFastIoCheckIfPossible(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, ULONG length, BOOLEAN,
                                 ULONG lockKey, BOOLEAN checkForRead, PIO_STATUS_BLOCK, PDEVICE_OBJECT) {
  PFCB fcb = FileOpenFcb(fileObject);
  if (!fcb) return FALSE;
  PFILE_LOCK lock = FileLockOf(fcb);
  LARGE_INTEGER range;
  range.QuadPart = length;
  if (checkForRead)
    return !lock || FsRtlFastCheckLockForRead(lock, offset, &range, lockKey, fileObject, PsGetCurrentProcess());
  if (UdfChangesRefused(fcb->Vcb)) return FALSE;
  return !lock || FsRtlFastCheckLockForWrite(lock, offset, &range, lockKey, fileObject, PsGetCurrentProcess());
}

BOOLEAN UdfFastIoRead(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, ULONG length, BOOLEAN wait, ULONG lockKey,
                      PVOID buffer, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device) {
  return FsRtlCopyRead(fileObject, offset, length, wait, lockKey, buffer, iosb, device);
}

BOOLEAN UdfFastIoWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, ULONG length, BOOLEAN wait, ULONG lockKey,
                       PVOID buffer, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT device) {
  // A write on a read-only volume takes the request path, which refuses it;
  // through the cache it would only be dropped later.
  PFCB fcb = FileOpenFcb(fileObject);
  if (!fcb || UdfChangesRefused(fcb->Vcb) || !fileObject->PrivateCacheMap || length == 0) return FALSE;
  // A write that moves the end of file takes the request path too, which
  // raises the allocation before the size and lets the directory's view of
  // the size follow.
  if (offset->LowPart == 0xFFFFFFFF && offset->HighPart == -1) return FALSE;
  if (offset->QuadPart < 0 || offset->QuadPart + LONGLONG(length) > fcb->Header.FileSize.QuadPart) return FALSE;
  // The file is to be written back after its last close: modified before
  // any of the data reaches the cache, and off the queue of closes whose
  // write-back may already be running.
  KeEnterCriticalRegion();
  NtFinally leave([](bool) { KeLeaveCriticalRegion(); });
  if (fcb->FcbState & FCB_STATE_DEFERRED_CLOSE) UdfRemoveDeferredClose(nullptr, fcb);
  UdfAcquireFcbMutex(nullptr, fcb);
  fcb->FcbState |= FCB_STATE_MODIFIED;
  UdfReleaseFcbMutex(nullptr, fcb);
  return FsRtlCopyWrite(fileObject, offset, length, wait, lockKey, buffer, iosb, device);
}

BOOLEAN UdfFastLock(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, PLARGE_INTEGER length, PEPROCESS process,
                    ULONG key, BOOLEAN failImmediately, BOOLEAN exclusive, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT) {
  PFCB fcb = FileOpenFcb(fileObject);
  if (!fcb) {
    *iosb = IO_STATUS_BLOCK{STATUS_INVALID_PARAMETER, 0};
    return TRUE;
  }
  if (!UdfCheckFcbState(nullptr, fcb)) return FALSE;
  KeEnterCriticalRegion();
  NtFinally leave([](bool) { KeLeaveCriticalRegion(); });
  if (OplockRefusesFastIo(fcb)) return FALSE;
  if (!FileLockOf(fcb) && !UdfCreateFileLock(nullptr, fcb, FALSE)) return FALSE;
  BOOLEAN done = FsRtlFastLock(FileLockOf(fcb), fileObject, offset, length, process, key, failImmediately, exclusive,
                               iosb, nullptr, FALSE);
  if (done && fcb->Header.IsFastIoPossible == FastIoIsPossible) UdfRecomputeFastIo(nullptr, fcb);
  return done;
}

namespace {

// The common frame of the three unlock slots.
template <typename Unlock>
BOOLEAN FastUnlock(PFILE_OBJECT fileObject, PIO_STATUS_BLOCK iosb, Unlock unlock) {
  PFCB fcb = FileOpenFcb(fileObject);
  iosb->Information = 0;
  if (!fcb) {
    iosb->Status = STATUS_INVALID_PARAMETER;
    return TRUE;
  }
  if (!UdfCheckFcbState(nullptr, fcb)) return FALSE;
  if (!FileLockOf(fcb)) {
    iosb->Status = STATUS_RANGE_NOT_LOCKED;
    return TRUE;
  }
  KeEnterCriticalRegion();
  NtFinally leave([](bool) { KeLeaveCriticalRegion(); });
  if (OplockRefusesFastIo(fcb)) return FALSE;
  iosb->Status = unlock(FileLockOf(fcb));
  RecomputeAfterUnlock(fcb);
  return TRUE;
}

}  // namespace

BOOLEAN UdfFastUnlockSingle(PFILE_OBJECT fileObject, PLARGE_INTEGER offset, PLARGE_INTEGER length,
                            PEPROCESS process, ULONG key, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT) {
  return FastUnlock(fileObject, iosb, [&](PFILE_LOCK lock) {
    return FsRtlFastUnlockSingle(lock, fileObject, offset, length, process, key, nullptr, FALSE);
  });
}

BOOLEAN UdfFastUnlockAll(PFILE_OBJECT fileObject, PEPROCESS process, PIO_STATUS_BLOCK iosb, PDEVICE_OBJECT) {
  return FastUnlock(fileObject, iosb,
                    [&](PFILE_LOCK lock) { return FsRtlFastUnlockAll(lock, fileObject, process, nullptr); });
}

BOOLEAN UdfFastUnlockAllByKey(PFILE_OBJECT fileObject, PVOID process, ULONG key, PIO_STATUS_BLOCK iosb,
                              PDEVICE_OBJECT) {
  return FastUnlock(fileObject, iosb, [&](PFILE_LOCK lock) {
    return FsRtlFastUnlockAllByKey(lock, fileObject, static_cast<PEPROCESS>(process), key, nullptr);
  });
}

void UdfInstallFastIoRoutines() {
  FAST_IO_DISPATCH& f = UdfFastIoDispatch;
  f.FastIoCheckIfPossible = UdfFastIoCheckIfPossible;
  f.FastIoRead = UdfFastIoRead;
  f.FastIoWrite = UdfFastIoWrite;
  f.FastIoLock = UdfFastLock;
  f.FastIoUnlockSingle = UdfFastUnlockSingle;
  f.FastIoUnlockAll = UdfFastUnlockAll;
  f.FastIoUnlockAllByKey = UdfFastUnlockAllByKey;
}
