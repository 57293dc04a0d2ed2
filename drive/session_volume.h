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
};
