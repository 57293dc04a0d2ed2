// Closing a DVD-R DL recorded by layer jump, and halting a running
// background format.
#include <algorithm>
#include <cstring>
#include <vector>

#include "disc_finalizer.h"
#include "drive/big_endian.h"

namespace {

constexpr uint32_t kEccBlock = 16;
constexpr uint32_t kTailSectors = 256;

bool NotReady(DWORD code) { return code != 0 && AdditionalSenseCode(code) == kAscNotReady; }

uint32_t NextLayerJump(const TrackInfo& track) { return GetBE32(track.Data + 40); }

// The last sector the track's fill may reach: its next layer jump address,
// else the last sector of the track itself.
uint32_t FillEnd(const TrackInfo& track) {
  const uint32_t jump = NextLayerJump(track);
  return jump != 0 ? jump : track.StartAddress() + track.TrackSize() - 1;
}

}  // namespace

DWORD CDiscFinalizer::CloseBackgroundFormat() {
  drive_.SynchronizeCache(false);
  return drive_.HaltBackgroundFormat();
}

DWORD CDiscFinalizer::SendAnchorPoint(uint16_t point, uint32_t lba) {
  uint8_t list[12] = {};
  SetBE16(list, 10);
  SetBE16(list + 4, point);
  SetBE32(list + 8, lba);
  return drive_.SendRemappedAnchor(list, sizeof(list));
}

DWORD CDiscFinalizer::CloseLayerJumpDisc() {
  DiscInfo disc;
  if (DWORD code = drive_.ReadDiscInfo(disc); code != 0) return code;
  uint8_t boundary[12] = {};
  if (DWORD code = drive_.ReadLayerBoundary(boundary, sizeof(boundary)); code != 0) return code;
  const uint32_t layer0 = GetBE32(boundary + 8);

  // Layer-jump recording in packets of 16 sectors.
  ModePageBuffer buffer;
  if (DWORD code = drive_.ModeSense(0x05, buffer); code != 0) return code;
  uint8_t* page = buffer.Page();
  page[2] = static_cast<uint8_t>((page[2] & 0xF0) | 0x04);
  page[4] = static_cast<uint8_t>((page[4] & 0xF0) | 8);
  page[5] = 16;
  page[8] = 0;
  SetBE32(page + 10, 16);
  auto selectTrackMode = [&](const TrackInfo& track) {
    page[3] = static_cast<uint8_t>(0xC0 | (page[3] & 0x10) | track.TrackMode());
    return drive_.ModeSelect(buffer);
  };
  TrackInfo first;
  const WORD firstNumber = disc.FirstTrackInLastSession();
  if (DWORD code = drive_.ReadTrackInfo(firstNumber, first, 1); code != 0) return code;
  if (DWORD code = selectTrackMode(first); code != 0) return code;

  // The anchor: in this session's first track, else in an earlier session's.
  std::vector<uint8_t> anchor(kSectorBytes, 0), vat(kSectorBytes, 0);
  bool haveAnchor = false;
  for (TrackInfo track = first;;) {
    if (FindAnchorOfTrack(track, anchor.data())) {
      haveAnchor = true;
      break;
    }
    const WORD session = track.SessionNumber();
    if (session <= 1 || drive_.ReadTrackInfo(session - 1u, track, 2) != 0) break;
  }

  // The data track: the last one of the session that recorded anything.
  TrackInfo data;
  bool haveData = false;
  for (WORD n = disc.LastTrackInLastSession(); n >= firstNumber && n != 0; --n) {
    if (drive_.ReadTrackInfo(n, data, 1) == 0 && data.LastRecordedValid()) {
      haveData = true;
      break;
    }
  }
  // Nothing recorded in the session: no VAT to keep and nothing to close.
  // After an earlier session (the format closes the session of a volume it
  // wrote by layer jump) that is the disc's finished state, not a failure.
  if (!haveData) return disc.Sessions() > 1 ? 0 : kFinalizeOwnFailure;
  uint32_t vatSector = 0;
  const bool haveVat = FindVatIcb(data.LastRecordedAddress(), vat.data(), &vatSector);
  if (!haveVat && OnVatMissing) OnVatMissing();
  const uint32_t offset = haveVat ? vatSector - udf::TagLocationOf(vat.data()) : 0;

  // CLOSE TRACK, again 1 s apart while the drive is not ready; a failing
  // cache flush in between ends the whole close (*stop).
  auto closeTrack = [&](WORD number, bool anyNotReady, bool* stop) -> DWORD {
    *stop = false;
    DWORD code = drive_.CloseTrack(number, true);
    for (int i = 1; i < kNotReadyAttempts; ++i) {
      const bool again = anyNotReady ? NotReady(code) : SenseCodeAndQualifier(code) == 0x0400;
      if (!again) break;
      if (DWORD sync = drive_.SynchronizeCache(true); sync != 0) {
        *stop = true;
        return sync;
      }
      Sleep(1000);
      code = drive_.CloseTrack(number, true);
    }
    return code;
  };
  bool stop = false;

  // --- The first track, when the data lies in a later one -------------------
  if (data.TrackNumber() != first.TrackNumber()) {
    if (DWORD code = drive_.ReadTrackInfo(firstNumber, first, 1); code != 0) return code;
    if (first.FreeBlocks() != 0) {
      const uint32_t anchorAt = first.StartAddress() + 256;
      const uint32_t end = FillEnd(first);
      for (uint32_t k = first.NextWritableAddress(); k <= end;) {
        if (k == anchorAt && haveAnchor) {
          if (DWORD code = WriteCopies(k, 1, anchor.data(), 0); code != 0) return code;
          ++k;
          continue;
        }
        uint32_t n = std::min(kEccBlock, end - k + 1);
        if (haveAnchor && k < anchorAt && anchorAt - k < n) n = anchorAt - k;
        if (DWORD code = WriteZeros(k, n); code != 0) return code;
        k += n;
      }
      if (DWORD code = drive_.SynchronizeCache(true); code != 0) return code;
      if (DWORD code = drive_.ReadTrackInfo(firstNumber, first, 1); code != 0) return code;
      if (first.FreeBlocks() != 0) {
        const uint32_t last = FillEnd(first);
        uint32_t written = 0;
        for (uint32_t k = first.NextWritableAddress(); k <= last;) {
          const uint32_t n = std::min(kEccBlock, last - k + 1);
          const DWORD code = haveAnchor ? WriteCopies(k, n, anchor.data(), 0) : WriteZeros(k, n);
          if (code != 0) return code;
          k += n;
          written += n;
        }
        SyncRetryNotReady(kNotReadyAttempts, 500);
        if (haveAnchor) {
          if (written >= kTailSectors) SendAnchorPoint(3, last - 255);
          SendAnchorPoint(4, last - 15);
        }
      }
      if (DWORD code = closeTrack(firstNumber, false, &stop); stop) return code;
    }
  }

  // --- The data track -----------------------------------------------------------
  const WORD dataNumber = data.TrackNumber();
  DWORD code = drive_.ReadTrackInfo(dataNumber, data, 1);
  if (NotReady(code)) {
    Sleep(500);
    drive_.SynchronizeCache(true);
    code = drive_.ReadTrackInfo(dataNumber, data, 1);
  }
  if (code != 0) return code;
  if (data.FreeBlocks() != 0) {
    if (DWORD select = selectTrackMode(data); select != 0) return select;
    if (data.NextWritableAddress() + 1 == layer0) {
      // Layer 0 is full up to its last sector: the jump comes 1279 sectors on.
      LayerJumpAddressList list;
      uint32_t address = data.NextWritableAddress() + 1279;
      list.SetAddress(address);
      DWORD sent = drive_.SendLayerJumpAddress(list);
      while (SenseCodeAndQualifier(sent) == 0x2600 && address + 256 + 4096 < layer0) {
        address += 256;
        list.SetAddress(address);
        sent = drive_.SendLayerJumpAddress(list);
      }
      if (DWORD read = drive_.ReadTrackInfo(dataNumber, data, 1); read != 0) return read;
    }
    uint32_t k = data.NextWritableAddress();
    const uint32_t jump = NextLayerJump(data);
    if (k < layer0 && jump != 0) {
      // The rest of layer 0, up to and including the jump address.
      while (k <= jump) {
        const uint32_t n = std::min(kEccBlock, jump - k + 1);
        if (DWORD write = WriteZeros(k, n); write != 0) return write;
        k += n;
      }
      if (NotReady(drive_.SynchronizeCache(true))) {
        Sleep(500);
        drive_.SynchronizeCache(true);
      }
      DWORD read = drive_.ReadTrackInfo(dataNumber, data, 1);
      if (NotReady(read)) {
        Sleep(500);
        read = drive_.ReadTrackInfo(dataNumber, data, 1);
      }
      if (read != 0) return read;
      k = data.NextWritableAddress();
    }
    const uint32_t last = FillEnd(data);
    uint32_t n = last >= k ? std::min(last - k + 1, data.FreeBlocks()) : 0;
    // Zeros until the last 256 sectors, then groups of 16 that end the track
    // exactly: a part group comes first, so the last 16 are always whole.
    while (n > kTailSectors) {
      const uint32_t g = std::min(kEccBlock, n - kTailSectors);
      if (DWORD write = WriteZeros(k, g); write != 0) return write;
      k += g;
      n -= g;
    }
    uint32_t pointA = 0, pointB = 0;
    while (n > 0) {
      DWORD write;
      uint32_t g = n % kEccBlock != 0 ? n % kEccBlock : kEccBlock;
      if (n <= kEccBlock) {
        g = n;
        write = haveAnchor ? WriteCopies(k, g, anchor.data(), 0) : WriteZeros(k, g);
        if (haveAnchor && k >= layer0) pointB = k;
      } else if (n == kTailSectors && haveAnchor) {
        write = WriteCopies(k, g, anchor.data(), 0);
        if (k >= layer0) pointA = k;
      } else {
        write = haveVat ? WriteCopies(k, g, vat.data(), offset) : WriteZeros(k, g);
      }
      if (write != 0) return write;
      k += g;
      n -= g;
    }
    DWORD sync = drive_.SynchronizeCache(true);
    if (NotReady(sync)) {
      Sleep(500);
      sync = drive_.SynchronizeCache(true);
    }
    if (sync != 0) return sync;
    if (pointA != 0) SendAnchorPoint(3, pointA);
    if (pointB != 0) SendAnchorPoint(4, pointB);
    if (DWORD close = closeTrack(dataNumber, true, &stop); stop) return close;
  }

  // --- The session ------------------------------------------------------------------
  DWORD close = drive_.CloseSessionOfTrack(disc.Sessions(), true);
  for (int i = 1; i < kNotReadyAttempts && NotReady(close); ++i) {
    Sleep(1000);
    close = drive_.CloseSessionOfTrack(disc.Sessions(), true);
  }
  return close;
}
