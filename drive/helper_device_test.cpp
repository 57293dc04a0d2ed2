// The helper-device client: finding the instance of a drive and its calls.
#include "helper_device.h"

#include <gtest/gtest.h>

#include "aspi/helper_filter.h"
#include "fake_aspi.h"

using drive_test::FakeAspi;

namespace {

// Each test starts from a reset fake with no helper instances. Present makes instance i exist and
// serve `letter`.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeAspi::Get().Reset(); }
  drive_test::HelperSlot& Slot(int i) { return FakeAspi::Get().Helper(i); }
  void Present(int i, char letter) {
    Slot(i).Exists = true;
    Slot(i).Letter = letter;
  }
};

// Instance 3 serves 'e' and instance 9 serves 'F'. The searches for 'f' and 'E' still find them,
// so letters match in either case.
TEST_F(HelperTest, FindsTheInstanceServingTheLetterInAnyCase) {
  Present(3, 'e');
  Present(9, 'F');
  CHelperDevice lower('f');
  CHelperDevice upper('E');
  EXPECT_TRUE(lower.IsOpen());
  EXPECT_TRUE(upper.IsOpen());
  // 0x10 has bit 0 clear, so the status reads as busy.
  Slot(9).Status = 0x10;
  EXPECT_EQ(lower.GetStatus(), 0x10u);
  EXPECT_FALSE(HelperStatusIsFree(lower.GetStatus()));
  EXPECT_EQ(Slot(3).Opens, 2);  // passed over by the search for F, kept for E
  EXPECT_EQ(Slot(3).Closes, 1);
}

// Instance 2 opens but its letter query fails. Instance 4 is the first match, so the search stops
// there and instance 7 is never opened.
TEST_F(HelperTest, LowerIndexWinsAndFailingInstancesAreClosed) {
  Present(2, 'G');
  Slot(2).LetterFails = true;
  Present(4, 'G');
  Slot(4).Status = 0x21;
  Present(7, 'G');
  Slot(7).Status = 0x40;
  {
    CHelperDevice helper('G');
    EXPECT_EQ(helper.GetStatus(), 0x21u);
    EXPECT_EQ(Slot(2).Opens, 1);
    EXPECT_EQ(Slot(2).Closes, 1);  // opened, failed the letter query, closed
    EXPECT_EQ(Slot(7).Opens, 0);
  }
  // The kept handle is closed once when the helper is destroyed.
  EXPECT_EQ(Slot(4).Closes, 1);
}

// Only 'D' is served. The search for 'E' opens and closes instance 0 and keeps nothing. Every call
// then takes the no-device path: status -1, which counts as free, and false from Signal and
// SetCloseEvent.
TEST_F(HelperTest, WithoutADeviceTheDriveReadsFreeAndSignalFails) {
  Present(0, 'D');
  CHelperDevice helper('E');
  EXPECT_FALSE(helper.IsOpen());
  EXPECT_EQ(helper.GetStatus(), 0xFFFFFFFFu);
  EXPECT_TRUE(HelperStatusIsFree(helper.GetStatus()));
  EXPECT_FALSE(helper.Signal());
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(helper.SetCloseEvent(event));
  CloseHandle(event);
  EXPECT_EQ(Slot(0).Closes, 1);
}

TEST_F(HelperTest, SignalSendsTheWordAndReportsARefusal) {
  Present(5, 'E');
  CHelperDevice helper('E');
  EXPECT_TRUE(helper.Signal());
  EXPECT_EQ(Slot(5).Signals, 1);
  EXPECT_EQ(Slot(5).SignalWord, HelperSignalWord());
  // The word reaches the device padded to its fixed length.
  EXPECT_EQ(Slot(5).SignalWord.size(), kHelperSignalWordLength);
  Slot(5).SignalFails = true;
  EXPECT_FALSE(helper.Signal());  // a refused release is not reported as done
  Slot(5).StatusFails = true;
  EXPECT_EQ(helper.GetStatus(), 0xFFFFFFFFu);
}

TEST_F(HelperTest, CloseEventGoesAsItsHandleValue) {
  Present(1, 'E');
  CHelperDevice helper('E');
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "KSO Ostrel CloseEvent4");
  EXPECT_TRUE(helper.SetCloseEvent(event));
  // The device receives the handle's value cut to 32 bits. The invalid handle value is refused
  // without a call.
  EXPECT_EQ(Slot(1).CloseEventInput, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event)));
  EXPECT_FALSE(helper.SetCloseEvent(INVALID_HANDLE_VALUE));
  CloseHandle(event);
}

}  // namespace
