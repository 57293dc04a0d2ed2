#include "ostrel/stateroot.h"
#include "ostrel/volume_channel.h"

namespace ostrel::volchannel {

std::string ChannelSocketPath() { return StateDir("udfhost") + "/udf.sock"; }

uint32_t ChannelStatusToWin32(uint32_t status) {
  struct Entry {
    uint32_t Status;
    uint32_t Error;
  };
  // The statuses the volume and control devices answer, as Windows reports
  // them to DeviceIoControl's caller.
  static constexpr Entry kTable[] = {
      {0xC0000022, 5},     // STATUS_ACCESS_DENIED: ERROR_ACCESS_DENIED
      {0xC000000D, 87},    // STATUS_INVALID_PARAMETER: ERROR_INVALID_PARAMETER
      {0xC0000010, 1},     // STATUS_INVALID_DEVICE_REQUEST: ERROR_INVALID_FUNCTION
      {0xC0000002, 1},     // STATUS_NOT_IMPLEMENTED: ERROR_INVALID_FUNCTION
      {0xC000000E, 2},     // STATUS_NO_SUCH_DEVICE: ERROR_FILE_NOT_FOUND
      {0x80000016, 1110},  // STATUS_VERIFY_REQUIRED: ERROR_MEDIA_CHANGED
      {0xC0000013, 21},    // STATUS_NO_MEDIA_IN_DEVICE: ERROR_NOT_READY
      {0xC00000A3, 21},    // STATUS_DEVICE_NOT_READY: ERROR_NOT_READY
      {0xC0000012, 34},    // STATUS_WRONG_VOLUME: ERROR_WRONG_DISK
      {0xC0000098, 1006},  // STATUS_FILE_INVALID: ERROR_FILE_INVALID
      {0xC000026E, 21},    // STATUS_VOLUME_DISMOUNTED: ERROR_NOT_READY
      {0x80000011, 170},   // STATUS_DEVICE_BUSY: ERROR_BUSY
      {0xC0000061, 1314},  // STATUS_PRIVILEGE_NOT_HELD: ERROR_PRIVILEGE_NOT_HELD
      {0xC000009A, 1450},  // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
      {0xC0000023, 122},   // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
      {0xC000014B, 109},   // STATUS_PIPE_BROKEN: ERROR_BROKEN_PIPE
      {0x80000005, 234},   // STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA
  };
  if (status == 0) return 0;
  for (const Entry& e : kTable)
    if (e.Status == status) return e.Error;
  return 31;  // ERROR_GEN_FAILURE
}

}  // namespace ostrel::volchannel
