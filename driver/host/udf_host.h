// The driver host: OstrelUDF loaded once into this process over the NT
// substitute, as on Windows one driver with one set of global data and one
// control device serves every volume. The CD-ROM class device of each drive
// it serves is attached beside the others and its disc mounted; each volume
// goes to Linux programs through a bridge (FUSE), and the volumes and the
// control device to the suite's programs through the volume device channel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nt/io.h"
#include "nt_bridge.h"
#include "udf_nodes.h"
#include "ostrel/volume_channel.h"

namespace udfhost {

class CUdfHost : public ostrel::volchannel::IChannelHandler {
 public:
  // `letter`: the drive the one-drive calls below (Load, Start, Storage,
  // Bridge) name; 0 for none.
  explicit CUdfHost(char letter = 0);
  ~CUdfHost() override;

  // Loads the driver (once): its control device can be served before any
  // disc is mounted.
  bool LoadDriver(std::string* error);
  // Loads the driver when not yet loaded and attaches the drive's class
  // device. FALSE with a message when there is no such drive.
  bool Attach(char letter, std::string* error);
  // Attaches (when not yet attached) and mounts the drive's disc. FALSE with
  // a message for the user when there is no such drive, another program of
  // the suite holds it, there is no disc, or no UDF volume on it; the drive
  // is then let go again.
  bool Mount(char letter, std::string* error);
  // Lets one drive go, as when it leaves the system: its bridge's and its
  // volume handles closed, its volume locked, dismounted and retired, its
  // class device deleted. The other drives and the driver stay. "" or, in
  // words, what the volume lost of the writes it acknowledged and what the
  // driver kept.
  std::string Detach(char letter);
  // Ends as a system shutdown would: every open closed, shutdown sent, every
  // volume torn down and the driver unloaded. Returns the driver's pool left
  // behind ("" when none).
  std::string Stop();

  // The drives attached, in letter order.
  std::vector<char> Drives() const;
  PDEVICE_OBJECT Storage(char letter) const;
  ostrel::fuse::CNtBridge* Bridge(char letter);
  // Why the driver keeps the drive's volume read-only when its check of the
  // disc found it wrong; "" otherwise.
  std::string Refusal(char letter) const;

  // The drive named at construction.
  bool Load(std::string* error) { return Attach(letter_, error); }
  bool Start(std::string* error) { return Mount(letter_, error); }
  char Letter() const { return letter_; }
  PDEVICE_OBJECT Storage() const { return Storage(letter_); }
  ostrel::fuse::CNtBridge& Bridge() { return *Bridge(letter_); }

  // The volume device channel.
  uint32_t Open(const std::string& target, pid_t peer, std::shared_ptr<ostrel::volchannel::IPeerLink> link,
                void** handle) override;
  uint32_t Control(void* handle, uint32_t thread, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* information) override;
  void EventSet(void* handle, uint32_t eventHandle) override;
  void Close(void* handle) override;
  // An idle handle may be closed to make room unless it holds its volume's
  // lock or made the driver's prompt registration.
  bool MayReclaim(void* handle) override;

  // Waits (at most `ms` of the clock) until a program registered its
  // prompt channel with the driver through this host. Whether one did.
  bool AwaitPromptRegistration(uint64_t ms);
  // Whether the user answered "No" to the question the mount of `letter`
  // asked about a disc another program formatted (the driver mounted it
  // read-only for that).
  bool UserChoseReadOnly(char letter) const;

  // Records of peers' threads alive in this process (tests).
  static size_t RemoteThreadRecords();

 private:
  struct ChannelOpen;
  struct RemoteThread;
  struct Drive {
    PDEVICE_OBJECT Cdrom = nullptr;
    std::unique_ptr<ostrel::fuse::CNtBridge> Bridge;
    bool UserChoseReadOnly = false;
  };
  void CloseFileOf(ChannelOpen& open);
  uint64_t NoAnswers() const;
  const char letter_;
  PDRIVER_OBJECT driver_ = nullptr;
  mutable std::mutex mu_;  // the drives and the opens; taken after a ChannelOpen's Mu
  std::map<char, Drive> drives_;
  std::map<void*, std::shared_ptr<ChannelOpen>> opens_;
  std::condition_variable registered_;  // with mu_
  bool promptRegistered_ = false;
  uint64_t noAnswers_ = 0;  // "No" answers to the driver's questions
};

// The words for what a volume lost of the writes it acknowledged: they
// begin "writes lost:".
std::string LostWritesWords(const LostWriteRecord& lost);
// The message for a mount that failed with `status`.
std::string MountFailureMessage(char letter, NTSTATUS status);
// The message for a mount refused because another program holds the drive.
std::string DriveInUseMessage(char letter);
// What a mount says once it is served: where, and whether programs may
// change the disc (and, when not, why).
std::string MountedMessage(char letter, const std::string& mountPoint, bool writable, bool userChoseReadOnly,
                           const std::string& refusal = "");

}  // namespace udfhost
