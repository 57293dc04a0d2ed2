// The tests' seam: unload the reader between tests.
#include <cstring>

#include "reader.h"
#include "telvorax.h"

namespace telvorax::testing {

void ResetReader() {
  if (g_Reader.Volumes != nullptr) {
    while (void* n = List_Get_First(g_Reader.Volumes)) TearDownVolume(static_cast<UdfVolume*>(n));
    List_Destroy(g_Reader.Volumes);
  }
  if (g_Reader.Mutex != nullptr) _DestroyMutex(g_Reader.Mutex);
  FreeCache(g_Reader.Cache);
  std::memset(&g_Reader, 0, sizeof g_Reader);
}

}  // namespace telvorax::testing
