// Helpers of the user-interface tests: an interface thread of the test's own
// and the resources.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ostrel/ui/testing.h"
#include "test_catalog.h"

namespace ostrel::ui::test {

// Runs `body` on an interface thread of its own (as a program's main thread).
class UiThread {
 public:
  explicit UiThread(std::function<void()> body)
      : thread_([this, body] {
          body();
          done_ = true;
        }) {}
  ~UiThread() { Join(); }
  bool Done() const { return done_; }
  // Waits (real time) for the body to end.
  bool Join(int timeoutMs = 10000) {
    if (!thread_.joinable()) return true;
    if (!testing::WaitFor([this] { return done_.load(); }, timeoutMs)) return false;
    thread_.join();
    return true;
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterBuiltinResources(kCatalog);
    testing::UseHeadless();
    testing::ResetMessageBoxes();
  }
  void TearDown() override { testing::ResetMessageBoxes(); }

  static HWND WaitForWindow(const char* caption) {
    HWND found = nullptr;
    testing::WaitFor([&] { return (found = testing::FindWindowByCaption(caption)) != nullptr; });
    return found;
  }
};

}  // namespace ostrel::ui::test
