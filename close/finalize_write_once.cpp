// Finalizing a write-once disc written sequentially: padding the last track,
// filling reserved blank tracks with the bridge image, closing the tracks and
// the session.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disc_finalizer.h"
#include "drive/big_endian.h"
#include "mmc/mmc_profiles.h"

namespace {

constexpr DWORD kNotReadyCode = 0x0400;  // additional sense code 04, qualifier 00
constexpr uint32_t kPaddedSectors = 300;
constexpr uint32_t kPaddingWithAnchor = 257;
constexpr uint32_t kFinalCloseBelow = 512;
constexpr uint32_t kFillChunkSectors = 32;
constexpr DWORD kPollLimitMs = 30 * 60 * 1000;

bool IsNotReadyExactly(DWORD code) { return code != 0 && SenseCodeAndQualifier(code) == kNotReadyCode; }

// Track mode for a variable-packet track: the track's own mode with the
// incremental bit set, 7 when it reported none.
uint8_t VariablePacketTrackMode(const TrackInfo& track) {
  const uint8_t mode = track.TrackMode();
  return mode != 0 ? static_cast<uint8_t>((mode & 0x0E) | 1) : 7;
}

uint8_t DataBlockTypeFor(const TrackInfo& track) {
  const uint8_t dataMode = track.DataMode();
  return (dataMode == 15 || dataMode == 2) ? 10 : 8;
}

void SetSessionFormat(uint8_t* page) { page[8] = (page[4] & 0x0F) == 8 ? 0x00 : 0x20; }

}  // namespace

CDiscFinalizer::CDiscFinalizer(CScsiDrv& drive, const CUdfTagCrcTable& crc, std::string imagePath)
    : drive_(drive),
      imagePath_(std::move(imagePath)),
      common_(drive, [&crc](uint8_t* sector, uint32_t location) { FinishTag(crc, sector, location); }) {}

bool CDiscFinalizer::PollRunning() const {
  return polling_.load() || drive_.LastLongOpcode() != CScsiDrv::kNoLongOpcode;
}

DWORD CDiscFinalizer::PollUntilReady() {
  polling_ = true;
  HANDLE thread = drive_.StartPollThread(0);
  DWORD code;
  if (thread == nullptr) {
    code = kFinalizeOwnFailure;
  } else if (WaitForSingleObject(thread, kPollLimitMs) != WAIT_OBJECT_0) {
    // A drive that never gets ready: the poll ends at its next pass.
    drive_.StopPollThread();
    code = SenseError(0, 0x02, 0x04, 0x00);
  } else {
    code = drive_.WaitPollThread();
  }
  polling_ = false;
  return code;
}

// --- Write parameters -----------------------------------------------------------

DWORD CDiscFinalizer::SetTrackWriteParameters(const TrackInfo& track) {
  ModePageBuffer buffer;
  if (DWORD code = drive_.ModeSense(0x05, buffer); code != 0) return code;
  uint8_t* page = buffer.Page();
  const uint8_t copy = page[3] & 0x10;
  page[2] &= 0xF0;  // write type 0, packet
  if (track.FixedPacket()) {
    page[3] = static_cast<uint8_t>(track.TrackMode() | copy | 0x20);  // multi-session 00
    std::memcpy(page + 10, track.Data + 20, 4);
    page[4] = static_cast<uint8_t>((page[4] & 0xF0) | (track.DataMode() == 2 ? 10 : 8));
  } else {
    page[3] = static_cast<uint8_t>(0xC0 | copy | VariablePacketTrackMode(track));
    std::memset(page + 10, 0, 4);
    page[4] = static_cast<uint8_t>((page[4] & 0xF0) | DataBlockTypeFor(track));
  }
  SetSessionFormat(page);
  // Some drives take the page only at the second attempt: it is always sent twice.
  if (drive_.ModeSelect(buffer) != 0) {
    Sleep(500);
    drive_.TestUnitReady();
  }
  return drive_.ModeSelect(buffer);
}

DWORD CDiscFinalizer::SelectFinalSessionPage(const TrackInfo& last) {
  ModePageBuffer buffer;
  // Without the drive's own page there is nothing sound to send back.
  if (DWORD code = drive_.ModeSense(0x05, buffer); code != 0) return code;
  uint8_t* page = buffer.Page();
  page[1] = 0x32;
  page[2] &= 0xF0;
  page[3] = static_cast<uint8_t>(0x40 | (page[3] & 0x10) | VariablePacketTrackMode(last));  // multi-session 01
  page[4] = static_cast<uint8_t>((page[4] & 0xF0) | DataBlockTypeFor(last));
  page[5] = 0;  // link size
  SetBE16(page + 14, 150);
  SetSessionFormat(page);
  return drive_.ModeSelect(buffer);
}

// --- Padding ----------------------------------------------------------------------

DWORD CDiscFinalizer::PadLastTrack(const DiscInfo& disc, uint8_t profile) {
  TrackInfo last;
  if (DWORD code = drive_.ReadTrackInfo(disc.LastTrackInLastSession(), last, 1); code != 0) return code;
  const uint32_t free = last.FreeBlocks();
  if (free == 0) return 0;  // closed already

  const uint32_t start = last.StartAddress();
  uint32_t nwa = last.NextWritableAddress();
  uint32_t lastRecorded = last.LastRecordedValid() ? last.LastRecordedAddress() : nwa;
  if (lastRecorded == nwa) lastRecorded -= mmc::IsCdWritableProfile(profile) ? 8 : 1;
  uint32_t count = nwa - start < kPaddedSectors ? start + kPaddedSectors - nwa : 0;

  if (mmc::TakesWriteParametersPage(profile)) {
    if (DWORD code = SetTrackWriteParameters(last); code != 0) return code;
  }

  std::vector<uint8_t> vat(kSectorBytes), anchor(kSectorBytes);
  uint32_t vatSector = 0;
  if (!common_.FindVatIcb(lastRecorded, vat.data(), &vatSector)) return kFinalizeOwnFailure;

  TrackInfo first;
  if (DWORD code = drive_.ReadTrackInfo(disc.FirstTrackInLastSession(), first, 1); code != 0) return code;
  const bool haveAnchor = common_.FindAnchorOfTrack(first, anchor.data());
  if (haveAnchor && count < kPaddingWithAnchor && free >= kPaddingWithAnchor) count = kPaddingWithAnchor;
  // Never more than the track can take: a write past its end would fail
  // half-way and leave the track without its closing anchors.
  count = std::min(count, free);

  const uint32_t offset = vatSector - udf::TagLocationOf(vat.data());
  for (uint32_t j = 0; j < count; ++j, ++nwa) {
    const uint32_t remaining = count - j;
    const bool anchorHere = haveAnchor && (remaining > 200 || remaining <= 2);
    const DWORD code = common_.WriteCopies(nwa, 1, anchorHere ? anchor.data() : vat.data(), anchorHere ? 0 : offset);
    if (code != 0) return code;
  }
  return 0;
}

// --- Reserved tracks ----------------------------------------------------------------

DWORD CDiscFinalizer::FillReservedTrack(uint8_t profile, WORD trackNumber) {
  std::FILE* image = imagePath_.empty() ? nullptr : std::fopen(imagePath_.c_str(), "rb");
  if (image == nullptr) return kFinalizeOwnFailure;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{image};

  TrackInfo track;
  if (DWORD code = drive_.ReadTrackInfo(trackNumber, track, 1); code != 0) return code;
  ModePageBuffer buffer;
  if (DWORD code = drive_.ModeSense(0x05, buffer); code != 0) return code;
  uint8_t* page = buffer.Page();
  page[1] = 0x32;
  const uint8_t copy = page[3] & 0x10;
  uint8_t multiSession;
  if (mmc::IsCdWritableProfile(profile)) {
    page[2] = static_cast<uint8_t>((page[2] & 0xD0) | 0x01);  // track at once, LS_V clear
    page[5] = 0;
    multiSession = 0x00;
  } else {
    page[2] = static_cast<uint8_t>((page[2] & 0xF0) | 0x20);  // packet, LS_V set
    page[5] = 16;
    multiSession = 0xC0;
  }
  page[3] = static_cast<uint8_t>(multiSession | copy | track.TrackMode());
  page[4] = static_cast<uint8_t>((page[4] & 0xF0) | DataBlockTypeFor(track));
  SetBE16(page + 14, 150);
  SetSessionFormat(page);
  if (DWORD code = drive_.ModeSelect(buffer); code != 0) return code;

  std::vector<uint8_t> side(kSectorBytes, 0);
  drive_.Read10(512, side.data(), kSectorBytes);

  // The image goes into the track and no further.
  const uint32_t end = track.StartAddress() + track.TrackSize();
  std::vector<uint8_t> chunk(size_t(kFillChunkSectors) * kSectorBytes);
  DWORD result = 0;
  for (uint32_t lba = track.StartAddress(); lba < end; lba += kFillChunkSectors) {
    std::fill(chunk.begin(), chunk.end(), 0);
    if (std::fread(chunk.data(), 1, chunk.size(), image) == 0) break;
    if (lba == 256) std::memcpy(chunk.data(), side.data(), kSectorBytes);
    result = drive_.Write10(lba, chunk.data(), std::min(kFillChunkSectors, end - lba) * kSectorBytes);
    if (result != 0) break;
  }
  drive_.SynchronizeCache(false);
  if (mmc::IsCdWritableProfile(profile)) return result;
  return drive_.CloseTrack(trackNumber, true);
}

// --- Sessions ---------------------------------------------------------------------------

DWORD CDiscFinalizer::CloseLastSession(uint8_t profile, const TrackInfo& last) {
  drive_.SynchronizeCache(false);
  DWORD ready = drive_.TestUnitReady();
  for (int i = 1; i < kNotReadyAttempts && ready != 0; ++i) {
    Sleep(500);
    ready = drive_.TestUnitReady();
  }
  if (ready != 0) return ready;

  if (last.FreeBlocks() < kFinalCloseBelow) return FinalCloseSession(profile, last);
  if (profile != mmc::kProfileDvdRam && profile != mmc::kProfileDvdPlusRw && profile != mmc::kProfileDvdPlusR) {
    if (DWORD code = SetTrackWriteParameters(last); code != 0) return code;
  }
  const DWORD code = drive_.CloseSession(true);
  const uint8_t asc = AdditionalSenseCode(code);
  if (code != 0 && (asc == 0x30 || asc == 0x3B || asc == 0x63)) return FinalCloseSession(profile, last);
  if (code != 0) return code;
  return PollUntilReady();
}

DWORD CDiscFinalizer::FinalCloseSession(uint8_t profile, const TrackInfo& last) {
  DWORD code;
  if (profile == mmc::kProfileDvdPlusR) {
    code = drive_.FinalizeDisc(true);
  } else {
    if (DWORD select = SelectFinalSessionPage(last); select != 0) return select;
    code = drive_.CloseSession(true);
  }
  if (code != 0) return code;
  drive_.SynchronizeCache(true);
  return PollUntilReady();
}

// --- The whole close ------------------------------------------------------------------------

DWORD CDiscFinalizer::FinalizeWriteOnceDisc(uint8_t profile) {
  DiscInfo disc;
  if (DWORD code = drive_.ReadDiscInfo(disc); code != 0) return code;
  const WORD firstTrack = disc.FirstTrackInLastSession();
  const WORD lastTrack = disc.LastTrackInLastSession();
  if (lastTrack < firstTrack) return 0;
  std::vector<TrackInfo> tracks(static_cast<size_t>(lastTrack - firstTrack) + 1);
  for (size_t i = 0; i < tracks.size(); ++i)
    if (DWORD code = drive_.ReadTrackInfo(static_cast<DWORD>(firstTrack + i), tracks[i], 1); code != 0) return code;

  // A disc whose VAT ICB cannot be found is still closed track by track;
  // a padding the drive did not take, or a cache it did not write out,
  // leaves the track without its closing anchors: no closing goes on.
  if (DWORD code = PadLastTrack(disc, profile); code != 0 && code != kFinalizeOwnFailure) return code;
  if (DWORD code = drive_.SynchronizeCache(true); code != 0) return code;

  auto closeTrack = [&](const TrackInfo& track, WORD number) -> DWORD {
    if (profile == mmc::kProfileDvdPlusR) return drive_.CloseTrack(number, true);
    if (DWORD code = SetTrackWriteParameters(track); code != 0) return code;
    return drive_.CloseTrack(number, true);
  };
  for (size_t i = 0; i < tracks.size(); ++i) {
    const WORD number = static_cast<WORD>(firstTrack + i);
    if (tracks[i].ReservedTrack() && tracks[i].Blank()) FillReservedTrack(profile, number);
    drive_.SynchronizeCache(false);
    DWORD code = closeTrack(tracks[i], number);
    // Any other failure of a track goes on with the next one.
    for (int attempt = 1; attempt < kNotReadyAttempts && IsNotReadyExactly(code); ++attempt) {
      if (DWORD sync = drive_.SynchronizeCache(true); sync != 0) return sync;
      Sleep(1000);
      drive_.SynchronizeCache(false);
      code = closeTrack(tracks[i], number);
    }
  }

  DWORD session = CloseLastSession(profile, tracks.back());
  for (int attempt = 1; attempt < kNotReadyAttempts && IsNotReadyExactly(session); ++attempt) {
    if (DWORD sync = drive_.SynchronizeCache(true); sync != 0) return sync;
    Sleep(1000);
    session = CloseLastSession(profile, tracks.back());
  }
  const DWORD sync = drive_.SynchronizeCache(true);
  // A session that did not close is the result, whatever the last flush says.
  return session != 0 ? session : sync;
}
