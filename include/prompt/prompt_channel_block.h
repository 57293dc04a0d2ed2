// The prompt channel between the tray program and OstrelUDF: the block the
// tray registers with FSCTL_REGISTER_NOTIFY on the driver's control device.
// The driver runs the routine on the registering thread (a user APC) with a
// pair index as its second argument and waits for one event of that pair;
// the tray sets the first event when the user answers Yes (go on and write),
// the second otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace prompt {

// Device type 9 (file system), function 0x813, buffered, any access.
inline constexpr uint32_t FSCTL_REGISTER_NOTIFY = 0x0009204C;

inline constexpr uint32_t kAnswerPairs = 32;

// 32-bit fields throughout: a user-mode address and event handles.
struct PromptChannelBlock {
  uint32_t Routine;  // 0 until the channel is opened
  struct Pair {
    uint32_t Yes;  // HANDLE of the first event
    uint32_t No;   // HANDLE of the second event
  } Pairs[kAnswerPairs];
};
static_assert(sizeof(PromptChannelBlock) == 260);
static_assert(offsetof(PromptChannelBlock, Pairs) == 4);

}  // namespace prompt
