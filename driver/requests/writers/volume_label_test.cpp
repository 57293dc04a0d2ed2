// The label writer: the File Set Descriptor carries the new label on the
// disc (both copies where the metadata mirror is in use), and so do the
// volume descriptors that must name the volume as it does; a remount shows
// it, and the disc still passes our checker and udfdump.
#include <cstddef>

#include "ostrel/clock.h"
#include "ostrel/mmc/drive_store.h"
#include "udf/record_readers.h"
#include "udf_fields.h"
#include "udf_packets.h"
#include "udf_space.h"
#include "udf_test_support.h"
#include "udf_writers.h"
#include "udfcheck.h"
#include "udfclient_tools.h"
#include "udfdump_reader.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

class VolumeLabelBase : public VolumeTest {
 protected:
  std::u16string Label() {
    PVPB vpb = Vcb()->Vpb;
    return std::u16string(vpb->VolumeLabel, vpb->VolumeLabelLength / 2);
  }
  void SetLabel(const std::u16string& label) {
    PVPB vpb = Vcb()->Vpb;
    std::memcpy(vpb->VolumeLabel, label.data(), label.size() * 2);
    vpb->VolumeLabelLength = static_cast<USHORT>(label.size() * 2);
  }
  std::string DiscImage() {
    ostrel::mmc::CDriveSession s(letter_);
    return s.DiscDir() + "/image";
  }
  // The logical volume identifier of the File Set Descriptor at `block`, decoded.
  std::u16string FsdLabel(ULONG block) {
    UCHAR d[2048];
    ReadImage(block, d, sizeof d);
    EXPECT_EQ(udf::TAG_FSD, udf::TagIdentifierOf(d)) << block;
    const UCHAR* id = d + offsetof(udf::FileSetDescriptor, LogicalVolumeIdentifier);
    EXPECT_EQ(16, id[0]);
    std::u16string out;
    for (ULONG i = 1; i + 1 < id[127]; i += 2) out.push_back(static_cast<char16_t>(id[i] << 8 | id[i + 1]));
    return out;
  }
  ostrel::VirtualClockScope clock_;
};

class VolumeLabel : public VolumeLabelBase, public ::testing::WithParamInterface<const char*> {
 protected:
  void MountKind() {
    for (const MountCase& c : MountCases())
      if (std::string(c.Name) == GetParam()) BuildAndInsert(*this, c);
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    ASSERT_NE(nullptr, Vcb());
  }
};

TEST_P(VolumeLabel, TheNewLabelReachesTheFileSetDescriptorAndARemountShowsIt) {
  ASSERT_NO_FATAL_FAILURE(MountKind());
  PVCB vcb = Vcb();
  ASSERT_FALSE(vcb->VcbState & VCB_STATE_READ_ONLY) << "a volume of our own on a rewritable disc";
  const std::u16string label = u"Relabeled \u00E9t\u00E9 \u0100";
  SetLabel(label);
  PIRP_CONTEXT c = Context(vcb);
  KeEnterCriticalRegion();
  // Where the descriptor lies: its partition's block on the disc, and the
  // mirror's when there is one.
  udf::LongAd ad;
  std::memcpy(&ad, vcb->FileSetLocation, sizeof ad);
  ULONG main = MAXULONG, mirror = MAXULONG;
  ASSERT_NE(0u, UdfMapLogicalBlock(c, vcb, ad.ExtentLocation.PartitionReferenceNumber,
                                   ad.ExtentLocation.LogicalBlockNumber, 1, &main));
  if (vcb->VcbState & VCB_STATE_MIRROR_IN_USE) {
    ASSERT_NE(0u, UdfMapLogicalBlockMirror(c, vcb, ad.ExtentLocation.PartitionReferenceNumber,
                                           ad.ExtentLocation.LogicalBlockNumber, 1, &mirror, TRUE));
  }
  EXPECT_EQ(STATUS_SUCCESS, UdfWriteVolumeLabel(c, vcb));
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushNow(c, vcb));
  KeLeaveCriticalRegion();
  FreeContext(c);
  Dismount();

  EXPECT_EQ(label, FsdLabel(main));
  if (mirror != MAXULONG) {
    EXPECT_EQ(label, FsdLabel(mirror)) << "the mirror's copy";
  }
  const udfcheck::CheckResult r = udfcheck::CheckUdfImage(DiscImage(), udfcheck::CheckOptions{});
  EXPECT_TRUE(r.Ok()) << r.Summary();
  EXPECT_EQ("Relabeled \xC3\xA9t\xC3\xA9 \xC4\x80", r.LogicalVolumeIdentifier) << "the volume descriptors follow";
  if (HaveUdfdump()) {
    EXPECT_FALSE(RunUdfdump(DiscImage()).empty()) << "udfdump reads the volume";
  }
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  EXPECT_EQ(label, Label());
}

class VolumeLabelOnWriteOnce : public VolumeLabelBase {};

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeLabel, ::testing::Values("plain150", "plain200", "metadata260_mirror"),
                         [](const auto& info) { return std::string(info.param); });

// On a write-once disc the File Set Descriptor moves to the next writable
// block and the virtual allocation table follows it: a remount finds the
// label there.
TEST_F(VolumeLabelOnWriteOnce, TheDescriptorMovesWithTheTableAndARemountShowsIt) {
  Build(udf::test::WriteOnceRequest(1, 20000));
  VolumeTest::Insert(DiscSpec{0x11, "dvd-rw", "blank", 20000, 0});
  {
    // The track left open after the volume, as the format leaves it.
    ostrel::mmc::CDriveSession s(letter_);
    ostrel::mmc::DiscState* d = s.Disc();
    ASSERT_NE(nullptr, d);
    d->Tracks.back().Nwa = imageBlocks_;
    d->Tracks.back().Lra = int64_t(imageBlocks_) - 1;
    d->Status = ostrel::mmc::DiscStatus::Incomplete;
    s.MarkDiscDirty();
  }
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  PIRP_CONTEXT c = Context(vcb);
  KeEnterCriticalRegion();
  // Writable as the mount makes a volume whose drive and medium can write:
  // the packet cache, then the space manager.
  vcb->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
  if (!vcb->PacketCache) {
    ASSERT_EQ(STATUS_SUCCESS, UdfCreatePacketCache(vcb, &vcb->PacketCache));
    vcb->VcbState |= VCB_STATE_PACKET_CACHE_MADE;
  }
  if (vcb->SpaceManager) UdfDestroySpaceManager(c, vcb);
  ASSERT_EQ(STATUS_SUCCESS, UdfCreateSpaceManager(c, vcb));
  ASSERT_EQ(ULONG(UdfSpaceVirtual), vcb->SpaceManager->Type);
  udf::LongAd ad;
  std::memcpy(&ad, vcb->FileSetLocation, sizeof ad);
  const std::u16string label = u"Write once \u0100";
  SetLabel(label);
  ULONG before = MAXULONG, after = MAXULONG;
  ASSERT_NE(0u, UdfMapLogicalBlock(c, vcb, ad.ExtentLocation.PartitionReferenceNumber,
                                   ad.ExtentLocation.LogicalBlockNumber, 1, &before));
  EXPECT_EQ(STATUS_SUCCESS, UdfWriteVolumeLabel(c, vcb));
  ASSERT_NE(0u, UdfMapLogicalBlock(c, vcb, ad.ExtentLocation.PartitionReferenceNumber,
                                   ad.ExtentLocation.LogicalBlockNumber, 1, &after));
  EXPECT_NE(before, after) << "a recorded block is never written again";
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushNow(c, vcb));
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushAllocationState(c, vcb));
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushNow(c, vcb));
  UdfDestroySpaceManager(c, vcb);
  KeLeaveCriticalRegion();
  FreeContext(c);
  Dismount();
  EXPECT_EQ(label, FsdLabel(after));
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  EXPECT_EQ(label, Label());
}

}  // namespace
