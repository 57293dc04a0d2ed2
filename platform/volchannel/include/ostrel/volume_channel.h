// The volume device channel: how the suite's programs reach the volume device
// of a drive whose disc a driver host serves ("\\.\E:") and the driver's
// control device ("\\.\OstrelUDF"), as CreateFile and DeviceIoControl reach
// them through the I/O manager on Windows.
//
// Each host listens on a socket in the state root (folder "udfhost", mode
// 0700), one per drive letter. A connection is one handle: an open request
// names the device, control requests follow, and closing the connection
// closes the handle. The host answers peers of its own user only and refuses
// a malformed request with STATUS_INVALID_PARAMETER, then drops the
// connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ostrel::volchannel {

inline constexpr uint32_t kRequestMagic = 0x4843564F;  // "OVCH"
inline constexpr uint32_t kReplyMagic = 0x5243564F;    // "OVCR"
inline constexpr uint16_t kVersion = 1;
inline constexpr uint32_t kMaxTransfer = 64 * 1024;  // input or output bytes of one request
inline constexpr char kControlDeviceName[] = "OstrelUDF";

enum class Op : uint16_t { Open = 1, Control = 2 };

struct WireRequest {
  uint32_t Magic;
  uint16_t Version;
  uint16_t Op;
  uint32_t Code;       // the control code (Control)
  uint32_t InLength;   // input bytes that follow the record
  uint32_t OutLength;  // output bytes the caller can take
  char Target[16];     // Open: "E:" or "OstrelUDF", NUL-terminated
};
static_assert(sizeof(WireRequest) == 36);

struct WireReply {
  uint32_t Magic;
  uint32_t Status;       // NTSTATUS
  uint32_t Information;  // IoStatus.Information
  uint32_t OutLength;    // output bytes that follow the record
};
static_assert(sizeof(WireReply) == 16);

// NTSTATUS values the channel itself gives.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr uint32_t kStatusNoSuchDevice = 0xC000000E;

// The socket of the host that serves `letter` (upper case).
std::string ChannelSocketPath(char letter);

// The Win32 error DeviceIoControl reports for a status.
uint32_t ChannelStatusToWin32(uint32_t status);

// Makes CreateFileA("\\.\E:") and CreateFileA("\\.\OstrelUDF") reach the
// hosts through the channel in this process (idempotent).
void RegisterVolumeChannelDevices();

// What the host does with the requests of its peers. Statuses are NTSTATUS
// values; every call of one handle comes from that connection's thread.
class IChannelHandler {
 public:
  virtual ~IChannelHandler() = default;
  // Opens `target` ("E:" for the served drive, or "OstrelUDF") for the peer
  // process `peer`; *handle is the open, passed to Control and Close.
  virtual uint32_t Open(const std::string& target, pid_t peer, void** handle) = 0;
  virtual uint32_t Control(void* handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                           uint32_t outLength, uint32_t* information) = 0;
  virtual void Close(void* handle) = 0;
};

}  // namespace ostrel::volchannel
