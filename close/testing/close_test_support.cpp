/*
 * Test helpers for Close that create and reset emulated drives and discs through the mmc store,
 * read disc state and image blocks back, and lay a UDF VAT volume onto a write-once disc through a
 * real CScsiDrv. BuildVatVolume collects the volume into a block-number map. FormatWriteOnce
 * places that map at the last track's start, and WriteSequential sends it in order, so a drive and
 * a disc must exist before formatting.
 */
#include "close_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include "image_file_sink.h"
#include "mkudffs.h"

namespace close_test {

namespace {

// Gathers a built volume image into the caller's map, one entry per 2048-byte sector of each run;
// a later run covering the same block replaces the earlier bytes.
class CCollectingSink : public udf::CVolumeImageSink {
 public:
  explicit CCollectingSink(std::map<uint32_t, std::vector<uint8_t>>& blocks) : blocks_(blocks) {}
  uint32_t WriteVolumeImage(const udf::VolumeImage& image) override {
    return udf::ForEachImageRun(image, [&](uint32_t start, const uint8_t* bytes, size_t length) -> uint32_t {
      // A run starting at block 256 with 6144 bytes fills entries 256, 257 and 258.
      for (size_t at = 0; at < length; at += kSectorBytes)
        blocks_[start + static_cast<uint32_t>(at / kSectorBytes)].assign(bytes + at, bytes + at + kSectorBytes);
      return 0;
    });
  }

 private:
  std::map<uint32_t, std::vector<uint8_t>>& blocks_;
};

}  // namespace

// The map holds only the blocks the builder wrote, and WriteSequential fills the gaps with zeros.
// A failed build is reported to the test, but whatever was collected is still returned.
std::map<uint32_t, std::vector<uint8_t>> BuildVatVolume(uint32_t start, uint32_t size, int revisionIndex) {
  udf::UdfBuildRequest r;
  r.RevisionIndex = revisionIndex;
  r.StartBlock = start;
  r.Size = size;
  r.AccessType = 2;
  r.WriteOnce = true;
  r.Flags = 0x5000 | (revisionIndex > 0 ? 0x10 : 0);
  r.Label = "CLOSETEST";
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  CCollectingSink sink(blocks);
  EXPECT_EQ(udf::BuildUdfVolume(r, sink), 0u);
  return blocks;
}

void CloseFixture::MakeDrive(char letter, const std::string& model, int helper) {
  std::string error;
  // Any drive left on this letter is removed first, with its outcome ignored, so creation starts
  // from no drive.
  mmc::RemoveDrive(letter, nullptr);
  ASSERT_TRUE(mmc::CreateDrive(letter, model, helper, &error)) << error;
  SettleUnitAttention(letter);
}

void CloseFixture::InsertDisc(char letter, uint16_t profile, const std::string& state, uint32_t capacity) {
  mmc::DiscState disc;
  std::string error;
  ASSERT_TRUE(mmc::MakeDisc(profile, state, capacity, 0, disc, &error)) << error;
  ASSERT_TRUE(mmc::InsertDisc(letter, disc, "", &error)) << error;
  SettleUnitAttention(letter);
}

void CloseFixture::SettleUnitAttention(char letter) {
  uint8_t cdb[6] = {0x00};
  mmc::ScsiRequest r{cdb, 6, mmc::kDirNone, nullptr, 0};
  // Sends at most four TEST UNIT READY commands and stops at the first answer whose sense key is
  // not unit attention, or whose AspiStatus is 1.
  for (int i = 0; i < 4; ++i) {
    const mmc::ScsiResult result = mmc::ExecuteScsi(letter, r);
    if (result.AspiStatus == 1 || (result.Sense[2] & 0x0F) != 0x06) return;
  }
}

void CloseFixture::AddFault(char letter, const mmc::Fault& fault) {
  mmc::CDriveSession s(letter);
  s.Drive().Faults.push_back(fault);
  s.MarkDriveDirty();
}

mmc::DiscState CloseFixture::Disc(char letter) {
  mmc::CDriveSession s(letter);
  // A session that is not valid or holds no disc yields an empty DiscState instead of failing.
  return s.Valid() && s.Disc() ? *s.Disc() : mmc::DiscState{};
}

mmc::DriveState CloseFixture::DriveOf(char letter) {
  mmc::CDriveSession s(letter);
  return s.Drive();
}

std::string CloseFixture::ImagePath(char letter) {
  mmc::CDriveSession s(letter);
  return s.DiscDir() + "/image";
}

std::vector<uint8_t> CloseFixture::ReadBlock(char letter, uint32_t lba) {
  // The block starts as zeros, so an image that cannot be opened, or a block past its end, reads
  // back as zero bytes.
  std::vector<uint8_t> block(kSectorBytes, 0);
  const int fd = ::open(ImagePath(letter).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    EXPECT_GE(::pread(fd, block.data(), block.size(), off_t(lba) * kSectorBytes), 0);
    ::close(fd);
  }
  return block;
}

void CloseFixture::WriteSequential(char letter, uint32_t from,
                                   const std::map<uint32_t, std::vector<uint8_t>>& blocks, bool flush) {
  drive_.InitAspi();
  drive_.SelectDevice(static_cast<uint8_t>(letter));
  // The map must not be empty, since the end is one past its highest block. From 256 with a last
  // block of 300, the writes cover 256-287 and then 288-300, which is 13 blocks.
  const uint32_t end = blocks.rbegin()->first + 1;
  std::vector<uint8_t> chunk;
  for (uint32_t lba = from; lba < end;) {
    const uint32_t n = std::min<uint32_t>(32, end - lba);
    chunk.assign(size_t(n) * kSectorBytes, 0);
    for (uint32_t i = 0; i < n; ++i)
      if (auto it = blocks.find(lba + i); it != blocks.end())
        std::memcpy(chunk.data() + size_t(i) * kSectorBytes, it->second.data(), kSectorBytes);
    ASSERT_EQ(drive_.Write10(lba, chunk.data(), n * kSectorBytes), 0u) << "write at " << lba;
    lba += n;
  }
  if (flush) {
    ASSERT_EQ(drive_.SynchronizeCache(false), 0u);
  }
}

void CloseFixture::FormatWriteOnce(char letter, uint16_t profile, uint32_t capacity, int revisionIndex) {
  const mmc::DiscState disc = Disc(letter);
  ASSERT_FALSE(disc.Tracks.empty());
  const mmc::Track& track = disc.Tracks.back();
  const uint32_t start = track.Start;
  auto blocks = BuildVatVolume(start, track.Size - 1024, revisionIndex);
  ASSERT_FALSE(blocks.empty());
  WriteSequential(letter, start, blocks);
}

}  // namespace close_test
