// The host's heap on huge pages. A walk of a freshly mounted disc makes a
// record for every name it meets (the folder's links, the bridge's inodes,
// the listings on their way out), so the heap grows by megabytes, and a
// heap of small pages takes one page fault for every 4 KiB it grows by.
// With the heap reserved in one step of `kHeapReach` and advised for
// transparent huge pages, it grows 2 MiB per fault instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace udfhost {

constexpr size_t kHeapReach = 64u << 20;
constexpr uintptr_t kHugePage = 2u << 20;

// Before the host allocates much: the C library's heap grows by at least
// `kHeapReach` whenever it must grow.
void ReserveHeapReach();

// Once the heap has grown (the driver started): the whole 2 MiB pages of
// the heap's mapping are advised for huge pages. False when the process
// has no heap mapping or the system refuses the advice (the heap then
// stays on small pages, as before).
bool AdviseHeapHugePages();

// The heap's mapping, from a /proc/self/maps text: its start and end, or
// false when no line names "[heap]".
bool HeapRange(const std::string& maps, uintptr_t* start, uintptr_t* end);
// The same for this process's own heap.
bool OwnHeapRange(uintptr_t* start, uintptr_t* end);

}  // namespace udfhost
