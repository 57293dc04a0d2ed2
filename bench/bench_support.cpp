/*
 * Helpers the disc benchmarks share: error messages under the program's name, a private state root
 * named through OSTREL_ROOT, shell commands, timing and medians, and readings from /proc of the
 * machine's load and of the processor time spent by the host process serving a mount point, which
 * HostCpuSeconds finds through HostProc.
 */
#include "bench_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ostrel::bench {

bool Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  return false;
}

// mkdtemp fills in the pattern's XXXXXX in place, so it works on a copy; OSTREL_ROOT names the
// "root" folder below it, which is not made here.
bool MakeStateRoot(const char* pattern, std::string* dir) {
  std::string path = pattern;
  if (!mkdtemp(path.data())) return Fail("no temporary folder");
  *dir = path;
  setenv("OSTREL_ROOT", (path + "/root").c_str(), 1);
  return true;
}

std::string Shell(const std::string& command, int* code) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  // A command ended by a signal reports 128.
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return out;
}

double Seconds(const std::function<bool()>& run, bool* ok) {
  auto start = std::chrono::steady_clock::now();
  *ok = run() && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // E.g. {3,1,2} gives 2, {4,1,3,2} gives (2+3)/2 = 2.5, and an empty list gives 0.
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::filesystem::path HostProc(const std::string& mountPoint) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // cmdline separates its arguments with NULs, which find reads across; the first matching /proc
    // entry wins, and an entry with no readable cmdline gives an empty line that matches nothing.
    if (line.find("ostrel-udf") != std::string::npos && line.find(mountPoint) != std::string::npos) return entry.path();
  }
  return {};
}

double HostCpuSeconds(const std::string& mountPoint) {
  const std::filesystem::path proc = HostProc(mountPoint);
  if (proc.empty()) return 0;
  std::ifstream stat(proc / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the command may hold spaces
  if (end == std::string::npos) return 0;
  // After ") " comes field 3, hence i starting at 3; fields 14 and 15 are utime and stime in clock
  // ticks.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoul(field);
    if (i == 15) system = std::stoul(field);
  }
  // E.g. 250 user and 50 system ticks at 100 ticks per second give 3 seconds.
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

double Load1() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace ostrel::bench
