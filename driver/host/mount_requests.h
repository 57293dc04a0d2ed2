// How `ostrel-udf E: MOUNTPOINT` asks the state root's one driver host to
// mount a drive: a socket of the host's own beside the volume device channel
// ("udfhost/mnt.sock", mode 0600, peers of the host's user only). A request
// is the drive letter and the mount point's absolute path; the answer is the
// mount program's exit code and the message for the user.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace udfhost {

// The answer of a host that is ending: the program asks the next host.
inline constexpr int kHostEnding = 255;

// Sends the request. FALSE when no host answers on the socket (none runs, or
// it ended before it answered); else the host's exit code and message.
bool AskHostToMount(char letter, const std::string& mountPoint, int* code, std::string* message);

// The host's end: each request is handed to `mount` on the server's thread,
// one after the other.
class CMountRequestServer {
 public:
  using MountFn = std::function<int(char letter, const std::string& mountPoint, std::string* message)>;
  explicit CMountRequestServer(MountFn mount);
  ~CMountRequestServer();
  // Binds the socket (taking over one a dead host left) and starts serving.
  bool Start(std::string* error);
  // Stops taking requests; one under way is answered first.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace udfhost
