// The file-system API hook: on a drive whose Mount Rainier disc the filter
// maps, every call that would change the volume is refused with the
// write-protect error before a file system starts on it.
#include "pelkod.h"

namespace pelkod {

namespace {

constexpr int kWriteProtect = 19;

constexpr int kFnWrite = 1, kFnCommit = 12, kFnFileTimes = 14, kFnDelete = 31, kFnDir = 32, kFnFileAttrib = 33,
              kFnFlush = 34, kFnOpen = 36, kFnRename = 37, kFnDasdIo = 45;
constexpr uint16_t kReplaceExisting = 0x02, kCreateNew = 0x10;

bool ChangesVolume(int fn, const ioreq* ir) {
  uint8_t flags = ir->ir_flags;
  switch (fn) {
    case kFnWrite:
    case kFnCommit:
    case kFnDelete:
    case kFnFlush:
    case kFnRename:
      return true;
    case kFnFileTimes:  // set modification, last-access or creation time
      return flags == 1 || flags == 5 || flags == 7;
    case kFnDir:  // create or remove a directory
      return flags == 0 || flags == 1;
    case kFnFileAttrib:  // set attributes or one of the times
      return flags == 1 || flags == 3 || flags == 5 || flags == 7;
    case kFnOpen: {
      uint8_t access = flags & 7;
      return access == 1 || access == 2 || (ir->ir_options & (kReplaceExisting | kCreateNew)) != 0;
    }
    case kFnDasdIo:  // absolute sector write
      return flags == 1;
    default:
      return false;
  }
}

}  // namespace

int FsWriteGuard(pIFSFunc fsdFn, int fn, int drive, int resType, int codePage, ioreq* ir) {
  if (drive >= 1 && drive <= kDriveSlots) {
    const MrwDriveSlot& slot = MrwDriveTable[drive - 1];
    if (slot.Dcb != nullptr && MappingActive(slot) && ChangesVolume(fn, ir)) return kWriteProtect;
  }
  return (*MrwPreviousHook)(fsdFn, fn, drive, resType, codePage, ir);
}

}  // namespace pelkod
