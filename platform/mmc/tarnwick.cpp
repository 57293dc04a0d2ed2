// CTarnwick: command blocks held in the drive state with the holder's process
// identity; the drive drops a block whose holder has ended.
#include "aspi/tarnwick.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "ostrel/mmc/drive_store.h"
#include "ostrel/process_id.h"

char KsoAspiLetterOfVolume(HANDLE volume);

using namespace ostrel::mmc;

CTarnwick::CTarnwick(HANDLE volume) : letter_(KsoAspiLetterOfVolume(volume)) {}
CTarnwick::CTarnwick() = default;
CTarnwick::~CTarnwick() = default;

// Keeps at most one entry per opcode and process: a repeat call from the same process finds its
// entry and returns true without adding another. Returns false when no letter was found or the
// session is invalid.
bool CTarnwick::Block(uint8_t opcode) const {
  if (!letter_) return false;
  CDriveSession s(letter_);
  if (!s.Valid()) return false;
  auto& blocks = s.Drive().Blocks;
  int me = ostrel::ProcessId();
  for (auto& b : blocks)
    if (b.Opcode == opcode && b.Pid == me) return true;
  blocks.push_back({opcode, me, ProcessStartTime(me)});
  s.MarkDriveDirty();
  return true;
}

bool CTarnwick::Unblock(uint8_t opcode) const {
  if (!letter_) return false;
  CDriveSession s(letter_);
  if (!s.Valid()) return false;
  auto& blocks = s.Drive().Blocks;
  int me = ostrel::ProcessId();
  // Drops only this process's entries for the opcode and leaves those of other processes. Returns
  // true even when nothing matched.
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                              [&](const CommandBlock& b) { return b.Opcode == opcode && b.Pid == me; }),
               blocks.end());
  s.MarkDriveDirty();
  return true;
}

// Only the first character of the letter is used, and a null pointer gives false. Each call adds
// one to the drive's signal count.
bool CTarnwick::GiveSignal(const char* letter) {
  if (!letter) return false;
  CDriveSession s(*letter);
  if (!s.Valid()) return false;
  s.Drive().Signals++;
  s.MarkDriveDirty();
  return true;
}
