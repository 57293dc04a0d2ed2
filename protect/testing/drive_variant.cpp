#include "drive_variant.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "aspi/ksoaspi.h"

extern "C" DWORD __real_KsoAspiSendSrb(AspiExecSrb* srb);

namespace latchmere_test {
namespace {

std::mutex g_mu;
DriveVariant g_variant;
std::vector<RecordedCommand> g_commands;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// GET CONFIGURATION answers: the feature 0x04 descriptor starts at byte 8.
void RewriteFeature(const DriveVariant& v, uint8_t* data, uint32_t length) {
  if (v.FeatureBits < 0 || length < 13 || Be16(data + 8) != 0x0004) return;
  data[12] = static_cast<uint8_t>(v.FeatureBits);
}

// READ DISC STRUCTURE format 0xFF answers: 4-byte entries after the header.
void RewriteList(const DriveVariant& v, uint8_t* data, uint32_t length) {
  if (v.List == StructureListVariant::AsDrive || length < 4) return;
  uint32_t end = std::min<uint32_t>(length, Be16(data) + 2u);
  for (uint32_t at = 4; at + 4 <= end; at += 4) {
    if (data[at] != 0xC0) continue;
    if (v.List == StructureListVariant::C0ReadOnly) {
      data[at + 1] &= 0x7F;
    } else {
      std::memmove(data + at, data + at + 4, end - at - 4);
      std::memset(data + end - 4, 0, 4);
      PutBe16(data, Be16(data) - 4u);
    }
    return;
  }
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

}  // namespace latchmere_test

using namespace latchmere_test;

extern "C" DWORD __wrap_KsoAspiSendSrb(AspiExecSrb* srb) {
  RecordedCommand c;
  if (srb) {
    c.Letter = srb->HostAdapter;
    c.Cdb.assign(srb->Cdb, srb->Cdb + std::min<size_t>(srb->CdbLength, sizeof srb->Cdb));
    if ((srb->Flags & SRB_DIR_OUT) && srb->DataPointer)
      c.DataOut.assign(static_cast<uint8_t*>(srb->DataPointer), static_cast<uint8_t*>(srb->DataPointer) + srb->DataLength);
  }
  const DWORD status = __real_KsoAspiSendSrb(srb);
  if (!srb) return status;
  c.Status = static_cast<uint8_t>(status);
  std::lock_guard<std::mutex> g(g_mu);
  if (status == SS_COMP && srb->DataPointer && (srb->Flags & SRB_DIR_IN) && !c.Cdb.empty()) {
    auto* data = static_cast<uint8_t*>(srb->DataPointer);
    if (c.Cdb[0] == 0x46 && c.Cdb.size() >= 4 && Be16(&c.Cdb[2]) == 0x0004) RewriteFeature(g_variant, data, srb->DataLength);
    if (c.Cdb[0] == 0xAD && c.Cdb.size() >= 8 && c.Cdb[7] == 0xFF) RewriteList(g_variant, data, srb->DataLength);
  }
  g_commands.push_back(std::move(c));
  return status;
}
