// Window messages that cross processes: the WM_DEVICECHANGE broadcast.
//
// BroadcastSystemMessageA and PostMessageA(HWND_BROADCAST, ...) deliver
// WM_DEVICECHANGE to every listening top-level window of every process of
// the user under the state root, in send order. The record that lParam points
// to is copied by value (its first DWORD gives its size); a receiver gets its
// own copy of the bytes, never a pointer into another process.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/win32_sync.h"

#define WM_DEVICECHANGE 0x0219u
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<LONG_PTR>(0xFFFF)))

#define BSF_QUERY 0x00000001u
#define BSF_IGNORECURRENTTASK 0x00000002u
#define BSF_FLUSHDISK 0x00000004u
#define BSF_NOHANG 0x00000008u
#define BSF_POSTMESSAGE 0x00000010u
#define BSF_FORCEIFHUNG 0x00000020u
#define BSF_NOTIMEOUTIFNOTHUNG 0x00000040u
#define BSM_ALLCOMPONENTS 0x00000000u
#define BSM_VXDS 0x00000001u
#define BSM_NETDRIVER 0x00000002u
#define BSM_INSTALLABLEDRIVERS 0x00000004u
#define BSM_APPLICATIONS 0x00000008u

#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVNODES_CHANGED 0x0007u
#define DBT_DEVTYP_OEM 0x00000000u
#define DBT_DEVTYP_VOLUME 0x00000002u
#define DBT_DEVTYP_PORT 0x00000003u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u
#define DBT_DEVTYP_HANDLE 0x00000006u
#define DBTF_MEDIA 0x0001u
#define DBTF_NET 0x0002u

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;
  WORD dbcv_flags;
};
static_assert(sizeof(DEV_BROADCAST_VOLUME) == 20, "volume broadcast record is 20 bytes");

long BroadcastSystemMessageA(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam, LPARAM lParam);
#define BroadcastSystemMessage BroadcastSystemMessageA
// HWND_BROADCAST with WM_DEVICECHANGE crosses processes; a window of this
// process is reached through the hook the user-interface layer registers.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
#define PostMessage PostMessageA

namespace ostrel {

struct BroadcastMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  std::vector<uint8_t> record;  // empty when lParam was 0
  DWORD senderPid = 0;
  LPARAM LParam() const { return record.empty() ? 0 : reinterpret_cast<LPARAM>(record.data()); }
};

// One listening window's mailbox. Applications receive what is broadcast to
// BSM_APPLICATIONS and HWND_BROADCAST; installable drivers what is broadcast
// to BSM_INSTALLABLEDRIVERS. Both receive BSM_ALLCOMPONENTS.
class BroadcastEndpoint {
 public:
  enum class Kind { Application, InstallableDriver };
  explicit BroadcastEndpoint(Kind kind);
  ~BroadcastEndpoint();
  BroadcastEndpoint(const BroadcastEndpoint&) = delete;
  BroadcastEndpoint& operator=(const BroadcastEndpoint&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // A descriptor that is readable while messages wait (for event loops).
  int Fd() const { return fd_; }
  // The next well-formed message, waiting up to `timeoutMs` on ostrel::Clock
  // (0: do not wait; INFINITE: wait for one). Malformed messages (a record
  // whose size field disagrees with its length, or of a size its device type
  // does not have) are dropped and counted.
  bool Receive(BroadcastMessage* out, DWORD timeoutMs);
  unsigned Dropped() const { return dropped_; }

 private:
  int fd_ = -1;
  std::string path_;
  unsigned dropped_ = 0;
};

// The user-interface layer registers how a message reaches a window of this
// process; PostMessageA hands it every window other than HWND_BROADCAST.
using WindowPoster = BOOL (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void SetWindowMessageHook(WindowPoster post);

namespace detail {
// Sends raw bytes to every endpoint, as a damaged or hostile sender might.
void SendRawBroadcastForTests(const std::vector<uint8_t>& bytes);
}  // namespace detail

}  // namespace ostrel
