/*
 * Runs the built ostrel-setup program and checks that it recorded its own folder as the suite
 * key's REG_SZ "Directory" value.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "ostrel/testing/child_process.h"

namespace {

TEST(Setup, RecordsTheInstallFolderUnderTheSuiteKey) {
  std::string program = ostrel::testing::SuiteProgram("ostrel-setup");
  ostrel::testing::ChildProcess setup(program, {});
  EXPECT_EQ(setup.Wait(), 0);

  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Ostrel Disc", 0, KEY_READ, &key), ERROR_SUCCESS);
  char value[MAX_PATH] = {};
  DWORD size = sizeof value, type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "Directory", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The expected value is the program's folder with links resolved, plus a trailing slash.
  std::string folder = program.substr(0, program.rfind('/') + 1);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(folder.c_str(), resolved), nullptr);
  EXPECT_EQ(std::string(value), std::string(resolved) + "/");
}

}  // namespace
