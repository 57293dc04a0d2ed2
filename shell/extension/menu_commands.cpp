/*
 * Maps a drive's current profile and disc state to the context menu's disc commands, and each
 * chosen command to the suite program that runs it. DecideMenuCommands reads the profile list and
 * disc information, decides which of Format, Erase, Finalize and Write protect apply, and returns
 * them as MenuChoice entries. MakeMenuCommand later turns one entry into a program, arguments,
 * caption and verb. The caption id stored for Write protect decides whether its text reads enable
 * or disable.
 */
#include "menu_commands.h"

#include "disc_rules.h"
#include "drive_capabilities.h"
#include "mmc/mmc_profiles.h"
#include "provane_module.h"

namespace provane {

// Fields go in the order Program, Arguments, Caption, Verb; only Finalize passes arguments, with a
// leading space. WriteProtect and any value not listed fall through to the return after the
// switch.
MenuCommand MakeMenuCommand(const MenuChoice& choice) {
  switch (choice.Command) {
    case DiscCommand::Format:
      return {"OstrelFormat.exe", "", LoadText(choice.CaptionId), u"Ostrel Format Disc"};
    case DiscCommand::Erase:
      return {"Erase.exe", "", LoadText(choice.CaptionId), u"Ostrel Erase Disc"};
    case DiscCommand::Finalize:
      return {"Close.exe", " -s", LoadText(choice.CaptionId), u"Ostrel Finalize Disc"};
    case DiscCommand::WriteProtect:
      break;
  }
  return {"Latchmere.exe", "", LoadText(choice.CaptionId), u"Ostrel Enable/Disable Write Protect"};
}

namespace {

// 1: protection off (offer to enable), 2: on (offer to disable), 0: none.
UINT ProtectCaption(int state) {
  return state == 1 ? UINT{kStrEnableProtect} : state == 2 ? UINT{kStrDisableProtect} : 0u;
}

}  // namespace

MenuDecision DecideMenuCommands(CScsiDrv& drive) {
  shell_rules::TakeUnitAttentions(drive);
  ProfileSet profiles;
  drive.GetProfileList(profiles);
  DiscInfo disc;
  const bool discRead = drive.ReadDiscInfo(disc) == 0;
  // Format starts true, so profiles whose case leaves it alone (CD-RW, both DVD-RW kinds, DVD+RW,
  // BD-RE) still offer it.
  bool format = true, erase = false, finalize = false;
  // Zero means no write-protect item; otherwise it holds the caption's string id.
  UINT protect = 0;
  switch (profiles.CurrentProfile()) {
    case mmc::kProfileCdR:
    case mmc::kProfileDvdR:
    case mmc::kProfileDvdRDlSequential:
    case mmc::kProfileDvdPlusR:
    case mmc::kProfileDdcdR:
    case mmc::kProfileDvdPlusRDl:
      // Write-once discs offer Format only when the disc is empty or its information could not be
      // read; an appendable DVD-R gets no Format.
      format = !discRead || disc.DiscStatus() == kDiscStatusEmpty;
      finalize = drive.NeedsClosing();
      break;
    case mmc::kProfileDvdRDlLayerJump:
      format = !discRead || disc.DiscStatus() != kDiscStatusComplete;
      finalize = drive.NeedsClosing();
      break;
    case mmc::kProfileCdRw:
      erase = true;
      finalize = drive.NeedsClosing();
      break;
    case mmc::kProfileDvdRam: {
      const bool protectedDisc = drive.IsDvdRamPwpSet();
      // A DVD-RAM with protection set offers neither Format nor Erase, and the protect item
      // appears only when the drive can use it.
      format = erase = !protectedDisc;
      if (drive.CanUsePwp()) protect = protectedDisc ? kStrDisableProtect : kStrEnableProtect;
      break;
    }
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:
      erase = true;
      finalize = drive.NeedsClosing();
      protect = ProtectCaption(ReadPwpStateDvdRw(drive));
      break;
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl:
      erase = true;
      // DVD+RW offers Finalize only while a background format runs, not by NeedsClosing.
      finalize = disc.BackgroundFormatStatus() == kBackgroundFormatInProgress;
      protect = ProtectCaption(ReadPwpStateDvdPlusRw(drive));
      break;
    case mmc::kProfileBdRSrm:
      format = shell_rules::BdRFormatable(drive, disc);
      // With PowCurrent true, BD-R never offers Finalize.
      finalize = !shell_rules::PowCurrent(drive) && drive.NeedsClosing();
      protect = ProtectCaption(ReadPwpStateBdPac(drive));
      break;
    case mmc::kProfileBdRe:
      erase = true;
      protect = ProtectCaption(ReadPwpStateBdPac(drive));
      break;
    default:
      // Other profiles get a default decision: Menu false and no commands.
      return {};
  }
  MenuDecision d;
  d.Menu = true;
  // The menu order is fixed here, not by the switch: a blank DVD+RW whose protection is off gets
  // Format, Erase, then Enable Write Protect.
  if (format) d.Commands.push_back({DiscCommand::Format, kStrFormat});
  if (erase) d.Commands.push_back({DiscCommand::Erase, kStrErase});
  if (finalize) d.Commands.push_back({DiscCommand::Finalize, kStrFinalize});
  if (protect) d.Commands.push_back({DiscCommand::WriteProtect, protect});
  return d;
}

}  // namespace provane
