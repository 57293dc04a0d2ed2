// Starting the ASPI library, the writer test, the writer enumerations and the
// drive name.
#include <cstring>

#include "SCSIDrv.h"
#include "aspi/ksoaspi.h"

bool CScsiDrv::InitAspi() {
  const DWORD info = KsoAspiGetSupportInfo();
  if (((info >> 8) & 0xFF) != SS_COMP) return false;
  stop_.store(0);
  return true;
}

bool CScsiDrv::IsWriter(char letter) {
  SelectDevice(static_cast<uint8_t>(letter), 0, 0);
  return IsWriterLocked(letter);
}

bool CScsiDrv::IsWriterLocked(char) {
  ModePageBuffer capabilities;
  // A drive just powered on or loaded answers its first command with a unit
  // attention (sense key 6), which that answer clears: ask again, as each
  // pending condition (power on, medium change) is reported once.
  DWORD code = ModeSense(0x2A, capabilities);
  for (int retry = 0; retry < 3 && code != 0 && ((code >> 16) & 0x0F) == 0x06; ++retry)
    code = ModeSense(0x2A, capabilities);
  if (code != 0) return false;
  if (capabilities.Data[11] & (0x01 | 0x02 | 0x10 | 0x20)) return true;  // CD-R, CD-RW, DVD-R, DVD-RAM
  struct WriteFeature {
    WORD Feature;
    uint8_t Bit;
  };
  static constexpr WriteFeature kFeatures[] = {{0x2F, 0x02}, {0x2B, 0x01}, {0x2A, 0x01}};
  for (const auto& f : kFeatures) {
    uint8_t cdb[10] = {0x46, 2};
    SetBE16(cdb + 2, f.Feature);
    uint8_t data[128] = {};
    SetBE16(cdb + 7, sizeof(data));
    if (SendCommand(cdb, 10, data, sizeof(data), SRB_DIR_IN) != 0) continue;
    if (GetBE16(data + 8) == f.Feature && (data[12] & f.Bit)) return true;
  }
  return false;
}

namespace {

bool LongCommandRunning(uint8_t opcode) { return opcode == 0x04 || opcode == 0x35 || opcode == 0x5B || opcode == 0xA1; }

}  // namespace

uint8_t CScsiDrv::EnumerateWriters(std::vector<DriveEntry>& out) {
  uint8_t added = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // While a long command of this object runs, no drive is probed.
    if (LongCommandRunning(lastLongOpcode_.load())) continue;
    CClaim claim(*this, letter);
    uint8_t inquiry[196] = {};
    Inquiry(inquiry);
    if (inquiry[8] == 0 || !IsWriterLocked(letter)) continue;
    DriveEntry e;
    e.HostAdapter = static_cast<uint8_t>(letter);
    e.Name = GetDriveName(false);
    e.Letter = letter;
    out.push_back(e);
    ++added;
  }
  return added;
}

DWORD CScsiDrv::EnumerateWritersToArray(DriveEntry* out, DWORD capacity) {
  DWORD added = 0;
  for (char letter = 'A'; letter <= 'Z' && added < capacity; ++letter) {
    if (LongCommandRunning(lastLongOpcode_.load())) continue;
    CClaim claim(*this, letter);
    uint8_t inquiry[196] = {};
    Inquiry(inquiry);
    if (inquiry[8] == 0 || !IsWriterLocked(letter)) continue;
    DriveEntry& e = out[added++];
    e.HostAdapter = static_cast<uint8_t>(letter);
    e.Target = 0;
    e.Lun = 0;
    e.Name = GetDriveName(false);
    e.Letter = letter;
  }
  return added;
}

namespace {

// A fixed-width text field of INQUIRY data; a drive that pads with zeros
// gives a shorter text.
std::string InquiryField(const uint8_t* p, size_t n) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, n));
}

void TrimRight(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

std::string CScsiDrv::GetDriveName(bool longForm) {
  uint8_t inquiry[196] = {};
  if (Inquiry(inquiry) != 0) return "";
  const std::string vendor = InquiryField(inquiry + 8, 8);
  const std::string product = InquiryField(inquiry + 16, 16);
  const std::string revision = InquiryField(inquiry + 32, 4);
  if (longForm) return "Vendor:\t" + vendor + "\nProduct :\t" + product + "\nVersion :\t" + revision;
  std::string name = vendor;
  TrimRight(name);
  name += ' ';
  name += product;
  TrimRight(name);
  name += ' ';
  name += revision;
  TrimRight(name);
  return name;
}
