// Closing a DVD-R DL recorded by layer jump, and halting a running
// background format.
#include "disc_finalizer.h"

DWORD CDiscFinalizer::CloseBackgroundFormat() {
  drive_.SynchronizeCache(false);
  return drive_.HaltBackgroundFormat();
}

DWORD CDiscFinalizer::CloseLayerJumpDisc() {
  LayerJumpCloseOptions options;
  options.OnVatMissing = OnVatMissing;
  return common_.CloseLayerJumpDisc(options);
}
