#include "prompt_channel.h"

#include <afxwin.h>

#include "ostrel/volume_channel.h"
#include "ostrel/win32_remote.h"

namespace {

constexpr char kForeignDiscText[] =
    "Warning! The target disc is not formatted by Ostrel Disc,\n"
    "Proceeding may cause incompatibility with the original formatted program,\n"
    "Do you still want to proceed?";

prompt::PromptChannelBlock g_block{};

HANDLE AsHandle(uint32_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

// The 64 answer events: unnamed, auto-reset, not signalled, in pair order,
// yes before no; made before the frame exists and closed at the end.
struct AnswerEvents {
  AnswerEvents() {
    for (auto& pair : g_block.Pairs) {
      pair.Yes = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(CreateEventA(nullptr, FALSE, FALSE, nullptr)));
      pair.No = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(CreateEventA(nullptr, FALSE, FALSE, nullptr)));
    }
  }
  ~AnswerEvents() {
    for (auto& pair : g_block.Pairs) {
      CloseHandle(AsHandle(pair.Yes));
      CloseHandle(AsHandle(pair.No));
    }
  }
} g_events;

void CALLBACK WakeOnly(ULONG_PTR) {}

}  // namespace

const prompt::PromptChannelBlock& PromptChannelBlock() { return g_block; }

void OpenPromptChannel(PromptChannelMembers& frame) {
  ostrel::volchannel::RegisterVolumeChannelDevices();  // how CreateFile reaches the driver here
  const char* name = (GetVersion() & 0xFF) < 5 ? "\\\\.\\OstrelUDF" : "\\\\.\\Global\\OstrelUDF";
  frame.ControlDevice = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (frame.ControlDevice == INVALID_HANDLE_VALUE) return;
  g_block.Routine = ostrel::UserModeAddress(PromptApc);
  frame.PromptThread = CreateThread(nullptr, 0, PromptThread, &frame, 0, nullptr);
  if (!frame.PromptThread) return;
  Sleep(20);
  DWORD code = 0;
  if (GetExitCodeThread(frame.PromptThread, &code) && code != STILL_ACTIVE) {
    CloseHandle(frame.PromptThread);
    frame.PromptThread = INVALID_HANDLE_VALUE;
  }
}

DWORD WINAPI PromptThread(LPVOID parameter) {
  auto& frame = *static_cast<PromptChannelMembers*>(parameter);
  DWORD returned = 0;
  if (!DeviceIoControl(frame.ControlDevice, prompt::FSCTL_REGISTER_NOTIFY, &g_block, sizeof g_block, nullptr, 0,
                       &returned, nullptr))
    return 1;
  HANDLE wait = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!wait) return 2;
  frame.PromptWaitEvent = wait;
  // Nothing sets the event: every wait ends with a call of the driver, and
  // the next one begins. A failed wait (the channel closed) ends the thread.
  while (WaitForSingleObjectEx(wait, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
  }
  return 3;
}

void CALLBACK PromptApc(ULONG_PTR, ULONG_PTR pairIndex, ULONG_PTR) {
  // The driver sends the indices of its 32 pairs only; anything else is not
  // a pair of the block.
  if (pairIndex >= prompt::kAnswerPairs) return;
  CString text;
  if (!text.LoadString(IDS_PROMPT_FOREIGN_DISC)) text = kForeignDiscText;
  int answer = AfxMessageBox(text, MB_YESNO | MB_ICONWARNING, 0);
  const auto& pair = g_block.Pairs[pairIndex];
  SetEvent(AsHandle(answer == IDYES ? pair.Yes : pair.No));
}

void ClosePromptChannel(PromptChannelMembers& frame) {
  if (frame.PromptThread && frame.PromptThread != INVALID_HANDLE_VALUE) {
    if (frame.PromptWaitEvent) CloseHandle(frame.PromptWaitEvent);
    frame.PromptWaitEvent = nullptr;
    QueueUserAPC(WakeOnly, frame.PromptThread, 0);  // the next wait fails
    WaitForSingleObject(frame.PromptThread, INFINITE);
    CloseHandle(frame.PromptThread);
  }
  frame.PromptThread = nullptr;
  if (frame.ControlDevice != INVALID_HANDLE_VALUE) CloseHandle(frame.ControlDevice);
  frame.ControlDevice = INVALID_HANDLE_VALUE;
}
