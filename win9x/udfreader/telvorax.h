// TELVORAX: what a loader sees of the reader (its device descriptor block)
// and the seams its tests use.
#pragma once

#include "ostrel/vxd/vmm.h"

extern "C" const vxd::DDB The_DDB;

namespace telvorax::testing {
// Unmounts every volume, frees the sector cache and forgets the globals, so
// the next test loads the reader afresh.
void ResetReader();
}  // namespace telvorax::testing
