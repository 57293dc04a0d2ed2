// The prompt channel, tray side: OstrelUDF asks the user through Tray
// whether a disc another program formatted may be written. Tray registers
// `PromptApc` and 32 pairs of answer events with the driver from its prompt
// thread, which then waits alertably for the driver's calls.
#pragma once

#include <windows.h>

#include "prompt/prompt_channel_block.h"

// The frame's members of the channel (CMainFrame keeps them).
struct PromptChannelMembers {
  HANDLE ControlDevice = INVALID_HANDLE_VALUE;  // the driver's control device (the prompt thread's)
  HANDLE PromptThread = nullptr;
  HANDLE PromptWaitEvent = nullptr;             // set: the prompt thread ends
};

// String 255: the question.
#define IDS_PROMPT_FOREIGN_DISC 255

// Called once from CMainFrame::OnCreate: starts the prompt thread.
void OpenPromptChannel(PromptChannelMembers& frame);
// The prompt thread (argument: the frame's members): opens the driver's
// control device and registers the channel, then waits alertably for the
// driver's calls; whenever the control device comes or goes (a driver host
// starts or ends) it registers anew. Without a driver nothing is shown.
// Exit code 3 once the channel was closed.
DWORD WINAPI PromptThread(LPVOID frame);
// The routine the driver runs on the prompt thread: asks the user about the
// disc in `drive` (its letter, named in the box's title; 0 when unknown)
// and sets the pair's first event on Yes, its second otherwise.
void CALLBACK PromptApc(ULONG_PTR context, ULONG_PTR pairIndex, ULONG_PTR drive);
// When the frame goes: ends the prompt thread and closes the device.
void ClosePromptChannel(PromptChannelMembers& frame);

// The block sent to the driver (its events exist from the start of Tray).
const prompt::PromptChannelBlock& PromptChannelBlock();
