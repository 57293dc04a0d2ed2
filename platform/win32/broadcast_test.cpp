/*
 * Tests the cross-process device-change broadcast by starting listener processes, sending messages
 * to them and comparing the lines each one prints. Each probe is started as an app or drv listener
 * with a count; it prints "ready" once listening, then one line for each message it receives, then
 * how many datagrams it dropped. The tests cover routing by recipient kind, send order, dropping
 * of malformed datagrams, skipping the sender's own windows, and records that the sender refuses.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ostrel/testing/child_process.h"
#include "ostrel/win32_messages.h"

namespace {

using ostrel::testing::ChildProcess;
using ostrel::testing::TestProgram;

// The letter is placed in dbcv_unitmask as a raw value, and the taken argument becomes dbcv_flags,
// which the expected lines show as "0100" or "0000".
DEV_BROADCAST_VOLUME DriveRecord(char letter, WORD taken) {
  DEV_BROADCAST_VOLUME r{};
  r.dbcv_size = sizeof r;
  r.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  r.dbcv_unitmask = static_cast<DWORD>(letter);
  r.dbcv_flags = taken;
  return r;
}

TEST(Broadcast, ReachesListenersOfOtherProcessesInSendOrderAndDropsMalformedRecords) {
  std::vector<std::unique_ptr<ChildProcess>> apps;
  for (int i = 0; i < 2; ++i) {
    apps.push_back(std::make_unique<ChildProcess>(TestProgram("win32_probe"),
                                                  std::vector<std::string>{"listen-broadcast", "app", "3"}));
    ASSERT_EQ(apps.back()->ReadLine(), "ready");
  }
  // The app probes are started with 3 and this driver probe with 1, matching the number of message
  // lines each is expected to print before its drop count.
  ChildProcess driver(TestProgram("win32_probe"), {"listen-broadcast", "drv", "1"});
  ASSERT_EQ(driver.ReadLine(), "ready");

  DWORD toApps = BSM_APPLICATIONS;
  DWORD toDrivers = BSM_INSTALLABLEDRIVERS;
  auto begin = DriveRecord('E', 1);
  auto end = DriveRecord('E', 0);
  // The release goes to installable drivers first, then to applications.
  ASSERT_GT(BroadcastSystemMessageA(BSF_POSTMESSAGE, &toApps, WM_DEVICECHANGE, 0xFFFF,
                                    reinterpret_cast<LPARAM>(&begin)), 0);
  auto wrongSize = DriveRecord('E', 1);
  // A dbch_size of 16 is still accepted by the sender, but receivers reject it as a volume record,
  // so it counts as a drop at both application listeners.
  wrongSize.dbcv_size = 16;  // a volume record is 20 bytes
  BroadcastSystemMessageA(BSF_POSTMESSAGE, &toApps, WM_DEVICECHANGE, 0xFFFF, reinterpret_cast<LPARAM>(&wrongSize));
  // These five bytes are shorter than the wire header, so every listener drops them, including the
  // driver.
  ostrel::detail::SendRawBroadcastForTests({1, 2, 3, 4, 5});
  ASSERT_GT(BroadcastSystemMessageA(BSF_POSTMESSAGE, &toDrivers, WM_DEVICECHANGE, 0x8000,
                                    reinterpret_cast<LPARAM>(&end)), 0);
  // A broadcast post goes to applications only, so this release reaches the two app probes but not
  // the driver.
  ASSERT_TRUE(PostMessageA(HWND_BROADCAST, WM_DEVICECHANGE, 0xFFFF, reinterpret_cast<LPARAM>(&end)));
  ASSERT_TRUE(PostMessageA(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0));

  const std::string taken = "219 ffff 14000000020000000000000045000000" "0100" "0000";
  const std::string released = "219 ffff 14000000020000000000000045000000" "0000" "0000";
  for (auto& app : apps) {
    EXPECT_EQ(app->ReadLine(), taken);
    EXPECT_EQ(app->ReadLine(), released);
    EXPECT_EQ(app->ReadLine(), "219 7 ");
    EXPECT_EQ(app->ReadLine(), "dropped 2");
  }
  EXPECT_EQ(driver.ReadLine(), "219 8000 14000000020000000000000045000000" "0000" "0000");
  EXPECT_EQ(driver.ReadLine(), "dropped 1");  // only the raw bytes reached drivers
}

TEST(Broadcast, IgnoreCurrentTaskSkipsOnlyTheSendersOwnWindows) {
  ostrel::BroadcastEndpoint mine(ostrel::BroadcastEndpoint::Kind::Application);
  ChildProcess other(TestProgram("win32_probe"), {"listen-broadcast", "app", "1"});
  ASSERT_EQ(other.ReadLine(), "ready");
  auto record = DriveRecord('F', 1);
  DWORD toApps = BSM_APPLICATIONS;
  BroadcastSystemMessageA(BSF_POSTMESSAGE | BSF_IGNORECURRENTTASK, &toApps, WM_DEVICECHANGE, 0xFFFF,
                          reinterpret_cast<LPARAM>(&record));
  EXPECT_EQ(other.ReadLine(), "219 ffff 14000000020000000000000046000000" "0100" "0000");
  ostrel::BroadcastMessage m;
  // With BSF_IGNORECURRENTTASK set, this process's own endpoint is skipped, so the short receive
  // times out.
  EXPECT_FALSE(mine.Receive(&m, 50));
  BroadcastSystemMessageA(BSF_POSTMESSAGE, &toApps, WM_DEVICECHANGE, 0xFFFF, reinterpret_cast<LPARAM>(&record));
  EXPECT_TRUE(mine.Receive(&m, 5000));
}

TEST(Broadcast, SenderRefusesRecordsItCannotCopy) {
  // A dbch_size of 4 is smaller than a broadcast header, so the sender refuses it before sending
  // anything.
  DEV_BROADCAST_HDR tooSmall{4, DBT_DEVTYP_VOLUME, 0};
  EXPECT_EQ(BroadcastSystemMessageA(BSF_POSTMESSAGE, nullptr, WM_DEVICECHANGE, 0xFFFF,
                                    reinterpret_cast<LPARAM>(&tooSmall)), -1);
  int value = 0;
  // A message other than WM_DEVICECHANGE must not carry a pointer, so the post fails and sets
  // ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(PostMessageA(HWND_BROADCAST, 0x400, 0, reinterpret_cast<LPARAM>(&value)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
