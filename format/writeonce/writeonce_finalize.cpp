// Finalizing after the volume is written: the track tail of a layer-jump disc
// with its anchor and VAT copies, jump and anchor addresses; the anchor tail
// of a pseudo-overwrite disc.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mmc_pages.h"
#include "udf/record_readers.h"
#include "writeonce_media.h"

namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kVatSearchBlocks = 48;
constexpr uint32_t kJumpWindow = 4096;

bool IsVatEntry(const uint8_t* b) {
  if (!udf::HoldsDescriptor(b, udf::TAG_FE) && !udf::HoldsDescriptor(b, udf::TAG_EFE)) return false;
  const uint8_t fileType = udf::FileTypeOf(b);
  return fileType == udf::FT_UNSPECIFIED || fileType == udf::FT_VAT20;
}

uint32_t TrackEnd(const TrackInfo& t) { return t.StartAddress() + t.TrackSize(); }

}  // namespace

DWORD CWriteOnceMedia::ReadLayer0Capacity(uint32_t& layer0) {
  uint8_t data[12] = {};
  const DWORD code = drive_.ReadLayerBoundary(data, sizeof(data));
  layer0 = code == 0 ? GetBE32(data + 8) : 0;
  return code;
}

DWORD CWriteOnceMedia::SendAnchorPoint(uint16_t point, uint32_t block) {
  uint8_t list[12] = {};
  SetBE16(list, 10);
  SetBE16(list + 4, point);
  SetBE32(list + 8, block);
  return drive_.SendRemappedAnchor(list, sizeof(list));
}

DWORD CWriteOnceMedia::SendJumpAddress(TrackInfo& track, uint32_t layer0) {
  DWORD code = 0;
  for (uint32_t address = track.NextWritableAddress() + 1279; address + kJumpWindow <= layer0; address += 256) {
    LayerJumpAddressList list;
    list.SetAddress(address);
    code = drive_.SendLayerJumpAddress(list);
    if (code == 0 || AdditionalSenseCode(code) != 0x26) break;
  }
  const DWORD read = ReadTrack(track.TrackNumber(), track);
  return code != 0 ? code : read;
}

DWORD CWriteOnceMedia::ZeroFillLayerJumpTrack(TrackInfo& track, uint32_t layer0, bool last) {
  if (!track.NextWritableValid() || (track.LastRecordedValid() && track.LastRecordedAddress() + 1 == layer0)) return 0;
  const uint32_t next = track.NextWritableAddress();
  const uint32_t recorded = track.LastRecordedAddress();
  if (track.LastRecordedValid() && recorded >= next && (!last || recorded < layer0)) {
    DWORD code = WriteZeros(next, std::min(recorded + 1 - next, track.FreeBlocks()));
    if (code != 0) return code;
    drive_.SynchronizeCache(true);
    if ((code = ReadTrack(track.TrackNumber(), track)) != 0) return code;
  }
  if (track.NextWritableValid() && track.NextWritableAddress() > layer0) {
    // On to the track's end: its start plus its size, never past its free blocks.
    const uint32_t from = track.NextWritableAddress();
    const uint32_t end = std::min(TrackEnd(track), from + track.FreeBlocks());
    if (end > from) return WriteZeros(from, end - from);
  }
  return 0;
}

DWORD CWriteOnceMedia::CloseOpenTracksLayerJump() {
  if (!options_.LayerJump) return CloseOpenTracks();
  const DiscInfo& info = state_.Disc;
  if (info.DiscStatus() == kDiscStatusEmpty) return 0;
  uint32_t layer0 = 0;
  DWORD code = ReadLayer0Capacity(layer0);
  if (code != 0) return code;
  const uint16_t first = info.FirstTrackInLastSession();
  const uint16_t last = info.LastTrackInLastSession();
  TrackInfo track;
  if ((code = ReadTrack(last, track)) != 0) return code;
  if (track.Blank() && last == first) return 0;
  if ((code = SelectLayerJumpPage(track.TrackMode())) != 0) return code;

  for (uint32_t number = first; number < last; ++number) {
    if ((code = ReadTrack(number, track)) != 0) return code;
    if (!track.NextWritableValid() || track.FreeBlocks() == 0) continue;
    if ((code = SelectLayerJumpPage(track.TrackMode())) != 0) return code;
    if ((code = ZeroFillLayerJumpTrack(track, layer0, false)) != 0) return code;
    if ((code = drive_.CloseTrack(static_cast<WORD>(number), true)) != 0) return code;
  }
  if ((code = ReadTrackWhileNotReady(last, track, true)) != 0) return code;
  if (!track.Blank()) {
    if ((code = SelectLayerJumpPage(track.TrackMode())) != 0) return code;
    if (track.NextWritableValid() && track.LastRecordedValid() && track.LastRecordedAddress() + 1 == layer0)
      SendJumpAddress(track, layer0);
    if ((code = ZeroFillLayerJumpTrack(track, layer0, true)) != 0) return code;
    if ((code = drive_.CloseTrack(last, true)) != 0) return code;
  }
  code = drive_.CloseSession(true);
  for (int i = 1; i < kNotReadyAttempts && IsNotReady(code); ++i) {
    Sleep(500);
    code = drive_.CloseSession(true);
  }
  return code;
}

DWORD CWriteOnceMedia::FinalizeLayerJump() {
  DWORD code = drive_.ReadDiscInfo(state_.Disc);
  for (int i = 1; i < kNotReadyAttempts && IsNotReady(code); ++i) {
    Sleep(500);
    code = drive_.ReadDiscInfo(state_.Disc);
  }
  if (code != 0) return code;
  uint32_t layer0 = 0;
  if ((code = ReadLayer0Capacity(layer0)) != 0) return code;
  const DiscInfo& info = state_.Disc;
  TrackInfo first;
  if ((code = ReadTrack(info.FirstTrackInLastSession(), first)) != 0) return code;
  if ((code = SelectLayerJumpPage(first.TrackMode())) != 0) return code;

  std::vector<uint8_t> anchor(kBlock, 0), vat(kBlock, 0), block(kBlock);
  bool haveAnchor = false;
  for (uint32_t session = info.Sessions(); session >= 1 && !haveAnchor; --session) {
    TrackInfo t;
    if (drive_.ReadTrackInfo(session, t, 2) != 0) continue;
    for (uint32_t offset : {256u, 512u}) {
      if (ReadDescriptorBlock(t.StartAddress() + offset, block.data()) && udf::HoldsDescriptor(block.data(), udf::TAG_ANCHOR)) {
        anchor = block;
        haveAnchor = true;
        break;
      }
    }
  }

  // The track that holds the volume: the last one with recorded blocks.
  TrackInfo data;
  uint32_t dataNumber = 0;
  for (uint32_t n = info.LastTrackInLastSession(); n >= info.FirstTrackInLastSession() && n >= 1; --n) {
    if (ReadTrack(n, data) == 0 && data.LastRecordedValid()) {
      dataNumber = n;
      break;
    }
  }
  bool haveVat = false;
  uint32_t vatDistance = 0;
  if (dataNumber != 0) {
    const uint32_t lra = data.LastRecordedAddress();
    for (uint32_t back = 0; back < kVatSearchBlocks && back <= lra && !haveVat; ++back) {
      if (ReadDescriptorBlock(lra - back, block.data()) && IsVatEntry(block.data())) {
        vat = block;
        vatDistance = lra - back - udf::TagLocationOf(block.data());
        haveVat = true;
      }
    }
  }
  if (!haveVat && !haveAnchor) return 0;
  if (dataNumber == 0) return 0;

  // An earlier track of the session with room left is filled and closed
  // first, with anchors where a reader looks for them.
  if (first.TrackNumber() != dataNumber && first.NextWritableValid() && first.FreeBlocks() != 0) {
    const uint32_t from = first.NextWritableAddress();
    const uint32_t end = std::min(TrackEnd(first), from + first.FreeBlocks());
    const uint32_t anchorAt = first.StartAddress() + 256;
    if (haveAnchor && anchorAt >= from && anchorAt < end) {
      if ((code = WriteZeros(from, anchorAt - from)) != 0) return code;
      if ((code = WriteCopies(anchorAt, 1, anchor.data(), 0)) != 0) return code;
      if ((code = WriteZeros(anchorAt + 1, end - anchorAt - 1)) != 0) return code;
    } else if ((code = WriteZeros(from, end - from)) != 0) {
      return code;
    }
    drive_.SynchronizeCache(false);
    if ((code = ReadTrack(first.TrackNumber(), first)) != 0) return code;
    uint32_t anchored = 0;
    if (first.NextWritableValid() && first.FreeBlocks() != 0 && haveAnchor) {
      const uint32_t next = first.NextWritableAddress();
      anchored = std::min(end, next + first.FreeBlocks()) > next ? std::min(end, next + first.FreeBlocks()) - next : 0;
      if ((code = WriteCopies(next, anchored, anchor.data(), 0)) != 0) return code;
    }
    SyncWhileNotReady(500);
    if (anchored >= 255) SendAnchorPoint(3, end - 256);
    if (anchored >= 16) SendAnchorPoint(4, end - 16);
    if ((code = CloseTrackWhileNotReady(first.TrackNumber())) != 0) return code;
  }

  if ((code = ReadTrack(dataNumber, data)) != 0) {
    Sleep(500);
    drive_.SynchronizeCache(false);
    if ((code = ReadTrack(dataNumber, data)) != 0) return code;
  }
  uint32_t point3 = 0, point4 = 0;
  if (data.NextWritableValid() && data.FreeBlocks() != 0) {
    if ((code = SelectLayerJumpPage(data.TrackMode())) != 0) return code;
    if (data.LastRecordedAddress() + 1 == layer0) SendJumpAddress(data, layer0);
    if (data.NextWritableAddress() < layer0 && data.LastRecordedValid() &&
        data.LastRecordedAddress() >= data.NextWritableAddress()) {
      const uint32_t n = std::min(data.LastRecordedAddress() + 1 - data.NextWritableAddress(), data.FreeBlocks());
      if ((code = WriteZeros(data.NextWritableAddress(), n)) != 0) return code;
      drive_.SynchronizeCache(false);
      if ((code = ReadTrack(dataNumber, data)) != 0) return code;
    }
    const uint32_t next = data.NextWritableAddress();
    const TrackTailPlan plan = PlanTrackTail(next, std::min(TrackEnd(data), next + data.FreeBlocks()));
    const uint8_t* ends = haveAnchor ? anchor.data() : nullptr;
    if ((code = WriteZeros(plan.ZeroStart, plan.ZeroBlocks)) != 0) return code;
    code = ends ? WriteCopies(plan.FirstAnchorStart, plan.FirstAnchors, ends, 0)
                : WriteZeros(plan.FirstAnchorStart, plan.FirstAnchors);
    if (code != 0) return code;
    code = haveVat ? WriteCopies(plan.MiddleStart, plan.MiddleBlocks, vat.data(), vatDistance)
                   : WriteZeros(plan.MiddleStart, plan.MiddleBlocks);
    if (code != 0) return code;
    code = ends ? WriteCopies(plan.LastAnchorStart, plan.LastAnchors, ends, 0)
                : WriteZeros(plan.LastAnchorStart, plan.LastAnchors);
    if (code != 0) return code;
    if (haveAnchor && plan.FirstAnchors != 0 && plan.FirstAnchorStart >= layer0) point3 = plan.FirstAnchorStart;
    if (haveAnchor && plan.LastAnchors != 0 && plan.LastAnchorStart >= layer0) point4 = plan.LastAnchorStart;
  }
  if (SyncWhileNotReady(500) != 0) SyncWhileNotReady(500);

  // The drive takes what it can of the anchor points; a refused one leaves
  // the disc as readable as before.
  if (state_.Start != 0) {
    SendAnchorPoint(1, state_.Start + 16);
    SendAnchorPoint(2, state_.Start + 256);
  }
  if (point3 != 0) SendAnchorPoint(3, point3);
  if (point4 != 0) SendAnchorPoint(4, point4);

  if ((code = CloseTrackWhileNotReady(static_cast<uint16_t>(dataNumber))) != 0) return code;
  code = drive_.CloseSession(true);
  for (int i = 1; i < kNotReadyAttempts && IsNotReady(code); ++i) {
    Sleep(1000);
    code = drive_.CloseSession(true);
  }
  return code;
}

DWORD CWriteOnceMedia::FinalizePseudoOverwrite() {
  TrackInfo last;
  DWORD code = engine_.ReadLastTrack(last);
  for (int i = 0; i < 4 && code != 0; ++i) {
    drive_.SynchronizeCache(false);
    Sleep(500);
    code = engine_.ReadLastTrack(last);
  }
  if (code != 0) return code;
  if (!last.NextWritableValid() || last.FreeBlocks() == 0) return 0;

  std::vector<uint8_t> anchor(kBlock);
  if (!(ReadDescriptorBlock(state_.Start + 256, anchor.data()) && udf::HoldsDescriptor(anchor.data(), udf::TAG_ANCHOR)) &&
      !(ReadDescriptorBlock(state_.Start + 512, anchor.data()) && udf::HoldsDescriptor(anchor.data(), udf::TAG_ANCHOR)))
    return 0;

  const uint32_t end = last.NextWritableAddress() + last.FreeBlocks();
  if (last.FreeBlocks() > kPowTailBlocks) {
    // Only the tail gets anchors: when the split is refused, the track is
    // left as it is rather than filled with anchors to its end.
    const uint32_t tail = PowTailStart(end);
    if (tail > last.NextWritableAddress() && (code = drive_.ReserveTrack(tail, true)) != 0) return code;
  }
  code = drive_.ReadDiscInfo(state_.Disc);
  if (code != 0) {
    drive_.SynchronizeCache(false);
    Sleep(1000);
    if ((code = drive_.ReadDiscInfo(state_.Disc)) != 0) return code;
  }
  if ((code = engine_.ReadLastTrack(last)) != 0) return code;
  if (last.NextWritableValid() && last.FreeBlocks() <= kPowTailBlocks + kBdCluster) {
    if ((code = WriteCopies(last.NextWritableAddress(), last.FreeBlocks(), anchor.data(), 0)) != 0) return code;
  }
  for (uint32_t number : {1u, static_cast<uint32_t>(state_.Disc.LastTrackInLastSession())}) {
    TrackInfo t;
    if (ReadTrack(number, t) == 0 && t.ReservedTrack() && t.NextWritableValid() && t.FreeBlocks() <= 512)
      drive_.CloseTrack(static_cast<WORD>(number), false);
  }
  return drive_.SynchronizeCache(true);
}
