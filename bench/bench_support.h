// What the benchmarks that mount a disc share: their state root, shell
// commands, timing and the figures they report beside their own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::bench {

// Says what failed on standard error, under the benchmark's name; false.
bool Fail(const std::string& what);

// A private temporary folder from `pattern` (mkdtemp's, kept short: the
// state root's sockets live below it) in *dir, with the state root
// (OSTREL_ROOT) in its "root"; false when none could be made.
bool MakeStateRoot(const char* pattern, std::string* dir);

// Runs a shell command; its output (standard error too) and its exit code in
// *code (128 when it did not exit).
std::string Shell(const std::string& command, int* code = nullptr);

// The real time `run` takes, in seconds; *ok turns false when it fails.
double Seconds(const std::function<bool()>& run, bool* ok);
double Median(std::vector<double> v);

// The folder in /proc of the ostrel-udf host serving `mountPoint`, found by
// its command line; empty when none is found.
std::filesystem::path HostProc(const std::string& mountPoint);
// The processor time (user and system, seconds) that host has spent; 0 when
// none is found.
double HostCpuSeconds(const std::string& mountPoint);

// The machine's load (its 1-minute average), which the benchmarks report
// beside their figures: the machine may be shared.
double Load1();

}  // namespace ostrel::bench
