// The surface scan: the start of the writable area is read once in 32-block
// pieces; unreadable pieces become the defect list the builder avoids.
#include <vector>

#include "format_engine.h"
#include "mmc_pages.h"

namespace {

constexpr uint32_t kPieceBlocks = 32;
constexpr uint32_t kLastOffset = 6368;
constexpr int kCountedPieces = 100;

// A piece starting where the last range ends extends that range; e.g. bad pieces at 1000 and 1032
// give one range of 64 blocks.
void AddDefect(std::vector<DefectRange>& defects, uint32_t start) {
  if (!defects.empty() && defects.back().Start + defects.back().Blocks == start) {
    defects.back().Blocks += kPieceBlocks;
    return;
  }
  defects.push_back({start, kPieceBlocks});
}

}  // namespace

DWORD CFormatEngine::ScanSurface() {
  UnblockReads();
  state_.Defects.clear();
  std::vector<uint8_t> buffer(kPieceBlocks * 2048);
  bool bad256 = false, bad512 = false;
  int counted = 0;
  // Stops after 100 counted pieces or after the piece at offset 6368. A piece counts when it
  // reads, or when it fails with sense 0x1100 or 0x1805; other errors are skipped uncounted.
  for (uint32_t offset = 0; counted < kCountedPieces && offset <= kLastOffset; offset += kPieceBlocks) {
    const uint32_t block = state_.Start + offset;
    const DWORD code = drive_.Read10(block, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (code == 0) {
      ++counted;
      continue;
    }
    const uint16_t ascq = SenseCodeAndQualifier(code);
    if (IsSourceLineError(code) || (ascq != 0x1100 && ascq != 0x1805)) continue;
    ++counted;
    AddDefect(state_.Defects, block);
    if (offset == 256) bad256 = true;
    if (offset == 512) bad512 = true;
  }
  BlockReads();
  // The scan fails only when the pieces at both offsets 256 and 512 are bad; either one alone is
  // just a defect.
  return bad256 && bad512 ? kErrScanAnchorsUnreadable : 0;
}

DWORD CFormatEngine::ScanAndSetWriteParameters() {
  if (variant_.SyncBeforeScan) {
    drive_.SynchronizeCache(true);
    const DWORD code = drive_.ReadDiscInfo(state_.Disc);
    if (code != 0) return code;
  }
  // Write-once and pseudo-overwrite media, and discs with a background format in progress, are not
  // scanned. Write parameters are set unless the sync's disc-info read or the scan fails.
  if (!options_.WriteOnce && !options_.PseudoOverwrite &&
      state_.Disc.BackgroundFormatStatus() != kBackgroundFormatInProgress) {
    const DWORD code = ScanSurface();
    if (code != 0) return code;
  }
  return SetWriteParameters(true);
}
