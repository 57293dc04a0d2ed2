// The driver host: OstrelUDF loaded into this process over the NT
// substitute, with the CD-ROM class device of one emulated drive attached
// and its disc mounted. It serves the volume to Linux programs through the
// bridge (FUSE) and the volume and control devices to the suite's programs
// through the volume device channel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nt/io.h"
#include "nt_bridge.h"
#include "ostrel/volume_channel.h"

namespace udfhost {

class CUdfHost : public ostrel::volchannel::IChannelHandler {
 public:
  explicit CUdfHost(char letter);
  ~CUdfHost() override;

  // Loads the driver and attaches the drive's class device (its control
  // device can be served before the disc is mounted). FALSE with a message
  // when there is no such drive.
  bool Load(std::string* error);
  // Loads (when not yet loaded) and mounts the drive's disc. FALSE with a
  // message for the user when there is no such drive, no disc, or no UDF
  // volume on it.
  bool Start(std::string* error);
  // Ends as a system shutdown would: every open closed, the volume locked
  // and dismounted, shutdown sent, the volume torn down and the driver
  // unloaded. Returns the driver's pool left behind ("" when none).
  std::string Stop();

  char Letter() const { return letter_; }
  PDEVICE_OBJECT Storage() const { return cdrom_; }
  ostrel::fuse::CNtBridge& Bridge() { return *bridge_; }

  // The volume device channel.
  uint32_t Open(const std::string& target, pid_t peer, std::shared_ptr<ostrel::volchannel::IPeerLink> link,
                void** handle) override;
  uint32_t Control(void* handle, uint32_t thread, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* information) override;
  void EventSet(void* handle, uint32_t eventHandle) override;
  void Close(void* handle) override;

  // Records of peers' threads alive in this process (tests).
  static size_t RemoteThreadRecords();

 private:
  struct ChannelOpen;
  struct RemoteThread;
  char letter_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT cdrom_ = nullptr;
  std::unique_ptr<ostrel::fuse::CNtBridge> bridge_;
  std::mutex mu_;
  std::map<void*, std::unique_ptr<ChannelOpen>> opens_;
};

// The message for a mount that failed with `status`.
std::string MountFailureMessage(char letter, NTSTATUS status);

}  // namespace udfhost
