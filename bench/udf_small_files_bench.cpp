// Small files and big folders through the mount, as a person makes them:
// ostrel-udf mounting a DVD+RW that Plimsett formatted (UDF 2.00, the
// emulated drive at its instant speed), against the minimal read-write
// passthrough (fuse_passthrough.h, run in this program) serving a folder of
// the host's disk, in the same run, rounds alternating.
//
// - BM_TarExtract: `tar x` of a tree of at least 4,000 files (the files and
//   folders of /usr/include, links left out) through the mount, then the
//   unmount that puts it all on the disc; the same extraction through the
//   passthrough; udfclient writing the same tree into a fresh image
//   (newfs_udf). Each round starts from the freshly formatted disc.
// - BM_CreateInOneFolder: --files (50,000) empty files created in one
//   folder, the first and the last 1,000 timed; `ls -l` of the folder,
//   through the mount and through the passthrough (which holds as many);
//   `find`, `du -s` and `ls` (names alone) of it, each the first after a
//   mount of its own.
//
// Counters in seconds, medians of the rounds; the ratios the figures are
// judged by: `extract_per_pt` (mount / passthrough),
// `extract_and_unmount_per_udfclient` (and the passthrough's own
// `pt_extract_per_udfclient`),
// `unmount_s`, `last_per_first_1000` (and the passthrough's own
// `pt_last_per_first_1000`), `ls_per_pt`, `find_per_pt`, `du_per_pt`, `ls_names_per_pt`,
// `cpu_per_pt` (the processor time of the extraction: the host's, read from
// /proc, against the passthrough's threads in this process). The machine's
// load at each case's start and end (`load1_begin`, `load1_end`). Needs udfclient, tar and a usable /dev/fuse;
// the state root and every file are private and temporary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fuse_passthrough.h"

namespace {

using namespace ostrel::bench;

constexpr uint32_t kDiscBlocks = 600000;  // 1.2 GB of the DVD+RW
constexpr uint32_t kImageBlocks = 600000;
int g_files = 50000;

std::string g_dir, g_bin, g_mount, g_ptSource, g_ptMount, g_tarball, g_tree;
size_t g_treeEntries = 0;
std::unique_ptr<CPassthrough> g_passthrough;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

bool Must(const std::string& command) {
  int code = 0;
  std::string out = Shell(command, &code);
  return code == 0 || Fail(command + " (exit " + std::to_string(code) + "):\n" + out.substr(0, 2000));
}

// The formatted disc is kept; every round starts from a copy of it.
std::string DriveDir() { return g_dir + "/root/mmc/drive-B"; }

bool RestoreDisc() {
  return Must("rm -rf " + Quote(DriveDir() + "/disc") + " && cp -a --sparse=always " + Quote(g_dir + "/blank-disc") +
              " " + Quote(DriveDir() + "/disc") + " && cp -a " + Quote(g_dir + "/blank-drive.state") + " " +
              Quote(DriveDir() + "/drive.state"));
}

bool MountAsLeft() { return Must(Quote(g_bin + "/ostrel-udf") + " B: " + Quote(g_mount)); }

bool Mount() { return RestoreDisc() && MountAsLeft(); }

bool Unmount() { return Must(Quote(g_bin + "/ostrel-udf") + " -u " + Quote(g_mount)); }

bool Prepare() {
  if (!MakeStateRoot("/tmp/udf-small-XXXXXX", &g_dir)) return false;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return Fail("no path of the benchmark");
  g_bin = std::filesystem::path(self).parent_path();
  const std::string b = Quote(g_bin) + "/";
  if (!Must(b + "ostrel-setup") || !Must(b + "drivectl create B dvd-rw-nomrw") ||
      !Must(b + "drivectl set B speed instant") ||
      !Must(b + "drivectl insert B dvd+rw blank --blocks " + std::to_string(kDiscBlocks)) ||
      !Must("printf 'y\\n' | timeout 300 " + b + "Plimsett B: /V:2.00 /L:SMALL /Q") || !Must(b + "drivectl load B") ||
      !Must("cp -a --sparse=always " + Quote(DriveDir() + "/disc") + " " + Quote(g_dir + "/blank-disc") + " && cp -a " +
            Quote(DriveDir() + "/drive.state") + " " + Quote(g_dir + "/blank-drive.state")))
    return false;
  // The tree: /usr/include's files and folders, as a tarball and unpacked.
  g_tarball = g_dir + "/tree.tar";
  g_tree = g_dir + "/tree";
  if (!Must("cd /usr/include && find . ! -type l -print0 | tar --null --no-recursion -T - -cf " + Quote(g_tarball)) ||
      !Must("mkdir -p " + Quote(g_tree) + " && tar xf " + Quote(g_tarball) + " -C " + Quote(g_tree)))
    return false;
  g_treeEntries = std::stoul(Shell("tar tf " + Quote(g_tarball) + " | wc -l"));
  g_mount = g_dir + "/mnt";
  g_ptSource = g_dir + "/pt-source";
  g_ptMount = g_dir + "/pt";
  for (const std::string& d : {g_mount, g_ptSource, g_ptMount}) std::filesystem::create_directories(d);
  g_passthrough = StartWritablePassthrough(g_ptSource, g_ptMount);
  return g_passthrough != nullptr;
}

void Finish() {
  if (g_passthrough) g_passthrough->Stop();
  g_passthrough.reset();
  if (!g_dir.empty()) {
    Shell(Quote(g_bin + "/ostrel-udf") + " -u " + Quote(g_mount));
    std::filesystem::remove_all(g_dir);
  }
}

bool EmptyPassthrough() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(g_ptSource)) std::filesystem::remove_all(e.path(), ec);
  return !ec;
}

// Processor seconds of this process: the passthrough's threads (the
// programs run through the shell are its children, not counted).
double OwnCpuSeconds() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  return double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
         double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

// udfclient writing the tree into a fresh image: the top-level entries put
// recursively.
bool UdfclientWrites() {
  const std::string image = g_dir + "/udfclient.img";
  std::filesystem::remove(image);
  Shell("newfs_udf -L SMALL -b 2048 -s " + std::to_string(kImageBlocks) + " " + Quote(image));
  std::string out = Shell("printf 'ls\\nquit\\n' | timeout 60 udfclient -b 2048 " + Quote(image));
  const size_t at = out.find("Directory listing of /\n");
  if (at == std::string::npos) return Fail("udfclient cannot read its image");
  const size_t end = out.find('\n', at + 23);
  const std::string volume = out.substr(out.rfind(' ', end) + 1, end - out.rfind(' ', end) - 1);
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(g_tree)) names += " " + e.path().filename().string();
  std::ofstream(g_dir + "/udfclient.txt") << "cd " << volume << "\nlcd " << g_tree << "\nmput" << names << "\nquit\n";
  int code = 0;
  out = Shell("timeout 900 udfclient -W -b 2048 " + Quote(image) + " < " + Quote(g_dir + "/udfclient.txt"), &code);
  return code == 0 || Fail("udfclient failed:\n" + out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
}

void BM_TarExtract(benchmark::State& state) {
  std::vector<double> extract, unmount, cpu, pass, passCpu, udfclient;
  const double loadBefore = ostrel::bench::Load1();
  bool ok = true;
  for (auto _ : state) {
    if (!Mount()) {
      ok = false;
      break;
    }
    const double cpuBefore = HostCpuSeconds(g_mount);
    extract.push_back(
        Seconds([] { return Must("tar xf " + Quote(g_tarball) + " --no-same-owner -C " + Quote(g_mount)); }, &ok));
    cpu.push_back(HostCpuSeconds(g_mount) - cpuBefore);
    unmount.push_back(Seconds(Unmount, &ok));
    ok = EmptyPassthrough() && ok;
    const double passCpuBefore = OwnCpuSeconds();
    pass.push_back(
        Seconds([] { return Must("tar xf " + Quote(g_tarball) + " --no-same-owner -C " + Quote(g_ptMount)); }, &ok));
    passCpu.push_back(OwnCpuSeconds() - passCpuBefore);
    udfclient.push_back(Seconds(UdfclientWrites, &ok));
  }
  if (!ok) return state.SkipWithError("a run failed (a tool's exit code)");
  state.counters["entries"] = double(g_treeEntries);
  state.counters["extract_s"] = Median(extract);
  state.counters["host_cpu_s"] = Median(cpu);
  state.counters["unmount_s"] = Median(unmount);
  state.counters["pt_extract_s"] = Median(pass);
  state.counters["pt_cpu_s"] = Median(passCpu);
  state.counters["cpu_per_pt"] = Median(cpu) / Median(passCpu);
  state.counters["udfclient_s"] = Median(udfclient);
  state.counters["extract_per_pt"] = Median(extract) / Median(pass);
  state.counters["extract_and_unmount_per_udfclient"] = (Median(extract) + Median(unmount)) / Median(udfclient);
  // The ceiling against udfclient: the passthrough's extraction, no file
  // system behind it, against udfclient writing the image in one process.
  state.counters["pt_extract_per_udfclient"] = Median(pass) / Median(udfclient);
  state.counters["load1_begin"] = loadBefore;
  state.counters["load1_end"] = ostrel::bench::Load1();
}

// Creates `count` empty files in `folder`; the seconds of each 1,000.
bool CreateFiles(const std::string& folder, int count, std::vector<double>* perThousand) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/file%06d", i);
    int fd = open((folder + name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0) return Fail(folder + name + ": " + std::strerror(errno));
    if ((i + 1) % 1000 == 0) {
      auto now = std::chrono::steady_clock::now();
      perThousand->push_back(std::chrono::duration<double>(now - start).count());
      start = now;
    }
  }
  return true;
}

bool ListLong(const std::string& folder) {
  int code = 0;
  std::string out = Shell("ls -l " + Quote(folder) + " | wc -l", &code);
  return (code == 0 && std::stoi(out) == g_files + 1) || Fail("ls -l of " + folder + " listed " + out);
}

// The walks of a folder, each the first after a mount (`mount` mounts it
// afresh, `unmount` ends that mount): no name the kernel knows yet. `find`
// and `du -s` state every name; `ls` lists the names alone.
const char* const kWalks[] = {"find", "du -s", "ls"};
constexpr size_t kWalkCount = std::size(kWalks);

bool WalksAfterMount(const std::string& folder, const std::function<bool()>& mount,
                     const std::function<bool()>& unmount, std::vector<double> (&seconds)[kWalkCount]) {
  bool ok = true;
  for (size_t i = 0; i < kWalkCount; ++i) {
    ok = mount() && ok;
    seconds[i].push_back(Seconds([&] { return Must(std::string(kWalks[i]) + " " + Quote(folder) + " > /dev/null"); }, &ok));
    ok = unmount() && ok;
  }
  return ok;
}

bool RestartPassthrough() {
  g_passthrough->Stop();
  return g_passthrough->Start(g_ptMount) || Fail("the passthrough did not start again");
}

void BM_CreateInOneFolder(benchmark::State& state) {
  std::vector<double> first, last, total, list, ptList, ptFirst, ptLast;
  std::vector<double> walk[kWalkCount], ptWalk[kWalkCount];
  const double loadBefore = ostrel::bench::Load1();
  bool ok = true;
  for (auto _ : state) {
    if (!Mount() || !Must("mkdir " + Quote(g_mount + "/many"))) {
      ok = false;
      break;
    }
    std::vector<double> each;
    ok = CreateFiles(g_mount + "/many", g_files, &each) && ok;
    if (!ok || each.empty()) break;
    first.push_back(each.front());
    last.push_back(each.back());
    double sum = 0;
    for (double s : each) sum += s;
    total.push_back(sum);
    list.push_back(Seconds([] { return ListLong(g_mount + "/many"); }, &ok));
    ok = Unmount() && ok;
    ok = WalksAfterMount(g_mount + "/many", MountAsLeft, Unmount, walk) && ok;
    ok = EmptyPassthrough() && Must("mkdir " + Quote(g_ptMount + "/many")) && ok;
    std::vector<double> ptEach;
    ok = CreateFiles(g_ptMount + "/many", g_files, &ptEach) && ok;
    if (!ok || ptEach.empty()) break;
    ptFirst.push_back(ptEach.front());
    ptLast.push_back(ptEach.back());
    ptList.push_back(Seconds([] { return ListLong(g_ptMount + "/many"); }, &ok));
    ok = WalksAfterMount(g_ptMount + "/many", RestartPassthrough, [] { return true; }, ptWalk) && ok;
  }
  if (!ok) return state.SkipWithError("a run failed (a create, a listing or a tool's exit code)");
  state.counters["files"] = g_files;
  state.counters["create_s"] = Median(total);
  state.counters["first_1000_s"] = Median(first);
  state.counters["last_1000_s"] = Median(last);
  state.counters["last_per_first_1000"] = Median(last) / Median(first);
  state.counters["pt_first_1000_s"] = Median(ptFirst);
  state.counters["pt_last_1000_s"] = Median(ptLast);
  state.counters["pt_last_per_first_1000"] = Median(ptLast) / Median(ptFirst);
  state.counters["ls_s"] = Median(list);
  state.counters["pt_ls_s"] = Median(ptList);
  state.counters["ls_per_pt"] = Median(list) / Median(ptList);
  for (size_t i = 0; i < kWalkCount; ++i) {
    const std::string name = i == 0 ? "find" : i == 1 ? "du" : "ls_names";
    state.counters[name + "_s"] = Median(walk[i]);
    state.counters["pt_" + name + "_s"] = Median(ptWalk[i]);
    state.counters[name + "_per_pt"] = Median(walk[i]) / Median(ptWalk[i]);
  }
  state.counters["load1_begin"] = loadBefore;
  state.counters["load1_end"] = ostrel::bench::Load1();
}

}  // namespace

BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CreateInOneFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--files=", 0) == 0 && std::atoi(a.c_str() + 8) >= 1000) {
      g_files = std::atoi(a.c_str() + 8);
    } else {
      std::fprintf(stderr, "udf_small_files_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  bool ready = Prepare();
  if (ready) benchmark::RunSpecifiedBenchmarks();
  Finish();
  benchmark::Shutdown();
  return ready ? 0 : 1;
}
