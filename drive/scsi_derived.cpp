// Tests derived from several MMC answers: write protection states, whether a
// disc needs closing.
#include <algorithm>

#include "SCSIDrv.h"
#include "mmc/mmc_profiles.h"

// A failed read of mode page 0x1D counts as not set. Otherwise bit 0 of page byte 4 decides.
bool CScsiDrv::IsSwppSet() {
  ModePageBuffer page;
  if (ModeSense(0x1D, page) != 0) return false;
  return (page.Page()[4] & 0x01) != 0;
}

// Bit 1 of byte 4 of the DVD-RAM status decides, and a failed read counts as not set.
bool CScsiDrv::IsDvdRamPwpSet() {
  uint8_t status[8] = {};
  if (ReadDvdRamStatus(status) != 0) return false;
  return (status[4] & 0x02) != 0;
}

// Unknown is treated like No here.
bool CScsiDrv::NeedsClosing() { return ReadClosingNeed() == ClosingNeed::Yes; }

ClosingNeed CScsiDrv::ReadClosingNeed() {
  // Only a drive without a disc says for certain that nothing is to close.
  auto unread = [](DWORD code) { return AdditionalSenseCode(code) == kAscNoMedium ? ClosingNeed::No : ClosingNeed::Unknown; };
  auto yes = [](bool b) { return b ? ClosingNeed::Yes : ClosingNeed::No; };
  DiscInfo disc;
  DWORD code = ReadDiscInfo(disc);
  // Unit attention is retried up to four more times, so at most five reads; other failures are not
  // retried.
  for (int i = 0; i < 4 && code != 0 && SenseKeyOf(code) == kSenseKeyUnitAttention; ++i) code = ReadDiscInfo(disc);
  if (code != 0) return unread(code);
  if (disc.DiscStatus() == kDiscStatusEmpty) return ClosingNeed::No;
  // A background format in progress answers Yes without looking at any track.
  if (disc.BackgroundFormatStatus() == kBackgroundFormatInProgress) return ClosingNeed::Yes;
  if (disc.LastSessionState() == kSessionStateComplete) {
    uint8_t toc[12] = {};
    // A complete last session needs closing only when READ TOC fails with ASC 0x24 (invalid field
    // in CDB). A successful read, or any other failure, gives No.
    code = ReadToc(0, false, 0, toc, sizeof(toc));
    return yes(code != 0 && AdditionalSenseCode(code) == 0x24);
  }
  // Any session state other than complete or incomplete gives No.
  if (disc.LastSessionState() != kSessionStateIncomplete) return ClosingNeed::No;
  const WORD first = disc.FirstTrackInLastSession();
  const WORD last = disc.LastTrackInLastSession();
  // Covers tracks before the last. An unreadable track is skipped. A valid next writable address
  // or any free blocks means the track is still open. When first is not below last, the loop does
  // nothing.
  for (DWORD track = first; track < last; ++track) {
    TrackInfo info;
    if (ReadTrackInfo(track, info, 1) != 0) continue;
    if (info.NextWritableValid() || info.FreeBlocks() != 0) return ClosingNeed::Yes;
  }
  TrackInfo lastInfo;
  // A failure on the last track maps like a disc information failure: no medium gives No, anything
  // else Unknown.
  if ((code = ReadTrackInfo(last, lastInfo, 1)) != 0) return unread(code);
  // A written last track needs closing, i.e. not blank and the next writable address moved from
  // the start. Start 0 with NWA 300 gives Yes; start 50 with NWA 50 gives No.
  return yes(!lastInfo.Blank() && lastInfo.NextWritableAddress() != lastInfo.StartAddress());
}

DWORD CScsiDrv::TestUnitReadySettled() {
  DWORD code = TestUnitReady();
  // Same settling as disc information: up to five tries, retrying only on unit attention.
  for (int i = 0; i < 4 && code != 0 && SenseKeyOf(code) == kSenseKeyUnitAttention; ++i) code = TestUnitReady();
  return code;
}

namespace {

// Returns 0 when the feature read fails or lacks every featureBits bit, when the 0xC0 structure is
// unlisted or not sendable, or when the status read fails. Otherwise it returns 2 if bit 1 of
// status byte 4 is set, else 1.
int ReadPwpState(CScsiDrv& drive, uint8_t featureBits, uint8_t mediaType) {
  FeatureResponse16 feature;
  if (drive.GetProtectFeature(feature) != 0 || (feature.FirstFeatureByte() & featureBits) == 0) return 0;
  DiscStructureList list;
  list.Read(drive, mediaType == 1);
  const DiscStructureEntry* entry = list.FindDiscStructureEntry(0xC0);
  if (entry == nullptr || !entry->SendSupported()) return 0;
  uint8_t status[8] = {};
  // The listed length is capped at the 8-byte buffer, so a listed 200 reads 8.
  const WORD length = static_cast<WORD>(std::min<WORD>(entry->Length, sizeof(status)));
  if (drive.ReadDiscStructure(status, length, 0xC0, mediaType) != 0) return 0;
  return (status[4] & 0x02) ? 2 : 1;
}

}  // namespace

// BD takes bit 1 or bit 3 of the feature byte (mask 0x0A) and media type 1; the DVD kinds take bit
// 1 and media type 0.
int ReadPwpStateBd(CScsiDrv& drive) { return ReadPwpState(drive, 0x0A, 1); }
int ReadPwpStateDvdRw(CScsiDrv& drive) { return ReadPwpState(drive, 0x02, 0); }
int ReadPwpStateDvdPlusRw(CScsiDrv& drive) { return ReadPwpState(drive, 0x02, 0); }
int ReadPwpStateDvdRam(CScsiDrv& drive) { return ReadPwpState(drive, 0x02, 0); }

// Profiles not listed give 0, the same as an unsupported state.
int ReadPwpStateForProfile(CScsiDrv& drive, uint8_t profile) {
  switch (profile) {
    case mmc::kProfileDvdRam: return ReadPwpStateDvdRam(drive);
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential: return ReadPwpStateDvdRw(drive);
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl: return ReadPwpStateDvdPlusRw(drive);
    case mmc::kProfileBdRSrm:
    case mmc::kProfileBdRRrm:
    case mmc::kProfileBdRe: return ReadPwpStateBd(drive);
    default: return 0;
  }
}

bool CScsiDrv::OffersBdFormats(FeatureResponse20& formattable) {
  // A byte past the data the drive returned is no offer.
  return GetFeatureFormattable(formattable) == 0 && formattable.FeatureCode() == mmc::kFeatureFormattable &&
         formattable.DataLength() >= kFormattableBdDataLength &&
         (formattable.FirstFeatureByte() & kFormattableBdFormats) != 0;
}
