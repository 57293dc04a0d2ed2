// A volume mounted writable from a formatted disc for the space manager's
// tests, each of which makes its own space manager: the request context of
// the test thread and the disc image's path (what an operation raised: the
// volume fixture's Raised).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/mmc/disc_readout.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/stateroot.h"
#include "udf_packets.h"
#include "udf_space.h"
#include "volume_fixture.h"

namespace udfdrv::testing {

class SpaceTest : public VolumeTest {
 public:
  void SetUp() override {
    VolumeTest::SetUp();
    // No write-back timer fires on its own: the tests flush.
    clock_.emplace();
  }
  void MountVolume() {
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    vcb_ = Vcb();
    ASSERT_NE(nullptr, vcb_);
    c_ = Context(vcb_);
    KeEnterCriticalRegion();  // as every request of the driver runs
    // The mount made the volume's space manager: each test makes its own,
    // on a volume the mount may or may not have found writable.
    if (vcb_->SpaceManager) UdfDestroySpaceManager(c_, vcb_);
    vcb_->VcbState &= ~ULONG(VCB_STATE_READ_ONLY);
  }
  // The packet write cache the mount makes for a writable volume (made here
  // when the mount kept the volume read-only).
  void MakePacketCache() {
    if (!vcb_->PacketCache) {
      ASSERT_EQ(STATUS_SUCCESS, UdfCreatePacketCache(vcb_, &vcb_->PacketCache));
    }
    vcb_->VcbState |= VCB_STATE_PACKET_CACHE_MADE;
  }
  // The allocation state staged in the packet cache, and the cache flushed.
  NTSTATUS WriteBack() {
    NTSTATUS status = UdfFlushAllocationState(c_, vcb_);
    return NT_SUCCESS(status) && vcb_->PacketCache ? UdfFlushNow(c_, vcb_) : status;
  }
  // The space manager gone, the packet cache flushed, the volume left.
  void Release() {
    UdfDestroySpaceManager(c_, vcb_);
    if (vcb_->PacketCache) {
      EXPECT_EQ(STATUS_SUCCESS, UdfFlushPackets(c_, vcb_));
    }
    KeLeaveCriticalRegion();
    FreeContext(c_);
    vcb_ = nullptr;
  }
  void TearDown() override {
    if (vcb_) Release();
    VolumeTest::TearDown();
  }
  NTSTATUS Create() { return UdfCreateSpaceManager(c_, vcb_); }
  std::string DiscPath() {
    ostrel::mmc::CDriveSession s(letter_);
    return s.DiscDir() + "/image";
  }
  // The disc as READ finds it, for a checker (on a BD-R in pseudo-overwrite
  // the image file keeps the first recording of every overwritten cluster).
  std::string DiscAsRead() {
    const std::string path = ostrel::StateRoot() + "/as-read.img";
    std::string err;
    EXPECT_TRUE(ostrel::mmc::WriteDiscAsRead(letter_, path, &err)) << err;
    return path;
  }
  std::vector<uint8_t> ReadBlocks(uint32_t block, uint32_t count) {
    std::vector<uint8_t> d(size_t(count) * 2048);
    ReadImage(block, d.data(), d.size());
    return d;
  }
  PVCB vcb_ = nullptr;
  PIRP_CONTEXT c_ = nullptr;
  std::optional<ostrel::VirtualClockScope> clock_;
};

}  // namespace udfdrv::testing
