// Failure codes of the volume builder: 0x80000000 | module << 16 | source line.
#pragma once

#include <cstdint>

namespace udf {

// Module numbers land in bits 16 and up of a failure code.
enum BuilderModule : uint32_t {
  MODULE_DEFAULTS = 1,
  MODULE_DESC = 2,
  MODULE_EXTENT = 3,
  MODULE_FILE = 4,
  MODULE_LIBUDFFS = 6,
  MODULE_MEMMANA = 7,
  MODULE_MKUDFFS = 8,
  MODULE_UNICODE = 10,
};

// The line is masked to 16 bits. SourceLineError(MODULE_MKUDFFS, 0x3E3) gives 0x800803E3.
constexpr uint32_t SourceLineError(uint32_t module, uint32_t line) {
  return 0x80000000u | (module << 16) | (line & 0xFFFFu);
}

// Layout failures keep fixed line numbers: callers and logs know them.
constexpr uint32_t kErrNoLvidExtent = SourceLineError(MODULE_MKUDFFS, 0x162);
constexpr uint32_t kErrNoFreeAfterLvid = SourceLineError(MODULE_MKUDFFS, 0x166);
constexpr uint32_t kErrNoPartitionSpace = SourceLineError(MODULE_MKUDFFS, 0x16F);
constexpr uint32_t kErrNoPartitionExtent = SourceLineError(MODULE_MKUDFFS, 0x191);
constexpr uint32_t kErrNoPspaceForContents = SourceLineError(MODULE_MKUDFFS, 0x20A);
constexpr uint32_t kErrNoPvdsExtent = SourceLineError(MODULE_MKUDFFS, 0x3E3);
constexpr uint32_t kErrNoRvdsExtent = SourceLineError(MODULE_MKUDFFS, 0x3E4);
constexpr uint32_t kErrNoLvidSequence = SourceLineError(MODULE_MKUDFFS, 0x3E5);
constexpr uint32_t kErrNoReadableAnchor = SourceLineError(MODULE_MKUDFFS, 0x3E6);

// Stamps the line where the macro is expanded, so these codes move with the source, unlike the
// fixed constants above.
#define UDF_ERROR(module) ::udf::SourceLineError((module), __LINE__)

}  // namespace udf
