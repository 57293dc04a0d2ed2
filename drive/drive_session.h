// The exclusive drive session in each program's form: the format dialog's,
// the console program's (Plimsett), the write-protect program's (Latchmere)
// and the close program's. Each takes the drive (DriveLockMutex, notices,
// medium removal, and where the program has it the volume lock, dismount and
// command blocking) and gives it back.
#pragma once

#include <windows.h>

#include <string>

#include "SCSIDrv.h"
#include "drive_lock.h"
#include "session_volume.h"

// The program's own part of a session (dialog timers, messages, run state).
class ISessionHost {
 public:
  virtual ~ISessionHost() = default;
  virtual void StopDrivePoll() {}       // the dialog's drive-poll timer (id 0)
  virtual void StartElapsedTimer() {}   // the elapsed-time timer (id 2, 1000 ms)
  virtual void StopElapsedTimer() {}
  virtual void ResetRunState() {}       // progress and state fields; format-running flag set
  virtual void CompleteProgress() {}    // progress bar to its end
  virtual void ShowFailure(DWORD code, const std::string& verificationText) {}
  virtual void ShowSuccess() {}         // "Format completed successfully." / "Success"
  virtual void ShowCloseResult() {}     // Close: hide the window, bar to 0, "Finalize disc successful!"
  virtual void FinishRun(bool failed) {}  // running flag clear, drive poll restarted, controls, bar
  // The session did not begin: a volume is mounted on the drive that the
  // program cannot reach to lock (`error`, why its open failed).
  virtual void ShowVolumeOutOfReach(DWORD error) {}
};

// The words of a program that refuses to take a drive whose mounted volume it
// cannot reach to lock (`error`, why the volume did not open).
std::string VolumeOutOfReachText(DWORD error);

// Halts a background format that is running, then synchronises the cache
// again and again, 1 s apart, while the drive reports not ready.
void StopBackgroundFormat(CScsiDrv& drive);

// Releases the drive through the helper device; ejects the disc itself when
// no helper device serves the drive or the helper refused.
void ReleaseOrEject(CScsiDrv& drive, char letter);

// Whether a program may take the drive: nobody holds its DriveLockMutex and
// the helper status is -1 or has bit 0 set.
bool IsDriveFree(char letter);

// The format dialog's session (BeginFormatSession / EndFormatSession).
class CFormatSession {
 public:
  CFormatSession(CScsiDrv& drive, char letter, ISessionHost& host);
  // False: the drive is busy and nothing was changed, or a mounted volume
  // is out of reach (shown through the host; the drive given back).
  bool Begin();
  HANDLE Volume() const { return volume_.Handle(); }
  CSessionVolume& SessionVolume() { return volume_; }
  // Syncs the drive's cache after a successful run, then tells the result.
  // Returns the run's result: `result`, or the sync's failure, 0 when the
  // volume is on the disc.
  DWORD End(DWORD result, const std::string& verificationText = "");

 private:
  CScsiDrv& drive_;
  char letter_;
  ISessionHost& host_;
  CDriveLockMutex mutex_;
  CSessionVolume volume_;
};

// Plimsett's session (BeginExclusiveFormat / EndExclusiveFormat); notices are
// sent from the calling thread.
class CConsoleSession {
 public:
  CConsoleSession(CScsiDrv& drive, char letter);
  // The admission test before the run.
  bool Admit() const { return IsDriveFree(letter_); }
  // False when another program took the drive since the admission, or when
  // a mounted volume is out of reach (SessionVolume().OutOfReach(); the
  // drive is given back as it was).
  bool Begin();
  HANDLE Volume() const { return volume_.Handle(); }
  CSessionVolume& SessionVolume() { return volume_; }
  void End();

 private:
  CScsiDrv& drive_;
  char letter_;
  CDriveLockMutex mutex_;
  CSessionVolume volume_;
};

// Latchmere's session around a protection toggle: no volume handle and no
// command blocking (BeginDriveLock / EndDriveLock).
class CProtectSession {
 public:
  CProtectSession(CScsiDrv& drive, char letter);
  // PREVENT, then the mutex and the taken notice. False (removal allowed
  // again) when another program holds the drive.
  bool Begin();
  void End();

 private:
  CScsiDrv& drive_;
  char letter_;
  CDriveLockMutex mutex_;
};

// The close program's session around its close steps.
class CCloseSession {
 public:
  CCloseSession(CScsiDrv& drive, char letter, ISessionHost& host);
  // SetDriveLock(taken), then the volume: lock, dismount, block 0x00 and
  // 0x4A. False when the drive is taken, or a mounted volume is out of
  // reach (shown through the host; the drive lock given back).
  bool Begin();
  HANDLE Volume() const { return volume_.Handle(); }
  // SetDriveLock(released), the result shown, the helper signal (again when
  // the drive is still ready 100 ms later), unblock and unlock, release.
  void End();

 private:
  CScsiDrv& drive_;
  char letter_;
  ISessionHost& host_;
  CDriveLockNotifier lock_;
  CSessionVolume volume_;
};
