// Waiting in a test for a state another thread brings about (a count reached,
// a flag set), never for an interval of real time. The bound is there only so
// that a fault fails the test instead of hanging it; a passing test never comes
// near it, however loaded the machine.
#pragma once

#include <chrono>
#include <thread>

namespace ostrel::testing {

constexpr std::chrono::milliseconds kStateBound{30000};

// Polls `reached` until it holds or `bound` of real time has passed. Returns
// whether it holds.
template <typename Predicate>
bool WaitFor(Predicate reached, std::chrono::milliseconds bound = kStateBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= end) return reached();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace ostrel::testing
