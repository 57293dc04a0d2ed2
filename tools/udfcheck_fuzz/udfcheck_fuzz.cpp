// Mutation run of the independent checker over hostile images.
//
//   udfcheck_fuzz [--cases N] [--seed S] [--out DIR] [--blocks B] [extra.img ...]
//
// Seeds are every kind of volume the builder makes (rewritable 1.50-2.60 with
// and without sparing, metadata with a mirror, bridge, defects, write-once,
// pseudo-overwrite) plus any images named on the command line (volumes
// udfclient wrote to, newfs_udf images). Each case takes one seed, changes
// one to three fields of its descriptors with values that matter to parsers
// (zero, all ones, 2^30 - 1, 2^21, sign bits, neighbours of the old value),
// re-seals the descriptor's tag most of the time so that the change reaches
// the parser behind the tag check, and runs the checker in a child process
// with a time cap and a data-size cap. A child that dies (a crash or a
// sanitizer report, which aborts) or runs over a cap is a find: its recipe is
// printed and the image kept in DIR. Build it with the sanitizers for the
// real run; the exit code is the number of finds (at most 255).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image_file_sink.h"
#include "mkudffs.h"
#include "udf_test_support.h"
#include "udfcheck.h"

namespace {

constexpr uint32_t kBlock = 2048;
constexpr long kTimeCapSeconds = 10;  // processor time per case
constexpr uint64_t kDataCapBytes = 512ull << 20;

struct Seed {
  std::string Name;
  std::vector<uint8_t> Image;
  std::vector<uint32_t> Descriptors;  // blocks that start with a descriptor tag
};

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool IsTag(const uint8_t* p) {
  const uint16_t id = Le16(p);
  if (!((id >= 1 && id <= 9) || (id >= 256 && id <= 266) || id == 0)) return false;
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = uint8_t(sum + p[i]);
  return sum == p[4] && (id != 0 || Le16(p + 10) != 0);
}

void Reseal(uint8_t* p, size_t room) {
  const size_t length = std::min<size_t>(Le16(p + 10), room - 16);
  const uint16_t crc = udfcheck::Crc16Ccitt(p + 16, length);
  p[8] = uint8_t(crc);
  p[9] = uint8_t(crc >> 8);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = uint8_t(sum + p[i]);
  p[4] = sum;
}

bool LoadSeed(const std::string& name, const std::string& path, std::vector<Seed>& seeds) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  Seed s;
  s.Name = name;
  std::vector<uint8_t> block(kBlock);
  while (std::fread(block.data(), 1, kBlock, f) == kBlock) s.Image.insert(s.Image.end(), block.begin(), block.end());
  std::fclose(f);
  for (uint32_t b = 0; b < s.Image.size() / kBlock; ++b)
    if (IsTag(s.Image.data() + size_t(b) * kBlock)) s.Descriptors.push_back(b);
  if (s.Descriptors.empty()) return false;
  seeds.push_back(std::move(s));
  return true;
}

void BuildSeeds(const std::string& dir, uint32_t blocks, std::vector<Seed>& seeds) {
  struct Kind {
    std::string Name;
    udf::UdfBuildRequest Request;
    bool Cut;
  };
  std::vector<Kind> kinds;
  for (int rev = 0; rev < 4; ++rev) {
    kinds.push_back({"rewritable-" + std::to_string(rev), udf::test::RewritableRequest(rev, blocks, false), false});
    kinds.push_back({"writeonce-" + std::to_string(rev), udf::test::WriteOnceRequest(rev, blocks), true});
  }
  // Sparing space, a mirror and a defect need a larger volume.
  const uint32_t large = std::max<uint32_t>(blocks, 20000);
  for (int rev = 0; rev < 2; ++rev)
    kinds.push_back({"sparable-" + std::to_string(rev), udf::test::RewritableRequest(rev, large, true), false});
  for (int rev = 2; rev < 4; ++rev) {
    udf::UdfBuildRequest r = udf::test::RewritableRequest(rev, large, false);
    r.FullMirror = true;
    kinds.push_back({"mirror-" + std::to_string(rev), r, false});
  }
  udf::UdfBuildRequest bridge = udf::test::RewritableRequest(1, large, false);
  bridge.Flags |= udf::UDF_FLAG_BRIDGE;
  bridge.Defects = {{1000, 64}};
  kinds.push_back({"bridge-defects", bridge, false});
  kinds.push_back({"pseudo-overwrite", udf::test::PseudoOverwriteRequest(blocks), false});
  for (Kind& k : kinds) {
    const std::string path = dir + "/seed-" + k.Name + ".img";
    udf::CImageFileSink sink(path, k.Cut ? udf::CImageFileSink::FileLength::AfterLastWritten
                                         : udf::CImageFileSink::FileLength::WholeVolume);
    const uint32_t rc = udf::BuildUdfVolume(k.Request, sink);
    udf::ReleaseBuildMemory();
    if (rc != 0 || !LoadSeed(k.Name, path, seeds)) std::fprintf(stderr, "seed %s not built (0x%08x)\n", k.Name.c_str(), rc);
  }
}

struct Mutation {
  uint32_t Block, Offset, Size;
  uint64_t Value;
  bool Reseal;
};

uint64_t Interesting(std::mt19937_64& rng, uint64_t old, uint32_t size) {
  static const uint64_t kValues[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x200000, 0x3FFFFFFF,
                                     0x40000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 2048, 4096};
  switch (rng() % 4) {
    case 0: return old + 1;
    case 1: return old - 1;
    case 2: return rng();
    default: return kValues[rng() % (sizeof kValues / sizeof kValues[0])] & (size == 8 ? ~0ull : (1ull << (8 * size)) - 1);
  }
}

// Caps the child's data size above what it has mapped already (the
// sanitizers map much at start).
void CapDataSize() {
  uint64_t now = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmData:", 7) == 0) now = std::strtoull(line + 7, nullptr, 10) * 1024;
    std::fclose(f);
  }
  rlimit data{};
  ::getrlimit(RLIMIT_DATA, &data);
  data.rlim_cur = now + kDataCapBytes;
  ::setrlimit(RLIMIT_DATA, &data);
}

// What a batch child shares with the parent: the case it is on and that
// case's recipe, so a child that dies tells which case killed it.
struct Shared {
  uint64_t Case;
  uint32_t Count;
  Mutation Recipe[3];
};

// Applies case n's mutations to the working copy of its seed.
void Mutate(uint64_t seedValue, uint64_t n, const Seed& seed, int fd, Shared& shared) {
  std::mt19937_64 rng(seedValue * 0x9E3779B97F4A7C15ull + n);
  shared.Count = 1 + uint32_t(rng() % 3);
  for (uint32_t m = 0; m < shared.Count; ++m) {
    Mutation& mu = shared.Recipe[m];
    mu.Block = seed.Descriptors[rng() % seed.Descriptors.size()];
    // The descriptor may reach into the next block (bitmaps, tables).
    std::vector<uint8_t> bytes(kBlock * 2, 0);
    const size_t have = std::min<size_t>(bytes.size(), seed.Image.size() - size_t(mu.Block) * kBlock);
    if (::pread(fd, bytes.data(), have, off_t(mu.Block) * kBlock) != ssize_t(have)) ::_exit(3);
    uint8_t* p = bytes.data();
    const uint32_t span = std::min<uint32_t>(kBlock, 16u + Le16(p + 10) + 16);
    static const uint32_t kSizes[] = {1, 2, 4, 4, 4, 8};
    mu.Size = kSizes[rng() % 6];
    mu.Offset = 16 + uint32_t(rng() % std::max<uint32_t>(1, span - 16 - mu.Size));
    uint64_t old = 0;
    std::memcpy(&old, p + mu.Offset, mu.Size);
    mu.Value = Interesting(rng, old, mu.Size);
    std::memcpy(p + mu.Offset, &mu.Value, mu.Size);
    mu.Reseal = rng() % 8 != 0;
    if (mu.Reseal) Reseal(p, have);
    if (::pwrite(fd, bytes.data(), have, off_t(mu.Block) * kBlock) != ssize_t(have)) ::_exit(3);
  }
}

void Restore(const Seed& seed, int fd, const Shared& shared) {
  for (uint32_t m = 0; m < shared.Count; ++m) {
    const uint32_t b = shared.Recipe[m].Block;
    const size_t have = std::min<size_t>(kBlock * 2, seed.Image.size() - size_t(b) * kBlock);
    if (::pwrite(fd, seed.Image.data() + size_t(b) * kBlock, have, off_t(b) * kBlock) != ssize_t(have)) ::_exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t cases = 100000, seedValue = 1;
  uint32_t blocks = 6000;
  std::string out = "udfcheck-finds";
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cases" && i + 1 < argc) cases = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seed" && i + 1 < argc) seedValue = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else if (a == "--blocks" && i + 1 < argc) blocks = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    else extra.push_back(a);
  }
  std::filesystem::create_directories(out);
  std::vector<Seed> seeds;
  BuildSeeds(out, blocks, seeds);
  for (const std::string& e : extra)
    if (!LoadSeed(std::filesystem::path(e).filename().string(), e, seeds)) std::fprintf(stderr, "no descriptors in %s\n", e.c_str());
  if (seeds.empty()) return 1;
  for (const Seed& s : seeds) std::printf("seed %s: %zu blocks, %zu descriptors\n", s.Name.c_str(), s.Image.size() / kBlock, s.Descriptors.size());

  std::mt19937_64 rng(seedValue);
  // One working copy per seed; a case changes a few of its blocks in place
  // and puts them back afterwards.
  const std::string workDir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : out;
  std::vector<std::string> work;
  for (const Seed& s : seeds) {
    work.push_back(workDir + "/udfcheck-fuzz-" + std::to_string(::getpid()) + "-" + s.Name + ".img");
    FILE* f = std::fopen(work.back().c_str(), "wb");
    if (f == nullptr || std::fwrite(s.Image.data(), 1, s.Image.size(), f) != s.Image.size()) return 1;
    std::fclose(f);
  }
  // Children run the cases in batches, each under the caps (the time cap is
  // set again for every case); a child that dies names its case, which is
  // kept, and the next child goes on behind it.
  auto* shared = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return 1;
  int finds = 0;
  for (uint64_t next = 0; next < cases;) {
    const pid_t child = ::fork();
    if (child == 0) {
      CapDataSize();
      for (uint64_t n = next; n < cases; ++n) {
        const size_t which = n % seeds.size();
        const int fd = ::open(work[which].c_str(), O_RDWR);
        if (fd < 0) ::_exit(3);
        shared->Case = n;
        Mutate(seedValue, n, seeds[which], fd, *shared);
        // The cap counts the processor time the case takes (SIGPROF ends it),
        // so a loaded machine does not make a slow case of a sound one.
        itimerval cap{{0, 0}, {kTimeCapSeconds, 0}}, off{};
        ::setitimer(ITIMER_PROF, &cap, nullptr);
        udfcheck::CheckUdfImage(work[which], {});
        ::setitimer(ITIMER_PROF, &off, nullptr);
        Restore(seeds[which], fd, *shared);
        ::close(fd);
        // A long run shows how far it got.
        if ((n + 1) % 1000 == 0) std::printf("%llu cases done\n", (unsigned long long)(n + 1));
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return 1;  // the working copy failed
    const uint64_t n = shared->Case;
    const size_t which = n % seeds.size();
    ++finds;
    std::string text = "find " + std::to_string(finds) + " (case " + std::to_string(n) + ", " +
                       (WIFSIGNALED(status) ? std::string("signal ") + std::to_string(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status))) +
                       ") seed " + seeds[which].Name + ":";
    for (uint32_t m = 0; m < shared->Count; ++m) {
      const Mutation& mu = shared->Recipe[m];
      char part[128];
      std::snprintf(part, sizeof part, " block %u offset %u size %u value 0x%llx%s;", mu.Block, mu.Offset, mu.Size,
                    (unsigned long long)mu.Value, mu.Reseal ? " resealed" : "");
      text += part;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    std::filesystem::copy_file(work[which], out + "/find-" + std::to_string(finds) + ".img",
                               std::filesystem::copy_options::overwrite_existing);
    const int fd = ::open(work[which].c_str(), O_RDWR);
    if (fd < 0) return 1;
    Restore(seeds[which], fd, *shared);
    ::close(fd);
    next = n + 1;
  }
  for (const std::string& w : work) std::remove(w.c_str());
  std::printf("%llu cases over %zu seeds, %d finds\n", (unsigned long long)cases, seeds.size(), finds);
  return std::min(finds, 255);
}
