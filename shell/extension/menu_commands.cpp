#include "menu_commands.h"

#include "disc_rules.h"
#include "drive_capabilities.h"
#include "provane_module.h"

namespace provane {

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
  bool format = true, erase = false, finalize = false;
  UINT protect = 0;
  switch (profiles.CurrentProfile()) {
    case 0x09:
    case 0x11:
    case 0x15:
    case 0x1B:
    case 0x21:
    case 0x2B:
      format = !discRead || disc.DiscStatus() == kDiscStatusEmpty;
      finalize = drive.NeedsClosing();
      break;
    case 0x16:
      format = !discRead || disc.DiscStatus() != kDiscStatusComplete;
      finalize = drive.NeedsClosing();
      break;
    case 0x0A:
      erase = true;
      finalize = drive.NeedsClosing();
      break;
    case 0x12: {
      const bool protectedDisc = drive.IsDvdRamPwpSet();
      format = erase = !protectedDisc;
      if (drive.CanUsePwp()) protect = protectedDisc ? kStrDisableProtect : kStrEnableProtect;
      break;
    }
    case 0x13:
    case 0x14:
      erase = true;
      finalize = drive.NeedsClosing();
      protect = ProtectCaption(ReadPwpStateDvdRw(drive));
      break;
    case 0x1A:
    case 0x2A:
      erase = true;
      finalize = disc.BackgroundFormatStatus() == kBackgroundFormatInProgress;
      protect = ProtectCaption(ReadPwpStateDvdPlusRw(drive));
      break;
    case 0x41:
      format = shell_rules::BdRFormatable(drive, disc);
      finalize = !shell_rules::PowCurrent(drive) && drive.NeedsClosing();
      protect = ProtectCaption(ReadPwpStateBdPac(drive));
      break;
    case 0x43:
      erase = true;
      protect = ProtectCaption(ReadPwpStateBdPac(drive));
      break;
    default:
      return {};
  }
  MenuDecision d;
  d.Menu = true;
  if (format) d.Commands.push_back({DiscCommand::Format, kStrFormat});
  if (erase) d.Commands.push_back({DiscCommand::Erase, kStrErase});
  if (finalize) d.Commands.push_back({DiscCommand::Finalize, kStrFinalize});
  if (protect) d.Commands.push_back({DiscCommand::WriteProtect, protect});
  return d;
}

}  // namespace provane
