#include "volume_writer.h"

#include <algorithm>
#include <cstring>

#include "format_engine.h"

namespace {
constexpr uint32_t kBlock = 2048;
}

uint32_t CDriveVolumeSink::PacketStartFor(uint32_t block) const {
  if (!fixed_ || block < start_) return block;
  // Packets of a fixed-packet track begin at its start, so the packet that
  // holds the first anchor never reaches back into the bridge area.
  return start_ + (block - start_) / kFixedPacket * kFixedPacket;
}

uint32_t CDriveVolumeSink::Flush() {
  if (filled_ == 0) return 0;
  uint32_t blocks = fixed_ ? kFixedPacket : filled_;
  // The last packet stops at the end of the volume.
  if (volumeEnd_ > packet_ && packet_ + blocks > volumeEnd_) blocks = std::max(filled_, volumeEnd_ - packet_);
  const DWORD code = drive_.Write10(packet_, buffer_.data(), blocks * kBlock);
  // A write error (additional sense code 0x0C) is let through only when the
  // verification will read the range back; it then counts there.
  const bool writeError = code != 0 && AdditionalSenseCode(code) == 0x0C && !IsSourceLineError(code);
  if (verify_ && (code == 0 || writeError))
    recorded_.push_back({packet_, blocks * kBlock, code, {buffer_.begin(), buffer_.begin() + blocks * kBlock}});
  std::fill(buffer_.begin(), buffer_.end(), 0);
  filled_ = 0;
  if (code != 0 && !(writeError && verify_)) return code;
  return 0;
}

uint32_t CDriveVolumeSink::WriteVolumeImage(const udf::VolumeImage& image) {
  buffer_.assign(size_t(kVariablePacket) * kBlock, 0);
  filled_ = 0;
  volumeEnd_ = image.LastExtent != nullptr ? image.LastExtent->End() : 0;
  const uint32_t size = PacketBlocks();
  std::vector<uint8_t> bytes;
  for (const udf::ImageExtent* e = image.FirstExtent; e != nullptr; e = e->Next) {
    if (e->Type == udf::EXT_RESERVED || e->Type == udf::EXT_USPACE || e->Type == udf::EXT_BAD) {
      if (uint32_t rc = Flush(); rc != 0) return rc;
      continue;
    }
    for (const udf::ImageDescriptor* d = e->FirstDescriptor; d != nullptr; d = d->Next) {
      const uint32_t blocks = static_cast<uint32_t>((d->Length + kBlock - 1) / kBlock);
      if (blocks == 0) continue;
      bytes.assign(size_t(blocks) * kBlock, 0);
      size_t at = 0;
      for (const udf::ImageData* c = d->FirstData; c != nullptr && at < bytes.size(); c = c->Next) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(c->Length, bytes.size() - at));
        if (n != 0) std::memcpy(bytes.data() + at, c->Buffer, n);
        at += static_cast<size_t>(c->Length);
      }
      const uint32_t first = e->Start + d->BlockOffset;
      for (uint32_t i = 0; i < blocks; ++i) {
        const uint32_t b = first + i;
        const bool inWindow = filled_ != 0 && b >= packet_ && b - packet_ < size;
        if (!inWindow) {
          if (uint32_t rc = Flush(); rc != 0) return rc;
          packet_ = PacketStartFor(b);
        }
        std::memcpy(buffer_.data() + size_t(b - packet_) * kBlock, bytes.data() + size_t(i) * kBlock, kBlock);
        filled_ = std::max(filled_, b - packet_ + 1);
        if (filled_ == size) {
          if (uint32_t rc = Flush(); rc != 0) return rc;
          packet_ += size;
        }
      }
    }
  }
  return Flush();
}

DWORD CFormatEngine::BuildVolume() {
  udf::UdfBuildRequest request;
  request.RevisionIndex = options_.RevisionIndex;
  request.Flags = state_.RunFlags;
  request.StartBlock = state_.Start;
  request.Size = state_.Size;
  request.AccessType = state_.AccessType;
  request.PacketLength = state_.PacketCode == 16 ? 16 : 32;
  request.BackgroundFormatStatus = state_.Disc.BackgroundFormatStatus();
  request.WriteOnce = options_.WriteOnce;
  request.PseudoOverwrite = options_.PseudoOverwrite;
  request.MountRainier = options_.MountRainier;
  request.FullMirror = options_.FullMirror;
  request.MetadataFileStart = state_.MetadataStart;
  request.MetadataFileSize = state_.MetadataSize;
  request.MetadataMirrorStart = state_.MirrorStart;
  request.Label = options_.Label;
  for (const DefectRange& d : state_.Defects) request.Defects.push_back({d.Start, d.Blocks});
  state_.Defects.clear();
  state_.Recorded.clear();
  CDriveVolumeSink sink(drive_, state_.FixedPackets, options_.Verify, state_.Start, state_.Recorded);
  return udf::BuildUdfVolume(request, sink);
}

DWORD CFormatEngine::VerifyAfterFormat() {
  state_.Verify = VerifyError{};
  if (!options_.Verify || state_.Recorded.empty()) return 0;
  if (options_.MountRainier) {
    const DWORD code = SelectMrwSpace(false);
    if (code != 0 && variant_.VerifyNeedsAddressSpaceSwitch) {
      state_.Recorded.clear();
      return code;
    }
  }
  // Failures behind the packet of the last-but-one anchor do not count on
  // rewritable media: that packet may lie in the drive's spare area.
  const uint32_t counted = (state_.Start + state_.Size - 257) & ~31u;
  std::vector<uint8_t> buffer(128 * 1024);
  DWORD result = 0;
  for (const RecordedRange& r : state_.Recorded) {
    const DWORD bytes = std::min<DWORD>(r.Bytes, static_cast<DWORD>(buffer.size()));
    DWORD code = r.WriteCode != 0 ? r.WriteCode : drive_.Read10(r.Start, buffer.data(), bytes);
    // A range that reads back other than it was written (a reset lost the
    // drive's cache, say) is as bad as one that does not read.
    if (code == 0 && !r.Data.empty() && std::memcmp(buffer.data(), r.Data.data(), std::min<size_t>(bytes, r.Data.size())) != 0)
      code = kErrVerifyMiscompare;
    if (code == 0) continue;
    if (options_.WriteOnce || r.Start < counted) {
      state_.Verify = {VerifyError::kReadFailure, r.Start, code};
      result = code;
      break;
    }
  }
  state_.Recorded.clear();
  return result;
}
