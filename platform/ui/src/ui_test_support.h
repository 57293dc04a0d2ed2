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

using testing::UiThread;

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
