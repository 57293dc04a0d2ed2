/*
 * Starts programs for CreateProcessA and the ShellExecute calls, reports when they end, and
 * converts between command-line strings and argument lists. Both entry points accept only a path
 * that starts with a slash or backslash, turn it into an executable file with ResolveProgram,
 * split the arguments with SplitCommandLine and hand them to Start. Start posix_spawns the program
 * and detaches a thread that waitpids for it. That thread records the exit code and sets finished
 * under ObjectLock(), then wakes waiters, so a wait on the process handle ends once the child is
 * reaped. GetCommandLineA goes the other way and joins this process's own arguments with
 * QuoteArgument.
 */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <strings.h>
#include <thread>

#include "kernel_objects.h"
#include "ostrel/win32_process.h"

extern char** environ;

namespace ostrel {

// Splits on runs of spaces and tabs outside quotes. Quote marks switch quoting and are dropped, so
// a"b c"d gives one argument, ab cd. Backslashes are literal unless a run of them ends at a quote:
// then each pair gives one backslash, and an odd one left over makes the quote literal. For a\\\"b
// the three backslashes give one backslash and a literal quote, so the result is a\"b.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        // Inside quotes, "" gives a literal quote and quoting stays on. Outside quotes, the same
        // pair opens and closes an empty quote.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    // An argument is pushed whenever a token started, even if it produced no characters, so the
    // line "" x gives {"", "x"}.
    args.push_back(arg);
  }
  return args;
}

// Returns arg as it is when it is non-empty and has no space, tab or quote. Otherwise it wraps arg
// in quotes. Backslashes that come before a quote are doubled, and one more is added to escape the
// quote. For a\"b the result is "a\\\"b", which SplitCommandLine turns back into a\"b.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

}  // namespace ostrel

namespace {
using namespace ostrel::detail;

class Process : public KernelObject {
 public:
  Process() : KernelObject(ObjectType::Process) {}
  // Once finished is set, the object stays signalled. A wait consumes nothing, so every waiter
  // sees the end.
  bool IsSignaled(DWORD) override { return finished; }
  bool TryAcquire(DWORD, bool*) override { return finished; }
  pid_t pid = 0;
  bool finished = false;  // guarded by ObjectLock()
  // Stays STILL_ACTIVE until the reaper thread in Start writes the real code.
  DWORD exitCode = STILL_ACTIVE;
};

bool IsExecutable(const std::string& path) {
  struct stat st;
  // Requires a regular file the caller may execute, so a folder with its execute bit set does not
  // count.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The suite's Windows names carry ".exe"; the programs built here do not.
std::string ResolveProgram(std::string path) {
  // Backslashes become slashes. The path is tried as given, then with a trailing ".exe" (in any
  // case) removed. For example, /opt/probe.EXE can resolve to /opt/probe. Returns an empty string
  // when neither is executable.
  for (char& c : path)
    if (c == '\\') c = '/';
  if (IsExecutable(path)) return path;
  if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".exe") == 0) {
    std::string bare = path.substr(0, path.size() - 4);
    if (IsExecutable(bare)) return bare;
  }
  return {};
}

// Starts `program` (already resolved) with `args`; returns the process object.
std::shared_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args, const char* dir,
                               DWORD* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child changes to dir before exec. A null or empty dir keeps the parent's folder.
  if (dir && *dir) posix_spawn_file_actions_addchdir_np(&actions, dir);
  std::vector<char*> argv;
  // argv[0] is the resolved path, not the name written on the command line.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto process = std::make_shared<Process>();
  process->pid = pid;
  // The lambda's copy of the shared_ptr keeps the object alive after every handle is closed, until
  // the child is reaped.
  std::thread([process] {
    int status = 0;
    while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> g(ObjectLock());
      // A child ended by a signal, such as TerminateProcess's SIGKILL, has no exit status. It gets
      // the fixed code 0xC000013A instead.
      process->exitCode = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 0xC000013Au;
      process->finished = true;
    }
    NotifyWaiters();
  }).detach();
  return process;
}

}  // namespace

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD, LPVOID, LPCSTR currentDirectory, LPSTARTUPINFOA,
                    LPPROCESS_INFORMATION info) {
  std::vector<std::string> tokens = ostrel::SplitCommandLine(commandLine ? commandLine : "");
  // applicationName wins when it is given. The first token is still dropped either way, because it
  // is the program's name and not an argument.
  std::string named = applicationName ? applicationName : (tokens.empty() ? "" : tokens.front());
  if (!tokens.empty()) tokens.erase(tokens.begin());  // the program's own name
  // Bare names are never looked up on a search path, so "win32_probe exit-with 0" fails with
  // ERROR_FILE_NOT_FOUND.
  bool absolute = !named.empty() && (named[0] == '/' || named[0] == '\\');
  std::string program = absolute ? ResolveProgram(named) : std::string();
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  DWORD error = 0;
  auto process = Start(program, tokens, currentDirectory, &error);
  if (!process) {
    SetLastError(error);
    return FALSE;
  }
  if (info) {
    // hProcess and hThread are two handles to the same process object, and both ids are the pid.
    // Each handle needs its own CloseHandle.
    info->hProcess = InsertHandle(process);
    info->hThread = InsertHandle(process);
    info->dwProcessId = static_cast<DWORD>(process->pid);
    info->dwThreadId = static_cast<DWORD>(process->pid);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
  auto process = LookupAs<Process>(handle, ObjectType::Process);
  if (!process || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The reaper thread writes exitCode under this lock. The value read is STILL_ACTIVE while the
  // child runs.
  std::lock_guard<std::mutex> g(ObjectLock());
  *exitCode = process->exitCode;
  return TRUE;
}

BOOL TerminateProcess(HANDLE handle, UINT) {
  auto process = LookupAs<Process>(handle, ObjectType::Process);
  if (!process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The requested exit code is not used. The reaper thread records the signal code for the killed
  // child.
  kill(process->pid, SIGKILL);
  return TRUE;
}

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
  auto fail = [&](int code, DWORD error) {
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(code));
    SetLastError(error);
    return FALSE;
  };
  if (!info || !info->lpFile) return fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
  // Only a null, empty or "open" verb starts a program.
  if (info->lpVerb && *info->lpVerb && strcasecmp(info->lpVerb, "open") != 0)
    return fail(SE_ERR_NOASSOC, ERROR_NOT_SUPPORTED);
  std::string named = info->lpFile;
  if (named.empty() || (named[0] != '/' && named[0] != '\\')) return fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
  std::string program = ResolveProgram(named);
  if (program.empty()) return fail(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
  // Unlike CreateProcessA, there is no program-name token here, so every token is passed on as an
  // argument.
  std::vector<std::string> args = ostrel::SplitCommandLine(info->lpParameters ? info->lpParameters : "");
  DWORD error = 0;
  auto process = Start(program, args, info->lpDirectory, &error);
  if (!process) return fail(SE_ERR_ACCESSDENIED, error);
  // Any hInstApp above 32 means success in the ShellExecute convention. Every failure path stores
  // a code of 32 or less.
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));
  // Without SEE_MASK_NOCLOSEPROCESS no handle is made, but the reaper thread still reaps the
  // child.
  info->hProcess = (info->fMask & SEE_MASK_NOCLOSEPROCESS) ? InsertHandle(process) : nullptr;
  return TRUE;
}

// Success shows only in the returned value, which is above 32 on success.
HINSTANCE ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, int show) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.hwnd = window;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = show;
  ShellExecuteExA(&info);
  return info.hInstApp;
}

LPSTR GetCommandLineA() {
  // The line is built on the first call and kept, so the returned pointer stays valid and every
  // call returns the same buffer. /proc/self/cmdline separates arguments with NULs. Each one is
  // quoted and joined with spaces, so SplitCommandLine of the result gives the arguments back.
  static std::string line = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      if (!out.empty()) out += ' ';
      out += ostrel::QuoteArgument(raw.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return line.data();
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  // Only the null module, meaning the executable itself, is supported.
  if (module || !fileName || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char path[PATH_MAX];
  // readlink does not add a terminating NUL, so one byte is kept free. A failure returns 0 without
  // setting the last error.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return 0;
  DWORD length = static_cast<DWORD>(n);
  // On truncation, size-1 bytes are copied and terminated, and the function returns size with
  // ERROR_INSUFFICIENT_BUFFER. With size 10 and a 20-byte path, it writes 9 bytes plus the NUL and
  // returns 10.
  if (length >= size) {
    std::memcpy(fileName, path, size - 1);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(fileName, path, length);
  fileName[length] = 0;
  return length;
}

DWORD GetVersion() { return 0x0A280105u; }  // 5.1, build 2600
