// The user confirmation handshake with the tray program.
#pragma once

#include "prompt/prompt_channel_block.h"
#include "udf_core.h"

// The tray program's registration (one per driver, kept once allocated).
struct NotifyRegistration {
  ULONG Routine;                             // user-mode address in the tray
  PKEVENT Events[2 * prompt::kAnswerPairs];  // referenced; pair n = {2n, 2n + 1}
  PKTHREAD Thread;                           // referenced: it runs the calls
  RTL_BITMAP Slots;                          // bit n set while pair n is in use
  ULONG SlotBits;
  // Bit n: the question on pair n gave up waiting while its box may still
  // be open; the pair stays in use until its late answer comes, so that
  // answer cannot answer a later question.
  ULONG Abandoned;
};

// How long a mount waits for the user's answer; then the volume is mounted
// read-only, so that a tray that never answers does not hold every mount.
#define UDF_PROMPT_ANSWER_SECONDS 120

// FSCTL_REGISTER_NOTIFY on the control device: the tray's prompt channel.
NTSTATUS UdfRegisterNotify(PIRP_CONTEXT context, PIRP irp);
// Whether the mount of `vcb` asks the user: a tray registered, the disc and
// the drive allow writing (`readOnly`: the disc's own reasons) and another
// program formatted it. Asked before the volume's set-up ends.
BOOLEAN UdfShouldAskUser(PVCB vcb, BOOLEAN readOnly);
// Asks and waits (global resource held exclusively); TRUE when the volume is
// to be write-protected.
BOOLEAN UdfAskUser(PIRP_CONTEXT context, PVCB vcb);
// Queues the tray's routine to its registered thread; TRUE when queued.
BOOLEAN UdfQueueUserApc(PVOID argument1, PVOID argument2);
// At unload: the registration's references and record.
void UdfFreeNotifyRegistration();
