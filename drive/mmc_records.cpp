// The MMC records that carry behaviour: the timestamp and the disc structure list.
#include "mmc_records.h"

#include <cstdio>

#include "SCSIDrv.h"

void TimestampStructure::SetTime(const SYSTEMTIME& t) {
  // Formatted aside, so the terminator never lands past the 22-byte record.
  char text[64];
  std::snprintf(text, sizeof(text), "%4d%02d%02d%02d%02d%02d", t.wYear % 10000, t.wMonth % 100, t.wDay % 100,
                t.wHour % 100, t.wMinute % 100, t.wSecond % 100);
  std::memcpy(Data + 8, text, 14);
}

uint32_t DiscStructureList::Read(CScsiDrv& drive, bool bd) {
  uint8_t buffer[kBufferSize] = {};
  uint32_t code = drive.ReadStructureList(buffer, kBufferSize, bd);
  if (code == 0) Parse(buffer, sizeof(buffer));
  return code;
}

void DiscStructureList::Parse(const uint8_t* data, size_t size) {
  entries_.clear();
  if (size < 4) return;
  const size_t length = GetBE16(data);  // bytes after the length field
  if (length < 2) return;
  size_t end = ((length - 2) & ~size_t{3}) + 4;
  if (end > size) end = size;  // the drive's length is never followed past the data
  for (size_t at = 4; at + 4 <= end; at += 4) {
    DiscStructureEntry e;
    e.Format = data[at];
    e.Flags = data[at + 1];
    e.Length = GetBE16(data + at + 2);
    entries_.push_back(e);
  }
}

const DiscStructureEntry* DiscStructureList::FindDiscStructureEntry(uint8_t format) const {
  for (const auto& e : entries_)
    if (e.Format == format) return &e;
  return nullptr;
}
