// The MMC command wrappers of CScsiDrv: each fills a zeroed command block and
// sends it; a few add pieces, retries or the long-command tail.
#include <algorithm>
#include <cstring>

#include "SCSIDrv.h"

namespace {

// 32 blocks of 2048 bytes; Read10 and Write10 send transfers in pieces of at most this size.
constexpr DWORD kPieceBytes = 65536;
constexpr DWORD kBlockBytes = 2048;
constexpr DWORD kNotReadyPauseMs = 500;
constexpr int kWriteRetriesPerRound = 255;
// Together with kWriteRetriesPerRound, this bounds one piece's not-ready wait to 765 resends,
// about 382.5 seconds.
constexpr int kWriteRetryRounds = 3;
constexpr int kSyncLongWriteRetries = 255;
// ReadFormatList, ReadFormatCapacities and ForEachFormatDescriptor all assume a buffer of exactly
// this size.
constexpr DWORD kFormatListBytes = 256;
constexpr WORD kProfileListBytes = 384;

}  // namespace

DWORD CScsiDrv::TestUnitReady() {
  // An all-zero 6-byte block; a result of zero means ready, which IsUnitReady relies on.
  uint8_t cdb[6] = {0x00};
  return Send6NoData(cdb);
}

bool CScsiDrv::IsUnitReady() { return TestUnitReady() == 0; }

DWORD CScsiDrv::Inquiry(uint8_t* buffer196) {
  // 196 is both the allocation length in byte 4 and the transfer size, so buffer196 must hold 196
  // bytes.
  uint8_t cdb[6] = {0x12, 0, 0, 0, 196, 0};
  return SendCommand(cdb, 6, buffer196, 196, SRB_DIR_IN);
}

DWORD CScsiDrv::Eject() {
  // Byte 4 sets the load/eject bit with the start bit clear, which ejects; LoadTray sets both
  // bits.
  uint8_t cdb[6] = {0x1B, 0, 0, 0, 0x02, 0};
  return Send6NoData(cdb);
}

DWORD CScsiDrv::LoadTray() {
  uint8_t cdb[6] = {0x1B, 0, 0, 0, 0x03, 0};
  return Send6NoData(cdb);
}

DWORD CScsiDrv::PreventMediumRemoval(bool prevent) {
  // Bit 0 of byte 4 locks the medium (1) or releases it (0).
  uint8_t cdb[6] = {0x1E, 0, 0, 0, static_cast<uint8_t>(prevent ? 1 : 0), 0};
  return Send6NoData(cdb);
}

// --- FORMAT UNIT ---------------------------------------------------------------

DWORD CScsiDrv::FormatUnit(const FormatParameterList& list) {
  uint8_t cdb[6] = {0x04, 0x11, 0, 0, 0, 0};
  return FormatUnitRaw(cdb, list);
}

DWORD CScsiDrv::FormatUnitRaw(const uint8_t* cdb6, const FormatParameterList& list) {
  // The 12-byte forms do not record themselves as the last long command.
  return SendLongCommand(cdb6, 6, list.Data, sizeof(list.Data), list.Immediate(), false, kLongCommandPauseMs);
}

DWORD CScsiDrv::FormatUnit16(const FormatParameterList16& list) {
  uint8_t cdb[6] = {0x04, 0x17, 0, 0, 0, 0};
  return FormatUnitRaw16(cdb, list);
}

DWORD CScsiDrv::FormatUnitRaw16(const uint8_t* cdb6, const FormatParameterList16& list) {
  return SendLongCommand(cdb6, 6, list.Data, sizeof(list.Data), list.Immediate(), true, kLongCommandPauseMs);
}

// --- READ FORMAT CAPACITIES --------------------------------------------------------

bool CScsiDrv::ReadFormatList(uint8_t* buffer256, CapacityListHead* head) {
  uint8_t cdb[10] = {0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The allocation length goes big-endian into bytes 7 and 8.
  SetBE16(cdb + 7, kFormatListBytes);
  // Zeroing first means a short answer leaves a zero list length in byte 3, so
  // ForEachFormatDescriptor then yields nothing.
  std::memset(buffer256, 0, kFormatListBytes);
  if (SendCommand(cdb, 10, buffer256, kFormatListBytes, SRB_DIR_IN) != 0) return false;
  if (head) std::memcpy(head->Data, buffer256, sizeof(head->Data));
  return true;
}

namespace {

// Calls fn(descriptor) for each formattable descriptor after the
// current/maximum one, never past the 256 bytes read.
template <typename Fn>
void ForEachFormatDescriptor(const uint8_t* buffer, Fn fn) {
  // Byte 3 is the list length after the 4-byte header. The first 8-byte descriptor is the
  // current/maximum capacity, so formattable descriptors start at byte 12.
  const DWORD listLength = buffer[3];
  if (listLength < 9) return;
  // Example: list length 24 gives offsets 0 and 8, so descriptors at bytes 12 and 20. The early
  // return keeps listLength - 8 from wrapping when only the first descriptor is present.
  for (DWORD offset = 0; offset < listLength - 8; offset += 8) {
    const DWORD at = 12 + offset;
    // A list length near 255 would place a descriptor at byte 252, which ends past the buffer;
    // this stops before it.
    if (at + 8 > kFormatListBytes) break;
    FormatCapacityDescriptor d;
    std::memcpy(d.Data, buffer + at, 8);
    // fn returns false to stop the walk early.
    if (!fn(d)) break;
  }
}

}  // namespace

DWORD CScsiDrv::ReadFormatCapacities(CapacityListHead& head, FormatCapacityDescriptor* descriptors, DWORD capacity,
                                     DWORD* count, DWORD* firstBlocks) {
  uint8_t buffer[kFormatListBytes] = {};
  uint8_t cdb[10] = {0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  SetBE16(cdb + 7, kFormatListBytes);
  DWORD code = SendCommand(cdb, 10, buffer, kFormatListBytes, SRB_DIR_IN);
  if (code != 0) return code;
  std::memcpy(head.Data, buffer, sizeof(head.Data));
  DWORD copied = 0;
  ForEachFormatDescriptor(buffer, [&](const FormatCapacityDescriptor& d) {
    // At most capacity descriptors are copied; further ones are dropped, and count reports only
    // those copied.
    if (copied >= capacity) return false;
    descriptors[copied++] = d;
    return true;
  });
  if (count) *count = copied;
  // Falls back to the header's block count when no formattable descriptor was copied.
  if (firstBlocks) *firstBlocks = copied ? descriptors[0].BlockCount() : head.BlockCount();
  return 0;
}

bool CScsiDrv::FindFormatCapacityEx(FormatCapacityDescriptor& out, uint8_t formatType, CapacityListHead& head) {
  uint8_t buffer[kFormatListBytes];
  if (!ReadFormatList(buffer, &head)) return false;
  bool found = false;
  ForEachFormatDescriptor(buffer, [&](const FormatCapacityDescriptor& d) {
    // Other format types are passed over; the walk stops at the first match.
    if (d.FormatType() != formatType) return true;
    out = d;
    found = true;
    return false;
  });
  // head is filled whenever the list was read, whether or not a match was found.
  return found;
}

bool CScsiDrv::FindFormatCapacity(FormatCapacityDescriptor& out, uint8_t formatType) {
  CapacityListHead head;
  return FindFormatCapacityEx(out, formatType, head);
}

bool CScsiDrv::GetFormatDescriptorsEx(std::vector<FormatCapacityDescriptor>& out, uint8_t formatType,
                                      CapacityListHead& head) {
  uint8_t buffer[kFormatListBytes];
  if (!ReadFormatList(buffer, &head)) return false;
  bool any = false;
  ForEachFormatDescriptor(buffer, [&](const FormatCapacityDescriptor& d) {
    if (d.FormatType() == formatType) {
      // Appends without clearing out; the return tells only whether this call added any.
      out.push_back(d);
      any = true;
    }
    return true;
  });
  return any;
}

bool CScsiDrv::GetFormatDescriptors(std::vector<FormatCapacityDescriptor>& out, uint8_t formatType) {
  CapacityListHead head;
  return GetFormatDescriptorsEx(out, formatType, head);
}

DWORD CScsiDrv::ReadCapacity() {
  uint8_t cdb[10] = {0x25};
  uint8_t data[8] = {};
  if (SendCommand(cdb, 10, data, sizeof(data), SRB_DIR_IN) != 0) return 1;
  // Bytes 0-3 hold the last logical block address, so adding one gives the block count; example:
  // 0x0000FFFF gives 65536.
  return GetBE32(data) + 1;
}

// --- READ(10) and WRITE(10) ---------------------------------------------------------

// One piece of at most 64 KiB. A piece that is not a whole number of blocks
// still asks the drive for the blocks it touches; the transfer then goes
// through a buffer of whole blocks so that the drive never reads or writes
// past the caller's bytes (a short write is padded with zeros).
DWORD CScsiDrv::SendPiece(uint8_t opcode, DWORD lba, void* data, DWORD bytes, uint8_t direction) {
  // Example: 5000 bytes give 3 blocks and whole 6144, so the bounce buffer is used; 65536 bytes
  // give 32 blocks and go straight through.
  const DWORD blocks = bytes / kBlockBytes + (bytes % kBlockBytes ? 1 : 0);
  uint8_t cdb[10] = {opcode, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  SetBE32(cdb + 2, lba);
  // A piece of at most kPieceBytes needs at most 32 blocks, well within the 16-bit length field.
  SetBE16(cdb + 7, static_cast<uint16_t>(blocks));
  const DWORD whole = blocks * kBlockBytes;
  if (whole == bytes) return SendCommand(cdb, 10, data, bytes, direction);
  std::vector<uint8_t> bounce(whole, 0);
  if (direction == SRB_DIR_OUT) std::memcpy(bounce.data(), data, bytes);
  DWORD code = SendCommand(cdb, 10, bounce.data(), whole, direction);
  if (code == 0 && direction == SRB_DIR_IN) std::memcpy(data, bounce.data(), bytes);
  return code;
}

DWORD CScsiDrv::Read10(DWORD lba, void* buffer, DWORD bytes) {
  auto* p = static_cast<uint8_t*>(buffer);
  DWORD code = 0;
  while (bytes > 0) {
    const DWORD piece = std::min(bytes, kPieceBytes);
    code = SendPiece(0x28, lba, p, piece, SRB_DIR_IN);
    if (code != 0) return code;
    // Only the last piece can be partial, so the rounding up matters only for it.
    lba += piece / kBlockBytes + (piece % kBlockBytes ? 1 : 0);
    p += piece;
    bytes -= piece;
  }
  return code;
}

DWORD CScsiDrv::Write10(DWORD lba, const void* buffer, DWORD bytes) {
  auto* p = static_cast<uint8_t*>(const_cast<void*>(buffer));
  DWORD code = 0;
  while (bytes > 0) {
    const DWORD piece = std::min(bytes, kPieceBytes);
    code = SendPiece(0x2A, lba, p, piece, SRB_DIR_OUT);
    // Not ready: up to 3 rounds of 255 resends 500 ms apart.
    for (int round = 0; round < kWriteRetryRounds && AdditionalSenseCode(code) == kAscNotReady; ++round) {
      for (int i = 0; i < kWriteRetriesPerRound && AdditionalSenseCode(code) == kAscNotReady; ++i) {
        Sleep(kNotReadyPauseMs);
        code = SendPiece(0x2A, lba, p, piece, SRB_DIR_OUT);
      }
    }
    // Any other failure, or not-ready after all rounds, ends the write; pieces already sent stay
    // written.
    if (code != 0) return code;
    lba += piece / kBlockBytes + (piece % kBlockBytes ? 1 : 0);
    p += piece;
    bytes -= piece;
  }
  return code;
}

// --- SYNCHRONIZE CACHE ---------------------------------------------------------------

DWORD CScsiDrv::SynchronizeCache(bool immediate) {
  // Stored before sending; the refused-flush path below resets it to kNoLongOpcode.
  lastLongOpcode_.store(0x35);
  uint8_t cdb[10] = {0x35, static_cast<uint8_t>(immediate ? 0x02 : 0), 0, 0, 0, 0, 0, 0, 0, 0};
  DWORD code = Send10NoData(cdb);
  // Up to 255 resends, 500 ms apart, while the drive reports that a long write is still in
  // progress.
  for (int i = 0; i < kSyncLongWriteRetries && SenseCodeAndQualifier(code) == kCodeLongWriteInProgress; ++i) {
    Sleep(kNotReadyPauseMs);
    code = Send10NoData(cdb);
  }
  // Without the immediate bit the flush is advisory: callers go on whatever
  // the drive answered. With it, a flush the drive refused is a failure (a
  // reset on the way means the cache it was to write is gone); a drive that
  // is busy with a long operation is polled until it is done.
  if (immediate && code != 0 && AdditionalSenseCode(code) != kAscNotReady) {
    lastLongOpcode_.store(kNoLongOpcode);
    return code;
  }
  // Both a non-immediate flush, whatever its result, and a not-ready answer reach the tail here,
  // handed 0 rather than code.
  return FinishLongCommand(0, immediate, kLongCommandPauseMs);
}

// --- Tables of contents, configuration, information --------------------------------------

DWORD CScsiDrv::ReadToc(uint8_t format, bool msf, uint8_t number, void* buffer, WORD length) {
  // Bit 1 of byte 1 selects MSF addresses, the low four bits of byte 2 select the format, and byte
  // 6 carries number.
  uint8_t cdb[10] = {0x43, static_cast<uint8_t>(msf ? 0x02 : 0), static_cast<uint8_t>(format & 0x0F), 0, 0, 0, number};
  SetBE16(cdb + 7, length);
  return SendCommand(cdb, 10, buffer, length, SRB_DIR_IN);
}

namespace {
void FillGetConfiguration(uint8_t* cdb, WORD feature, WORD length) {
  std::memset(cdb, 0, 10);
  cdb[0] = 0x46;
  cdb[1] = 2;  // the one feature asked for
  SetBE16(cdb + 2, feature);
  SetBE16(cdb + 7, length);
}
}  // namespace

WORD CScsiDrv::GetCurrentProfile() {
  uint8_t cdb[10];
  uint8_t data[8] = {};
  FillGetConfiguration(cdb, 0, sizeof(data));
  if (SendCommand(cdb, 10, data, sizeof(data), SRB_DIR_IN) != 0) return 0;
  // Bytes 6 and 7 of the feature header hold the current profile; 0 comes back both on failure and
  // when the drive reports none.
  return GetBE16(data + 6);
}

DWORD CScsiDrv::GetProfileList(ProfileSet& set) {
  uint8_t cdb[10];
  uint8_t data[kProfileListBytes] = {};
  FillGetConfiguration(cdb, 0, kProfileListBytes);
  DWORD code = SendCommand(cdb, 10, data, kProfileListBytes, SRB_DIR_IN);
  if (code != 0) return code;
  const DWORD dataLength = GetBE32(data);
  // The data length counts the bytes after its own 4, so a value under 8 means the answer ends
  // before the profile list's length byte at offset 11.
  if (dataLength < 8) return 2;  // a header without the profile list
  // Only the low byte of the current profile is kept, to match ProfileSet's one-byte codes.
  const uint8_t current = data[7];
  // Data[0] gets the current profile; with a nonzero current profile, Data[1] becomes 0xFF and
  // Data[2] becomes 1 when that profile is writable.
  set.Data[0] = current;
  if (current == 0) return 0;
  set.Data[1] = 0xFF;
  set.Data[2] = ProfileSet::IsWritableProfile(current) ? 1 : 0;
  // The profile-list descriptor follows the 8-byte header; its profile
  // descriptors are 4 bytes each. The drive's lengths are held to what was read.
  const DWORD end = std::min<DWORD>(kProfileListBytes, 4 + dataLength);
  const DWORD descriptorEnd = std::min<DWORD>(end, 12 + data[11]);
  for (DWORD at = 12; at + 4 <= descriptorEnd; at += 4) {
    const WORD profile = GetBE16(data + at);
    // Codes above 0xFF have no place in ProfileSet and are skipped.
    if (profile > 0xFF) continue;
    // Each profile is marked as listed, then also as current when bit 0 of its third byte is set;
    // Mark ignores codes missing from its bit table.
    set.Mark(static_cast<uint8_t>(profile), false);
    if (data[at + 2] & 0x01) set.Mark(static_cast<uint8_t>(profile), true);
  }
  return 0;
}

bool CScsiDrv::HasFeature(WORD feature) {
  uint8_t cdb[10];
  FeatureResponse16 r;
  FillGetConfiguration(cdb, feature, sizeof(r.Data));
  // True whenever the drive returns a descriptor for the feature, whether or not it is current;
  // IsFeatureCurrent adds that check.
  return SendCommand(cdb, 10, r.Data, sizeof(r.Data), SRB_DIR_IN) == 0 && r.DataLength() > 4;
}

bool CScsiDrv::IsMrwCurrent() {
  uint8_t cdb[10];
  FeatureResponse16 r;
  FillGetConfiguration(cdb, 0x28, sizeof(r.Data));
  if (SendCommand(cdb, 10, r.Data, sizeof(r.Data), SRB_DIR_IN) != 0) return false;
  return r.FeatureCode() == 0x28 && r.Current();
}

DWORD CScsiDrv::GetProtectFeature(FeatureResponse16& response) {
  uint8_t cdb[10];
  FillGetConfiguration(cdb, 0x04, sizeof(response.Data));
  return SendCommand(cdb, 10, response.Data, sizeof(response.Data), SRB_DIR_IN);
}

bool CScsiDrv::CanUsePwp() {
  FeatureResponse16 r;
  if (GetProtectFeature(r) != 0) return false;
  // Besides the feature being current, bit 1 of its first feature-specific byte must be set.
  return r.FeatureCode() == 0x04 && r.Current() && (r.FirstFeatureByte() & 0x02) != 0;
}

bool CScsiDrv::IsFeatureCurrent(WORD feature) {
  FeatureResponse16 r;
  uint8_t cdb[10];
  FillGetConfiguration(cdb, feature, sizeof(r.Data));
  // A header alone (data length 4) means the drive lacks the feature.
  return SendCommand(cdb, 10, r.Data, sizeof(r.Data), SRB_DIR_IN) == 0 && r.DataLength() > 4 &&
         r.FeatureCode() == feature && r.Current();
}

DWORD CScsiDrv::GetFeatureFormattable(FeatureResponse20& response) {
  uint8_t cdb[10];
  FillGetConfiguration(cdb, 0x23, sizeof(response.Data));
  return SendCommand(cdb, 10, response.Data, sizeof(response.Data), SRB_DIR_IN);
}

DWORD CScsiDrv::GetFeaturePow(FeatureResponse16& response) {
  uint8_t cdb[10];
  FillGetConfiguration(cdb, 0x38, sizeof(response.Data));
  return SendCommand(cdb, 10, response.Data, sizeof(response.Data), SRB_DIR_IN);
}

DWORD CScsiDrv::ReadDiscInfo(DiscInfo& info) {
  // Byte 8 is the only allocation-length byte used here, so sizeof(info.Data) must fit in one byte
  // for this initializer to compile.
  uint8_t cdb[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, sizeof(info.Data), 0};
  return Send10In34(cdb, info.Data);
}

DWORD CScsiDrv::ReadDiscInfoWithSense(DiscInfo& info, uint8_t* sense18) {
  uint8_t cdb[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, sizeof(info.Data), 0};
  return SendCommandWithSense(cdb, 10, info.Data, sizeof(info.Data), SRB_DIR_IN, sense18);
}

DWORD CScsiDrv::ReadTrackInfo(DWORD number, TrackInfo& info, uint8_t addressType) {
  // The low two bits of byte 1 choose how the number in bytes 2-5 is interpreted.
  uint8_t cdb[10] = {0x52, static_cast<uint8_t>(addressType & 0x03)};
  SetBE32(cdb + 2, number);
  SetBE16(cdb + 7, sizeof(info.Data));
  return SendCommand(cdb, 10, info.Data, sizeof(info.Data), SRB_DIR_IN);
}

DWORD CScsiDrv::ReserveTrack(DWORD value, bool byAddress) {
  uint8_t cdb[10] = {0x53, static_cast<uint8_t>(byAddress ? 1 : 0)};
  // By address, the value fills bytes 2-5; otherwise it goes into bytes 5-8, and bit 0 of byte 1
  // tells the drive which form was sent.
  if (byAddress) SetBE32(cdb + 2, value);
  else SetBE32(cdb + 5, value);
  return Send10NoData(cdb);
}

DWORD CScsiDrv::SendOpc() {
  uint8_t cdb[10] = {0x54, 0x01};
  return Send10NoData(cdb);
}

// --- Mode pages ---------------------------------------------------------------------------

DWORD CScsiDrv::ModeSelect(ModePageBuffer& buffer) {
  const WORD modeDataLength = buffer.ModeDataLength();
  // The mode data length excludes its own two bytes; example: 0x0012 gives 20 bytes to send.
  const DWORD length = static_cast<DWORD>(modeDataLength) + 2;
  // The length comes from the drive's MODE SENSE answer; a page that did not
  // fit the buffer is not sent (it would be cut short, and the send would
  // read past the buffer).
  if (length > sizeof(buffer.Data)) return SOURCE_LINE_ERROR(kModuleScsiDrv);
  uint8_t cdb[10] = {0x55, 0x10};
  SetBE16(cdb + 7, static_cast<uint16_t>(length));
  SetBE16(buffer.Data, 0);  // the mode data length is reserved in MODE SELECT
  DWORD code = SendCommand(cdb, 10, buffer.Data, length, SRB_DIR_OUT);
  // Restored so the caller's buffer still shows the length from MODE SENSE and can be sent again.
  SetBE16(buffer.Data, modeDataLength);
  return code;
}

DWORD CScsiDrv::ModeSense(uint8_t page, ModePageBuffer& buffer) {
  // Only the low six bits carry the page code; the two bits above it stay zero.
  uint8_t cdb[10] = {0x5A, 0, static_cast<uint8_t>(page & 0x3F)};
  SetBE16(cdb + 7, sizeof(buffer.Data));
  return SendCommand(cdb, 10, buffer.Data, sizeof(buffer.Data), SRB_DIR_IN);
}

// --- CLOSE TRACK/SESSION and BLANK ------------------------------------------------------------

namespace {
// Byte 1 holds the immediate bit, byte 2 the close function, and bytes 4-5 the track number.
void FillClose(uint8_t* cdb, uint8_t function, WORD track, bool immediate) {
  std::memset(cdb, 0, 10);
  cdb[0] = 0x5B;
  cdb[1] = immediate ? 1 : 0;
  cdb[2] = function;
  SetBE16(cdb + 4, track);
}
}  // namespace

DWORD CScsiDrv::CloseTrack(WORD track, bool immediate) {
  uint8_t cdb[10];
  FillClose(cdb, 1, track, immediate);
  return SendLongCommand(cdb, 10, nullptr, 0, immediate, true, kLongCommandPauseMs);
}

DWORD CScsiDrv::CloseSession(bool immediate) {
  uint8_t cdb[10];
  FillClose(cdb, 2, 0, immediate);
  return SendLongCommand(cdb, 10, nullptr, 0, immediate, true, kLongCommandPauseMs);
}

DWORD CScsiDrv::CloseSessionOfTrack(WORD track, bool immediate) {
  uint8_t cdb[10];
  FillClose(cdb, 2, track, immediate);
  return SendLongCommand(cdb, 10, nullptr, 0, immediate, true, kLongCommandPauseMs);
}

DWORD CScsiDrv::FinalizeDisc(bool immediate) {
  uint8_t cdb[10];
  FillClose(cdb, 5, 0, immediate);
  return SendLongCommand(cdb, 10, nullptr, 0, immediate, true, kLongCommandPauseMs);
}

DWORD CScsiDrv::HaltBackgroundFormat() {
  uint8_t cdb[10];
  // The close function is 2 when MRW is current and 0 otherwise; the command always goes out with
  // the immediate bit set.
  FillClose(cdb, IsMrwCurrent() ? 2 : 0, 0, true);
  return SendLongCommand(cdb, 10, nullptr, 0, true, true, kLongCommandPauseMs);
}

DWORD CScsiDrv::Blank(bool whole) {
  // 0x10 sets the immediate bit, and the low bits carry 0 when whole is true and 1 otherwise. The
  // pause passed is 0, unlike the close commands.
  uint8_t cdb[12] = {0xA1, static_cast<uint8_t>(0x10 | (whole ? 0 : 1))};
  return SendLongCommand(cdb, 12, nullptr, 0, true, true, 0);
}

// --- Disc structures --------------------------------------------------------------------------------

DWORD CScsiDrv::ReadDiscStructure(void* buffer, WORD length, uint8_t format, uint8_t mediaType, DWORD address,
                                  uint8_t layer) {
  // The low four bits of mediaType go in byte 1, the address in bytes 2-5, the layer in byte 6,
  // the format in byte 7 and the length in bytes 8-9.
  uint8_t cdb[12] = {0xAD, static_cast<uint8_t>(mediaType & 0x0F)};
  SetBE32(cdb + 2, address);
  cdb[6] = layer;
  cdb[7] = format;
  SetBE16(cdb + 8, length);
  return SendCommand(cdb, 12, buffer, length, SRB_DIR_IN);
}

DWORD CScsiDrv::SendDiscStructure(const void* list, WORD length, uint8_t format, uint8_t mediaType) {
  uint8_t cdb[12] = {0xBF, static_cast<uint8_t>(mediaType & 0x0F)};
  cdb[7] = format;
  SetBE16(cdb + 8, length);
  return SendCommand(cdb, 12, const_cast<void*>(list), length, SRB_DIR_OUT);
}

DWORD CScsiDrv::ReadPhysicalFormat(void* buffer, WORD length, bool bd) {
  return ReadDiscStructure(buffer, length, 0x00, bd ? 1 : 0);
}
DWORD CScsiDrv::ReadLayerBoundary(void* buffer, WORD length) { return ReadDiscStructure(buffer, length, 0x20, 0); }
DWORD CScsiDrv::ReadLayerJumpAddress(void* buffer, WORD length) { return ReadDiscStructure(buffer, length, 0x23, 0); }
DWORD CScsiDrv::ReadDvdRamStatus(uint8_t* buffer8) { return ReadDiscStructure(buffer8, 8, 0x09, 0); }
DWORD CScsiDrv::ReadProtectionStatusBd(void* buffer, WORD length) { return ReadDiscStructure(buffer, length, 0xC0, 1); }
DWORD CScsiDrv::ReadProtectionStatusDvd(void* buffer, WORD length) {
  return ReadDiscStructure(buffer, length, 0xC0, 0);
}
DWORD CScsiDrv::ReadStructureList(void* buffer, WORD length, bool bd) {
  return ReadDiscStructure(buffer, length, 0xFF, bd ? 1 : 0);
}
DWORD CScsiDrv::SendTimestamp(const TimestampStructure& timestamp) {
  return SendDiscStructure(timestamp.Data, sizeof(timestamp.Data), 0x0F, 0);
}
DWORD CScsiDrv::SendTimestampBd(const TimestampStructure& timestamp) {
  // Sends the first 22 bytes of timestamp.Data, with media type 1, rather than the full structure
  // that SendTimestamp sends.
  return SendDiscStructure(timestamp.Data, 22, 0x0F, 1);
}
DWORD CScsiDrv::SendLayerJumpAddress(const LayerJumpAddressList& list) {
  return SendDiscStructure(list.Data, sizeof(list.Data), 0x23, 0);
}
DWORD CScsiDrv::SendRemappedAnchor(const void* list, WORD length) { return SendDiscStructure(list, length, 0x24, 0); }

// Sits at the end of the file so that __LINE__ is larger than any line a SOURCE_LINE_ERROR above
// it can report.
static_assert(__LINE__ < 1024, "SourceLineError lines of this module must not look like 'not ready'");
