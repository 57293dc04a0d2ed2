#include "heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>

namespace udfhost {

void ReserveHeapReach() { mallopt(M_TOP_PAD, static_cast<int>(kHeapReach)); }

bool HeapRange(const std::string& maps, uintptr_t* start, uintptr_t* end) {
  // The heap may be mapped as several adjoining pieces (one per growth
  // after a fork): all of them, from the first start to the last end.
  bool found = false;
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 6 || line.compare(line.size() - 6, 6, "[heap]") != 0) continue;
    char* rest = nullptr;
    unsigned long long from = std::strtoull(line.c_str(), &rest, 16);
    if (*rest != '-') continue;
    unsigned long long to = std::strtoull(rest + 1, &rest, 16);
    if (to <= from) continue;
    if (!found || from < *start) *start = static_cast<uintptr_t>(from);
    if (!found || to > *end) *end = static_cast<uintptr_t>(to);
    found = true;
  }
  return found;
}

bool OwnHeapRange(uintptr_t* start, uintptr_t* end) {
  std::ifstream file("/proc/self/maps");
  std::stringstream maps;
  maps << file.rdbuf();
  return HeapRange(maps.str(), start, end);
}

bool AdviseHeapHugePages() {
  uintptr_t start = 0, end = 0;
  if (!OwnHeapRange(&start, &end)) return false;
  start = (start + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (start >= end) return false;
  return madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) == 0;
}

}  // namespace udfhost
