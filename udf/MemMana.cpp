/*
 * Serves allocations from large anonymous mmap chunks, front to back: a request goes at the next
 * 8-byte boundary of the newest chunk when it fits there, and otherwise a new chunk of at least
 * kChunkSize is mapped for it. Single blocks are never freed; ReleaseAll unmaps every chunk at
 * once, and both the destructor and ReleaseBuildMemory call it.
 */
#include "MemMana.h"

#include <sys/mman.h>

#include <algorithm>

namespace udf {

namespace {
// Records placed in the pool hold pointers and 64-bit fields, so every
// allocation starts on an 8-byte boundary.
constexpr size_t kAlignment = 8;

size_t AlignUp(size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }
}  // namespace

CMemPool::~CMemPool() { ReleaseAll(); }

void* CMemPool::Allocate(size_t bytes) {
  if (!m_Chunks.empty()) {
    Chunk& last = m_Chunks.back();
    size_t at = AlignUp(last.Used);
    // Testing at <= Size first keeps Size - at from wrapping before the fit test.
    if (at <= last.Size && last.Size - at >= bytes) {
      last.Used = at + bytes;
      return last.Base + at;
    }
  }
  size_t size = std::max(kChunkSize, AlignUp(bytes));
  if (m_ReserveLimit != 0 && ReservedBytes() + size > m_ReserveLimit) return nullptr;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  m_Chunks.push_back({static_cast<uint8_t*>(base), bytes, size});
  return base;
}

void CMemPool::ReleaseAll() {
  for (const Chunk& c : m_Chunks) munmap(c.Base, c.Size);
  m_Chunks.clear();
}

size_t CMemPool::ReservedBytes() const {
  size_t total = 0;
  for (const Chunk& c : m_Chunks) total += c.Size;
  return total;
}

CMemPool& BuilderMemPool() {
  static CMemPool pool;
  return pool;
}

void ReleaseBuildMemory() { BuilderMemPool().ReleaseAll(); }

}  // namespace udf
