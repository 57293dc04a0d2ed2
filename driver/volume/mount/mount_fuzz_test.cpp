// A mutation loop over built images: bytes of the volume structures changed
// (and, half of the time, the tags sealed again so that the change reaches
// the parsers behind the checksums), then a mount. Every mount ends with a
// status; the sanitizers catch a read outside a buffer. Bounded and seeded
// here; OSTREL_FUZZ_ITERATIONS runs it longer.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <random>

#include "udf/record_readers.h"
#include "udf/udf_records.h"
#include "volume_fixture.h"
#include "udf_test_support.h"

namespace {

using namespace udfdrv::testing;

struct FuzzKind {
  const char* Name;
  udf::UdfBuildRequest Request;
  DiscSpec Disc;
  bool LeftOpen = false;  // the integrity descriptor marked open: the mount walks the whole tree
};
void PrintTo(const FuzzKind& k, std::ostream* os) { *os << k.Name; }

class MountFuzz : public VolumeTest, public ::testing::WithParamInterface<FuzzKind> {
 public:
  // The integrity descriptor as a cut during a change leaves it: open.
  void OpenIntegrity() {
    UCHAR block[2048];
    ReadImage(256, block, sizeof block);
    const auto main = reinterpret_cast<const udf::AnchorVolumeDescriptorPointer*>(block)->MainVolumeDescriptorSequenceExtent;
    for (uint32_t i = 0; i < main.Length / 2048; ++i) {
      ReadImage(main.Location + i, block, sizeof block);
      if (udf::TagIdentifierOf(block) != udf::TAG_LVD) continue;
      const uint32_t lvid = reinterpret_cast<const udf::LogicalVolumeDescriptor*>(block)->IntegritySequenceExtent.Location;
      const uint32_t open = udf::INTEGRITY_OPEN;
      PatchImage(lvid, offsetof(udf::LogicalVolumeIntegrityDescriptor, IntegrityType), &open, sizeof open);
      Reseal(lvid);
      return;
    }
    FAIL() << "no Logical Volume Descriptor";
  }
  // The blocks of the image that hold anything.
  std::vector<uint32_t> DataBlocks() {
    std::vector<uint32_t> blocks;
    int fd = open(image_.c_str(), O_RDONLY);
    for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0; data = lseek(fd, data, SEEK_DATA)) {
      off_t hole = lseek(fd, data, SEEK_HOLE);
      for (off_t b = data / 2048; b < (hole + 2047) / 2048; ++b) {
        UCHAR block[2048];
        if (pread(fd, block, sizeof block, b * 2048) == 2048 &&
            std::any_of(block, block + sizeof block, [](UCHAR x) { return x != 0; }))
          blocks.push_back(static_cast<uint32_t>(b));
      }
      data = hole;
    }
    close(fd);
    return blocks;
  }
};

TEST_P(MountFuzz, EveryMutationEndsWithAStatus) {
  const FuzzKind& k = GetParam();
  Build(k.Request);
  DiscSpec disc = k.Disc;
  if (disc.Profile == 0x11) disc.DataBlocks = imageBlocks_;
  Insert(disc);
  if (k.LeftOpen) {
    ASSERT_NO_FATAL_FAILURE(OpenIntegrity());
  }
  std::vector<uint32_t> blocks = DataBlocks();
  ASSERT_FALSE(blocks.empty());
  const char* env = std::getenv("OSTREL_FUZZ_ITERATIONS");
  int iterations = env ? std::atoi(env) : 200;
  std::mt19937 random(0x5EED + static_cast<unsigned>(blocks.size()));
  std::map<NTSTATUS, int> outcomes;
  for (int i = 0; i < iterations; ++i) {
    std::vector<std::pair<uint32_t, std::vector<UCHAR>>> saved;
    int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes; ++c) {
      uint32_t block = blocks[random() % blocks.size()];
      std::vector<UCHAR> original(2048);
      ReadImage(block, original.data(), original.size());
      saved.emplace_back(block, original);
      std::vector<UCHAR> changed = original;
      int bytes = 1 + static_cast<int>(random() % 4);
      for (int b = 0; b < bytes; ++b) {
        // Most fields live in the first 512 bytes; lengths and counts are
        // worth extremes.
        size_t at = random() % 4 ? random() % 512 : random() % 2048;
        static const UCHAR kValues[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
        changed[at] = random() % 2 ? kValues[random() % 5] : static_cast<UCHAR>(random());
      }
      PatchImage(block, 0, changed.data(), changed.size());
      if (random() % 2) Reseal(block);
    }
    NTSTATUS status = Mount();
    outcomes[status]++;
    if (NT_SUCCESS(status)) {
      PVCB vcb = Vcb();
      ASSERT_NE(nullptr, vcb) << "iteration " << i;
      EXPECT_NE(nullptr, vcb->RootIndexFcb) << "iteration " << i;
    }
    Dismount();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) PatchImage(it->first, 0, it->second.data(), it->second.size());
  }
  // The untouched image still mounts.
  EXPECT_EQ(STATUS_SUCCESS, Mount());
  std::string seen;
  for (auto [status, n] : outcomes) seen += " " + std::to_string(static_cast<uint32_t>(status)) + ":" + std::to_string(n);
  RecordProperty("outcomes", seen);
}

std::vector<FuzzKind> FuzzKinds() {
  using namespace udf::test;
  udf::UdfBuildRequest mirror = RewritableRequest(3, 20000, false);
  mirror.FullMirror = true;
  return {
      {"plain200", RewritableRequest(1, 20000, false), DiscSpec{}},
      {"sparable150", RewritableRequest(0, 20000, true), DiscSpec{}},
      {"metadata260_mirror", mirror, DiscSpec{}},
      {"plain200_left_open", RewritableRequest(1, 20000, false), DiscSpec{}, true},
      {"metadata250_left_open", RewritableRequest(2, 20000, false), DiscSpec{}, true},
      {"vat200", WriteOnceRequest(1, 5000), DiscSpec{0x11, "dvd-rw", "complete", 20000, 0}},
      {"vat150", WriteOnceRequest(0, 5000), DiscSpec{0x11, "dvd-rw", "complete", 20000, 0}},
  };
}

INSTANTIATE_TEST_SUITE_P(Kinds, MountFuzz, ::testing::ValuesIn(FuzzKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
