// IRP cancellation: the cancel spin lock and the cancel routine.
#include "io_internal.h"

namespace {
// The lock is built once, on first use, and is never freed.
KSPIN_LOCK& CancelLock() {
  static auto* lock = [] {
    auto* l = new KSPIN_LOCK();
    KeInitializeSpinLock(l);
    return l;
  }();
  return *lock;
}
}  // namespace

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&CancelLock(), irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&CancelLock(), irql); }

// The atomic exchange means that only one of two racing callers receives a given routine.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set under the cancel lock before the routine is taken.
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  // The device is null when CurrentLocation lies past StackCount.
  PDEVICE_OBJECT device =
      irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
  // The routine receives the IRQL in CancelIrql and must release the lock itself.
  routine(device, irp);  // releases the cancel spin lock
  return TRUE;
}
