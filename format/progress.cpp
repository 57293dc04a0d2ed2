/*
 * Maps a drive profile and the chosen format kind to a row of four phase weights, and turns one
 * phase of a row into a ProgressSegment. A ProgressSegment is a slice of a 0-65535 scale that
 * moves forward by fixed steps, by Complete, or by the progress field of polled sense data.
 * BuildProgressKey builds the key text and scans the table in order. SetPhase sums the row's
 * weights to place the slice and uses the phase's weight as its step count. Every move goes
 * through UpdateBar, which turns the position into a percent and passes it on only when it is
 * above what the bar already shows.
 */
#include "progress.h"

#include <algorithm>
#include <cstring>

#include "drive/profiles.h"

namespace {

// Keys must match BuildProgressKey's output exactly, with "M" before "RW", " F" or " Q", and a
// trailing "S"; a combination absent here, e.g. "CD-R F", makes BuildProgressKey return null.
const ProgressWeightsRow kRows[] = {
    {"CD-RW Q", {20, 480, 30, 30}},     {"CD-RW F", {480, 480, 30, 30}},
    {"CD-RW QS", {20, 300, 30, 30}},    {"CD-RW FS", {240, 300, 30, 30}},
    {"CD-MRW Q", {20, 540, 30, 30}},    {"CD-MRW F", {300, 540, 30, 30}},
    {"CD-MRW QS", {20, 300, 30, 30}},   {"CD-MRW FS", {240, 300, 30, 30}},
    {"CD-R Q", {40, 20, 20, 10}},       {"CD-R QS", {40, 20, 20, 10}},
    {"DVD-R Q", {60, 20, 10, 5}},       {"DVD-R QS", {60, 20, 10, 5}},
    {"DVD-R DL Q", {5, 5, 10, 240}},    {"DVD-R DL QS", {5, 5, 10, 180}},
    {"DVD+R Q", {60, 20, 10, 5}},       {"DVD+R QS", {60, 20, 10, 5}},
    {"DVD+R DL Q", {60, 20, 10, 5}},    {"DVD+R DL QS", {60, 20, 10, 5}},
    {"DVD-RW Q", {60, 30, 30, 120}},    {"DVD-RW F", {3300, 30, 30, 120}},
    {"DVD-RW QS", {40, 20, 30, 120}},   {"DVD-RW FS", {1200, 30, 30, 120}},
    {"DVD-RAM Q", {1, 2, 10, 5}},       {"DVD-RAM QS", {1, 2, 10, 5}},
    {"DVD-RAM F", {1, 3000, 10, 5}},    {"DVD-RAM FS", {1, 1200, 10, 5}},
    {"DVD+RW Q", {2, 2, 5, 10}},        {"DVD+RW F", {2, 2, 5, 10}},
    {"DVD+MRW Q", {2, 2, 5, 10}},       {"DVD+MRW F", {2, 2, 5, 10}},
    {"DVD+RW QS", {2, 2, 5, 10}},       {"DVD+RW FS", {2, 2, 5, 10}},
    {"DVD+MRW QS", {2, 2, 5, 10}},      {"DVD+MRW FS", {2, 2, 5, 10}},
    {"DVD+RW DL Q", {2, 2, 5, 10}},     {"DVD+RW DL F", {2, 2, 5, 10}},
    {"DVD+MRW DL Q", {2, 2, 5, 10}},    {"DVD+MRW DL F", {2, 2, 5, 10}},
    {"DVD+RW DL QS", {2, 2, 5, 10}},    {"DVD+RW DL FS", {2, 2, 5, 10}},
    {"DVD+MRW DL QS", {2, 2, 5, 10}},   {"DVD+MRW DL FS", {2, 2, 5, 10}},
    {"BD-RE Q", {2, 10, 5, 10}},        {"BD-RE QS", {2, 10, 5, 10}},
    {"BD-RE DL Q", {2, 10, 5, 10}},     {"BD-RE DL QS", {2, 10, 5, 10}},
    {"BD-R Q", {2, 10, 5, 10}},         {"BD-R QS", {2, 10, 5, 10}},
    {"BD-R DL Q", {2, 10, 5, 10}},      {"BD-R DL QS", {2, 10, 5, 10}},
    {"BD-RE F", {2, 600, 5, 10}},       {"BD-RE FS", {2, 600, 5, 10}},
    {"BD-RE DL F", {2, 600, 5, 10}},    {"BD-RE DL FS", {2, 600, 5, 10}},
    {"BD-R F", {2, 600, 5, 10}},        {"BD-R FS", {2, 600, 5, 10}},
    {"BD-R DL F", {2, 600, 5, 10}},     {"BD-R DL FS", {2, 600, 5, 10}},
};
// Fails the build when the row count differs from 58.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 58);

}  // namespace

// keyOut receives the key whenever the profile has a name, even when no row matches; with an
// unnamed profile it is left untouched.
const ProgressWeightsRow* BuildProgressKey(uint8_t profile, bool full, bool mountRainier, bool smallDisc,
                                           std::string* keyOut) {
  const char* name = GetProfileName(profile);
  if (name == nullptr || *name == '\0') return nullptr;
  // Built piece by piece: "M" goes before the first "RW" of the name.
  const std::string base = name;
  // Without Mount Rainier, or for a name lacking "RW", the name is used unchanged; e.g. "DVD+RW"
  // with mountRainier, full and smallDisc gives "DVD+MRW FS".
  const size_t rw = mountRainier ? base.find("RW") : std::string::npos;
  std::string key = rw == std::string::npos ? base : base.substr(0, rw) + "M" + base.substr(rw);
  key += full ? " F" : " Q";
  if (smallDisc) key += "S";
  if (keyOut != nullptr) *keyOut = key;
  // Linear scan comparing the std::string with each row's C string; the first match is returned.
  for (const ProgressWeightsRow& row : kRows)
    if (key == row.Key) return &row;
  return nullptr;
}

// Fractions are scaled to 0-65535 and truncated, and an end before the start collapses the segment
// onto its start. Zero steps makes one step span the whole segment. The step is truncated, so n
// steps may stop short of end_ until Complete; e.g. 0.0-1.0 in 10 steps gives a step of 6553. The
// starting position is pushed to the bar at once.
ProgressSegment::ProgressSegment(double startFraction, double endFraction, uint32_t steps, IProgressBar* bar)
    : bar_(bar) {
  start_ = static_cast<uint32_t>(startFraction * kScale);
  end_ = static_cast<uint32_t>(endFraction * kScale);
  if (end_ < start_) end_ = start_;
  step_ = steps != 0 ? (end_ - start_) / steps : end_ - start_;
  current_ = start_;
  UpdateBar();
}

void ProgressSegment::UpdateBar() {
  if (bar_ == nullptr) return;
  // 64-bit keeps current_ * 100 from overflowing; e.g. 32767 gives 49 percent and 32768 gives 50.
  const int percent = static_cast<int>(uint64_t(current_) * 100 / kScale);
  // A percent at or below the bar's position is dropped, so a new segment placed behind an earlier
  // one never moves a shared bar back.
  if (percent > bar_->Position()) bar_->SetPosition(percent);
}

void ProgressSegment::Step() {
  // Clamped at end_, so extra steps hold the segment at its end.
  current_ = std::min(end_, current_ + step_);
  UpdateBar();
}

void ProgressSegment::Complete() {
  current_ = end_;
  UpdateBar();
}

// Phases outside 0-3 and rows whose weights sum to zero leave the segment as it was. e.g. "DVD-RW
// F" {3300, 30, 30, 120}, phase 2: the total is 3480 and 3330 comes before, so the segment spans
// 3330/3480 to 3360/3480 of the scale in 30 steps.
void ProgressSegment::SetPhase(const ProgressWeightsRow& row, int phase, IProgressBar* bar) {
  if (phase < 0 || phase > 3) return;
  double total = 0, before = 0;
  for (int i = 0; i < 4; ++i) {
    total += row.Weights[i];
    if (i < phase) before += row.Weights[i];
  }
  if (total == 0) return;
  *this = ProgressSegment(before / total, (before + row.Weights[phase]) / total, row.Weights[phase], bar);
}

void ProgressSegment::UpdateFromSense(const uint8_t* sense) {
  // Bit 7 of byte 15 in fixed-format sense data marks the sense-key-specific bytes as valid;
  // without it the poll counts as one step.
  if ((sense[15] & 0x80) == 0) return Step();
  // Bytes 16-17 hold progress as a fraction of 0xFFFF; when they are zero, the information field
  // in bytes 3-6 is read on the same scale.
  const uint32_t specific = static_cast<uint32_t>(sense[16]) << 8 | sense[17];
  uint64_t p = specific;
  if (p == 0) p = static_cast<uint32_t>(sense[3]) << 24 | static_cast<uint32_t>(sense[4]) << 16 |
                  static_cast<uint32_t>(sense[5]) << 8 | sense[6];
  // A report of exactly 0xFFFF before the segment has moved is ignored; once the segment has
  // moved, the same value drives it to its end.
  if (current_ == start_ && specific == 0xFFFF) return;
  // With both fields zero the poll counts as one step.
  if (p == 0) return Step();
  // 64-bit: the information field may be far above 0xFFFF.
  uint64_t g = start_ + uint64_t(end_ - start_) * p / 0xFFFF;
  // e.g. 0x7FFFFFFF on a 0-65535 segment gives a value far above 65535, which is clamped to 65535.
  g = std::clamp<uint64_t>(g, start_, end_);
  // Only forward moves are taken, so a lower, stale report leaves current_ as it was, though
  // UpdateBar still runs.
  if (g > current_) current_ = static_cast<uint32_t>(g);
  UpdateBar();
}
