/*
 * Tests ProcessId across fork, the round trip between SplitCommandLine and QuoteArgument, and
 * starting programs with CreateProcessA and ShellExecuteExA. The start tests run the win32_probe
 * test program. The checks expect it to exit with the code given after exit-with and, when
 * PROBE_OUTPUT is set, to write its folder and remaining arguments to that file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ostrel/process_id.h"
#include "ostrel/stateroot.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/win32_process.h"

namespace {

using ostrel::testing::TestProgram;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cached process id: a forked child must not go on with its parent's
// (the emulated drive records it as the holder of the drive's locks).
TEST(ProcessId, IsTheCallersOwnAlsoInAForkedChild) {
  ASSERT_EQ(ostrel::ProcessId(), static_cast<int>(getpid()));
  const pid_t child = fork();
  // The child reports through its exit status. _exit skips the test framework's teardown in the
  // forked copy.
  if (child == 0) _exit(ostrel::ProcessId() == static_cast<int>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CommandLines, SplitAndQuoteFollowTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"C:\\Program Files\\x.exe\" E:", {"C:\\Program Files\\x.exe", "E:"}},
      {"a\\\\\\\"b c", {"a\\\"b", "c"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
      {"\"\" x", {"", "x"}},
      {"  ", {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ostrel::SplitCommandLine(c.line), c.args) << c.line;
    std::string joined;
    // Quoting each expected argument and joining them must split back to the same list. This
    // includes the empty argument, which quotes to "".
    for (auto& a : c.args) joined += (joined.empty() ? "" : " ") + ostrel::QuoteArgument(a);
    EXPECT_EQ(ostrel::SplitCommandLine(joined), c.args) << joined;
  }
}

TEST(ProcessStart, RunsAProgramByFullPathInItsFolderAndGivesItsExitCode) {
  std::string out = ostrel::StateRoot() + "/probe.out";
  setenv("PROBE_OUTPUT", out.c_str(), 1);
  // The program path is quoted, and "two words" must arrive as a single argument.
  std::string line = "\"" + TestProgram("win32_probe") + "\" exit-with 3 \"two words\" E:";
  PROCESS_INFORMATION pi{};
  STARTUPINFOA si{};
  si.cb = sizeof si;
  // "/tmp" is the child's starting folder, which the probe reports on its cwd line.
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, "/tmp", &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(ReadFile(out), "cwd /tmp\narg two words\narg E:\n");
  CloseHandle(pi.hProcess);
  // hThread is a second handle to the same process object and is closed on its own.
  CloseHandle(pi.hThread);
  unsetenv("PROBE_OUTPUT");
}

TEST(ProcessStart, NeverLooksUpABareNameAndMapsTheExeSuffix) {
  PROCESS_INFORMATION pi{};
  char bare[] = "win32_probe exit-with 0";
  // A bare name is rejected even if a program of that name exists.
  EXPECT_FALSE(CreateProcessA(nullptr, bare, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // ShellExecuteA signals failure with a value of 32 or less, here because "ls" is not a rooted
  // path.
  EXPECT_LE(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", "ls", nullptr, nullptr, SW_SHOW)), 32);

  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  // ResolveProgram drops the ".exe" suffix to find the built program.
  std::string withExe = TestProgram("win32_probe") + ".exe";
  info.lpFile = withExe.c_str();
  info.lpParameters = "exit-with 5";
  ASSERT_TRUE(ShellExecuteExA(&info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 5u);
  CloseHandle(info.hProcess);
}

}  // namespace
