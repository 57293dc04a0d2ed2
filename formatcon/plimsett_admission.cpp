// Whether the volume is a writer with a disc this program can format, and the
// options that disc allows.
#include <cctype>
#include <vector>

#include "aspi/ksoaspi.h"
#include "drive/bd_r_room.h"
#include "drive/drive_letter.h"
#include "drive_session.h"
#include "format_engine.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "plimsett.h"
#include "plimsett_strings.h"
#include "writeonce/writeonce_media.h"

namespace plimsett {

namespace {

constexpr DWORD kMaxWriters = 16;

// A drive the platform cannot reach because its state is damaged: said in
// the platform's words before the program's own refusal.
void SayDriveProblem(char letter, CConsole& console) {
  char why[256];
  if (std::isalpha(static_cast<unsigned char>(letter)) && KsoAspiDriveProblem(letter, why, sizeof why) != 0)
    console.ErrorLine(why);
}

}  // namespace

int AdmitDriveAndMedia(CScsiDrv& drive, PlimsettOptions& options, CConsole& console) {
  std::vector<DriveEntry> writers;
  const bool aspi = drive.InitAspi();
  if (aspi && std::isalpha(static_cast<unsigned char>(options.Letter()))) {
    // A disc change leaves a unit attention for the first command that may
    // see it; it is taken here so that the writer test does not read it as
    // a failure.
    CScsiDrv::CClaim claim(drive, CDriveLetter::From(options.Letter()).Char());
    drive.TestUnitReadySettled();
  }
  if (!aspi || drive.EnumerateWriters(writers) == 0) {
    SayDriveProblem(options.Letter(), console);
    console.Line(kNoRecorder);
    return kExitNoRecorder;
  }
  if (writers.size() > kMaxWriters) writers.resize(kMaxWriters);
  const DriveEntry* writer = nullptr;
  for (const DriveEntry& w : writers)
    if (SameDrive(w.Letter, options.Letter())) writer = &w;
  if (writer == nullptr) {
    SayDriveProblem(options.Letter(), console);
    console.Line(options.Volume + kCannotFormat);
    return kExitNoRecorder;
  }
  drive.SelectDevice(writer->HostAdapter, writer->Target, writer->Lun);

  const DWORD ready = drive.TestUnitReadySettled();
  if (ready != 0) {
    console.Line(AdditionalSenseCode(ready) == kAscNotReady ? kNotReady : kNoDisc);
    return kExitRefused;
  }
  ProfileSet profiles;
  DiscInfo disc;
  if (drive.GetProfileList(profiles) != 0 || drive.ReadDiscInfo(disc) != 0) {
    console.Line(kUnknownMedia);
    return kExitRefused;
  }
  FormatOptions& f = options.Format;
  if (!drive.HasFeature(0x28)) f.MountRainier = false;
  const bool layerJumpFeature = drive.HasFeature(0x33);
  const bool empty = disc.DiscStatus() == kDiscStatusEmpty;
  auto refuse = [&] {
    console.Line(kReadOnly);
    return kExitRefused;
  };
  auto writeOnceOnly = [&] {
    f.WriteOnce = true;
    f.LayerJump = false;
    f.MountRainier = false;
    f.FullFormat = false;
  };
  auto rewritable = [&] {
    f.WriteOnce = false;
    f.LayerJump = false;
  };

  switch (profiles.CurrentProfile()) {
    case mmc::kProfileCdR:
    case mmc::kProfileDvdR:
    case mmc::kProfileDvdPlusR:
    case mmc::kProfileDdcdR:
    case mmc::kProfileDvdPlusRDl:
      writeOnceOnly();
      if (!empty) return refuse();
      break;
    case mmc::kProfileCdRw:
      rewritable();
      if (f.MountRainier && !console.AskYesNo({kAskMrw})) f.MountRainier = false;
      break;
    case mmc::kProfileDvdRam:
      rewritable();
      f.MountRainier = false;
      if (drive.IsDvdRamPwpSet()) return refuse();
      break;
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:
      rewritable();
      f.MountRainier = false;
      break;
    case mmc::kProfileDvdRDlSequential:
      // Layer-jump recording only in a drive that has it; otherwise the disc
      // is written sequentially.
      f.WriteOnce = true;
      f.LayerJump = layerJumpFeature;
      f.MountRainier = false;
      if (!empty) return refuse();
      break;
    case mmc::kProfileDvdRDlLayerJump: {
      f.WriteOnce = true;
      f.LayerJump = true;
      f.MountRainier = false;
      if (disc.DiscStatus() == kDiscStatusComplete) return refuse();
      if (!empty) {
        TrackInfo last;
        const bool readable = drive.ReadTrackInfo(disc.LastTrackInLastSession(), last) == 0;
        const bool layerJumpTrack = readable && (last.Data[5] >> 6) != 0;
        // A layer-jump volume cannot be added behind one: the track its
        // format would reserve is too small for a volume.
        if (!layerJumpTrack) f.LayerJump = false;
        else if (!layerJumpFeature || !LayerJumpAppendFits()) return refuse();
      }
      break;
    }
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl: {
      rewritable();
      if (drive.IsSwppSet()) return refuse();
      // A disc the drive offers no Mount Rainier format for (one too small
      // for its tables) is formatted as a plain DVD+RW.
      FormatCapacityDescriptor mrw;
      if (f.MountRainier && !drive.IsMrwCurrent() && !drive.FindFormatCapacity(mrw, mmc::kFormatMrwFull)) f.MountRainier = false;
      const uint8_t background = disc.BackgroundFormatStatus();
      if (drive.IsMrwCurrent() != f.MountRainier || background == 0) f.FullFormat = true;
      else if (background == 1 || background == 2) f.FullFormat = false;
      break;
    }
    case mmc::kProfileBdRSrm: {
      FeatureResponse20 formattable;
      const bool offersBd = drive.OffersBdFormats(formattable);
      // An empty disc is formatted for pseudo-overwrite when UDF 2.60 was
      // asked for and the drive can do it.
      const bool pow = drive.IsFeatureCurrent(mmc::kFeatureBdRPseudoOverwrite) ||
                       (empty && offersBd && f.RevisionIndex == 3 && drive.HasFeature(mmc::kFeatureBdRPseudoOverwrite));
      uint64_t free = 0;
      for (WORD t = 1; t <= disc.LastTrackInLastSession(); ++t) {
        TrackInfo track;
        if (drive.ReadTrackInfo(t, track) != 0) return refuse();
        free += track.FreeBlocks();
      }
      f.MountRainier = false;
      f.LayerJump = false;
      if (pow) {
        f.WriteOnce = false;
        f.PseudoOverwrite = true;
        f.RevisionIndex = 3;
        if (free <= kBdRPowMinimumFree) return refuse();
      } else {
        f.WriteOnce = true;
        f.PseudoOverwrite = false;
        if (f.RevisionIndex == 3) f.RevisionIndex = 2;
        if (free <= kBdRMinimumFree) return refuse();
      }
      if (empty && !offersBd) f.FullMirror = f.Verify = f.Bridge = f.WriteOnce = false;
      break;
    }
    case mmc::kProfileBdRe: {
      rewritable();
      f.MountRainier = false;
      FeatureResponse20 formattable;
      const bool offersBd = drive.OffersBdFormats(formattable);
      if (offersBd && (formattable.FirstFeatureByte() & kFormattableQuickCertification) == 0) f.FullFormat = false;
      if (!offersBd) f.FullMirror = f.Verify = f.Bridge = f.MountRainier = f.WriteOnce = false;
      break;
    }
    case mmc::kProfileNone:
    case mmc::kProfileCdRom:
    case mmc::kProfileDvdRom:
    case mmc::kProfileBdRom:
      return refuse();
    default:
      console.Line(kUnknownMedia);
      return kExitRefused;
  }
  if (!IsDriveFree(writer->Letter)) {
    console.Line(kAccessDenied);
    return kExitRefused;
  }
  return 0;
}

}  // namespace plimsett
