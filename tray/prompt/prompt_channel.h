// The prompt channel, tray side: OstrelUDF asks the user through Tray
// whether a disc another program formatted may be written. Tray registers
// `PromptApc` and 32 pairs of answer events with the driver from its prompt
// thread, which then waits alertably for the driver's calls.
#pragma once

#include <windows.h>

#include "prompt/prompt_channel_block.h"

// The frame's members of the channel (CMainFrame keeps them).
struct PromptChannelMembers {
  HANDLE ControlDevice = INVALID_HANDLE_VALUE;  // the driver's control device
  HANDLE PromptThread = nullptr;                // INVALID_HANDLE_VALUE once known to have ended early
  HANDLE PromptWaitEvent = nullptr;             // what the prompt thread waits on
};

// String 255: the question.
#define IDS_PROMPT_FOREIGN_DISC 255

// Called once from CMainFrame::OnCreate: opens the driver's control device
// and starts the prompt thread. Without the driver there is no channel and
// nothing is shown.
void OpenPromptChannel(PromptChannelMembers& frame);
// The prompt thread (argument: the frame's members): registers the channel,
// then waits alertably for the driver's calls. Exit codes: 1 the
// registration was refused, 2 no wait event, 3 the channel was closed.
DWORD WINAPI PromptThread(LPVOID frame);
// The routine the driver runs on the prompt thread: asks the user and sets
// the pair's first event on Yes, its second otherwise.
void CALLBACK PromptApc(ULONG_PTR context, ULONG_PTR pairIndex, ULONG_PTR unused);
// When the frame goes: ends the prompt thread and closes the device.
void ClosePromptChannel(PromptChannelMembers& frame);

// The block sent to the driver (its events exist from the start of Tray).
const prompt::PromptChannelBlock& PromptChannelBlock();
