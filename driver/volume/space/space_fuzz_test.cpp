// A mutation loop over the structures the metadata strategies read at load:
// the physical partition's space bitmap, the Metadata Bitmap File's entry
// (with its descriptor) and the Logical Volume Descriptor's metadata map,
// bytes changed and, half of the time, the tags sealed again so that the
// change reaches the checks behind the checksums. Every load ends with a
// status; a refused load writes nothing, an accepted one allocates, gives
// back and writes back without fault (the sanitizers catch a read outside a
// buffer). Bounded and seeded; OSTREL_FUZZ_ITERATIONS runs it longer.
#include <cstdlib>
#include <map>
#include <random>

#include "udf/record_readers.h"
#include "udf_fields.h"
#include "udf_test_support.h"
#include "space_fixture.h"

namespace {

using namespace udfdrv::testing;

class SpaceFuzz : public SpaceTest {
 public:
  // The blocks the strategy reads: its descriptors, whole.
  std::vector<uint32_t> Targets() {
    std::vector<uint32_t> blocks;
    const PartitionEntry& p = vcb_->PartitionTable->Entries[vcb_->PartitionTable->PhysicalReference];
    const uint32_t bitmap = p.Start + vcb_->SpaceSetExtent[1];
    for (uint32_t b = 0; b < ((vcb_->SpaceSetExtent[0] & 0x3FFFFFFF) + 2047) / 2048; ++b) blocks.push_back(bitmap + b);
    for (USHORT i = 0; i < vcb_->PartitionTable->EntryCount; ++i) {
      const PartitionEntry& e = vcb_->PartitionTable->Entries[i];
      if (e.Kind == PartitionMetadata) blocks.push_back(p.Start + e.BitmapFileLocation);
    }
    for (uint32_t block = 16; block < 300; ++block)
      if (udf::HoldsDescriptor(ReadBlocks(block, 1).data(), udf::TAG_LVD)) blocks.push_back(block);
    return blocks;
  }
};

TEST_F(SpaceFuzz, EveryMutationEndsWithAStatusAndARefusalWritesNothing) {
  Build(udf::test::RewritableRequest(2, 20000, false));
  Insert(DiscSpec{});
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  const std::vector<uint32_t> targets = Targets();
  Release();
  Dismount();
  ASSERT_GE(targets.size(), 4u);
  std::map<uint32_t, std::vector<uint8_t>> pristine;
  for (uint32_t b : targets) pristine[b] = ReadBlocks(b, 1);
  auto restore = [&] {
    for (auto& [b, d] : pristine) PatchImage(b, 0, d.data(), d.size());
  };
  // A changed block sealed again, the descriptor embedded in an entry too.
  auto reseal = [&](uint32_t block) {
    std::vector<uint8_t> d = ReadBlocks(block, 1);
    if (udf::IsFileEntryTag(udf::TagIdentifierOf(d.data()))) {
      const uint32_t area = sizeof(udf::ExtendedFileEntry) + UDF_FIELD(d.data(), ExtendedFileEntry, LengthOfExtendedAttributes);
      if (area < 2048 - 24 && udf::TagIdentifierOf(d.data() + area) == udf::TAG_SBD) {
        UdfSetDescriptorCrc(d.data() + area);
        UdfSetTagChecksum(d.data() + area);
        PatchImage(block, 0, d.data(), d.size());
      }
    }
    Reseal(block);
  };

  std::map<NTSTATUS, int> outcomes;
  auto attempt = [&](const std::string& what) {
    SCOPED_TRACE(what);
    if (Mount() != STATUS_SUCCESS) return;
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    c_ = Context(vcb_);
    KeEnterCriticalRegion();
    // The mount made the volume's manager: the test makes its own.
    if (vcb_->SpaceManager) UdfDestroySpaceManager(c_, vcb_);
    vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
    std::map<uint32_t, std::vector<uint8_t>> before;
    for (uint32_t b : targets) before[b] = ReadBlocks(b, 1);
    const NTSTATUS status = Create();
    outcomes[status]++;
    if (!NT_SUCCESS(status)) {
      EXPECT_TRUE(vcb_->VcbState & VCB_STATE_READ_ONLY);
      EXPECT_EQ(UDF_NO_BLOCK, ULONG(UdfAllocateIcbBlock(c_, vcb_).LogicalBlockNumber));
      WriteBack();
      for (uint32_t b : targets) EXPECT_EQ(before[b], ReadBlocks(b, 1)) << "block " << b << " written after a refusal";
    } else if (!(vcb_->VcbState & VCB_STATE_READ_ONLY)) {
      const udf::LbAddr icb = UdfAllocateIcbBlock(c_, vcb_);
      const ULONG run = UdfAllocateRun(c_, vcb_, 0, 8, 0);
      if (icb.LogicalBlockNumber != UDF_NO_BLOCK) UdfFreeBlocks(c_, vcb_, icb, 1);
      if (run != UDF_NO_BLOCK) UdfFreeBlocks(c_, vcb_, udf::LbAddr{run, 0}, 8);
      WriteBack();
    }
    Release();
    Dismount();
  };

  const char* env = std::getenv("OSTREL_FUZZ_ITERATIONS");
  const int iterations = env ? std::atoi(env) : 150;
  std::mt19937 random(0x5EED);
  for (int i = 0; i < iterations; ++i) {
    const int changes = 1 + static_cast<int>(random() % 3);
    std::string what = "iteration " + std::to_string(i) + ":";
    for (int c = 0; c < changes; ++c) {
      const size_t target = random() % targets.size();
      const uint32_t block = targets[target];
      std::vector<uint8_t> d = ReadBlocks(block, 1);
      // Headers, counts and the first bitmap bytes live in the first 512 bytes.
      const uint32_t at = random() % 4 ? random() % 512 : random() % 2048;
      static const uint8_t kValues[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
      d[at] = random() % 2 ? kValues[random() % 5] : static_cast<uint8_t>(random());
      PatchImage(block, 0, d.data(), d.size());
      const bool sealed = random() % 2;
      if (sealed) reseal(block);
      what += " target " + std::to_string(target) + " byte " + std::to_string(at) + " = " + std::to_string(d[at]) +
              (sealed ? " sealed" : "");
    }
    attempt(what);
    restore();
    if (HasFatalFailure()) return;
  }
  std::string seen;
  for (auto [status, n] : outcomes) seen += " " + std::to_string(static_cast<uint32_t>(status)) + ":" + std::to_string(n);
  RecordProperty("outcomes", seen);
  // The untouched disc still loads.
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  EXPECT_EQ(STATUS_SUCCESS, Create());
}

}  // namespace
