// Large MCBs: runs of virtual to logical block numbers.
#include <algorithm>
#include <map>
#include <new>
#include <vector>

#include "nt/fsrtl.h"

// Mapped keeps only mapped runs, keyed by start VBN. The runs never overlap and are merged
// wherever both VBN and LBN continue; holes are the gaps between keys.
struct LargeMcbRuns {
  struct Run {
    LONGLONG Lbn;
    LONGLONG Count;
  };
  std::map<LONGLONG, Run> Mapped;  // start VBN -> run (mapped runs only, merged)

  struct Flat {
    LONGLONG Vbn;
    LONGLONG Lbn;  // -1 in a hole
    LONGLONG Count;
  };
  // Holes are placed between runs, with none after the last run. {2:(100,3), 8:(50,1)} gives
  // (0,-1,2), (2,100,3), (5,-1,3), (8,50,1).
  std::vector<Flat> Flatten() const {
    std::vector<Flat> out;
    LONGLONG next = 0;
    for (auto& [vbn, run] : Mapped) {
      if (vbn > next) out.push_back({next, -1, vbn - next});
      out.push_back({vbn, run.Lbn, run.Count});
      next = vbn + run.Count;
    }
    return out;
  }

  // Splits so that `vbn` starts a run when it lies inside one.
  void SplitAt(LONGLONG vbn) {
    // Run 2:(100,3) split at 3 becomes 2:(100,1) and 3:(101,2). A vbn at a run start, or outside
    // every run, changes nothing.
    auto it = Mapped.upper_bound(vbn);
    if (it == Mapped.begin()) return;
    --it;
    LONGLONG start = it->first;
    Run& r = it->second;
    if (vbn > start && vbn < start + r.Count) {
      Run tail{r.Lbn + (vbn - start), r.Count - (vbn - start)};
      r.Count = vbn - start;
      Mapped[vbn] = tail;
    }
  }

  // Both ends are split first, so only whole runs lie inside the range and can be erased.
  void Unmap(LONGLONG vbn, LONGLONG count) {
    SplitAt(vbn);
    SplitAt(vbn + count);
    for (auto it = Mapped.lower_bound(vbn); it != Mapped.end() && it->first < vbn + count;) it = Mapped.erase(it);
  }

  // Joins the run at `it` with its neighbours where they continue it (the
  // runs are kept merged, so nothing further can join).
  void MergeAround(std::map<LONGLONG, Run>::iterator it) {
    // Two runs join only when both their VBNs and their LBNs are contiguous.
    auto joins = [](const auto& a, const auto& b) {
      return a->first + a->second.Count == b->first && a->second.Lbn + a->second.Count == b->second.Lbn;
    };
    if (it != Mapped.begin() && joins(std::prev(it), it)) {
      auto prev = std::prev(it);
      prev->second.Count += it->second.Count;
      Mapped.erase(it);
      it = prev;
    }
    auto next = std::next(it);
    if (next != Mapped.end() && joins(it, next)) {
      it->second.Count += next->second.Count;
      Mapped.erase(next);
    }
  }

  // The flattened run (holes included) holding `vbn`, with its index; FALSE
  // past the last mapped run. A lookup costs a search, not a walk.
  bool Find(LONGLONG vbn, Flat* found, ULONG* index) const {
    // There are three cases: vbn lies in a mapped run, in the hole before the next run, or past
    // the last run.
    if (vbn < 0) return false;
    auto after = Mapped.upper_bound(vbn);
    if (after != Mapped.begin() && vbn < std::prev(after)->first + std::prev(after)->second.Count) {
      auto run = std::prev(after);
      *found = {run->first, run->second.Lbn, run->second.Count};
    } else if (after != Mapped.end()) {  // a hole before `after`
      LONGLONG start = after == Mapped.begin() ? 0 : std::prev(after)->first + std::prev(after)->second.Count;
      *found = {start, -1, after->first - start};
    } else {
      return false;
    }
    // With runs at 2 and 8, finding vbn 9 counts a hole (1), the run at 2 (2), and the hole at 5
    // (3), then stops at 8. The index is 3, its place in Flatten.
    if (index) {  // the flattened runs that start before it
      ULONG i = 0;
      LONGLONG next = 0;
      for (auto& [start, run] : Mapped) {
        if (start > next) {
          if (next >= found->Vbn) break;
          i++;
        }
        if (start >= found->Vbn) break;
        i++;
        next = start + run.Count;
      }
      *index = i;
    }
    return true;
  }
};

namespace {
constexpr ULONG kMcbTag = TAG("FSrm");
LargeMcbRuns& RunsOf(PLARGE_MCB mcb) { return *mcb->Runs; }
}  // namespace

void FsRtlInitializeLargeMcb(PLARGE_MCB mcb, POOL_TYPE poolType) {
  // POOL_RAISE_IF_ALLOCATION_FAILURE means no null check is made. Runs is built in the pool block
  // with placement new, and Uninitialize destroys it before freeing the block.
  void* block = ExAllocatePoolWithTag(static_cast<POOL_TYPE>(poolType | POOL_RAISE_IF_ALLOCATION_FAILURE),
                                      sizeof(LargeMcbRuns), kMcbTag);
  mcb->Runs = new (block) LargeMcbRuns();
  mcb->PoolType = poolType;
}

void FsRtlUninitializeLargeMcb(PLARGE_MCB mcb) {
  // A second call returns here, because Runs is set to null below.
  if (!mcb->Runs) return;
  mcb->Runs->~LargeMcbRuns();
  ExFreePoolWithTag(mcb->Runs, kMcbTag);
  mcb->Runs = nullptr;
}

// The second argument is ignored.
void FsRtlResetLargeMcb(PLARGE_MCB mcb, BOOLEAN) { RunsOf(mcb).Mapped.clear(); }

// A count <= 0 changes nothing and returns TRUE. A mapped block in the range that maps elsewhere
// returns FALSE and leaves the map unchanged: with 2:(100,3), adding (3,101,4) agrees, while
// adding (3,200,1) fails.
BOOLEAN FsRtlAddLargeMcbEntry(PLARGE_MCB mcb, LONGLONG vbn, LONGLONG lbn, LONGLONG count) {
  if (count <= 0) return TRUE;
  LargeMcbRuns& r = RunsOf(mcb);
  // Every mapped block in the range must already map to the same LBN.
  auto it = r.Mapped.upper_bound(vbn);
  if (it != r.Mapped.begin()) --it;
  for (; it != r.Mapped.end() && it->first < vbn + count; ++it) {
    LONGLONG s = std::max(it->first, vbn);
    LONGLONG e = std::min(it->first + it->second.Count, vbn + count);
    if (s >= e) continue;
    if (it->second.Lbn + (s - it->first) != lbn + (s - vbn)) return FALSE;
  }
  // With 2:(100,3), adding (3,101,4) first unmaps [3,7), leaving 2:(100,1). It then inserts
  // 3:(101,4) and merges the two into 2:(100,5).
  r.Unmap(vbn, count);
  r.MergeAround(r.Mapped.insert_or_assign(vbn, LargeMcbRuns::Run{lbn, count}).first);
  return TRUE;
}

void FsRtlRemoveLargeMcbEntry(PLARGE_MCB mcb, LONGLONG vbn, LONGLONG count) {
  if (count > 0) RunsOf(mcb).Unmap(vbn, count);
}

// Everything from vbn onwards is removed, and a run that straddles vbn keeps its head.
void FsRtlTruncateLargeMcb(PLARGE_MCB mcb, LONGLONG vbn) {
  LargeMcbRuns& r = RunsOf(mcb);
  r.SplitAt(vbn);
  r.Mapped.erase(r.Mapped.lower_bound(vbn), r.Mapped.end());
}

BOOLEAN FsRtlLookupLargeMcbEntry(PLARGE_MCB mcb, LONGLONG vbn, PLONGLONG lbn, PLONGLONG countFromLbn,
                                 PLONGLONG startingLbn, PLONGLONG countFromStart, PULONG index) {
  LargeMcbRuns::Flat f;
  if (!RunsOf(mcb).Find(vbn, &f, index)) return FALSE;
  // In a hole, lbn and startingLbn are -1. countFromLbn counts the blocks from vbn to the end of
  // its run or hole.
  if (lbn) *lbn = f.Lbn == -1 ? -1 : f.Lbn + (vbn - f.Vbn);
  if (countFromLbn) *countFromLbn = f.Count - (vbn - f.Vbn);
  if (startingLbn) *startingLbn = f.Lbn;
  if (countFromStart) *countFromStart = f.Count;
  return TRUE;
}

// Gives the last mapped block; a FALSE return means nothing is mapped.
BOOLEAN FsRtlLookupLastLargeMcbEntry(PLARGE_MCB mcb, PLONGLONG vbn, PLONGLONG lbn) {
  LargeMcbRuns& r = RunsOf(mcb);
  if (r.Mapped.empty()) return FALSE;
  auto& [start, run] = *r.Mapped.rbegin();
  *vbn = start + run.Count - 1;
  *lbn = run.Lbn + run.Count - 1;
  return TRUE;
}

// The index counts holes as runs, and every call rebuilds the flattened list.
BOOLEAN FsRtlGetNextLargeMcbEntry(PLARGE_MCB mcb, ULONG runIndex, PLONGLONG vbn, PLONGLONG lbn, PLONGLONG count) {
  auto runs = RunsOf(mcb).Flatten();
  if (runIndex >= runs.size()) return FALSE;
  *vbn = runs[runIndex].Vbn;
  *lbn = runs[runIndex].Lbn;
  *count = runs[runIndex].Count;
  return TRUE;
}

// Holes are counted as runs too.
ULONG FsRtlNumberOfRunsInLargeMcb(PLARGE_MCB mcb) { return static_cast<ULONG>(RunsOf(mcb).Flatten().size()); }

// ---- Statuses and notify synchronisation --------------------------------------------

BOOLEAN FsRtlIsNtstatusExpected(NTSTATUS status) {
  // Returns FALSE only for the five statuses listed, and TRUE for every other status.
  switch (status) {
    case STATUS_DATATYPE_MISALIGNMENT:
    case STATUS_ACCESS_VIOLATION:
    case STATUS_ILLEGAL_INSTRUCTION:
    case static_cast<NTSTATUS>(0xC00000AAUL):  // STATUS_INSTRUCTION_MISALIGNMENT
    case EXCEPTION_CPLUSPLUS:
      return FALSE;
    default:
      return TRUE;
  }
}

// An expected status passes through unchanged; any other status is replaced by genericException.
NTSTATUS FsRtlNormalizeNtstatus(NTSTATUS exception, NTSTATUS genericException) {
  return FsRtlIsNtstatusExpected(exception) ? exception : genericException;
}
