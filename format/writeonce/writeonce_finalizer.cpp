/*
 * Finalizes a write-once disc for the format engine and for Close. Read helpers find the anchor
 * and the VAT ICB a volume left behind. The write helpers lay down zeros or tag-relocated
 * descriptor copies, at most 16 sectors per WRITE(10). The drive commands are retried while the
 * drive is not ready. CloseLayerJumpDisc uses all of them in order: disc info, layer 0 capacity,
 * the Write Parameters page, the anchor and VAT, the first track, the data track's tail, then
 * CLOSE SESSION. The track routines report through *stop whether their caller must return their
 * code or go on.
 */
#include "writeonce_finalizer.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "drive/big_endian.h"
#include "udf/record_readers.h"

namespace {

constexpr uint32_t kSector = udf::kBlockSize;
constexpr uint32_t kEccBlock = 16;
constexpr uint32_t kTailSectors = 256;
constexpr uint32_t kVatSearchSectors = 48;
constexpr uint32_t kJumpDistance = 1279;
constexpr uint32_t kJumpStep = 256;
constexpr uint32_t kJumpWindow = 4096;

// NotReady accepts any qualifier under the not-ready sense code; NotReadyExactly accepts only
// 04/00. A zero code is never "not ready".
bool NotReady(DWORD code) { return code != 0 && AdditionalSenseCode(code) == kAscNotReady; }
bool NotReadyExactly(DWORD code) { return code != 0 && SenseCodeAndQualifier(code) == 0x0400; }

uint32_t NextLayerJump(const TrackInfo& track) { return GetBE32(track.Data + 40); }

// The last sector a track's fill may reach: its next layer jump address,
// else the last sector of the track itself.
uint32_t FillEnd(const TrackInfo& track) {
  // With no jump address set (0), the track's own last sector is used: start 1000 and size 500
  // give 1499.
  const uint32_t jump = NextLayerJump(track);
  return jump != 0 ? jump : track.StartAddress() + track.TrackSize() - 1;
}

}  // namespace

bool IsVatIcb(const uint8_t* sector) {
  if (!udf::IsFileEntryTag(udf::TagIdentifierOf(sector))) return false;
  const uint8_t type = udf::FileTypeOf(sector);
  return type == udf::FT_UNSPECIFIED || type == udf::FT_VAT20;
}

// For next 1000 and end 1300, 300 sectors remain and the tail is 256. That gives 44 zeros from
// 1000, anchors at 1044–1059, 224 middle sectors from 1060, and anchors at 1284–1299. For 20
// sectors there are no zeros, no first anchors, 4 middle sectors and 16 closing anchors. An end at
// or before next plans nothing at all.
TrackTailPlan PlanTrackTail(uint32_t next, uint32_t end) {
  TrackTailPlan p;
  const uint32_t total = end > next ? end - next : 0;
  const uint32_t tail = std::min(total, kTailSectors);
  p.ZeroStart = next;
  p.ZeroBlocks = total - tail;
  p.FirstAnchorStart = next + p.ZeroBlocks;
  p.FirstAnchors = tail == kTailSectors ? kEccBlock : 0;
  // The closing anchors take up to 16 sectors before the middle gets any, so a 10-sector tail is
  // 10 anchors and no middle.
  p.LastAnchors = std::min(tail, kEccBlock);
  p.MiddleStart = p.FirstAnchorStart + p.FirstAnchors;
  p.MiddleBlocks = tail - p.FirstAnchors - p.LastAnchors;
  p.LastAnchorStart = p.MiddleStart + p.MiddleBlocks;
  return p;
}

CWriteOnceFinalizer::CWriteOnceFinalizer(CScsiDrv& drive, TagFinisher finishTag)
    : drive_(drive), finishTag_(std::move(finishTag)) {}

// --- Descriptors on the disc ------------------------------------------------------

bool CWriteOnceFinalizer::ReadAnchor(uint32_t lba, uint8_t* sector) {
  // False on a failed read as well as on any other tag identifier.
  return drive_.Read10(lba, sector, kSector) == 0 && udf::TagIdentifierOf(sector) == udf::TAG_ANCHOR;
}

bool CWriteOnceFinalizer::FindAnchorOfTrack(const TrackInfo& track, uint8_t* sector) {
  const uint32_t start = track.StartAddress();
  return ReadAnchor(start + 256, sector) || ReadAnchor(start + 512, sector);
}

bool CWriteOnceFinalizer::FindSessionAnchor(const TrackInfo& first, uint8_t* sector) {
  for (TrackInfo track = first;;) {
    if (FindAnchorOfTrack(track, sector)) return true;
    // Address type 2: the first track of the session before.
    const WORD session = track.SessionNumber();
    // Each step back reads the first track of the previous session. The walk ends at session 1 or
    // at the first failed read.
    if (session <= 1 || drive_.ReadTrackInfo(session - 1u, track, 2) != 0) return false;
  }
}

bool CWriteOnceFinalizer::FindVatIcb(uint32_t last, uint8_t* sector, uint32_t* where) {
  // Looks at last, last − 1, and so on, for at most 48 sectors. The i <= last test keeps the
  // address from going below sector 0. Unreadable sectors are skipped, not fatal.
  for (uint32_t i = 0; i < kVatSearchSectors && i <= last; ++i) {
    if (drive_.Read10(last - i, sector, kSector) != 0) continue;
    if (IsVatIcb(sector)) {
      *where = last - i;
      return true;
    }
  }
  return false;
}

// --- Writing --------------------------------------------------------------------------

DWORD CWriteOnceFinalizer::WriteZeros(uint32_t lba, uint32_t count) {
  // One zero buffer serves every group. A count of 40 writes 16, 16 and 8 sectors. A failing write
  // returns at once, and the groups before it stay written.
  const std::vector<uint8_t> zeros(size_t(kEccBlock) * kSector, 0);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kEccBlock, count - done);
    if (DWORD code = drive_.Write10(lba + done, zeros.data(), n * kSector); code != 0) return code;
    done += n;
  }
  return 0;
}

// Each copy gets the location of its own sector minus offset. With offset 0 every copy points at
// itself. A VAT ICB found at 5000 whose tag says 4000 gives offset 1000, so a copy at 6000 is
// tagged 5000.
DWORD CWriteOnceFinalizer::WriteCopies(uint32_t lba, uint32_t count, const uint8_t* descriptor, uint32_t offset) {
  std::vector<uint8_t> buffer(size_t(kEccBlock) * kSector);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kEccBlock, count - done);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* s = buffer.data() + size_t(i) * kSector;
      std::memcpy(s, descriptor, kSector);
      finishTag_(s, lba + done + i - offset);
    }
    if (DWORD code = drive_.Write10(lba + done, buffer.data(), n * kSector); code != 0) return code;
    done += n;
  }
  return 0;
}

// --- Layer jump ----------------------------------------------------------------------------

DWORD CWriteOnceFinalizer::ReadLayer0Capacity(uint32_t& layer0) {
  uint8_t boundary[12] = {};
  const DWORD code = drive_.ReadLayerBoundary(boundary, sizeof(boundary));
  // Bytes 8–11 of the boundary structure, big-endian; layer0 is 0 when the read fails.
  layer0 = code == 0 ? GetBE32(boundary + 8) : 0;
  return code;
}

DWORD CWriteOnceFinalizer::SendAnchorPoint(uint16_t point, uint32_t lba) {
  // The length field counts the 10 bytes after it; the point number goes at offset 4 and the
  // sector at offset 8.
  uint8_t list[12] = {};
  SetBE16(list, 10);
  SetBE16(list + 4, point);
  SetBE32(list + 8, lba);
  return drive_.SendRemappedAnchor(list, sizeof(list));
}

DWORD CWriteOnceFinalizer::SendLayerJumpAddress(TrackInfo& track, uint32_t layer0) {
  LayerJumpAddressList list;
  uint32_t address = track.NextWritableAddress() + kJumpDistance;
  list.SetAddress(address);
  DWORD sent = drive_.SendLayerJumpAddress(list);
  // With next writable 2000, the first try is 3279. Each 0x2600 refusal moves it 256 further
  // (3535, 3791, …), but only while the next address plus 4096 stays below layer0.
  while (SenseCodeAndQualifier(sent) == 0x2600 && address + kJumpStep + kJumpWindow < layer0) {
    address += kJumpStep;
    list.SetAddress(address);
    sent = drive_.SendLayerJumpAddress(list);
  }
  return drive_.ReadTrackInfo(track.TrackNumber(), track, 1);
}

DWORD CWriteOnceFinalizer::CloseSessionWhileNotReady(WORD session, DWORD pauseMs) {
  DWORD code = drive_.CloseSessionOfTrack(session, true);
  for (int i = 1; i < kNotReadyAttempts && NotReady(code); ++i) {
    Sleep(pauseMs);
    code = drive_.CloseSessionOfTrack(session, true);
  }
  return code;
}

DWORD CWriteOnceFinalizer::CloseTrackWhileNotReady(WORD number, bool anyQualifier, bool* stop) {
  *stop = false;
  DWORD code = drive_.CloseTrack(number, true);
  for (int i = 1; i < kNotReadyAttempts && (anyQualifier ? NotReady(code) : NotReadyExactly(code)); ++i) {
    // The cache is flushed before each retry. A failed flush stops the retries, and its code is
    // returned instead of the close's.
    if (DWORD sync = drive_.SynchronizeCache(true); sync != 0) {
      *stop = true;
      return sync;
    }
    Sleep(1000);
    code = drive_.CloseTrack(number, true);
  }
  return code;
}

DWORD CWriteOnceFinalizer::SyncOnceMoreWhenNotReady() {
  DWORD sync = drive_.SynchronizeCache(true);
  if (NotReady(sync)) {
    Sleep(500);
    sync = drive_.SynchronizeCache(true);
  }
  return sync;
}

// The *stop flag is set before each step that can fail. A full track clears it and returns 0, so
// the caller goes on to the data track.
DWORD CWriteOnceFinalizer::FinishFirstTrack(WORD number, const uint8_t* anchor, bool* stop) {
  *stop = true;
  TrackInfo first;
  if (DWORD code = drive_.ReadTrackInfo(number, first, 1); code != 0) return code;
  *stop = false;
  if (first.FreeBlocks() == 0) return 0;
  *stop = true;
  // Zeros up to the end of its layer-0 part, an anchor where a reader looks
  // for one.
  const uint32_t anchorAt = first.StartAddress() + 256;
  const uint32_t end = FillEnd(first);
  for (uint32_t k = first.NextWritableAddress(); k <= end;) {
    if (k == anchorAt && anchor != nullptr) {
      if (DWORD code = WriteCopies(k, 1, anchor, 0); code != 0) return code;
      ++k;
      continue;
    }
    uint32_t n = std::min(kEccBlock, end - k + 1);
    // Zero groups are cut short to end just before the anchor. With anchorAt 1256 and k 1248, 8
    // zeros cover 1248–1255, then 1256 gets the anchor. If k is already past anchorAt, no anchor
    // is written.
    if (anchor != nullptr && k < anchorAt && anchorAt - k < n) n = anchorAt - k;
    if (DWORD code = WriteZeros(k, n); code != 0) return code;
    k += n;
  }
  if (DWORD code = drive_.SynchronizeCache(true); code != 0) return code;
  // After the fill the drive's next writable address has moved past the jump. The track is read
  // again so the second loop starts there and ends at the new FillEnd.
  if (DWORD code = drive_.ReadTrackInfo(number, first, 1); code != 0) return code;
  if (first.FreeBlocks() != 0) {
    // What is left after the jump: anchors to the track's end.
    const uint32_t last = FillEnd(first);
    uint32_t written = 0;
    for (uint32_t k = first.NextWritableAddress(); k <= last;) {
      const uint32_t n = std::min(kEccBlock, last - k + 1);
      const DWORD code = anchor != nullptr ? WriteCopies(k, n, anchor, 0) : WriteZeros(k, n);
      if (code != 0) return code;
      k += n;
      written += n;
    }
    DWORD sync = drive_.SynchronizeCache(true);
    for (int i = 1; i < kNotReadyAttempts && NotReady(sync); ++i) {
      Sleep(500);
      sync = drive_.SynchronizeCache(true);
    }
    if (anchor != nullptr) {
      // Point 3 is the start of the last 256 sectors and is sent only when that many were written.
      // Point 4 is the start of the last 16 sectors. The drive's answer to either is not checked.
      if (written >= kTailSectors) SendAnchorPoint(3, last - 255);
      SendAnchorPoint(4, last - 15);
    }
  }
  // A close that still fails without *stop set ends in 0, so the data track is finished anyway.
  const DWORD code = CloseTrackWhileNotReady(number, false, stop);
  return *stop ? code : 0;
}

DWORD CWriteOnceFinalizer::FinishDataTrack(WORD number, ModePageBuffer& page, uint32_t layer0, const uint8_t* anchor,
                                           const uint8_t* vat, uint32_t vatOffset, uint32_t volumeStart, bool* stop) {
  *stop = true;
  TrackInfo data;
  DWORD code = drive_.ReadTrackInfo(number, data, 1);
  // One retry after 500 ms and a cache flush.
  if (NotReady(code)) {
    Sleep(500);
    drive_.SynchronizeCache(true);
    code = drive_.ReadTrackInfo(number, data, 1);
  }
  if (code != 0) return code;
  *stop = false;
  if (data.FreeBlocks() == 0) return 0;
  *stop = true;

  // Keeps bit 0x10 of byte 3, sets its two high bits, and puts this track's mode in the low bits.
  page.Page()[3] = static_cast<uint8_t>(0xC0 | (page.Page()[3] & 0x10) | data.TrackMode());
  if ((code = drive_.ModeSelect(page)) != 0) return code;

  // Layer 0 full up to its last sector: the jump comes 1279 sectors on.
  if (data.NextWritableAddress() + 1 == layer0 && (code = SendLayerJumpAddress(data, layer0)) != 0) return code;

  uint32_t k = data.NextWritableAddress();
  const uint32_t jump = NextLayerJump(data);
  // While the next writable sector is still in layer 0 and a jump address is set, zeros run
  // through the jump address inclusive. The track is then read again so k continues from the
  // drive's new next writable address.
  if (k < layer0 && jump != 0) {
    // The rest of layer 0, up to and including the jump address.
    if ((code = WriteZeros(k, jump >= k ? jump - k + 1 : 0)) != 0) return code;
    SyncOnceMoreWhenNotReady();
    code = drive_.ReadTrackInfo(number, data, 1);
    if (NotReady(code)) {
      Sleep(500);
      code = drive_.ReadTrackInfo(number, data, 1);
    }
    if (code != 0) return code;
    k = data.NextWritableAddress();
  }
  const uint32_t last = FillEnd(data);
  // The fill is capped by the free blocks. With k 10000, last 10299 and 300 free, the tail is
  // planned from 10000 to 10300.
  const uint32_t n = last >= k ? std::min(last - k + 1, data.FreeBlocks()) : 0;
  const TrackTailPlan plan = PlanTrackTail(k, k + n);
  if ((code = WriteZeros(plan.ZeroStart, plan.ZeroBlocks)) != 0) return code;
  // Without an anchor the first group is VAT ICB copies like the rest.
  const uint8_t* firstGroup = anchor != nullptr ? anchor : vat;
  const uint32_t firstOffset = anchor != nullptr ? 0 : vatOffset;
  code = firstGroup != nullptr ? WriteCopies(plan.FirstAnchorStart, plan.FirstAnchors, firstGroup, firstOffset)
                               : WriteZeros(plan.FirstAnchorStart, plan.FirstAnchors);
  if (code != 0) return code;
  // A part group first, so that the later writes end where the track does.
  const uint32_t part = plan.MiddleBlocks % kEccBlock;
  for (const auto& [at, count] : {std::pair{plan.MiddleStart, part}, std::pair{plan.MiddleStart + part, plan.MiddleBlocks - part}}) {
    code = vat != nullptr ? WriteCopies(at, count, vat, vatOffset) : WriteZeros(at, count);
    if (code != 0) return code;
  }
  code = anchor != nullptr ? WriteCopies(plan.LastAnchorStart, plan.LastAnchors, anchor, 0)
                           : WriteZeros(plan.LastAnchorStart, plan.LastAnchors);
  if (code != 0) return code;
  // A remapped anchor point is sent only for an anchor group that exists and lies at or beyond the
  // start of layer 1.
  const bool pointA = anchor != nullptr && plan.FirstAnchors != 0 && plan.FirstAnchorStart >= layer0;
  const bool pointB = anchor != nullptr && plan.LastAnchors != 0 && plan.LastAnchorStart >= layer0;

  if ((code = SyncOnceMoreWhenNotReady()) != 0) return code;
  // The drive takes what it can of the anchor points; a refused one leaves
  // the disc as readable as before.
  if (volumeStart != 0) {
    SendAnchorPoint(1, volumeStart + 16);
    SendAnchorPoint(2, volumeStart + 256);
  }
  if (pointA) SendAnchorPoint(3, plan.FirstAnchorStart);
  if (pointB) SendAnchorPoint(4, plan.LastAnchorStart);
  // Unlike the first track, any not-ready qualifier is retried here.
  code = CloseTrackWhileNotReady(number, true, stop);
  return *stop ? code : 0;
}

DWORD CWriteOnceFinalizer::CloseLayerJumpDisc(const LayerJumpCloseOptions& options) {
  DiscInfo disc;
  DWORD code = drive_.ReadDiscInfo(disc);
  // Retried 500 ms apart while the drive is not ready.
  for (int i = 1; i < kNotReadyAttempts && NotReady(code); ++i) {
    Sleep(500);
    code = drive_.ReadDiscInfo(disc);
  }
  if (code != 0) return code;
  uint32_t layer0 = 0;
  if ((code = ReadLayer0Capacity(layer0)) != 0) return code;

  // Layer-jump recording in packets of 16 sectors, in the first track's mode.
  ModePageBuffer buffer;
  if ((code = drive_.ModeSense(0x05, buffer)) != 0) return code;
  uint8_t* page = buffer.Page();
  page[2] = static_cast<uint8_t>((page[2] & 0xF0) | 0x04);
  page[4] = static_cast<uint8_t>((page[4] & 0xF0) | 8);
  page[5] = 16;
  page[8] = 0;
  SetBE32(page + 10, 16);
  TrackInfo first;
  const WORD firstNumber = disc.FirstTrackInLastSession();
  if ((code = drive_.ReadTrackInfo(firstNumber, first, 1)) != 0) return code;
  page[3] = static_cast<uint8_t>(0xC0 | (page[3] & 0x10) | first.TrackMode());
  if ((code = drive_.ModeSelect(buffer)) != 0) return code;

  std::vector<uint8_t> anchor(kSector, 0), vat(kSector, 0);
  const bool haveAnchor = FindSessionAnchor(first, anchor.data());

  // The data track: the last one of the session that recorded anything.
  TrackInfo data;
  bool haveData = false;
  // Counts down from the session's last track to its first. The n != 0 test stops the unsigned
  // count from wrapping below track 1.
  for (WORD n = disc.LastTrackInLastSession(); n >= firstNumber && n != 0; --n) {
    if (drive_.ReadTrackInfo(n, data, 1) == 0 && data.LastRecordedValid()) {
      haveData = true;
      break;
    }
  }
  // Nothing recorded in the session: no VAT to keep and nothing to close.
  // After an earlier session (the format closes the session of a volume it
  // wrote by layer jump) that is the disc's finished state, not a failure.
  if (!haveData) return disc.Sessions() > 1 || options.LeaveUnchangedWithoutVolume ? 0 : kFinalizeOwnFailure;
  uint32_t vatSector = 0;
  const bool haveVat = FindVatIcb(data.LastRecordedAddress(), vat.data(), &vatSector);
  // A missing VAT alone still closes the disc, with zeros in the middle of the tail.
  if (!haveVat && !haveAnchor && options.LeaveUnchangedWithoutVolume) return 0;
  if (!haveVat && options.OnVatMissing) options.OnVatMissing();
  // This keeps the gap between where the VAT ICB sits and where its tag says it sits. WriteCopies
  // subtracts it from every copy's sector.
  const uint32_t vatOffset = haveVat ? vatSector - udf::TagLocationOf(vat.data()) : 0;
  const uint8_t* anchorSector = haveAnchor ? anchor.data() : nullptr;

  bool stop = false;
  // The first track needs its own fill only when the data lies in a later track. A set *stop ends
  // the close with that code.
  if (data.TrackNumber() != firstNumber) {
    code = FinishFirstTrack(firstNumber, anchorSector, &stop);
    if (stop) return code;
  }
  code = FinishDataTrack(data.TrackNumber(), buffer, layer0, anchorSector, haveVat ? vat.data() : nullptr, vatOffset,
                         options.VolumeStart, &stop);
  if (stop) return code;
  // Each retry waits 1 s.
  return CloseSessionWhileNotReady(disc.Sessions(), 1000);
}
