#include "drive_recorder.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "aspi/ksoaspi.h"

extern "C" DWORD __real_KsoAspiSendSrb(AspiExecSrb* srb);

namespace format_dialog_test {
namespace {

std::mutex g_mu;
DriveVariant g_variant;
std::vector<RecordedCommand> g_commands;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// GET CONFIGURATION for one feature: its descriptor starts at byte 8.
void RewriteFormattable(const DriveVariant& v, uint8_t* data, uint32_t length) {
  if (v.FormattableBits == -1 || length < 13 || Be16(data + 8) != 0x0023) return;
  if (v.FormattableBits == -2) {
    std::memset(data, 0, length);
    data[3] = 4;  // the header alone
    return;
  }
  data[12] = static_cast<uint8_t>(v.FormattableBits);
}

}  // namespace

void SetDriveVariant(const DriveVariant& variant) {
  std::lock_guard<std::mutex> g(g_mu);
  g_variant = variant;
}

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

}  // namespace format_dialog_test

using namespace format_dialog_test;

extern "C" DWORD __wrap_KsoAspiSendSrb(AspiExecSrb* srb) {
  RecordedCommand c;
  if (srb) {
    c.Letter = srb->HostAdapter;
    c.Cdb.assign(srb->Cdb, srb->Cdb + std::min<size_t>(srb->CdbLength, sizeof srb->Cdb));
  }
  const DWORD status = __real_KsoAspiSendSrb(srb);
  if (!srb) return status;
  c.Status = static_cast<uint8_t>(status);
  std::lock_guard<std::mutex> g(g_mu);
  if (status == SS_COMP && srb->DataPointer && (srb->Flags & SRB_DIR_IN) && c.Cdb.size() >= 4 && c.Cdb[0] == 0x46 &&
      Be16(&c.Cdb[2]) == 0x0023)
    RewriteFormattable(g_variant, static_cast<uint8_t*>(srb->DataPointer), srb->DataLength);
  g_commands.push_back(std::move(c));
  return status;
}
