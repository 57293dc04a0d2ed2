// DEVICE_CONTROL on volume, file and directory handles: what the driver
// answers itself, what it passes to the drive and to whom it refuses that.
#include "aspi/helper_filter.h"
#include "nt/cdrom.h"
#include "request_fixture.h"
#include "udf_requests.h"

namespace {

using namespace udfdrv::testing;

constexpr ULONG kMassStorageNoOp = 0x2D4400;

class DeviceControlTest : public RequestTest {
 protected:
  // A control sent as a request straight to the volume, as a kernel
  // component on behalf of the user sends it: no I/O manager check on the way.
  NTSTATUS Control(PFILE_OBJECT fo, ULONG code, const void* in, ULONG inLength, ULONG outLength,
                   std::vector<UCHAR>* out = nullptr) {
    UCHAR* input = inLength ? UserBuffer(inLength) : nullptr;
    if (inLength) std::memcpy(MmAccessUserBuffer(input, inLength), in, inLength);
    UCHAR* output = outLength ? UserBuffer(outLength) : nullptr;
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    sl.Parameters.DeviceIoControl.IoControlCode = code;
    sl.Parameters.DeviceIoControl.InputBufferLength = inLength;
    sl.Parameters.DeviceIoControl.OutputBufferLength = outLength;
    sl.Parameters.DeviceIoControl.Type3InputBuffer = input;
    IO_HARNESS_REQUEST r;
    IoHarnessSend(nullptr, fo, sl, output, 0, &r);
    NTSTATUS status = IoHarnessWait(&r);
    if (out) *out = Bytes(output, r.Iosb.Information);
    return status;
  }
};

TEST_F(DeviceControlTest, VolumeHandleAnswersTheDiskTypeItself) {
  PFILE_OBJECT volume = OpenVolume(FILE_READ_DATA | SYNCHRONIZE);
  ASSERT_NE(nullptr, volume);
  std::vector<UCHAR> out;
  ASSERT_EQ(STATUS_SUCCESS, Control(volume, IOCTL_CDROM_DISK_TYPE, nullptr, 0, 4, &out));
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ(ULONG(CDROM_DISK_DATA_TRACK), *reinterpret_cast<ULONG*>(out.data()));
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, Control(volume, IOCTL_CDROM_DISK_TYPE, nullptr, 0, 3));
}

TEST_F(DeviceControlTest, VolumeHandlePassesControlsItsAccessCovers) {
  PFILE_OBJECT reader = OpenVolume(FILE_READ_DATA | SYNCHRONIZE);
  PFILE_OBJECT attributesOnly = OpenVolume(FILE_READ_ATTRIBUTES | SYNCHRONIZE);
  ASSERT_TRUE(reader && attributesOnly);
  UCHAR command[kHelperBlockCommandLength] = {};
  const struct {
    PFILE_OBJECT Fo;
    ULONG Code;
    ULONG OutLength;
    NTSTATUS Status;
  } cases[] = {
      {reader, IOCTL_CDROM_GET_DRIVE_GEOMETRY, sizeof(DISK_GEOMETRY), STATUS_SUCCESS},
      {attributesOnly, IOCTL_SCSI_GET_ADDRESS, sizeof(SCSI_ADDRESS), STATUS_SUCCESS},
      // Controls that need data access do not reach the drive through a
      // handle that was never granted it.
      {attributesOnly, IOCTL_CDROM_GET_DRIVE_GEOMETRY, sizeof(DISK_GEOMETRY), STATUS_ACCESS_DENIED},
      {attributesOnly, IOCTL_HELPER_BLOCK_COMMAND, 0, STATUS_ACCESS_DENIED},
      {reader, IOCTL_HELPER_BLOCK_COMMAND, 0, STATUS_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    bool block = c.Code == IOCTL_HELPER_BLOCK_COMMAND;
    EXPECT_EQ(c.Status, Control(c.Fo, c.Code, block ? command : nullptr, block ? sizeof command : 0, c.OutLength))
        << std::hex << c.Code;
  }
}

TEST_F(DeviceControlTest, FileHandleTranslatesDvdOffsetsWithinTheFile) {
  PFILE_OBJECT file = OpenFile("page.bin");
  PFILE_OBJECT embedded = OpenFile("small.txt");
  PFILE_OBJECT dir = OpenDirectory("dir1");
  ASSERT_TRUE(file && embedded && dir);
  auto key = [](LONGLONG title) {
    std::vector<UCHAR> k(32);
    std::memcpy(k.data() + 16, &title, sizeof title);
    return k;
  };
  const struct {
    PFILE_OBJECT Fo;
    ULONG Code;
    std::vector<UCHAR> In;
    NTSTATUS Status;
  } cases[] = {
      {file, kMassStorageNoOp, {}, STATUS_SUCCESS},
      {file, IOCTL_CDROM_DISK_TYPE, {}, STATUS_INVALID_PARAMETER},
      {dir, IOCTL_DVD_READ_KEY, key(0), STATUS_INVALID_PARAMETER},
      // An offset inside the file reaches the drive (which holds no keys).
      {file, IOCTL_DVD_READ_KEY, key(2048), STATUS_INVALID_DEVICE_REQUEST},
      {file, IOCTL_DVD_SEND_KEY, key(0), STATUS_INVALID_DEVICE_REQUEST},
      {file, IOCTL_DVD_READ_KEY, key(5001), STATUS_INVALID_PARAMETER},
      // The caller's offset is unsigned: these lie past any file's end.
      {file, IOCTL_DVD_READ_KEY, key(LLONG_MIN), STATUS_INVALID_PARAMETER},
      {file, IOCTL_DVD_READ_KEY, key(-2048), STATUS_INVALID_PARAMETER},
      {file, IOCTL_DVD_READ_KEY, std::vector<UCHAR>(23), STATUS_INVALID_PARAMETER},
      {embedded, IOCTL_DVD_READ_KEY, key(0), STATUS_INVALID_PARAMETER},
      {file, IOCTL_DVD_READ_STRUCTURE, std::vector<UCHAR>(24), STATUS_SUCCESS},
      {file, IOCTL_DVD_READ_STRUCTURE, std::vector<UCHAR>(20), STATUS_INVALID_PARAMETER},
      {embedded, IOCTL_DVD_READ_STRUCTURE, std::vector<UCHAR>(24), STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Status, Control(c.Fo, c.Code, c.In.data(), ULONG(c.In.size()), 2052))
        << std::hex << c.Code << " " << c.In.size();
}

}  // namespace
