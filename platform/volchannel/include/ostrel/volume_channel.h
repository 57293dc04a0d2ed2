// The volume device channel: how the suite's programs reach the volume device
// of a drive whose disc a driver host serves ("\\.\E:") and the driver's
// control device ("\\.\OstrelUDF"), as CreateFile and DeviceIoControl reach
// them through the I/O manager on Windows.
//
// The one driver host of a state root listens on one socket in it (folder
// "udfhost", mode 0700) for every drive it serves and the control device. A connection is one handle: an open request
// names the device, control requests follow, and closing the connection
// closes the handle. The host answers peers of its own user only and refuses
// a malformed request with STATUS_INVALID_PARAMETER, then drops the
// connection.
//
// The host may also turn to the program, as an NT kernel turns to a process:
// while it serves one of the program's requests it may ask what one of the
// program's handles is (a handle passed in the request), and at any time it
// may hand a user-mode call (a user APC) to one of the program's threads.
// The program tells the host when an event the host waits on is set.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::volchannel {

inline constexpr uint32_t kRequestMagic = 0x4843564F;  // "OVCH"
inline constexpr uint32_t kReplyMagic = 0x5243564F;    // "OVCR"
inline constexpr uint32_t kCallMagic = 0x4B43564F;   // "OVCK": host to program
inline constexpr uint16_t kVersion = 2;
inline constexpr uint32_t kMaxTransfer = 64 * 1024;  // input or output bytes of one request
inline constexpr char kControlDeviceName[] = "OstrelUDF";

// Program to host. EventSet and HandleAnswer get no reply.
enum class Op : uint16_t {
  Open = 1,
  Control = 2,
  EventSet = 3,      // Code: the program's handle of an event the host asked about
  HandleAnswer = 4,  // Code: the handle asked about; OutLength: its HandleKind
};

struct WireRequest {
  uint32_t Magic;
  uint16_t Version;
  uint16_t Op;
  uint32_t Code;       // the control code (Control)
  uint32_t InLength;   // input bytes that follow the record
  uint32_t OutLength;  // output bytes the caller can take
  char Target[16];     // Open: "E:" or "OstrelUDF", NUL-terminated
  uint32_t Thread;     // the program's thread that sends it
};
static_assert(sizeof(WireRequest) == 40);

enum class HandleKind : uint32_t { Unknown = 0, AutoResetEvent = 1, ManualResetEvent = 2 };

// Host to program, between replies.
enum class CallKind : uint32_t {
  UserApc = 1,      // run Routine(Context, Arg1, Arg2) on Thread when it waits alertably
  QueryHandle = 2,  // what is Handle? (answered with Op::HandleAnswer)
};

struct WireCall {
  uint32_t Magic;  // kCallMagic
  uint32_t Kind;   // CallKind
  uint32_t Thread;
  uint32_t Routine;  // the program's user-mode address
  uint64_t Context;
  uint64_t Arg1;
  uint64_t Arg2;
  uint32_t Handle;
  uint32_t Reserved;
};
static_assert(sizeof(WireCall) == 48);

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
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009A;
inline constexpr uint32_t kStatusPipeBroken = 0xC000014B;

// The socket of the state root's driver host.
std::string ChannelSocketPath();

// The Win32 error DeviceIoControl reports for a status.
uint32_t ChannelStatusToWin32(uint32_t status);

// Makes CreateFileA("\\.\E:") and CreateFileA("\\.\OstrelUDF") reach the
// host through the channel in this process (idempotent).
void RegisterVolumeChannelDevices();

// An auto-reset event of this process, set whenever the control device may
// have come or gone: a driver host began to serve the state root, or a
// connection to the control device ended from the host's side. The driver
// lives as long as its host here (on Windows for the life of the system), so
// a program that keeps a handle of the control device opens it again then.
// Its HANDLE (the header serves the host too, which knows no Win32 types).
void* ControlDeviceChangeEvent();

// The host's way back to the program of one connection.
class IPeerLink {
 public:
  virtual ~IPeerLink() = default;
  // Asks what the program's handle is; only while a Control of this
  // connection runs, on its thread. Unknown when the program went away.
  virtual HandleKind QueryHandle(uint32_t handle) = 0;
  // Hands a user-mode call to the program's thread (any thread may send
  // one). FALSE when the program is gone.
  virtual bool PostUserApc(uint32_t thread, uint32_t routine, uint64_t context, uint64_t arg1, uint64_t arg2) = 0;
};

// What the host does with the requests of its peers. Statuses are NTSTATUS
// values; every call of one handle comes from that connection's thread.
class IChannelHandler {
 public:
  virtual ~IChannelHandler() = default;
  // Opens `target` ("E:" for the served drive, or "OstrelUDF") for the peer
  // process `peer`; *handle is the open, passed to Control and Close. The
  // link answers FALSE and Unknown once the connection is gone.
  virtual uint32_t Open(const std::string& target, pid_t peer, std::shared_ptr<IPeerLink> link, void** handle) = 0;
  // `thread` is the program's thread that sent the request.
  virtual uint32_t Control(void* handle, uint32_t thread, uint32_t code, const void* in, uint32_t inLength,
                           void* out, uint32_t outLength, uint32_t* information) = 0;
  // The program set an event the host asked about (QueryHandle).
  virtual void EventSet(void* handle, uint32_t eventHandle) { (void)handle, (void)eventHandle; }
  virtual void Close(void* handle) = 0;
  // Whether the host may close an idle handle to make room for another
  // (every place taken): FALSE for one whose close would undo something its
  // program relies on (a lock it holds, a registration it made).
  virtual bool MayReclaim(void* handle) { (void)handle; return true; }
};

}  // namespace ostrel::volchannel
