// The builder's descriptor memory pool: large zero-filled chunks from the
// system, handed out front to back and returned all at once after a build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace udf {

class CMemPool {
 public:
  static constexpr size_t kChunkSize = 819200;

  CMemPool() = default;
  ~CMemPool();
  CMemPool(const CMemPool&) = delete;
  CMemPool& operator=(const CMemPool&) = delete;

  // Zero-filled bytes, or null when the system refuses a new chunk.
  void* Allocate(size_t bytes);
  template <class T>
  T* AllocateArray(size_t count) {
    return static_cast<T*>(Allocate(sizeof(T) * count));
  }
  // Single blocks are never given back on their own.
  void Free(void*) {}
  void ReleaseAll();

  size_t ChunkCount() const { return m_Chunks.size(); }
  size_t ReservedBytes() const;
  // Refuse chunks once this many bytes are reserved (0 = no limit); lets
  // callers and tests see how a build behaves when memory runs out.
  void SetReserveLimit(size_t bytes) { m_ReserveLimit = bytes; }

 private:
  struct Chunk {
    uint8_t* Base;
    size_t Used;
    size_t Size;
  };
  std::vector<Chunk> m_Chunks;
  size_t m_ReserveLimit = 0;
};

// The process-wide pool the builder draws from.
CMemPool& BuilderMemPool();
// Returns every chunk of the builder's pool; called at the end of every build.
void ReleaseBuildMemory();

}  // namespace udf
