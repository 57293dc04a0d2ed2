// The tests' seam: forget the filter's state between tests.
#include "pelkod.h"

namespace pelkod::testing {

void ResetFilter() {
  for (auto& slot : MrwDriveTable) {
    MrwFreeDtEntries(slot.Table);
    slot = MrwDriveSlot{};
  }
  if (MrwMutex != nullptr) _DestroyMutex(MrwMutex);
  MrwMutex = nullptr;
  MrwPreviousHook = nullptr;
  MrwDrp.DRP_ilb = nullptr;
  MrwDrp.DRP_aer = nullptr;
}

}  // namespace pelkod::testing
