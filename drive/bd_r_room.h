// The free blocks a BD-R must have before a volume is formatted on it: the
// tracks a pseudo-overwrite format reserves reach block 66,048, so such a
// disc needs more room than one recorded sequentially. Each program states
// its own comparison (the console formatter refuses at the limit itself).
#pragma once

#include <cstdint>

inline constexpr uint32_t kBdRMinimumFree = 0x8000;
inline constexpr uint32_t kBdRPowMinimumFree = 0x18000;
