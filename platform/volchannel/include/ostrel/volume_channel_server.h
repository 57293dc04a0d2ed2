// The host's end of the volume device channel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ostrel/volume_channel.h"

namespace ostrel::volchannel {

class CChannelServer {
 public:
  explicit CChannelServer(IChannelHandler& handler);
  ~CChannelServer();
  // Binds the state root's socket (taking over one a dead host left behind)
  // and starts accepting. FALSE with *error when another host answers on it
  // or the socket cannot be made.
  bool Start(std::string* error);
  // Stops accepting, ends every connection (closing its handle) and waits for
  // the connection threads.
  void Stop();

  // Whether a peer may be served: same user as this process (tests).
  static bool PeerAllowed(uid_t peerUid);
  // How many times accept failed for want of descriptors or memory (tests).
  uint64_t AcceptFailures() const;

  // Connections served at once. One more takes the place of the handle idle
  // the longest, when it has been idle kIdleReclaimMs and the handler lets it
  // go (its connection is ended, as for a device gone); else it is refused
  // with STATUS_INSUFFICIENT_RESOURCES.
  static constexpr size_t kMaxConnections = 64;
  static constexpr uint64_t kIdleReclaimMs = 10000;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::volchannel
