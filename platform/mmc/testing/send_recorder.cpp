/*
 * Wraps KsoAspiSendSrb through the linker's __wrap_/__real_ symbol pair so that tests see every
 * SRB sent. The wrapper copies the CDB and any outgoing data, runs an optional hook before the
 * real send, and lets an optional rewriter change a completed data-in answer before the record is
 * appended. All four globals are read and written under one mutex. The hook is copied out and
 * called without that lock held, while the rewriter runs with it held.
 */
#include "ostrel/mmc/send_recorder.h"

#include <algorithm>
#include <mutex>

#include "aspi/ksoaspi.h"

extern "C" DWORD __real_KsoAspiSendSrb(AspiExecSrb* srb);

namespace ostrel::mmc::testing {
namespace {
std::mutex g_mu;  // guards both below
std::vector<RecordedCommand> g_commands;
AnswerRewriter g_rewriter;
BeforeSend g_beforeSend;
}  // namespace

std::vector<RecordedCommand> RecordedCommands() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_commands;
}

// Filters a snapshot taken under the lock by the CDB's first byte. Records with an empty CDB never
// match.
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

void SetAnswerRewriter(AnswerRewriter rewriter) {
  std::lock_guard<std::mutex> g(g_mu);
  g_rewriter = std::move(rewriter);
}

void SetBeforeSend(BeforeSend hook) {
  std::lock_guard<std::mutex> g(g_mu);
  g_beforeSend = std::move(hook);
}

}  // namespace ostrel::mmc::testing

using namespace ostrel::mmc::testing;

extern "C" DWORD __wrap_KsoAspiSendSrb(AspiExecSrb* srb) {
  RecordedCommand c;
  if (srb) {
    c.Letter = srb->HostAdapter;
    // Copies no more bytes than the SRB's CDB array holds, whatever CdbLength says.
    c.Cdb.assign(srb->Cdb, srb->Cdb + std::min<size_t>(srb->CdbLength, sizeof srb->Cdb));
    // Data of block writes (opcodes 0x2A and 0xAA) is not recorded; other data-out commands keep a
    // full copy.
    const bool blockWrite = srb->Cdb[0] == 0x2A || srb->Cdb[0] == 0xAA;
    if ((srb->Flags & SRB_DIR_OUT) && srb->DataPointer && !blockWrite)
      c.DataOut.assign(static_cast<uint8_t*>(srb->DataPointer), static_cast<uint8_t*>(srb->DataPointer) + srb->DataLength);
  }
  BeforeSend hook;
  {
    std::lock_guard<std::mutex> g(g_mu);
    hook = g_beforeSend;
  }
  // The lock is not held here, so the hook may call the setters or RecordedCommands without
  // deadlocking on the non-recursive mutex.
  if (hook && !c.Cdb.empty()) hook(c.Cdb);
  const DWORD status = __real_KsoAspiSendSrb(srb);
  // A null SRB is passed on to the real send, but nothing is recorded.
  if (!srb) return status;
  c.Status = static_cast<uint8_t>(status);
  std::lock_guard<std::mutex> g(g_mu);
  // Only successful data-in answers with a buffer reach the rewriter, and it runs before the
  // record is stored.
  if (g_rewriter && status == SS_COMP && srb->DataPointer && (srb->Flags & SRB_DIR_IN) && !c.Cdb.empty())
    g_rewriter(c.Cdb, static_cast<uint8_t*>(srb->DataPointer), srb->DataLength);
  g_commands.push_back(std::move(c));
  return status;
}
