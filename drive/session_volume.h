// The drive's volume during an exclusive session: opened through KsoAspi,
// locked and dismounted (so the file system lets go of the disc), and other
// software's commands blocked through CTarnwick.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

void LockVolume(HANDLE volume);
void DismountVolume(HANDLE volume);
void UnlockVolume(HANDLE volume);

class CSessionVolume {
 public:
  // KsoAspiVolumeHandle(letter, 1); the handle may be invalid.
  void Open(char letter);
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // The open failed for another reason than "no volume is mounted"
  // (ERROR_FILE_NOT_FOUND): a volume is there that this program cannot
  // lock, so a program that must lock it refuses to go on.
  bool OutOfReach() const { return !Valid() && openError_ != 0 && openError_ != ERROR_FILE_NOT_FOUND; }
  // Why the open failed (0 when it did not).
  DWORD OpenError() const { return openError_; }
  HANDLE Handle() const { return handle_; }
  // Lock, dismount, then Block each operation code, each through an object of its own.
  void LockAndBlock(const uint8_t* opcodes, size_t count);
  // Unblock each operation code, then unlock.
  void UnblockAndUnlock(const uint8_t* opcodes, size_t count);
  void Block(uint8_t opcode);
  void Unblock(uint8_t opcode);
  // KsoAspiVolumeHandle(letter, 0), also when the open failed.
  void Release();

 private:
  char letter_ = 0;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD openError_ = 0;
};
