// The file-system API hook: on a drive whose Mount Rainier disc the filter
// maps, every call that would change the volume is refused with the
// write-protect error before a file system starts on it.
#include "pelkod.h"

namespace pelkod {

namespace {

bool ChangesVolume(int fn, const ioreq* ir) {
  uint8_t flags = ir->ir_flags;
  switch (fn) {
    case IFSFN_WRITE:
    case IFSFN_COMMIT:
    case IFSFN_DELETE:
    case IFSFN_FLUSH:
    case IFSFN_RENAME:
      return true;
    case IFSFN_FILETIMES:  // set modification, last-access or creation time
      return flags == 1 || flags == 5 || flags == 7;
    case IFSFN_DIR:  // create or remove a directory
      return flags == 0 || flags == 1;
    case IFSFN_FILEATTRIB:  // set attributes or one of the times
      return flags == 1 || flags == 3 || flags == 5 || flags == 7;
    case IFSFN_OPEN: {
      uint8_t access = flags & 7;  // the access mode, below the share bits
      return access == ACCESS_WRITEONLY || access == ACCESS_READWRITE ||
             (ir->ir_options & (ACTION_REPLACEEXISTING | ACTION_CREATENEW)) != 0;
    }
    case IFSFN_DASDIO:  // absolute sector write
      return flags == 1;
    default:
      return false;
  }
}

}  // namespace

int FsWriteGuard(pIFSFunc fsdFn, int fn, int drive, int resType, int codePage, ioreq* ir) {
  if (drive >= 1 && drive <= kDriveSlots) {
    const MrwDriveSlot& slot = MrwDriveTable[drive - 1];
    if (slot.Dcb != nullptr && MappingActive(slot) && ChangesVolume(fn, ir)) return ERROR_WRITE_PROTECT;
  }
  return (*MrwPreviousHook)(fsdFn, fn, drive, resType, codePage, ir);
}

}  // namespace pelkod
