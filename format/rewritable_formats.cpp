// Formatting rewritable media, and where the volume goes afterwards.
#include <cstring>

#include "format_engine.h"
#include "mmc_pages.h"
#include "udf/image.h"
#include "writeonce/writeonce_media.h"
#include "mmc/mmc_profiles.h"

namespace {

constexpr uint8_t kFmtFull = 0x00;
constexpr uint8_t kFmtCdRwFixedPackets = 0x10;
constexpr uint8_t kFmtDvdRwQuick = 0x15;
constexpr uint8_t kFmtMrw = 0x24;
constexpr uint8_t kFmtDvdPlusRw = 0x26;
constexpr uint8_t kFmtBdRe = 0x30;
// Subtypes of the BD-RE format (type 0x30).
constexpr uint8_t kBdReQuickReformat = 0;
constexpr uint8_t kBdReNoCertification = 1;
constexpr uint8_t kBdReFullCertification = 2;
constexpr uint8_t kFmtOptionsValid = 0x80;
constexpr uint8_t kFmtDisableCertification = 0x20;
constexpr uint8_t kFmtImmediate = 0x02;
constexpr uint32_t kMinimumArea = 1280;

// Builds a parameter list with the flags in byte 1 and descriptor length 8 in bytes 2-3, followed
// by one descriptor. The descriptor holds the block count in bytes 4-7, the type in the top six
// bits of byte 8 with the subtype in its low two bits, and a 24-bit parameter in bytes 9-11.
FormatParameterList MakeList(uint8_t flags, uint32_t blocks, uint8_t type, uint8_t subtype, uint32_t parameter) {
  FormatParameterList list;
  list.Data[1] = flags;
  SetBE16(list.Data + 2, 8);
  SetBE32(list.Data + 4, blocks);
  // e.g. type 0x30 with subtype 2 gives 0xC2.
  list.Data[8] = static_cast<uint8_t>(type << 2 | (subtype & 3));
  SetBE24(list.Data + 9, parameter);
  return list;
}

// The CD-RW format descriptor (format code 7): the size in bytes 8-11.
DWORD FormatCdRwCode7(CScsiDrv& drive, DWORD size) {
  FormatParameterList list;
  list.Data[1] = kFmtImmediate;
  SetBE16(list.Data + 2, 8);  // the CD-RW format descriptor's length
  SetBE32(list.Data + 8, size);
  // FORMAT UNIT (0x04) whose second byte 0x17 carries the FmtData bit (0x10) and format code 7.
  const uint8_t cdb[6] = {0x04, 0x17, 0, 0, 0, 0};
  return drive.FormatUnitRaw(cdb, list);
}

// Only the additional sense codes 0x24 and 0x26 with qualifier 0, an invalid field in the command
// or in the parameter list, count as a refusal of the parameters.
bool ParametersRefused(DWORD code) {
  const uint16_t ascq = SenseCodeAndQualifier(code);
  return ascq == 0x2600 || ascq == 0x2400;
}

// The READ CAPACITY fallback of a descriptor's block count.
DWORD UsableCount(CScsiDrv& drive, DWORD listed) {
  // A count below 2 or above 0xFF000000 is replaced by the drive's READ CAPACITY result.
  if (listed >= 2 && listed <= 0xFF000000u) return listed;
  return drive.ReadCapacity();
}

// Reads the write-parameters page, rewrites the write type, track mode, block type, session format
// and packet size, and writes it back. A failed mode sense is returned without a select. Both
// callers ignore the result.
DWORD SelectFixedPackets(CScsiDrv& drive, uint8_t trackMode, uint32_t packet, bool mode2) {
  ModePageBuffer page;
  DWORD code = drive.ModeSense(kPageWriteParameters, page);
  if (code != 0) return code;
  uint8_t* p = page.Page();
  // Keeps the upper four bits of the write-type byte and clears the lower four.
  p[wp::kWriteType] = static_cast<uint8_t>((p[wp::kWriteType] & 0xF0) | 0x00);
  p[wp::kTrackMode] = static_cast<uint8_t>(0x20 | (trackMode & 0x0F));
  p[wp::kDataBlockType] = mode2 ? 10 : 8;
  p[wp::kSessionFormat] = mode2 ? 0x20 : 0;
  SetBE32(p + wp::kPacketSize, packet);
  return drive.ModeSelect(page);
}

}  // namespace

// Sends a timestamp only for an empty disc whose disc-structure list has entry 0x0F with send
// support. A failed list read or a missing entry returns 0; the callers ignore the result.
DWORD CFormatEngine::SendTimestampIfEmpty(bool bd) {
  if (state_.Disc.DiscStatus() != kDiscStatusEmpty) return 0;
  DiscStructureList list;
  if (list.Read(drive_, bd) != 0) return 0;
  const DiscStructureEntry* entry = list.FindDiscStructureEntry(0x0F);
  if (entry == nullptr || !entry->SendSupported()) return 0;
  SYSTEMTIME now;
  GetLocalTime(&now);
  TimestampStructure stamp;
  stamp.SetTime(now);
  return bd ? drive_.SendTimestampBd(stamp) : drive_.SendTimestamp(stamp);
}

// Each failure lowers the size by 512 blocks while it is above kMinimumArea + 512 (1792), and the
// last result is returned; e.g. 2400 tries 2400, 1888 and 1376, then stops.
DWORD CFormatEngine::FormatCdRwBackOff(DWORD size) {
  DWORD code = FormatCdRwCode7(drive_, size);
  while (code != 0 && size > kMinimumArea + 512) {
    size -= 512;
    code = FormatCdRwCode7(drive_, size);
  }
  return code;
}

// Tries, in order: MRW when it is asked for and offered; a code-7 format of the last track rounded
// to 32-block packets; a type-0x10 fixed-packet format, falling back to code 7 and then a
// backed-off code 7 only when the parameters are refused; finally, unless the list header says
// formatted, a backed-off code 7 from the first track's size or READ CAPACITY.
DWORD CFormatEngine::FormatCdRw() {
  DWORD code = ReadDiscInfoRetry(11, 500);
  if (code != 0) return code;
  TrackInfo last;
  code = ReadLastTrack(last);
  if (code != 0) return code;
  SelectFixedPackets(drive_, 7, 32, last.DataMode() == 2);
  // SET CD SPEED (0xBB) with 0xFFFF in both speed fields, which asks for the drive's maximum.
  const uint8_t speed[12] = {0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  drive_.SetCdSpeed(speed);
  // BuildVolume later uses a 16-block packet length only for PacketCode 16 and a 32-block length
  // otherwise.
  state_.PacketCode = 32;

  FormatCapacityDescriptor descriptor;
  CapacityListHead head;
  if (options_.MountRainier && drive_.FindFormatCapacity(descriptor, kFmtMrw) &&
      drive_.FormatUnit(MakeList(kFmtOptionsValid | kFmtImmediate, 0xFFFFFFFF, kFmtMrw, 0, 0)) == 0) {
    return 0;
  }
  // Rounded down to whole 32-block packets; e.g. 1000 becomes 992.
  const DWORD trackSize = last.TrackSize() / 32 * 32;
  if (trackSize >= kMinimumArea && FormatCdRwCode7(drive_, trackSize) == 0) return 0;
  if (drive_.FindFormatCapacityEx(descriptor, kFmtCdRwFixedPackets, head)) {
    const DWORD size = descriptor.BlockCount();
    code = drive_.FormatUnit(MakeList(kFmtImmediate, size, kFmtCdRwFixedPackets, 0, 32));
    if (code == 0 || !ParametersRefused(code)) return code;
    if (FormatCdRwCode7(drive_, size) == 0) return 0;
    return FormatCdRwBackOff(trackSize);
  }
  if (head.DescriptorType() == 2) return 0;  // formatted already
  TrackInfo first;
  DWORD size = drive_.ReadTrackInfo(1, first) == 0 ? first.TrackSize() : 0;
  size = UsableCount(drive_, size) / 32 * 32;
  return FormatCdRwBackOff(size);
}

// Quick format type 0x15 with certification disabled, sized by the descriptor or READ CAPACITY,
// with the descriptor's parameter passed through. A missing descriptor or fewer than 2 blocks
// returns this method's own error codes.
DWORD CFormatEngine::FormatDvdRw() {
  SendTimestampIfEmpty(false);
  FormatCapacityDescriptor descriptor;
  if (!drive_.FindFormatCapacity(descriptor, kFmtDvdRwQuick)) return kErrNoFormatDescriptor;
  const DWORD size = UsableCount(drive_, descriptor.BlockCount());
  if (size < 2) return kErrDvdRwNoCapacity;
  SelectFixedPackets(drive_, 5, 16, false);
  state_.PacketCode = 16;
  return drive_.FormatUnit(MakeList(kFmtOptionsValid | kFmtDisableCertification | kFmtImmediate, size,
                                    kFmtDvdRwQuick, 0, descriptor.Parameter()));
}

DWORD CFormatEngine::FormatDvdPlusRw() {
  SendTimestampIfEmpty(false);
  const bool mrwCurrent = drive_.IsMrwCurrent();
  // A disc of the other kind cannot be formatted quickly.
  const bool full = options_.FullFormat || mrwCurrent != options_.MountRainier;
  const uint8_t type = options_.MountRainier ? kFmtMrw : kFmtDvdPlusRw;
  FormatCapacityDescriptor descriptor;
  if (!drive_.FindFormatCapacity(descriptor, type)) return kErrNoFormatDescriptor;
  if (UsableCount(drive_, descriptor.BlockCount()) < 2) return kErrDvdPlusRwNoCapacity;
  state_.PacketCode = 16;
  const uint8_t flags = kFmtOptionsValid | kFmtDisableCertification;
  // The default list asks for 0xFFFFFFFF blocks; a quick format with background-format status 1
  // sends a count of 0 and parameter 1 instead. full matters only for that choice.
  FormatParameterList list = MakeList(flags | kFmtImmediate, 0xFFFFFFFF, type, 0, 0);
  // A quick format of a disc whose background format was stopped restarts it.
  if (!full && state_.Disc.BackgroundFormatStatus() == 1) list = MakeList(flags | kFmtImmediate, 0, type, 0, 1);
  DWORD code = drive_.FormatUnit(list);
  // A failed immediate format is sent again without the immediate bit.
  if (code != 0) {
    list.Data[1] &= static_cast<uint8_t>(~kFmtImmediate);
    code = drive_.FormatUnit(list);
  }
  if (code != 0) return code;
  // TEST UNIT READY is polled up to kNotReadyAttempts times in all, 500 ms apart, and the last
  // result is returned.
  code = drive_.TestUnitReady();
  for (int i = 1; i < kNotReadyAttempts && code != 0; ++i) {
    Sleep(500);
    code = drive_.TestUnitReady();
  }
  return code;
}

// A quick format sends nothing. A full format uses type 0 with the listed count and parameter
// 2048, retried once with all flags cleared. Without a descriptor, it succeeds only when the list
// header says formatted.
DWORD CFormatEngine::FormatDvdRam() {
  state_.PacketCode = 16;
  if (!options_.FullFormat) return 0;
  FormatCapacityDescriptor descriptor;
  CapacityListHead head;
  if (drive_.FindFormatCapacityEx(descriptor, kFmtFull, head)) {
    FormatParameterList list = MakeList(kFmtImmediate, descriptor.BlockCount(), kFmtFull, 0, 2048);
    DWORD code = drive_.FormatUnit(list);
    if (code != 0) {
      list.Data[1] = 0;
      code = drive_.FormatUnit(list);
    }
    return code;
  }
  return head.DescriptorType() == 2 ? 0 : kErrNoFormatDescriptor;
}

DWORD CFormatEngine::FormatBdRe() {
  SendTimestampIfEmpty(true);
  state_.PacketCode = 32;
  FormatCapacityDescriptor descriptor;
  CapacityListHead head;
  if (!drive_.FindFormatCapacityEx(descriptor, kFmtBdRe, head)) {
    return head.DescriptorType() == 2 ? 0 : kErrNoFormatDescriptor;
  }
  // Full certification only when asked for: it takes hours on a real drive.
  // A quick format reformats quickly (subtype 0); a disc that was never
  // formatted, where that is refused, is formatted without certification.
  const bool formatted = head.DescriptorType() == 2;
  // e.g. without FullFormat, a formatted disc gets subtype 0 and an unformatted one gets subtype
  // 1; with FullFormat, both get 2.
  const uint8_t subtype = options_.FullFormat ? kBdReFullCertification : formatted ? kBdReQuickReformat : kBdReNoCertification;
  DWORD code = drive_.FormatUnit(
      MakeList(kFmtImmediate, descriptor.BlockCount(), kFmtBdRe, subtype, descriptor.Parameter()));
  // On a formatted disc a failure is retried as a quick reformat up to two more times; on an
  // unformatted disc the first result stands.
  for (int i = 0; i < 2 && code != 0 && formatted; ++i)
    code = drive_.FormatUnit(
        MakeList(kFmtImmediate, descriptor.BlockCount(), kFmtBdRe, kBdReQuickReformat, descriptor.Parameter()));
  return code;
}

// Dispatches by profile, then syncs the cache and rereads the disc info and the first track of the
// last session, whose start and size become the volume area. The variant decides sparing on CD-RW
// and DVD+RW; DVD-RW always gets it. Revision index 2 and above remove sparing again for metadata.
DWORD CFormatEngine::FormatRewritable() {
  state_.FixedPackets = true;
  const uint32_t sparing = variant_.SparingOnCdRwAndDvdPlusRw ? uint32_t{udf::UDF_FLAG_SPARABLE} : 0u;
  DWORD code = 0;
  switch (state_.Profile) {
    case mmc::kProfileCdRw:
      code = FormatCdRw();
      state_.RunFlags |= sparing;
      break;
    case mmc::kProfileDvdRam:
      code = FormatDvdRam();
      break;
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:
      code = FormatDvdRw();
      state_.RunFlags |= udf::UDF_FLAG_SPARABLE | udf::UDF_FLAG_NO_END_ANCHORS;
      break;
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl:
      code = FormatDvdPlusRw();
      state_.RunFlags |= sparing;
      break;
    case mmc::kProfileBdRe:
      code = FormatBdRe();
      break;
    default:
      // An unknown profile returns before the cache sync and the area checks, with FixedPackets
      // already set.
      return kErrNoFormatDescriptor;
  }
  if (code != 0) return code;
  code = drive_.SynchronizeCache(true);
  if (code != 0) return code;
  code = ReadDiscInfoRetry(kNotReadyAttempts, 1000);
  if (code != 0) return code;
  TrackInfo track;
  code = ReadFirstTrackOfLastSession(track, 11, 500);
  if (code != 0) return code;
  state_.Start = track.StartAddress();
  state_.Size = track.TrackSize();
  if (state_.Size < kMinimumArea) return kErrRewritableAreaTooSmall;
  state_.AccessType = kAccessOverwritable;
  state_.RunFlags |= udf::UDF_FLAG_SPACE_BITMAP | udf::UDF_FLAG_REWRITABLE;
  if (options_.RevisionIndex >= 2) {
    state_.RunFlags &= ~static_cast<uint32_t>(udf::UDF_FLAG_SPARABLE);
    state_.RunFlags |= udf::UDF_FLAG_METADATA;
    state_.MetadataStart = state_.MetadataSize = state_.MirrorStart = 0;
    // Metadata positions are zeroed; a full mirror on an area above 0x10000 blocks starts 0x8000
    // blocks before its end, e.g. size 0x20000 gives 0x18000.
    if (options_.FullMirror && state_.Size > 0x10000) state_.MirrorStart = state_.Size - 0x8000;
  }
  return 0;
}

DWORD CFormatEngine::FormatMedia() {
  EnterPhase(1);
  // Write-once and pseudo-overwrite media are formatted by CWriteOnceMedia; every other profile
  // goes through FormatRewritable.
  if (options_.WriteOnce) return CWriteOnceMedia(*this).FormatWriteOnce();
  if (options_.PseudoOverwrite) return CWriteOnceMedia(*this).FormatPseudoOverwrite();
  return FormatRewritable();
}

// Write-once media, and dual-layer DVD-R when layer jump is asked for, get their parameters from
// CWriteOnceMedia. Other profiles that take the page get packet writing with the track's fixed
// packet size, or PacketCode when that is zero. Only errors in this first part end the call; the
// recovery, caching and speed settings after it never fail it.
DWORD CFormatEngine::SetWriteParameters(bool setSpeed) {
  const uint8_t p = state_.Profile;
  if (options_.WriteOnce || (options_.LayerJump && (p == mmc::kProfileDvdRDlSequential || p == mmc::kProfileDvdRDlLayerJump))) {
    const DWORD code = CWriteOnceMedia(*this).SelectWriteParameters();
    if (code != 0) return code;
  } else if (mmc::TakesWriteParametersPage(p)) {
    TrackInfo track;
    DWORD code = ReadLastTrack(track);
    if (code != 0) return code;
    ModePageBuffer page;
    code = drive_.ModeSense(kPageWriteParameters, page);
    if (code != 0) return code;
    uint8_t* w = page.Page();
    const bool mode2 = track.DataMode() == 2;
    w[wp::kWriteType] = static_cast<uint8_t>(0x40 | 0x00);  // buffer-underrun protection, packet writing
    w[wp::kTrackMode] = static_cast<uint8_t>(0x20 | (track.TrackMode() & 0x0F));
    w[wp::kDataBlockType] = mode2 ? 10 : 8;
    w[wp::kSessionFormat] = mode2 ? 0x20 : 0;
    SetBE32(w + wp::kPacketSize, track.FixedPacketSize() != 0 ? track.FixedPacketSize() : state_.PacketCode);
    code = drive_.ModeSelect(page);
    if (code != 0) return code;
  }
  ModePageBuffer recovery;
  if (drive_.ModeSense(kPageErrorRecovery, recovery) == 0) {
    // Byte 8 is set to 3. If the drive answers sense key 5 with additional sense code 0x26, an
    // invalid field in the parameter list, the byte is set to 0 and selected again, and that
    // result is ignored.
    recovery.Page()[8] = 3;
    const DWORD code = drive_.ModeSelect(recovery);
    if (SenseKeyOf(code) == 5 && AdditionalSenseCode(code) == 0x26) {
      recovery.Page()[8] = 0;
      drive_.ModeSelect(recovery);
    }
  }
  ModePageBuffer caching;
  if (drive_.ModeSense(kPageCaching, caching) == 0) {
    // Sets bit 0x04 of byte 2 and selects the page, ignoring the result.
    caching.Page()[2] |= 0x04;
    drive_.ModeSelect(caching);
  }
  // Speed is set only when asked for and only for writable CD profiles.
  if (setSpeed && mmc::IsCdWritableProfile(p)) {
    const uint8_t speed[12] = {0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    drive_.SetCdSpeed(speed);
  }
  return 0;
}
