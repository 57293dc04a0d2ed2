// The context menu's commands: the four disc commands with their programs,
// and which of them a disc gets, by its profile and state.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "SCSIDrv.h"

namespace provane {

enum class DiscCommand { Format, Erase, Finalize, WriteProtect };

struct MenuCommand {
  std::string Program;
  std::string Arguments;
  std::string Caption;
  std::u16string Verb;
};

// A disc command as the menu offers it: for Write protect, the caption's
// string id (213 enable, 214 disable).
struct MenuChoice {
  DiscCommand Command;
  UINT CaptionId;
};

// The command's program (in the install folder), arguments and verb.
MenuCommand MakeMenuCommand(const MenuChoice& choice);

// The commands for the disc in the drive, in menu order; `menu` false when
// the profile gets no menu at all. The drive is selected and known free.
struct MenuDecision {
  bool Menu = false;
  std::vector<MenuChoice> Commands;
};
MenuDecision DecideMenuCommands(CScsiDrv& drive);

}  // namespace provane
