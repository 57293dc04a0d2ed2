// A scripted stand-in for KsoAspi, CTarnwick, the drive volumes and the helper
// filter devices, for the drive layer's unit tests. Each test scripts the
// drive's answers with a handler and reads back what was sent, and one event
// log puts drive commands, volume controls, command blocks and helper calls
// in the order they happened.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "aspi/aspi_srb.h"

namespace drive_test {

struct SentCommand {
  uint8_t Letter = 0;
  std::vector<uint8_t> Cdb;
  uint32_t Length = 0;
  uint8_t Direction = 0;
  std::vector<uint8_t> DataOut;
  std::thread::id Thread;
  uint64_t ClockMs = 0;
  uint8_t Opcode() const { return Cdb.empty() ? 0 : Cdb[0]; }
};

struct Reply {
  uint8_t Status = SS_COMP;
  uint8_t HostStatus = 0;
  uint8_t TargetStatus = 0;
  uint8_t Sense[18] = {};
  std::vector<uint8_t> Data;  // copied in, at most the request's length
};

Reply Good(std::vector<uint8_t> data = {});
Reply Check(uint8_t senseByte2, uint8_t asc, uint8_t ascq = 0);
Reply AspiStatus(uint8_t status);

using Handler = std::function<Reply(const SentCommand&)>;

struct HelperSlot {
  bool Exists = false;
  char Letter = 0;
  bool LetterFails = false;
  DWORD Status = 1;
  bool StatusFails = false;
  bool SignalFails = false;
  int Signals = 0;
  std::string SignalWord;
  int Opens = 0;
  int Closes = 0;
  uint32_t CloseEventInput = 0;
  std::string CloseEventName;
};

class FakeAspi {
 public:
  static FakeAspi& Get();
  void Reset();
  void SetHandler(Handler handler);
  void SetSupportInfo(DWORD value);
  DWORD SupportInfo();
  // KsoAspiVolumeHandle(letter, 1) gives a handle when true; else it fails
  // with `error` (no volume mounted, or another reason).
  void SetVolumeOpens(bool opens, DWORD error = ERROR_FILE_NOT_FOUND);

  std::vector<SentCommand> Commands();
  size_t Count(uint8_t opcode);
  void Log(const std::string& event);
  // Called before every event is logged (outside the fake's lock), so a test
  // can log changes of state it watches.
  void SetObserver(std::function<void()> observer);
  std::vector<std::string> Events();

  // Helper filter instances 0..26.
  HelperSlot& Helper(int index);

  // Used by the fakes themselves.
  Reply Run(const SentCommand& command);
  bool VolumeOpens();
  DWORD VolumeOpenError();

 private:
  FakeAspi();
};

// A readable name of a command for the event log ("prevent", "sync immed", ...).
std::string CommandName(const std::vector<uint8_t>& cdb);

}  // namespace drive_test
