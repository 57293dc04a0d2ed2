/*
 * Runs a UDF driver host for the prompt tests. CPromptDriverHost keeps the host and its channel
 * server in State. Load starts both, StartMount runs the host's mount on a thread of its own, and
 * JoinMount waits for it. AskAgain calls the driver's question directly, and Stop shuts everything
 * down once.
 */
#include "prompt_round_trip.h"

#include <atomic>
#include <thread>

#include "driver_lifetime.h"
#include "ostrel/volume_channel_server.h"
#include "udf_confirmation.h"
#include "udf_host.h"

namespace prompttest {

// Host is declared before Channel because Channel is built over Host, and members are initialised
// in declaration order.
struct CPromptDriverHost::State {
  explicit State(char letter) : Host(letter), Channel(Host) {}
  udfhost::CUdfHost Host;
  ostrel::volchannel::CChannelServer Channel;
  std::unique_ptr<std::thread> Mount;
  bool Mounted = false;
  std::atomic<bool> MountEnded{false};
  bool Stopped = false;
};

CPromptDriverHost::CPromptDriverHost(char letter) : state_(std::make_unique<State>(letter)) {}
CPromptDriverHost::~CPromptDriverHost() { Stop(); }

std::string CPromptDriverHost::Load() {
  std::string error;
  // The channel starts only after the host loads. A failure that left no message returns "no
  // host".
  if (!state_->Host.Load(&error) || !state_->Channel.Start(&error)) return error.empty() ? "no host" : error;
  return "";
}

void CPromptDriverHost::StartMount() {
  // Cleared before the thread starts, so MountEnded stays false until this mount's Start returns.
  state_->MountEnded = false;
  state_->Mount = std::make_unique<std::thread>([this] {
    std::string error;
    state_->Mounted = state_->Host.Start(&error);
    state_->MountEnded = true;
  });
}

bool CPromptDriverHost::JoinMount() {
  if (state_->Mount) state_->Mount->join();
  state_->Mount.reset();
  return state_->Mounted;
}

bool CPromptDriverHost::MountEnded() const { return state_->MountEnded; }

bool CPromptDriverHost::UserChoseReadOnly() const { return state_->Host.UserChoseReadOnly(state_->Host.Letter()); }

bool CPromptDriverHost::Registered() const { return (UdfData.GlobalFlags & UDF_GLOBAL_NOTIFY_REGISTERED) != 0; }

bool CPromptDriverHost::RegisteredThreadEnded() const {
  return Registered() && PsIsThreadTerminating(UdfData.NotifyRegistration->Thread);
}

bool CPromptDriverHost::AskAgain(const std::function<void()>& whileAsking) {
  PDEVICE_OBJECT storage = state_->Host.Storage();
  PVCB vcb = &reinterpret_cast<PVOLUME_DEVICE_OBJECT>(storage->Vpb->DeviceObject)->Vcb;
  BOOLEAN readOnly = FALSE;
  // The question may block until it is answered, so it runs on its own thread while whileAsking
  // answers it. readOnly is read only after join.
  std::thread asker([&] {
    PIRP_CONTEXT context = UdfHostNewContext(vcb);
    KeEnterCriticalRegion();
    UdfAcquireGlobalExclusive(context);
    readOnly = UdfAskUser(context, vcb);
    UdfReleaseGlobal(context);
    KeLeaveCriticalRegion();
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, context);
  });
  if (whileAsking) whileAsking();
  asker.join();
  return readOnly;
}

std::string CPromptDriverHost::Stop() {
  // The destructor calls Stop too, so a second call returns "" and does nothing.
  if (state_->Stopped) return "";
  state_->Stopped = true;
  JoinMount();
  state_->Channel.Stop();
  return state_->Host.Stop();
}

}  // namespace prompttest
