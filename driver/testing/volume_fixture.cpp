/*
 * Runs each volume test against an emulated drive. SetUp makes a fresh drive and loads the driver.
 * Build writes a UDF image file and measures it; Insert, which needs Build first, makes a disc as
 * a DiscSpec says, lays the image's blocks over the disc's backing file and creates the CD-ROM
 * class device; Mount then offers that device to the driver. PatchImage, ReadImage and Reseal work
 * on the disc's backing file rather than the built image. TearDown dismounts, unloads the driver
 * and checks the pool for leaks.
 */
#include "volume_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver_lifetime.h"
#include "image_file_sink.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "udf_test_support.h"

namespace udfdrv::testing {

using namespace ostrel::mmc;

void VolumeTest::SetUp() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Its result is ignored: when there is no drive there is nothing to remove, and the drive is
  // then made anew.
  RemoveDrive(letter_, nullptr);
  std::string err;
  ASSERT_TRUE(CreateDrive(letter_, "dvd-rw", -2, &err)) << err;
  ASSERT_EQ(STATUS_SUCCESS, LoadUdfDriver(&driver_));
}

void VolumeTest::TearDown() {
  // Waiting for idle before and after unloading lets queued driver work finish, so the pool check
  // below sees only what the driver left behind.
  ASSERT_TRUE(NtWaitForIdle());
  Dismount();
  if (cdrom_) CdRomDeleteClassDevice(cdrom_);
  cdrom_ = nullptr;
  UnloadUdfDriver(driver_);
  ASSERT_TRUE(NtWaitForIdle());
  EXPECT_TRUE(UdfPoolInUse().empty()) << ExFormatLeakReport(UdfPoolInUse());
  ExPoolClearFailures();
  if (!image_.empty()) std::remove(image_.c_str());
}

void VolumeTest::Build(udf::UdfBuildRequest request) {
  if (image_.empty()) {
    std::string name = std::string("mount-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized test names contain '/', which would otherwise turn part of the name into a
    // directory in the path.
    std::replace(name.begin(), name.end(), '/', '-');
    image_ = udf::test::TempImagePath(name);
  }
  // Volumes with a VAT are cut after their last written block, so imageBlocks_ below is the
  // recorded length rather than the whole volume.
  bool cut = (request.Flags & udf::UDF_FLAG_VAT) != 0;
  udf::CImageFileSink sink(image_, cut ? udf::CImageFileSink::FileLength::AfterLastWritten
                                       : udf::CImageFileSink::FileLength::WholeVolume);
  ASSERT_EQ(0u, udf::BuildUdfVolume(request, sink));
  std::FILE* f = std::fopen(image_.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  std::fseek(f, 0, SEEK_END);
  imageBlocks_ = static_cast<uint32_t>(std::ftell(f) / 2048);
  std::fclose(f);
}

void InsertImageDisc(char letter, const std::string& image, uint32_t imageBlocks, const DiscSpec& wanted) {
  {
    CDriveSession s(letter);
    if (s.Drive().Model != wanted.Model) {
      s.Drive().Model = wanted.Model;
      s.MarkDriveDirty();
    }
  }
  DiscState d;
  std::string err;
  uint32_t capacity = wanted.Capacity ? wanted.Capacity : imageBlocks;
  ASSERT_TRUE(MakeDisc(wanted.Profile, wanted.State, capacity, wanted.DataBlocks, d, &err)) << err;
  if (wanted.BackgroundFormat >= 0) {
    d.BackgroundStatus = static_cast<uint8_t>(wanted.BackgroundFormat);
    d.BackgroundDoneMs = INT64_MAX;  // a running one runs until it is stopped
  }
  if (wanted.RecordImage) {
    // Blocks 0 to imageBlocks-1 are marked recorded and the disc is left appendable. For 5000
    // blocks, the next writable address is 5000 and the last recorded address is 4999.
    d.Recorded.Add(0, imageBlocks);
    d.Tracks[0].Nwa = imageBlocks;
    d.Tracks[0].Lra = int64_t(imageBlocks) - 1;
    d.Status = DiscStatus::Incomplete;
  }
  ASSERT_TRUE(InsertDisc(letter, d, "", &err)) << err;
  std::string disc;
  {
    CDriveSession s(letter);
    disc = s.DiscDir() + "/image";
  }
  std::FILE* in = std::fopen(image.c_str(), "rb");
  ASSERT_NE(nullptr, in);
  int out = open(disc.c_str(), O_WRONLY);
  ASSERT_GE(out, 0);
  if (wanted.PacketLayout) {
    // 32 blocks of each packet, then 7 link blocks.
    std::vector<char> buffer(32 * 2048);
    off_t at = 0;
    // Each read takes up to 32 blocks, and the write position then skips 7 more blocks. Image
    // block 32 lands at disc block 39, and image block 64 at disc block 78.
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0; at += static_cast<off_t>(n) + 7 * 2048)
      ASSERT_EQ(static_cast<ssize_t>(n), pwrite(out, buffer.data(), n, at));
  } else {
    // Only the image's data: its holes stay holes.
    int fd = fileno(in);
    std::vector<char> buffer(1 << 20);
    // Each pass finds the next data run from where the last one ended and copies it in pieces of
    // up to 1 MiB. lseek fails past the last data, which ends the loop.
    for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0; data = lseek(fd, data, SEEK_DATA)) {
      off_t hole = lseek(fd, data, SEEK_HOLE);
      while (data < hole) {
        size_t n = static_cast<size_t>(std::min<off_t>(hole - data, static_cast<off_t>(buffer.size())));
        ASSERT_EQ(static_cast<ssize_t>(n), pread(fd, buffer.data(), n, data));
        ASSERT_EQ(static_cast<ssize_t>(n), pwrite(out, buffer.data(), n, data));
        data += static_cast<off_t>(n);
      }
    }
  }
  std::fclose(in);
  close(out);
}

void VolumeTest::Insert(const DiscSpec& wanted) {
  InsertImageDisc(letter_, image_, imageBlocks_, wanted);
  // An assertion inside InsertImageDisc returns only from that function, so its failure is checked
  // here before a class device is made. Later inserts reuse the class device that already exists.
  if (HasFatalFailure()) return;
  if (!cdrom_) {
    ASSERT_EQ(STATUS_SUCCESS, CdRomCreateClassDevice(letter_, 5, &cdrom_));
  }
}

void VolumeTest::FormatWithPlimsett(const char* model, uint16_t profile, uint32_t capacity, const char* version,
                                    const char* label) {
  {
    CDriveSession s(letter_);
    s.Drive().Model = model;
    s.MarkDriveDirty();
  }
  ostrel::mmc::DiscState d;
  std::string err;
  ASSERT_TRUE(ostrel::mmc::MakeDisc(profile, "blank", capacity, 0, d, &err)) << err;
  ASSERT_TRUE(ostrel::mmc::InsertDisc(letter_, d, "", &err)) << err;
  // OSTREL_BIN must name the directory that holds Plimsett. The single 'y' line answers its
  // prompt, and the echoed exit status lets the check below find the result in the output; the
  // output stays empty if popen fails.
  const std::string command = "printf 'y\\n' | timeout 300 " + std::string(std::getenv("OSTREL_BIN")) + "/Plimsett " +
                              letter_ + ": /V:" + version + " /L:" + label + " /Q 2>&1; echo exit=$?";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  ASSERT_NE(std::string::npos, out.find("exit=0")) << out;
  ASSERT_TRUE(ostrel::mmc::CloseTray(letter_, &err)) << err;
  ASSERT_EQ(STATUS_SUCCESS, CdRomCreateClassDevice(letter_, 5, &cdrom_));
}

NTSTATUS VolumeTest::Mount() { return IoMountVolume(cdrom_); }

PVCB VolumeTest::Vcb() const {
  if (!cdrom_ || !cdrom_->Vpb || !(cdrom_->Vpb->Flags & VPB_MOUNTED) || !cdrom_->Vpb->DeviceObject) return nullptr;
  // The VCB lies inside the volume device object, so it is reachable through the VPB only while
  // the VPB is marked mounted.
  return &reinterpret_cast<PVOLUME_DEVICE_OBJECT>(cdrom_->Vpb->DeviceObject)->Vcb;
}

PIRP_CONTEXT VolumeTest::Context(PVCB vcb) { return UdfHostNewContext(vcb); }

// Contexts go back to the driver's request-context lookaside list, so each context obtained from
// Context must be freed here exactly once.
void VolumeTest::FreeContext(PIRP_CONTEXT c) { ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c); }

void VolumeTest::Dismount() {
  UdfHostRetireVolumes();
  if (cdrom_ && cdrom_->Vpb) cdrom_->Vpb->Flags &= ~USHORT(VPB_MOUNTED);
}

void VolumeTest::PatchImage(uint32_t block, uint32_t offset, const void* bytes, size_t length) {
  std::string disc;
  {
    CDriveSession s(letter_);
    disc = s.DiscDir() + "/image";
  }
  int fd = open(disc.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Offsets count from the start of the block: block 256 at offset 8 is byte 524296.
  ASSERT_EQ(static_cast<ssize_t>(length), pwrite(fd, bytes, length, off_t(block) * 2048 + offset));
  close(fd);
}

void VolumeTest::ReadImage(uint32_t block, void* out, size_t length) {
  std::string disc;
  {
    CDriveSession s(letter_);
    disc = s.DiscDir() + "/image";
  }
  int fd = open(disc.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(length), pread(fd, out, length, off_t(block) * 2048));
  close(fd);
}

void VolumeTest::Reseal(uint32_t block) {
  UCHAR d[2048];
  ReadImage(block, d, sizeof d);
  // The CRC is set first because the tag checksum covers the tag's bytes, including the CRC field.
  UdfSetDescriptorCrc(d);
  UdfSetTagChecksum(d);
  PatchImage(block, 0, d, sizeof d);
}

void VolumeTest::InjectSense(int opcode, uint8_t key, uint8_t asc, uint8_t ascq, int remaining, uint32_t first,
                             uint32_t last) {
  CDriveSession s(letter_);
  Fault f;
  f.Opcode = opcode;
  f.Key = key;
  f.Asc = asc;
  f.Ascq = ascq;
  f.Remaining = remaining;
  f.FirstLba = first;
  f.LastLba = last;
  s.Drive().Faults.push_back(f);
  s.MarkDriveDirty();
}

}  // namespace udfdrv::testing
