// The order of a format run after the session has begun: the same for both
// front ends, which watch it through an observer.
#pragma once

#include "format_engine.h"

enum class FormatStep { Erase, Format, Scan, CreateFileSystem, Finalize, Verify };

class IFormatRunObserver {
 public:
  virtual ~IFormatRunObserver() = default;
  virtual void BeforeStep(FormatStep step) {}
};

struct FormatRunResult {
  DWORD Code = 0;
  FormatStep FailedStep = FormatStep::Erase;
  bool Ok() const { return Code == 0; }
};

// Preparation, format, scan and write parameters, bridge image, volume,
// finalizing and verification; the first failure ends the run.
FormatRunResult RunFormatSteps(CFormatEngine& engine, IFormatRunObserver& observer);
