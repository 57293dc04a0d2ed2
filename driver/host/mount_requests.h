// How `ostrel-udf E: MOUNTPOINT` asks the state root's one driver host to
// mount a drive: a socket of the host's own beside the volume device channel
// ("udfhost/mnt.sock", mode 0600, peers of the host's user only). A request
// is the drive letter and the mount point's absolute path; the answer is the
// mount program's exit code and the message for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace udfhost {

// The answer of a host that is ending: the program asks the next host.
inline constexpr int kHostEnding = 255;
// The answer to a request that names no drive (a letter is A to Z, either
// case) or a mount point that is no absolute path: the program's usage error.
inline constexpr int kBadRequest = 1;
// The answer when the host cannot take the request now (too many under
// way): the program asks again a little later.
inline constexpr int kHostBusy = 254;
// Requests served at once; one more is answered kHostBusy at once.
inline constexpr size_t kMaxMountRequests = 64;
// A request must arrive whole within this long of the clock from its
// connection, however it trickles in.
inline constexpr uint64_t kMountRequestLimitMs = 10000;

// Sends the request. FALSE when no host answers on the socket (none runs, or
// it ended before it answered); else the host's exit code and message.
bool AskHostToMount(char letter, const std::string& mountPoint, int* code, std::string* message);

// The host's end: each request is read and handed to `mount` on a thread of
// its own, so a slow or silent peer holds up no other; `mount` gets the
// drive's letter upper-case and an absolute path.
class CMountRequestServer {
 public:
  using MountFn = std::function<int(char letter, const std::string& mountPoint, std::string* message)>;
  explicit CMountRequestServer(MountFn mount);
  ~CMountRequestServer();
  // Binds the socket (taking over one a dead host left) and starts serving.
  bool Start(std::string* error);
  // Stops taking requests; those being read are dropped, those handed to
  // `mount` are answered first.
  void Stop();
  // Accepts that failed for want of descriptors or memory (tests).
  uint64_t AcceptFailures() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace udfhost
