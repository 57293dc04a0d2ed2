// The format engine: the steps of a format run over one drive object, shared
// by the format dialog and the console program. Each step returns 0 or a
// failure code (SenseError, AspiStatusError or SourceLineError).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "SCSIDrv.h"
#include "format_options.h"
#include "format_state.h"

class CSessionVolume;

// Failure codes of the engine's own checks.
inline constexpr DWORD kErrRewritableAreaTooSmall = 0x80050D45;
inline constexpr DWORD kErrWriteOnceAreaTooSmall = 0x80050CF3;
inline constexpr DWORD kErrNoBridgeBuffer = 0x800506A4;
inline constexpr DWORD kErrDvdRwNoCapacity = 0x80050EE6;
inline constexpr DWORD kErrDvdPlusRwNoCapacity = 0x80050F64;
inline constexpr DWORD kErrNoFormatDescriptor = 6;
inline constexpr DWORD kErrScanAnchorsUnreadable = 0x28031100;
// READ(10) of the verification brought back other bytes than were written:
// miscompare during verify.
inline constexpr DWORD kErrVerifyMiscompare = SenseError(0x28, 0x0E, 0x1D, 0x00);
// The drive was reset while the run went on (unit attention, power on or
// reset): what it held in its cache and its mode settings are gone.
inline constexpr DWORD kErrDriveWasReset = SenseError(0, 0x06, 0x29, 0x00);

// Progress phases 0-3 (preparation, format, volume, finalizing).
class IFormatProgress {
 public:
  virtual ~IFormatProgress() = default;
  virtual void EnterPhase(int phase) {}
};

class CFormatEngine {
 public:
  CFormatEngine(CScsiDrv& drive, const FormatOptions& options, const EngineVariant& variant);

  // The session's volume: READ(10) is unblocked around this program's own
  // reads when it is open. Null or closed: nothing to unblock.
  void SetVolume(CSessionVolume* volume) { volume_ = volume; }
  void SetProgress(IFormatProgress* progress) { progress_ = progress; }
  // Where the bridge image "iso1" is looked for; by default the suite key's
  // install folder, read at each use.
  void SetTemplatePath(const std::string& path) { templatePath_ = path; templatePathSet_ = true; }

  FormatOptions& Options() { return options_; }
  const EngineVariant& Variant() const { return variant_; }
  FormatRunState& State() { return state_; }
  CScsiDrv& Drive() { return drive_; }

  // --- Steps, in the order a run takes them ---------------------------------
  DWORD PrepareMedia();
  DWORD FormatMedia();
  // The surface scan (when the run is rewritable and no background format
  // runs), then the write parameters of the last track.
  DWORD ScanAndSetWriteParameters();
  DWORD ScanSurface();
  DWORD SetWriteParameters(bool setSpeed);
  DWORD WriteIsoTemplate();
  // Builds the UDF volume and writes it through the drive.
  DWORD BuildVolume();
  DWORD FinalizeMedia();
  DWORD VerifyAfterFormat();

  // --- Pieces the steps share -----------------------------------------------
  DWORD ReadDiscInfoRetry(int attempts, DWORD pauseMs);
  DWORD ReadFirstTrackOfLastSession(TrackInfo& track, int attempts, DWORD pauseMs);
  DWORD ReadLastTrack(TrackInfo& track);
  // Halts a running background format; the cache synchronisation after it is
  // retried 1 s apart while the drive is not ready, for a bounded time.
  DWORD StopBackgroundFormat();
  DWORD SynchronizeCacheTwice();
  void UnblockReads();
  void BlockReads();
  std::string TemplatePath() const;

  // Bounds of the waits for a drive that is not ready.
  static constexpr int kNotReadyAttempts = 600;

 private:
  DWORD BlankCdRw();
  DWORD BlankDvdRw();
  DWORD FormatCdRw();
  DWORD FormatCdRwBackOff(DWORD size);
  DWORD FormatDvdRw();
  DWORD FormatDvdPlusRw();
  DWORD FormatDvdRam();
  DWORD FormatBdRe();
  DWORD FormatRewritable();
  DWORD SendTimestampIfEmpty(bool bd);
  DWORD SelectMrwSpace(bool generalSpace);
  DWORD WriteDvdRwFiller();
  void EnterPhase(int phase);

  CScsiDrv& drive_;
  FormatOptions options_;
  EngineVariant variant_;
  FormatRunState state_;
  CSessionVolume* volume_ = nullptr;
  IFormatProgress* progress_ = nullptr;
  std::string templatePath_;
  bool templatePathSet_ = false;
};

// Whether a code says "not ready" (additional sense code 0x04).
inline bool IsNotReady(DWORD code) { return code != 0 && AdditionalSenseCode(code) == kAscNotReady; }
// The sense key of a SenseError.
