// Test support for the volumes of OstrelUDF: an emulated drive with a disc
// carrying a built volume, the CD-ROM class device over it, and the driver
// mounting it through the I/O manager.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_fixture.h"
#include "mkudffs.h"
#include "nt/cdrom_class.h"
#include "udf_mount.h"

namespace udfdrv::testing {

// Where a built volume goes: a disc of `profile` in `state` made by the
// emulated drive, then the image's blocks laid over it.
struct DiscSpec {
  uint16_t Profile = 0x1A;
  std::string Model = "dvd-rw";
  std::string State = "complete";
  uint32_t Capacity = 0;    // 0: the volume's size
  uint32_t DataBlocks = 0;  // sequential media: blocks recorded in the first session
  bool PacketLayout = false;   // blocks laid out with 7 link blocks after every 32
  bool RecordImage = false;    // random recording on write-once media: the image's blocks are recorded
  int BackgroundFormat = -1;   // the background format status the disc reports (-1: the state's)
};

// Puts a new disc made as `wanted` says into the drive `letter`, with the
// blocks of the image file (`imageBlocks` long) laid over it.
void InsertImageDisc(char letter, const std::string& image, uint32_t imageBlocks, const DiscSpec& wanted);

// The volume's pending runs (blocks allocated and not yet written), as
// {first device block, count}.
inline std::vector<std::pair<LONGLONG, LONGLONG>> PendingRuns(PVCB vcb) {
  std::vector<std::pair<LONGLONG, LONGLONG>> runs;
  LONGLONG vbn = 0, lbn = 0, count = 0;
  for (ULONG i = 0; FsRtlGetNextLargeMcbEntry(&vcb->PendingAllocationMcb, i, &vbn, &lbn, &count); ++i)
    if (lbn != -1) runs.emplace_back(vbn, count);
  return runs;
}

class VolumeTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Builds the volume into an image file (kept in image_).
  void Build(udf::UdfBuildRequest request);
  // Puts a disc with the image into the drive (a new disc each time).
  void Insert(const DiscSpec& disc);
  // A blank disc of `profile` in a `model` writer, formatted by our console
  // format program (/V:`version`), the tray closed and the class device made.
  void FormatWithPlimsett(const char* model, uint16_t profile, uint32_t capacity, const char* version,
                          const char* label);
  // Offers the medium to the file systems.
  NTSTATUS Mount();
  // The mounted volume's record, or null.
  PVCB Vcb() const;
  // Dismounts the mounted volume (the test's teardown does it too).
  void Dismount();
  // A request context on the stack of the test thread.
  PIRP_CONTEXT Context(PVCB vcb);
  void FreeContext(PIRP_CONTEXT context);
  // Runs `call(context)` on a thread of its own, with a request context of
  // its own, as a second request reaches the driver.
  template <typename Call>
  std::thread OnItsOwnThread(PVCB vcb, Call call) {
    return std::thread([this, vcb, call] {
      PIRP_CONTEXT c = Context(vcb);
      KeEnterCriticalRegion();
      call(c);
      KeLeaveCriticalRegion();
      FreeContext(c);
    });
  }
  // Raw access to the disc image.
  void PatchImage(uint32_t block, uint32_t offset, const void* bytes, size_t length);
  void ReadImage(uint32_t block, void* out, size_t length);
  // Recomputes the tag checksum and CRC of the descriptor at `block`.
  void Reseal(uint32_t block);
  void InjectSense(int opcode, uint8_t key, uint8_t asc, uint8_t ascq, int remaining = 1, uint32_t first = 0,
                   uint32_t last = UINT32_MAX);
  // The status `f` raised, or STATUS_SUCCESS.
  template <typename F>
  NTSTATUS Raised(F f) {
    NTSTATUS status = STATUS_SUCCESS;
    NtTryExcept([&] { f(); }, [](PEXCEPTION_POINTERS) { return EXCEPTION_EXECUTE_HANDLER; },
                [&](NTSTATUS s) { status = s; });
    return status;
  }

  char letter_ = 'K';
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT cdrom_ = nullptr;
  std::string image_;
  uint32_t imageBlocks_ = 0;
};

}  // namespace udfdrv::testing
