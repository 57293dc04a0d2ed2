// The user's format options and the few ways the two front ends (the format
// dialog and the console program) run the same engine differently.
#pragma once

#include <string>

struct FormatOptions {
  int RevisionIndex = 0;  // 0-3: UDF 1.50, 2.00, 2.50, 2.60
  bool FullFormat = false;
  bool MountRainier = false;
  bool WriteOnce = false;
  bool Verify = true;
  bool Bridge = true;
  bool FullMirror = false;
  bool LayerJump = false;
  bool PseudoOverwrite = false;
  std::string Label;
};

// What differs between the front ends. Everything else is one engine.
struct EngineVariant {
  // PrepareMedia returns at once for an empty disc (the dialog); the console
  // program erases whatever the disc holds.
  bool EmptyDiscShortcut = true;
  // Attempts and pause of the READ DISC INFORMATION that ends the
  // preparation.
  int PrepareDiscInfoAttempts = 11;
  unsigned PrepareDiscInfoPauseMs = 500;
  // CD-RW and DVD+RW volumes get sparing tables (the dialog); the console
  // program writes them with a type 1 partition map.
  bool SparingOnCdRwAndDvdPlusRw = true;
  // The bridge flag follows the bridge option (the dialog) or is always set
  // (the console program).
  bool BridgeAlways = false;
  // The console program's verification stops when the switch to the
  // defect-managed address space fails.
  bool VerifyNeedsAddressSpaceSwitch = false;
  // The console program synchronises the cache and reads the disc
  // information again before its scan.
  bool SyncBeforeScan = false;

  static EngineVariant Dialog() { return EngineVariant{}; }
  static EngineVariant Console() {
    EngineVariant v;
    v.EmptyDiscShortcut = false;
    v.PrepareDiscInfoAttempts = 600;
    v.PrepareDiscInfoPauseMs = 1000;
    v.SparingOnCdRwAndDvdPlusRw = false;
    v.BridgeAlways = true;
    v.VerifyNeedsAddressSpaceSwitch = true;
    v.SyncBeforeScan = true;
    return v;
  }
};
