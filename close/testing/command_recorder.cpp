/*
 * Records every ASPI request on its way to the emulated drive. The link-time wrap of
 * KsoAspiSendSrb captures the letter, the CDB and any outgoing data, calls the real sender, and
 * then appends the result under a mutex; readers take copies of the list.
 */
#include "command_recorder.h"

#include <algorithm>
#include <mutex>

#include "aspi/ksoaspi.h"

extern "C" DWORD __real_KsoAspiSendSrb(AspiExecSrb* srb);

namespace close_test {
namespace {
std::mutex g_mu;
std::vector<RecordedCommand> g_commands;
}  // namespace

std::vector<RecordedCommand> RecordedCommands() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_commands;
}

std::vector<RecordedCommand> RecordedCommands(uint8_t opcode) {
  std::vector<RecordedCommand> out;
  for (auto& c : RecordedCommands())
    if (!c.Cdb.empty() && c.Cdb[0] == opcode) out.push_back(c);
  return out;
}

void ClearRecordedCommands() {
  std::lock_guard<std::mutex> g(g_mu);
  g_commands.clear();
}

}  // namespace close_test

using namespace close_test;

extern "C" DWORD __wrap_KsoAspiSendSrb(AspiExecSrb* srb) {
  RecordedCommand c;
  if (srb) {
    c.Letter = srb->HostAdapter;
    // The CDB length is clamped to the block's array, so a bad length cannot read past it.
    c.Cdb.assign(srb->Cdb, srb->Cdb + std::min<size_t>(srb->CdbLength, sizeof srb->Cdb));
    // Writes are recorded without their data: the disc keeps it.
    if ((srb->Flags & SRB_DIR_OUT) && srb->DataPointer && srb->Cdb[0] != 0x2A)
      c.DataOut.assign(static_cast<uint8_t*>(srb->DataPointer), static_cast<uint8_t*>(srb->DataPointer) + srb->DataLength);
  }
  const DWORD status = __real_KsoAspiSendSrb(srb);
  c.Status = static_cast<uint8_t>(status);
  // Only the append is locked, so sends on other threads are not held up behind the recording.
  std::lock_guard<std::mutex> g(g_mu);
  g_commands.push_back(std::move(c));
  return status;
}
