/*
 * Wraps one drive letter's volume handle for an exclusive session. Open gets the handle through
 * KsoAspiVolumeHandle and records why it failed. LockAndBlock locks, dismounts and blocks
 * operation codes, UnblockAndUnlock unblocks them and then unlocks, and Release hands the handle
 * back by letter. Every step between Open and Release does nothing while the handle is invalid.
 */
#include "session_volume.h"

#include "aspi/ksoaspi.h"
#include "aspi/tarnwick.h"

namespace {
void Control(HANDLE volume, DWORD code) {
  DWORD returned = 0;
  DeviceIoControl(volume, code, nullptr, 0, nullptr, 0, &returned, nullptr);  // outcome not checked
}
}  // namespace

void LockVolume(HANDLE volume) { Control(volume, FSCTL_LOCK_VOLUME); }
void DismountVolume(HANDLE volume) { Control(volume, FSCTL_DISMOUNT_VOLUME); }
void UnlockVolume(HANDLE volume) { Control(volume, FSCTL_UNLOCK_VOLUME); }

void CSessionVolume::Open(char letter) {
  letter_ = letter;
  // Cleared first so that a stale error from an earlier call is not read as the reason this open
  // failed.
  SetLastError(ERROR_SUCCESS);
  handle_ = KsoAspiVolumeHandle(static_cast<unsigned char>(letter), 1);
  // A null return is folded into INVALID_HANDLE_VALUE, so Valid has only one value to test.
  if (handle_ == nullptr) handle_ = INVALID_HANDLE_VALUE;
  // A failure without a reason is not taken for "nothing mounted".
  openError_ = Valid() ? 0 : GetLastError() ? GetLastError() : DWORD(ERROR_GEN_FAILURE);
}

void CSessionVolume::LockAndBlock(const uint8_t* opcodes, size_t count) {
  if (!Valid()) return;
  LockVolume(handle_);
  DismountVolume(handle_);
  // Block builds a separate CTarnwick for each code, so a count of zero blocks nothing after the
  // volume is locked and dismounted.
  for (size_t i = 0; i < count; ++i) Block(opcodes[i]);
}

void CSessionVolume::UnblockAndUnlock(const uint8_t* opcodes, size_t count) {
  if (!Valid()) return;
  for (size_t i = 0; i < count; ++i) Unblock(opcodes[i]);
  UnlockVolume(handle_);
}

void CSessionVolume::Block(uint8_t opcode) {
  if (Valid()) CTarnwick(handle_).Block(opcode);
}

void CSessionVolume::Unblock(uint8_t opcode) {
  if (Valid()) CTarnwick(handle_).Unblock(opcode);
}

void CSessionVolume::Release() {
  if (letter_ == 0) return;
  KsoAspiVolumeHandle(static_cast<unsigned char>(letter_), 0);
  letter_ = 0;
  handle_ = INVALID_HANDLE_VALUE;  // why an open failed stays known
}
