// The flusher's priority: it starts at UDF_FLUSHER_PRIORITY, a writer that
// waits for slots lends it a priority above its own, and its base priority
// follows the cache's fill a step per quarter crossed.
#include "udf_packets.h"

void UdfLendFlusherPriority(PPACKET_CACHE c) {
  PKTHREAD flusher = c->FlusherThread;
  if (!flusher || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  KPRIORITY mine = KeQueryPriorityThread(KeGetCurrentThread());
  if (mine < c->FlusherPriority || mine >= HIGH_PRIORITY) return;
  KeSetPriorityThread(flusher, mine + 1);
  c->FlusherPriority = mine + 1;
}

void UdfSteerFlusherPriority(PPACKET_CACHE c, ULONG before, ULONG after) {
  PKTHREAD flusher = c->FlusherThread;
  if (!flusher || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  const ULONG f = c->Capacity;
  const ULONG quarter = f / 4, half = f / 2, threeQuarters = 3 * f / 4;
  int steps = 0;
  if (before >= quarter && quarter > after) --steps;
  if (before < quarter && quarter <= after) ++steps;
  if (before >= half && half > after) --steps;
  if (before <= half && half < after) ++steps;
  if (before <= threeQuarters && threeQuarters < after) ++steps;
  if (before > threeQuarters && threeQuarters >= after) --steps;
  for (; steps != 0; steps += steps > 0 ? -1 : 1) {
    KeSetBasePriorityThread(flusher, KeQueryBasePriorityThread(flusher) + (steps > 0 ? 1 : -1));
    c->FlusherPriority = KeQueryPriorityThread(flusher);
  }
}
