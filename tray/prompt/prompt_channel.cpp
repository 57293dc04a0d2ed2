#include "prompt_channel.h"

#include <afxwin.h>

#include <string>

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

}  // namespace

const prompt::PromptChannelBlock& PromptChannelBlock() { return g_block; }

namespace {

bool RegisterOn(HANDLE controlDevice) {
  DWORD returned = 0;
  return DeviceIoControl(controlDevice, prompt::FSCTL_REGISTER_NOTIFY, &g_block, sizeof g_block, nullptr, 0,
                         &returned, nullptr) != FALSE;
}

// Opens the driver's control device and registers the block from this
// thread; FALSE (nothing held) when no driver answers or it refuses.
bool Register(PromptChannelMembers& frame) {
  const char* name = (GetVersion() & 0xFF) < 5 ? "\\\\.\\OstrelUDF" : "\\\\.\\Global\\OstrelUDF";
  frame.ControlDevice = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (frame.ControlDevice == INVALID_HANDLE_VALUE) return false;
  if (RegisterOn(frame.ControlDevice)) return true;
  CloseHandle(frame.ControlDevice);
  frame.ControlDevice = INVALID_HANDLE_VALUE;
  return false;
}

}  // namespace

void OpenPromptChannel(PromptChannelMembers& frame) {
  ostrel::volchannel::RegisterVolumeChannelDevices();  // how CreateFile reaches the driver here
  g_block.Routine = ostrel::UserModeAddress(PromptApc);
  frame.PromptWaitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!frame.PromptWaitEvent) return;
  frame.PromptThread = CreateThread(nullptr, 0, PromptThread, &frame, 0, nullptr);
  if (!frame.PromptThread) {
    CloseHandle(frame.PromptWaitEvent);
    frame.PromptWaitEvent = nullptr;
  }
}

DWORD WINAPI PromptThread(LPVOID parameter) {
  auto& frame = *static_cast<PromptChannelMembers*>(parameter);
  // The driver lives as long as its host here: whenever a host comes (or
  // the one registered with goes), the channel is registered anew, so the
  // driver reaches Tray whichever of the two starts first.
  HANDLE waits[2] = {frame.PromptWaitEvent, static_cast<HANDLE>(ostrel::volchannel::ControlDeviceChangeEvent())};
  for (;;) {
    if (frame.ControlDevice == INVALID_HANDLE_VALUE) Register(frame);
    // The driver's calls run during the wait; the first event ends the
    // thread, the second says the control device came or went.
    DWORD woke = WaitForMultipleObjectsEx(2, waits, FALSE, INFINITE, TRUE);
    if (woke == WAIT_IO_COMPLETION) continue;
    if (woke != WAIT_OBJECT_0 + 1) break;
    // A handle whose driver still answers keeps its registration: registered
    // again over the same handle, it is replaced in place, so a question the
    // driver asks meanwhile still reaches this thread. (The change may be the
    // coming of the very host registered with above.)
    if (frame.ControlDevice != INVALID_HANDLE_VALUE && RegisterOn(frame.ControlDevice)) continue;
    if (frame.ControlDevice != INVALID_HANDLE_VALUE) CloseHandle(frame.ControlDevice);
    frame.ControlDevice = INVALID_HANDLE_VALUE;
  }
  if (frame.ControlDevice != INVALID_HANDLE_VALUE) CloseHandle(frame.ControlDevice);
  frame.ControlDevice = INVALID_HANDLE_VALUE;
  return 3;
}

void CALLBACK PromptApc(ULONG_PTR, ULONG_PTR pairIndex, ULONG_PTR drive) {
  // The driver sends the indices of its 32 pairs only; anything else is not
  // a pair of the block.
  if (pairIndex >= prompt::kAnswerPairs) return;
  CString text;
  if (!text.LoadString(IDS_PROMPT_FOREIGN_DISC)) text = kForeignDiscText;
  // The box names the drive whose disc it is about (in its title, beside the
  // program's name).
  CWinApp* app = AfxGetApp();
  std::string caption = app && app->m_pszAppName ? app->m_pszAppName : "";
  if (drive >= 'A' && drive <= 'Z') caption += std::string(caption.empty() ? "" : " - ") + char(drive) + ":";
  CWnd* main = AfxGetMainWnd();
  int answer = MessageBoxA(main ? main->m_hWnd : nullptr, text, caption.c_str(), MB_YESNO | MB_ICONWARNING);
  const auto& pair = g_block.Pairs[pairIndex];
  SetEvent(AsHandle(answer == IDYES ? pair.Yes : pair.No));
}

void ClosePromptChannel(PromptChannelMembers& frame) {
  if (frame.PromptThread) {
    SetEvent(frame.PromptWaitEvent);
    WaitForSingleObject(frame.PromptThread, INFINITE);
    CloseHandle(frame.PromptThread);
  }
  frame.PromptThread = nullptr;
  if (frame.PromptWaitEvent) CloseHandle(frame.PromptWaitEvent);
  frame.PromptWaitEvent = nullptr;
  if (frame.ControlDevice != INVALID_HANDLE_VALUE) CloseHandle(frame.ControlDevice);
  frame.ControlDevice = INVALID_HANDLE_VALUE;
}
