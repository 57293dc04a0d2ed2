// Progress estimation: phase durations per medium and format kind
// (ProgressWeights) cut into pieces of the bar (ProgressSegment), each moved
// by the drive's progress reports or a one-second timer, never backwards.
#pragma once

#include <cstdint>
#include <string>

struct ProgressWeightsRow {
  const char* Key;
  uint32_t Weights[4];  // seconds of phases 0-3
};

// The row for the key built from the profile's name, " F"/" Q", "S" for a
// small disc and "M" before "RW" for Mount Rainier; null when none matches.
const ProgressWeightsRow* BuildProgressKey(uint8_t profile, bool full, bool mountRainier, bool smallDisc,
                                           std::string* key = nullptr);

// Where the bar is shown; may be absent.
class IProgressBar {
 public:
  virtual ~IProgressBar() = default;
  virtual int Position() const = 0;        // 0-100
  virtual void SetPosition(int percent) = 0;
};

class ProgressSegment {
 public:
  static constexpr uint32_t kScale = 65535;
  ProgressSegment() = default;
  ProgressSegment(double startFraction, double endFraction, uint32_t steps, IProgressBar* bar);
  void Step();
  void Complete();
  void SetPhase(const ProgressWeightsRow& row, int phase, IProgressBar* bar);
  // Fixed-format sense data of a poll (18 bytes).
  void UpdateFromSense(const uint8_t* sense);

  uint32_t Start() const { return start_; }
  uint32_t End() const { return end_; }
  uint32_t StepSize() const { return step_; }
  uint32_t Current() const { return current_; }

 private:
  void UpdateBar();
  IProgressBar* bar_ = nullptr;
  uint32_t start_ = 0, end_ = 0, step_ = 0, current_ = 0;
};
