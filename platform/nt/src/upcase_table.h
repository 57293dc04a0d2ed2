// The upcase table of the run-time library, as runs.
#pragma once

struct UpcaseRun {
  unsigned short First;
  unsigned short Last;
  unsigned char Step;
  int Delta;
};
extern const UpcaseRun kUpcaseRuns[];
extern const unsigned kUpcaseRunCount;
