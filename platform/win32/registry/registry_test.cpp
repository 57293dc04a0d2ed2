/*
 * Tests the registry end to end through the Win32 A functions, each test against a fresh state
 * root. The fixture points OSTREL_ROOT at a new folder and drops the state root and hive caches in
 * both SetUp and TearDown, so no hive carries over between tests. Cross-process cases start the
 * registry_test_helper binary from the test's own directory with posix_spawn. Its stdout and
 * stderr go to files under the state root, or stdout comes through a pipe when the test must act
 * while the helper is still running. Small wrappers such as Create, SetText, Query and SubkeyNames
 * keep the Reg* calls short and report failures through gtest expectations.
 */
#include "ostrel/registry.h"
// The umbrella header after ours: the shared access-right macros must agree.
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/stateroot.h"
#include "registry_test_values.h"

extern char** environ;

namespace ostrel {
namespace {

using regtest::Bytes;
using regtest::TypedValues;

// Each test gets an empty state root of its own (inherited by its helper
// processes), so the tests also stay apart when one process runs them all.
class RegistryTest : public ::testing::Test {
 protected:
  // Whatever runs the tests must set OSTREL_ROOT; each test's own root sits beneath it.
  void SetUp() override {
    const char* outer = std::getenv("OSTREL_ROOT");
    ASSERT_NE(outer, nullptr);
    outerRoot_ = outer;
    // A short root of its own per test: the state root's length is bounded.
    static int serial = 0;
    // serial is static, so folder numbers keep rising across all tests in the process: reg1, reg2
    // and so on.
    std::string root = outerRoot_ + "/reg" + std::to_string(++serial);
    std::error_code ec;
    // The error_code form keeps a missing folder from counting as a failure.
    std::filesystem::remove_all(root, ec);  // left by an earlier repeat
    setenv("OSTREL_ROOT", root.c_str(), 1);
    unsetenv("OSTREL_USER");
    // The state root is reset only after OSTREL_ROOT changes, and the hive caches are dropped
    // after that. TearDown repeats the same resets, so whatever a test changed is undone before
    // the next test starts.
    ResetStateRootForTests();
    RegDropCachesForTests();
    RegSetBootIdForTests("");
  }
  void TearDown() override {
    // Restores the outer root, so code that runs after the test sees what it saw before.
    setenv("OSTREL_ROOT", outerRoot_.c_str(), 1);
    unsetenv("OSTREL_USER");
    ResetStateRootForTests();
    RegDropCachesForTests();
    RegSetBootIdForTests("");
  }

  // The machine hive's file name: the stem "machine" plus the ".hive" suffix that ListUserHives
  // also matches.
  static std::string MachineHiveFile() { return StateDir("registry") + "/machine.hive"; }

  struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
  };

  static std::string HelperPath() {
    char self[4096];
    // readlink adds no terminator, so the string is built from the length it returns; one byte of
    // the buffer is kept back.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // Without /proc the bare name is used, which posix_spawn resolves relative to the working
    // directory.
    if (n <= 0) return "registry_test_helper";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "registry_test_helper";
  }

  // Starts the helper with `args` and extra "NAME=value" environment entries;
  // its stdout comes back through *outFd when asked for, else to a file.
  static pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& outFile, const std::string& errFile, int* outFd = nullptr) {
    std::string helper = HelperPath();
    std::vector<char*> argv;
    argv.push_back(helper.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Copied so that data() gives writable pointers that stay valid until posix_spawn returns. The
    // extra entries go before the inherited environment.
    std::vector<std::string> envStore(env);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (outFd) {
      // The child gets the pipe's write end as its stdout and closes both original descriptors.
      if (pipe(pipeFds) != 0) return -1;
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
      posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
      posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, so pid is forced to -1 for the
    // callers' checks.
    if (posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (outFd) {
      // The parent drops its write end too, so a read returns end-of-file once the child is gone;
      // ReadLines relies on this.
      close(pipeFds[1]);
      *outFd = pipeFds[0];
    }
    return pid;
  }

  static Run RunHelper(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    static int serial = 0;
    // Output files go under the per-test state root, and serial keeps them apart when one test
    // runs the helper several times.
    std::string base = StateRoot() + "/helper-" + std::to_string(++serial);
    Run run;
    pid_t pid = Spawn(args, env, base + ".out", base + ".err");
    // A failed spawn returns exitCode -1 with empty output.
    if (pid < 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    // A helper killed by a signal also reports -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ReadWholeFile(base + ".out", run.out);
    ReadWholeFile(base + ".err", run.err);
    return run;
  }

  std::string outerRoot_;
};

// Uses EXPECT rather than ASSERT, so a failure is recorded with its path and the test goes on with
// a null key.
HKEY Create(HKEY root, const char* path, DWORD options = REG_OPTION_NON_VOLATILE, REGSAM sam = KEY_ALL_ACCESS,
            DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, options, sam, nullptr, &key, disposition), ERROR_SUCCESS)
      << path;
  return key;
}

LONG SetText(HKEY key, const char* name, const char* text) {
  // The size counts the terminator, as REG_SZ data does, so "x" is 2 bytes.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text) + 1));
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Reads a value whole; the result code, type and bytes.
LONG Query(HKEY key, const char* name, DWORD* type, std::string* data) {
  // Asks for the size with a null buffer first, then reads into a buffer of exactly that size.
  DWORD size = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  data->assign(size, '\0');
  return RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<LPBYTE>(data->data()), &size);
}

std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  // Counts up until a call fails; any code other than ERROR_NO_MORE_ITEMS at that point is a test
  // failure.
  for (DWORD i = 0;; ++i) {
    char name[300];
    DWORD cch = sizeof name;
    LONG rc = RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      break;
    }
    // The count written back excludes the terminator.
    EXPECT_EQ(cch, std::strlen(name));
    names.emplace_back(name);
  }
  return names;
}

void ExpectTypedValues(HKEY root, const char* path) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(root, path, 0, KEY_READ, &key), ERROR_SUCCESS) << path;
  // Each entry from TypedValues carries a name, a type and the exact bytes expected.
  for (const auto& v : TypedValues()) {
    DWORD type = 0;
    std::string data;
    EXPECT_EQ(Query(key, v.name.c_str(), &type, &data), ERROR_SUCCESS) << v.name;
    EXPECT_EQ(type, v.type) << v.name;
    EXPECT_EQ(data, v.data) << v.name;
  }
  RegCloseKey(key);
}

void WriteTypedValues(HKEY root, const char* path) {
  HKEY key = Create(root, path);
  for (const auto& v : TypedValues()) {
    ASSERT_EQ(RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                             static_cast<DWORD>(v.data.size())),
              ERROR_SUCCESS)
        << v.name;
  }
  RegCloseKey(key);
}

// --- Values of every type, within and across processes ---

TEST_F(RegistryTest, EveryValueTypeRoundTripsBetweenProcessesInEveryHive) {
  // Set before any HKEY_CURRENT_USER call, so the current user's hive is alice's.
  setenv("OSTREL_USER", "alice", 1);
  struct Case {
    HKEY root;
    const char* rootName;
    const char* path;
  };
  // HKEY_USERS paths begin with a user id, so that case writes into bob's hive.
  const Case cases[] = {
      {HKEY_LOCAL_MACHINE, "HKLM", "SOFTWARE\\Tolvane\\Ostrel Disc"},
      {HKEY_CURRENT_USER, "HKCU", "Software\\Tolvane\\Format CD/DVD/BD"},
      {HKEY_USERS, "HKU", "bob\\Software\\Vevid"},
      {HKEY_CLASSES_ROOT, "HKCR", "CLSID\\{0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rootName);
    // mine is written here and checked by the helper; theirs is written by the helper and checked
    // here.
    std::string mine = std::string(c.path) + "\\FromTest";
    std::string theirs = std::string(c.path) + "\\FromHelper";
    WriteTypedValues(c.root, mine.c_str());
    Run check = RunHelper({"check-types", c.rootName, mine});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    Run write = RunHelper({"write-types", c.rootName, theirs});
    ASSERT_EQ(write.exitCode, 0) << write.err;
    ExpectTypedValues(c.root, theirs.c_str());
  }
  // HKEY_CURRENT_USER is alice's hive, HKEY_CLASSES_ROOT the machine's classes.
  ExpectTypedValues(HKEY_USERS, "ALICE\\Software\\Tolvane\\Format CD/DVD/BD\\FromHelper");
  ExpectTypedValues(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{0}\\FromTest");
}

TEST_F(RegistryTest, QueryValueReportsSizeTypeAndShortBuffers) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q");
  ASSERT_EQ(SetText(key, "Directory", "C:\\Ostrel\\"), ERROR_SUCCESS);

  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "directory", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 11u);

  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof small;
  type = 0;
  // A 4-byte buffer is too small. The call fails but still fills in the size needed and the type.
  EXPECT_EQ(RegQueryValueExA(key, "Directory", nullptr, &type, reinterpret_cast<LPBYTE>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  char exact[11];
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key, "Directory", nullptr, nullptr, reinterpret_cast<LPBYTE>(exact), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(exact, "C:\\Ostrel\\");

  // A missing name gives ERROR_FILE_NOT_FOUND, and a data buffer with no size pointer is refused
  // as a parameter error.
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(key, "Directory", nullptr, nullptr, reinterpret_cast<LPBYTE>(exact), nullptr),
            ERROR_INVALID_PARAMETER);
  // Null data with a nonzero size gives ERROR_NOACCESS.
  EXPECT_EQ(RegSetValueExA(key, "Null", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);

  // A new type and size replace the old under the first name's spelling.
  ASSERT_EQ(SetDword(key, "DIRECTORY", 7), ERROR_SUCCESS);
  std::string data;
  EXPECT_EQ(Query(key, "Directory", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  // The DWORD 7 as four bytes, low byte first.
  EXPECT_EQ(data, Bytes("\x07\x00\x00\x00"));
  char name[32];
  DWORD cch = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Directory");

  // Deletion ignores case too, so a second delete finds nothing.
  EXPECT_EQ(RegDeleteValueA(key, "directory"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "Directory"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(key, "Directory", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

// --- Keys ---

TEST_F(RegistryTest, KeysAreCreatedOpenedAndDeletedAsWindowsDoes) {
  DWORD disposition = 0;
  // The missing parent keys are made as well, and the disposition reports a new key.
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Ostrel Disc", 0, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(key);
  // A different case and a trailing backslash still reach the same key, which is now reported as
  // opened.
  key = Create(HKEY_LOCAL_MACHINE, "software\\TOLVANE\\ostrel disc\\", 0, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  HKEY tolvane = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\tolvane", 0, KEY_READ, &tolvane), ERROR_SUCCESS);
  // Enumeration gives the stored spelling, not the spelling used to open the key.
  EXPECT_EQ(SubkeyNames(tolvane), std::vector<std::string>{"Ostrel Disc"});

  // A key with subkeys stays; a leaf goes, and handles to it see it gone.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane"), ERROR_ACCESS_DENIED);
  // Deleting a key that does not exist gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Nothing"), ERROR_FILE_NOT_FOUND);
  // Deletes through a handle to the parent, using the name in a different case.
  EXPECT_EQ(RegDeleteKeyA(tolvane, "OSTREL DISC"), ERROR_SUCCESS);
  EXPECT_EQ(SetText(key, "Directory", "x"), ERROR_KEY_DELETED);
  HKEY sub = nullptr;
  // Creating below a deleted key also gives ERROR_KEY_DELETED, and the path no longer opens.
  EXPECT_EQ(RegCreateKeyExA(key, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Ostrel Disc", 0, KEY_READ, &sub),
            ERROR_FILE_NOT_FOUND);
  // A failed open leaves the output handle null.
  EXPECT_EQ(sub, nullptr);
  // The parent's handle still works.
  EXPECT_EQ(RegFlushKey(tolvane), ERROR_SUCCESS);

  // A key made again under the same name is a new key: the old handle stays dead.
  HKEY again = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Ostrel Disc", 0, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(SetText(key, "Directory", "x"), ERROR_KEY_DELETED);
  EXPECT_EQ(SetText(again, "Directory", "x"), ERROR_SUCCESS);
  for (HKEY k : {key, tolvane, again}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // The base key itself, named by an empty subkey, cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, EnumerationListsKeysByNameAndValuesInOrderSet) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SYSTEM\\Enum");
  // Subkeys are made in mixed order and case and closed at once.
  for (const char* name : {"beta", "Alpha", "gamma", "Delta"}) RegCloseKey(Create(key, name));
  for (const char* name : {"Zulu", "alpha", "Mike"}) ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetText(key, "Long", "0123456789"), ERROR_SUCCESS);

  // Subkeys are listed sorted by name, ignoring case; the values below keep the order they were
  // set in.
  EXPECT_EQ(SubkeyNames(key), (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));

  char name[8];
  DWORD cch = 5;  // "gamma" needs six with its terminator
  EXPECT_EQ(RegEnumKeyExA(key, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = sizeof name;
  // Index 4 is one past the last of the four subkeys.
  EXPECT_EQ(RegEnumKeyExA(key, 4, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    cch = sizeof name;
    LONG rc = RegEnumValueA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // On success cch is the name length without the terminator, which is used to build the string.
    values.emplace_back(name, cch);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"Zulu", "alpha", "Mike", "Long"}));

  char data[4];
  DWORD cb = sizeof data;
  DWORD type = 0;
  cch = sizeof name;
  // Value 3 is "Long". Its 11 bytes do not fit the 4-byte buffer, yet the call still reports the
  // size and type.
  EXPECT_EQ(RegEnumValueA(key, 3, name, &cch, nullptr, &type, reinterpret_cast<LPBYTE>(data), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 11u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  DWORD subkeys = 0, maxSubkey = 0, count = 0, maxName = 0, maxData = 0;
  EXPECT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &count, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 4u);
  // The longest subkey name is 5 characters ("Alpha", "Delta", "gamma") and the longest value name
  // is 5 ("alpha"), both counted without terminators; the largest data is 11 bytes.
  EXPECT_EQ(maxSubkey, 5u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(maxName, 5u);
  EXPECT_EQ(maxData, 11u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, KeysRecordTheirLastWriteTimeFromTheClock) {
  // A virtual clock makes the stored time exact.
  VirtualClockScope clock;
  Clock::Instance().SetWallMicros(1'000'000'000LL * 1'000'000);  // 2001-09-09 01:46:40 UTC
  // Seconds since 1970, plus 11,644,473,600 seconds back to 1601, times 10,000,000
  // hundred-nanosecond units per second.
  const uint64_t expected = (1'000'000'000ULL + 11'644'473'600ULL) * 10'000'000ULL;
  // Enumeration reports Child's time and RegQueryInfoKey reports Timed's; both keys are made at
  // the fixed clock time.
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Timed\\Child");
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Timed", 0, KEY_READ, &key), ERROR_SUCCESS);
  FILETIME fromEnum{};
  FILETIME fromInfo{};
  char name[16];
  DWORD cch = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, &fromEnum), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &fromInfo),
            ERROR_SUCCESS);
  // FILETIME splits its 64-bit count into two DWORD halves.
  EXPECT_EQ(fromEnum.dwLowDateTime | (uint64_t{fromEnum.dwHighDateTime} << 32), expected);
  EXPECT_EQ(fromInfo.dwLowDateTime | (uint64_t{fromInfo.dwHighDateTime} << 32), expected);
  RegCloseKey(key);
}

TEST_F(RegistryTest, BadPathsAndHandlesGiveWin32Errors) {
  HKEY key = nullptr;
  // SplitPath rejects a 256-character part as over the name limit with ERROR_INVALID_PARAMETER,
  // and a leading or doubled backslash with ERROR_BAD_PATHNAME.
  const std::string longName(256, 'k');
  struct PathCase {
    std::string path;
    LONG expected;
  };
  const PathCase paths[] = {
      {"\\SOFTWARE", ERROR_BAD_PATHNAME},
      {"SOFTWARE\\\\Tolvane", ERROR_BAD_PATHNAME},
      {"SOFTWARE\\" + longName, ERROR_INVALID_PARAMETER},
  };
  for (const PathCase& c : paths) {
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              c.expected)
        << c.path;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, KEY_READ, &key), c.expected) << c.path;
  }
  // A null result pointer is refused, and so is options value 0x40.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A", 0, nullptr, 0x40, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);

  HKEY closed = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Closed");
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  // A null handle, a value never handed out, a closed handle and the sign-extended 0x80000004 are
  // each refused by every call.
  for (HKEY bad : {static_cast<HKEY>(nullptr), reinterpret_cast<HKEY>(0x1234), closed,
                   reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000004)))}) {
    char name[16];
    DWORD cch = sizeof name;
    DWORD size = 0;
    EXPECT_EQ(RegOpenKeyExA(bad, "x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyExA(bad, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(bad, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetText(bad, "x", "y"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteValueA(bad, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteKeyA(bad, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumKeyExA(bad, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumValueA(bad, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegFlushKey(bad), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
  }
  // Closing a predefined key succeeds.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// --- Access rights ---

TEST_F(RegistryTest, HandleRefusesWhatItWasNotOpenedFor) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights"));
  struct Case {
    REGSAM opened;
    const char* operation;
    LONG expected;
  };
  // The query case looks up a missing value, so ERROR_FILE_NOT_FOUND shows the rights check
  // passed. Enumerating the values of the empty key works the same way.
  const Case cases[] = {
      {KEY_READ, "set", ERROR_ACCESS_DENIED},          {KEY_READ, "query", ERROR_FILE_NOT_FOUND},
      {KEY_READ, "create", ERROR_ACCESS_DENIED},       {KEY_READ, "delete value", ERROR_ACCESS_DENIED},
      {KEY_WRITE, "set", ERROR_SUCCESS},               {KEY_WRITE, "query", ERROR_ACCESS_DENIED},
      {KEY_WRITE, "enum keys", ERROR_ACCESS_DENIED},   {KEY_QUERY_VALUE, "enum keys", ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, "enum values", ERROR_NO_MORE_ITEMS},
      {KEY_ENUMERATE_SUB_KEYS, "enum values", ERROR_ACCESS_DENIED},
      {KEY_SET_VALUE, "create", ERROR_ACCESS_DENIED},  {KEY_CREATE_SUB_KEY, "create", ERROR_SUCCESS},
      {GENERIC_READ, "set", ERROR_ACCESS_DENIED},      {KEY_ALL_ACCESS, "create", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " with rights " + std::to_string(c.opened));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, c.opened, &key), ERROR_SUCCESS);
    std::string op = c.operation;
    char name[16];
    DWORD cch = sizeof name;
    DWORD size = 0;
    LONG rc = -1;
    if (op == "set") rc = SetText(key, "V", "x");
    if (op == "query") rc = RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size);
    if (op == "delete value") rc = RegDeleteValueA(key, "V");
    if (op == "enum keys") rc = RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (op == "enum values") rc = RegEnumValueA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
    // Sub is deleted straight away, so every case starts from the same key.
    if (op == "create") {
      HKEY sub = nullptr;
      rc = RegCreateKeyExA(key, "Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
      if (rc == ERROR_SUCCESS) RegCloseKey(sub);
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights\\Sub");
    }
    EXPECT_EQ(rc, c.expected);
    RegCloseKey(key);
    HKEY clean = nullptr;
    // Any value V that a case set is removed through a separate handle before the next case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, KEY_SET_VALUE, &clean), ERROR_SUCCESS);
    RegDeleteValueA(clean, "V");
    RegCloseKey(clean);
  }
}

TEST_F(RegistryTest, RestrictedKeyRefusesOpensForMoreThanItAllows) {
  const char* classKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E965-E325-11CE-BFC1-08002BE10318}";
  HKEY key = Create(HKEY_LOCAL_MACHINE, classKey);
  // Seven bytes: "imapi", its terminator and the list's closing terminator.
  ASSERT_EQ(RegSetValueExA(key, "LowerFilters", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>("imapi\0\0"), 7),
            ERROR_SUCCESS);
  // Made before the restriction, so this subkey has no limit of its own.
  RegCloseKey(Create(key, "0000"));
  RegCloseKey(key);
  // RegRestrictKey limits the rights any open of the key may get; a missing key gives
  // ERROR_FILE_NOT_FOUND.
  ASSERT_EQ(RegRestrictKey(HKEY_LOCAL_MACHINE, classKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(RegRestrictKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Nothing", KEY_READ), ERROR_FILE_NOT_FOUND);

  for (REGSAM sam : {static_cast<REGSAM>(KEY_ALL_ACCESS), static_cast<REGSAM>(KEY_WRITE),
                     static_cast<REGSAM>(KEY_SET_VALUE), static_cast<REGSAM>(GENERIC_WRITE)}) {
    // Each of these asks for a right outside KEY_READ, so the open fails and leaves key null.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, sam, &key), ERROR_ACCESS_DENIED) << sam;
    EXPECT_EQ(key, nullptr);
  }
  // Creating over the existing restricted key is held to the same limit.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);

  // The most it allows is reading; another process is held to the same limit.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, MAXIMUM_ALLOWED, &key), ERROR_SUCCESS);
  std::string data;
  DWORD type = 0;
  EXPECT_EQ(Query(key, "LowerFilters", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Bytes("imapi\0\0"));
  EXPECT_EQ(SetText(key, "LowerFilters", "OstrelHLP"), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExA(key, "0001", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  // The helper prints the numeric result code of its call, so these lines compare another
  // process's results.
  Run set = RunHelper({"set", "HKLM", classKey, "LowerFilters", "OstrelHLP"});
  EXPECT_EQ(set.out, "5\n");
  Run open = RunHelper({"open", "HKLM", classKey});
  EXPECT_EQ(open.out, "0\n");

  // A key that does not allow DELETE stays; its unrestricted subkey goes.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, std::string(classKey).append("\\0000").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, classKey), ERROR_ACCESS_DENIED);

  // New subkeys inherit their parent's limit.
  ASSERT_EQ(RegRestrictKey(HKEY_LOCAL_MACHINE, classKey, KEY_READ | KEY_CREATE_SUB_KEY), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, KEY_READ | KEY_CREATE_SUB_KEY, &key), ERROR_SUCCESS);
  // A new subkey takes its parent's limit. Asking for KEY_SET_VALUE at creation fails, KEY_READ
  // works, and a later open for KEY_SET_VALUE is refused.
  EXPECT_EQ(RegCreateKeyExA(key, "0002", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegCreateKeyExA(key, "0002", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_SUCCESS);
  RegCloseKey(sub);
  EXPECT_EQ(RegOpenKeyExA(key, "0002", 0, KEY_SET_VALUE, &sub), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

// --- Volatile keys ---

TEST_F(RegistryTest, VolatileKeysLiveUntilTheMachineRestarts) {
  DWORD disposition = 0;
  HKEY stable = Create(HKEY_LOCAL_MACHINE, "SYSTEM\\Run\\Kept");
  // Making the volatile leaf also makes the missing Session key; later checks show Session is
  // volatile too.
  HKEY vol = Create(HKEY_LOCAL_MACHINE, "SYSTEM\\Run\\Session\\Now", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(SetText(vol, "State", "busy"), ERROR_SUCCESS);
  // Opening an existing volatile key with the non-volatile option leaves it as it is; the
  // disposition says it was opened.
  HKEY again = Create(HKEY_LOCAL_MACHINE, "SYSTEM\\Run\\Session\\Now", REG_OPTION_NON_VOLATILE, KEY_READ, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);

  HKEY child = nullptr;
  // Non-volatile children are refused directly under a volatile key, and also deeper down, where
  // intermediate keys would be made under it.
  EXPECT_EQ(RegCreateKeyExA(vol, "Stable", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Run\\Session\\A\\B", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  RegCloseKey(Create(vol, "Inner", REG_OPTION_VOLATILE));
  ASSERT_EQ(SetText(stable, "State", "kept"), ERROR_SUCCESS);

  // Other processes of this boot see it; a process after a restart does not.
  EXPECT_EQ(RunHelper({"get", "HKLM", "SYSTEM\\Run\\Session\\Now", "State"}).out, "0 busy\n");
  // OSTREL_TEST_BOOT_ID makes the helper run as if after a restart: Session is gone there, while
  // Kept keeps its value.
  EXPECT_EQ(RunHelper({"open", "HKLM", "SYSTEM\\Run\\Session"}, {"OSTREL_TEST_BOOT_ID=next-boot"}).out, "2\n");
  EXPECT_EQ(RunHelper({"get", "HKLM", "SYSTEM\\Run\\Kept", "State"}, {"OSTREL_TEST_BOOT_ID=next-boot"}).out,
            "0 kept\n");
  // A write after the restart makes the loss permanent, even for this boot.
  EXPECT_EQ(RunHelper({"set", "HKLM", "SYSTEM\\Run\\Kept", "Other", "x"}, {"OSTREL_TEST_BOOT_ID=next-boot"}).out,
            "0\n");
  // This process now takes the new boot id too, so its handle to the volatile key reports the key
  // deleted.
  RegSetBootIdForTests("next-boot");
  EXPECT_EQ(SetText(vol, "State", "idle"), ERROR_KEY_DELETED);
  RegSetBootIdForTests("");
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Run\\Session", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  // Only SYSTEM remains at the top of HKLM, since this test made keys nowhere else.
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE), std::vector<std::string>{"SYSTEM"});
  RegCloseKey(vol);
  RegCloseKey(stable);
}

// --- User hives ---

TEST_F(RegistryTest, UserHivesAreSeparateAndCurrentUserFollowsTheSetting) {
  // A mixed-case id, whose spelling the hive listing keeps.
  setenv("OSTREL_USER", "Alice", 1);
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Vevid UR/OZA/RU");
  ASSERT_EQ(SetText(key, "Owner", "alice"), ERROR_SUCCESS);
  RegCloseKey(key);
  key = Create(HKEY_USERS, "Bob\\Software\\Vevid UR/OZA/RU");
  ASSERT_EQ(SetText(key, "Owner", "bob"), ERROR_SUCCESS);
  RegCloseKey(key);
  RegCloseKey(Create(HKEY_USERS, "S-1-5-21-1000\\Software"));

  // Listed in folded-id order, each with the case it was created with.
  EXPECT_EQ(SubkeyNames(HKEY_USERS), (std::vector<std::string>{"Alice", "Bob", "S-1-5-21-1000"}));
  // The helper reaches Alice's hive through the lower-case id, and with OSTREL_USER=bob its
  // HKEY_CURRENT_USER is Bob's hive.
  EXPECT_EQ(RunHelper({"get", "HKU", "alice\\Software\\Vevid UR/OZA/RU", "Owner"}).out, "0 alice\n");
  EXPECT_EQ(RunHelper({"get", "HKCU", "Software\\Vevid UR/OZA/RU", "Owner"}, {"OSTREL_USER=bob"}).out, "0 bob\n");
  HKEY none = nullptr;
  // A user without a hive cannot be opened. A whole hive cannot be deleted, and HKEY_USERS itself
  // holds no values.
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, "Carol", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, "Bob"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExA(HKEY_USERS, "x", 0, REG_NONE, nullptr, 0), ERROR_ACCESS_DENIED);

  // Enumerating and opening every hive in turn, as the tray program does.
  HKEY users = nullptr;
  // A null subkey opens HKEY_USERS itself.
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, nullptr, 0, KEY_READ, &users), ERROR_SUCCESS);
  std::vector<std::string> owners;
  for (const std::string& id : SubkeyNames(users)) {
    HKEY hive = nullptr;
    ASSERT_EQ(RegOpenKeyExA(users, id.c_str(), 0, KEY_ALL_ACCESS, &hive), ERROR_SUCCESS) << id;
    char owner[16] = {};
    // RegQueryValueA takes its size as a LONG.
    LONG cb = sizeof owner;
    if (RegQueryValueA(hive, "Software\\Vevid UR/OZA/RU", owner, &cb) == ERROR_SUCCESS) owners.emplace_back(owner);
    RegCloseKey(hive);
  }
  // Through a read-only handle to HKEY_USERS: keys inside a hive can be made,
  // new hives cannot.
  HKEY made = nullptr;
  EXPECT_EQ(RegCreateKeyExA(users, "Bob\\Software\\New", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(made);
  EXPECT_EQ(RegCreateKeyExA(users, "Dave\\Software", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(users);
  // RegQueryValue reads the default value, which these keys do not have.
  EXPECT_EQ(owners, (std::vector<std::string>{"", ""}));
}

TEST_F(RegistryTest, OldFormsWorkOnDefaultValues) {
  // Creates SOFTWARE\Old and sets its default value.
  ASSERT_EQ(RegSetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", REG_SZ, "text", 0), ERROR_SUCCESS);
  char text[8];
  LONG cb = sizeof text;
  EXPECT_EQ(RegQueryValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", text, &cb), ERROR_SUCCESS);
  EXPECT_STREQ(text, "text");
  // 5 bytes: "text" and its terminator. A 2-byte buffer gets ERROR_MORE_DATA and the same needed
  // size.
  EXPECT_EQ(cb, 5);
  cb = 2;
  EXPECT_EQ(RegQueryValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", text, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 5);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\New", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "software\\old", &key), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(key), std::vector<std::string>{"New"});
  // REG_DWORD is refused by this old form.
  EXPECT_EQ(RegSetValueA(key, nullptr, REG_DWORD, "x", 0), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

// --- Several processes, crashes and damage ---

TEST_F(RegistryTest, ConcurrentWritersInSeveralProcessesLoseNoUpdate) {
  // 6 writers set 60 values each, 360 in all, while this process adds 60 of its own.
  constexpr int kWriters = 6;
  constexpr int kEach = 60;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    std::string base = StateRoot() + "/writer-" + std::to_string(w);
    // Each writer gets its own name prefix. Values are named "w<writer>-<index>" and hold the
    // index, as the checks below read back.
    pids.push_back(Spawn({"writer", "SOFTWARE\\Shared", "w" + std::to_string(w), std::to_string(kEach)}, {},
                         base + ".out", base + ".err"));
    ASSERT_GT(pids.back(), 0);
  }
  // This process writes into the same hive meanwhile.
  HKEY mine = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mine");
  // Written while the helpers are running, so this process competes for the same machine hive.
  for (int i = 0; i < kEach; ++i) ASSERT_EQ(SetDword(mine, ("m-" + std::to_string(i)).c_str(), i), ERROR_SUCCESS);
  RegCloseKey(mine);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // A lost update would show here as fewer than 360 values.
  EXPECT_EQ(count, static_cast<DWORD>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      std::string data;
      DWORD type = 0;
      std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
      ASSERT_EQ(Query(key, name.c_str(), &type, &data), ERROR_SUCCESS) << name;
      DWORD value = 0;
      // The first 4 bytes of the data read as a DWORD.
      std::memcpy(&value, data.data(), sizeof value);
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
  }
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mine", 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, static_cast<DWORD>(kEach));
  RegCloseKey(key);
}

// Counts directory entries whose names contain ".tmp.", each match adding one.
size_t CountTempFiles(const std::string& folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) count += std::string(e->d_name).find(".tmp.") != std::string::npos;
    closedir(dir);
  }
  return count;
}

// Reads from `fd` until `lines` whole lines have come (or the writer is gone).
std::string ReadLines(int fd, int lines) {
  std::string text;
  char c = 0;
  // Reads one byte at a time so that nothing past the wanted lines is consumed; a read of 0 bytes
  // or an error ends the loop early.
  while (lines > 0 && read(fd, &c, 1) == 1) {
    text += c;
    lines -= c == '\n';
  }
  return text;
}

TEST_F(RegistryTest, WriterKilledMidWriteLeavesTheOldOrTheNewValue) {
  // 1 MiB, so that a kill can land partway through a write.
  constexpr size_t kSize = 1 << 20;
  // The writer sets the value whole once (round 1), then stops itself at one
  // step of writing round 2 and is killed there. Until the rename the old
  // value stands and the temporary file is left behind; after it, the new.
  // The last case leaves its temporary file for the sweep checked below.
  struct Case {
    AtomicWriteStep step;
    unsigned expectedRound;
    size_t tempFilesLeft;
  };
  // Only the rename case shows round 2 and leaves no temporary file behind.
  const Case cases[] = {
      {AtomicWriteStep::kRenamed, 2, 0}, {AtomicWriteStep::kCreated, 1, 1}, {AtomicWriteStep::kHalfWritten, 1, 1},
      {AtomicWriteStep::kWritten, 1, 1}, {AtomicWriteStep::kSynced, 1, 1},
  };
  for (const Case& c : cases) {
    std::string step = AtomicWriteStepName(c.step);
    SCOPED_TRACE("killed at " + step);
    int out = -1;
    std::string err = StateRoot() + "/churn.err";
    // Stdout comes through a pipe, so the test knows which step the writer reached before killing
    // it.
    pid_t pid = Spawn({"churn", "SOFTWARE\\Churn", std::to_string(kSize), step}, {}, "", err, &out);
    ASSERT_GT(pid, 0);
    // The writer prints "written" after round 1, then the step name when it stops there.
    EXPECT_EQ(ReadLines(out, 2), "written\n" + step + "\n");
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    // A normal exit would mean the writer never stopped at the step.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
    EXPECT_EQ(CountTempFiles(StateDir("registry")), c.tempFilesLeft);

    // A fresh process loads the hive; so does this one, and the value is whole.
    EXPECT_EQ(RunHelper({"open", "HKLM", "SOFTWARE\\Churn"}).out, "0\n");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Churn", 0, KEY_READ, &key), ERROR_SUCCESS);
    std::string data;
    DWORD type = 0;
    ASSERT_EQ(Query(key, "Big", &type, &data), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(data.size(), kSize);
    unsigned written = 0;
    // Bytes 0 to 3, low byte first, hold the round number.
    for (int i = 0; i < 4; ++i) written |= static_cast<unsigned>(static_cast<uint8_t>(data[i])) << (8 * i);
    EXPECT_EQ(written, c.expectedRound);
    // RoundValue rebuilds the whole expected value for that round, so a mix of two rounds fails
    // here.
    ASSERT_TRUE(data == regtest::RoundValue(kSize, written)) << "value of round " << written << " is torn";
  }
  // The next write clears the temporary files the killed writers left.
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\After");
  ASSERT_EQ(SetText(key, "x", "y"), ERROR_SUCCESS);
  RegCloseKey(key);
  // Dropping the caches makes the next Create load the hive from disk again before writing.
  RegDropCachesForTests();
  key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\After");
  ASSERT_EQ(SetText(key, "x", "z"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(CountTempFiles(StateDir("registry")), 0u);
}

TEST_F(RegistryTest, DamagedStoreIsReportedAndNeverReplaced) {
  struct Damage {
    const char* what;
    void (*apply)(std::string& bytes);
  };
  // Each damage is applied to a freshly written machine hive file.
  const Damage damages[] = {
      {"flipped body byte", [](std::string& b) { b[b.size() - 3] ^= 0x40; }},
      {"flipped header byte", [](std::string& b) { b[20] ^= 0x01; }},
      {"truncated", [](std::string& b) { b.resize(b.size() - 10); }},
      {"shorter than a header", [](std::string& b) { b.resize(20); }},
      {"empty", [](std::string& b) { b.clear(); }},
      {"not a hive", [](std::string& b) { b = "Windows Registry Editor Version 5.00\r\n"; }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    RegDropCachesForTests();
    std::string file = MachineHiveFile();
    // Removes the previous case's damaged file, so Create starts a new hive.
    unlink(file.c_str());
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Ostrel Disc");
    ASSERT_EQ(SetText(key, "Directory", "C:\\Ostrel\\"), ERROR_SUCCESS);
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(file, bytes));
    d.apply(bytes);
    // Written atomically, so the whole file content is exactly the damaged bytes.
    ASSERT_TRUE(AtomicWriteFile(file, bytes));

    // This process still holds the old hive, yet it must not write it over the damage.
    ::testing::internal::CaptureStderr();
    // The write fails with ERROR_BADDB instead of saving the cached copy over the damaged file.
    EXPECT_EQ(SetText(key, "Directory", "D:\\"), ERROR_BADDB);
    HKEY other = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other,
                              nullptr),
              ERROR_BADDB);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(file), std::string::npos) << said;
    // Two failing calls produce a single stderr line, which names the file.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    Run open = RunHelper({"open", "HKLM", "SOFTWARE\\Tolvane\\Ostrel Disc"});
    // A new process fails to load the hive too, names the file on its stderr, and prints the same
    // code for both open and set.
    EXPECT_EQ(open.out, "1009\n");
    EXPECT_NE(open.err.find(file), std::string::npos) << open.err;
    EXPECT_EQ(RunHelper({"set", "HKLM", "SOFTWARE\\Tolvane", "Directory", "E:\\"}).out, "1009\n");
    RegDropCachesForTests();
    // After the drop, this process reloads the file and also reports ERROR_BADDB.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &other), ERROR_BADDB);
    RegCloseKey(key);

    std::string after;
    ASSERT_TRUE(ReadWholeFile(file, after));
    EXPECT_TRUE(after == bytes) << "the damaged hive was changed";
    // Other hives are unaffected.
    HKEY user = Create(HKEY_CURRENT_USER, "Software");
    EXPECT_EQ(SetText(user, "x", "y"), ERROR_SUCCESS);
    RegCloseKey(user);
  }
}

}  // namespace
}  // namespace ostrel
