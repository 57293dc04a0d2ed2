// The sense a drive keeps for each initiator (here: each process) after a
// command that ended in CHECK CONDITION, for that initiator's REQUEST SENSE.
#include "command_context.h"
#include "ostrel/process_id.h"

namespace ostrel::mmc {

namespace {
std::vector<PendingSense>::iterator Mine(DriveState& d) {
  const int me = ostrel::ProcessId();
  return std::find_if(d.PendingSenses.begin(), d.PendingSenses.end(), [me](const PendingSense& p) { return p.Pid == me; });
}
}  // namespace

void KeepPendingSense(CDriveSession& s, DriveState& d, uint32_t sense) {
  auto mine = Mine(d);
  if (mine != d.PendingSenses.end()) {
    if (mine->Sense == sense) return;
    if (sense) mine->Sense = sense;
    else d.PendingSenses.erase(mine);
    s.MarkDriveDirty();
    return;
  }
  if (!sense) return;
  // A failure is rare: the entries of processes that have ended go here.
  d.PendingSenses.erase(std::remove_if(d.PendingSenses.begin(), d.PendingSenses.end(),
                                       [](const PendingSense& p) { return !ProcessAlive(p.Pid, p.PidStart); }),
                        d.PendingSenses.end());
  const int me = ostrel::ProcessId();
  d.PendingSenses.push_back({me, ProcessStartTime(me), sense});
  s.MarkDriveDirty();
}

uint32_t TakePendingSense(CDriveSession& s, DriveState& d) {
  auto mine = Mine(d);
  if (mine == d.PendingSenses.end()) return 0;
  const uint32_t sense = mine->Sense;
  d.PendingSenses.erase(mine);
  s.MarkDriveDirty();
  return sense;
}

}  // namespace ostrel::mmc
