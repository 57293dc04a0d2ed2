// What the write-once steps share: track reads, bounded waits for a drive
// that is not ready, the time stamp and the write parameters.
#include "mmc_pages.h"
#include "udf/image.h"
#include "udf/record_readers.h"
#include "writeonce_media.h"
#include "mmc/mmc_profiles.h"

void RelocateDescriptorCopy(uint8_t* block, uint32_t location) {
  UDF_SET_FIELD(block, DescriptorTag, TagLocation, location);
  udf::FinishDescriptorTag(block);
}

CWriteOnceMedia::CWriteOnceMedia(CFormatEngine& engine)
    : engine_(engine),
      drive_(engine.Drive()),
      state_(engine.State()),
      options_(engine.Options()),
      finalizer_(engine.Drive(), RelocateDescriptorCopy) {}

DWORD CWriteOnceMedia::ReadTrack(uint32_t number, TrackInfo& track) { return drive_.ReadTrackInfo(number, track); }

DWORD CWriteOnceMedia::ReadTrackAt(uint32_t block, TrackInfo& track) {
  return drive_.ReadTrackInfo(block, track, 0);
}

DWORD CWriteOnceMedia::ReadTrackWhileNotReady(uint32_t number, TrackInfo& track, bool syncBetween) {
  DWORD code = ReadTrack(number, track);
  for (int i = 1; i < kNotReadyAttempts && IsNotReady(code); ++i) {
    if (syncBetween) drive_.SynchronizeCache(false);
    Sleep(500);
    code = ReadTrack(number, track);
  }
  return code;
}

DWORD CWriteOnceMedia::SyncWhileNotReady(DWORD pauseMs) {
  DWORD code = drive_.SynchronizeCache(true);
  for (int i = 1; i < kNotReadyAttempts && IsNotReady(code); ++i) {
    Sleep(pauseMs);
    code = drive_.SynchronizeCache(true);
  }
  return code;
}

DWORD CWriteOnceMedia::SendTimestamp(bool bd) {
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

DWORD CWriteOnceMedia::SelectWriteParameters() {
  const uint8_t p = state_.Profile;
  if (!mmc::TakesWriteParametersPage(p)) return 0;
  TrackInfo track;
  DWORD code = engine_.ReadLastTrack(track);
  if (code != 0) return code;
  ModePageBuffer page;
  code = drive_.ModeSense(kPageWriteParameters, page);
  if (code != 0) return code;
  uint8_t* w = page.Page();
  if (options_.LayerJump && !mmc::IsCdWritableProfile(p)) {
    w[wp::kWriteType] = 0x40 | 0x20 | 0x04;  // buffer-underrun protection, link size valid, layer jump
    w[wp::kTrackMode] = static_cast<uint8_t>(0xC0 | (track.TrackMode() & 0x0F));
    w[wp::kDataBlockType] = 8;
    w[wp::kLinkSize] = 16;
    w[wp::kSessionFormat] = 0;
    SetBE32(w + wp::kPacketSize, 0);
  } else {
    // Variable packets: the drive links each write to the one before.
    const uint8_t mode = track.DataMode();
    const bool mode2 = mode == 2 || mode == 0x0F;
    const uint8_t trackMode = track.TrackMode() == 0 ? 7 : track.TrackMode();
    w[wp::kWriteType] = 0x40;
    w[wp::kTrackMode] = static_cast<uint8_t>(0xC0 | trackMode);
    w[wp::kDataBlockType] = mode2 ? 10 : 8;
    w[wp::kSessionFormat] = mode2 ? 0x20 : 0;
    SetBE32(w + wp::kPacketSize, 0);
  }
  return drive_.ModeSelect(page);
}
