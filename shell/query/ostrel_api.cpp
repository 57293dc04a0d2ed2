// The query library's two exports over the library's one drive object.
#include "ostrel_api.h"

#include <mutex>

#include "SCSIDrv.h"
#include "disc_rules.h"
#include "drive/drive_letter.h"
#include "mmc/mmc_profiles.h"

namespace {

// Built when the library loads, for the life of the process.
CScsiDrv g_drive;
// One caller at a time: a call selects a drive and then asks it several
// things; another caller's selection in between would answer for the wrong
// drive.
std::mutex g_callMu;

constexpr DWORD kWriterCapacity = 16;

// The common part of both exports: the writer with that letter, free and
// ready, selected and claimed. Null when any step fails.
bool FindReadyWriter(char argument, char* found) {
  const char wanted = CDriveLetter::From(argument).Char();
  if (!wanted) return false;
  if (!g_drive.InitAspi()) return false;
  // A drive that another program holds is not asked anything: a command could
  // disturb a format or a close running on it.
  if (shell_rules::DriveBusy(wanted)) return false;
  DriveEntry writers[kWriterCapacity];
  const DWORD count = g_drive.EnumerateWritersToArray(writers, kWriterCapacity);
  for (DWORD i = 0; i < count; ++i) {
    if (SameDrive(writers[i].Letter, wanted)) {
      *found = writers[i].Letter;
      return true;
    }
  }
  return false;
}

bool DiscReady(CScsiDrv& drive) {
  const DWORD code = drive.TestUnitReady();
  if (code != 0 && AdditionalSenseCode(code) == 0x04) return false;  // still becoming ready
  return drive.IsUnitReady();
}

bool Formatable(CScsiDrv& drive) {
  ProfileSet profiles;
  DiscInfo disc;
  if (drive.GetProfileList(profiles) != 0 || drive.ReadDiscInfo(disc) != 0) return false;
  switch (profiles.CurrentProfile()) {
    case mmc::kProfileCdRw:
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:
    case mmc::kProfileBdRe:
      return true;
    case mmc::kProfileCdR:
    case mmc::kProfileDvdR:
    case mmc::kProfileDvdPlusR:
    case mmc::kProfileDdcdR:
    case mmc::kProfileDvdPlusRDl:
    case mmc::kProfileDvdRDlLayerJump:  // layer-jump DVD-R DL: as long as it is not complete, as the format program takes it
      return disc.DiscStatus() != kDiscStatusComplete;
    case mmc::kProfileDvdRam:
      return !drive.IsDvdRamPwpSet();
    case mmc::kProfileDvdRDlSequential:
      return disc.DiscStatus() == kDiscStatusEmpty;
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl:
      return !drive.IsSwppSet();
    case mmc::kProfileBdRSrm:
      return shell_rules::BdRFormatable(drive, disc);
    default:
      return false;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool OSTRELAPI_DiscPersistent(char letter) {
  std::lock_guard<std::mutex> g(g_callMu);
  char found = 0;
  if (!FindReadyWriter(letter, &found)) return false;
  CScsiDrv::CClaim claim(g_drive, found);
  return DiscReady(g_drive);
}

extern "C" __attribute__((visibility("default"))) bool OSTRELAPI_DiscFormatable(char letter) {
  std::lock_guard<std::mutex> g(g_callMu);
  char found = 0;
  if (!FindReadyWriter(letter, &found)) return false;
  CScsiDrv::CClaim claim(g_drive, found);
  return DiscReady(g_drive) && Formatable(g_drive);
}
