// Provane's module state: the count of live objects, the library's own and
// language resources, the install folder and the drive object of the pages.
#pragma once

#include <windows.h>

#include <string>

#include "SCSIDrv.h"
#include "objbase.h"

extern const char* const kProvaneCatalog;

// {83F5FE59-3B67-4E8F-9B4A-FB72FF72DA16}
extern const CLSID CLSID_ProvaneShellExt;

namespace provane {

// String ids of the library's resources.
enum StringId : UINT {
  kStrTitle = 210,
  kStrEnableProtect = 213,
  kStrDisableProtect = 214,
  kStrYes = 220,
  kStrFormat = 222,
  kStrFinalize = 223,
  kStrErase = 224,
  kStrUnknownDisc = 225,
  kStrNoDisc = 226,
  kStrDriveInUse = 227,
};
inline constexpr UINT kPageTemplateId = 113;

// Live factories and extension objects, and pages (they count through the
// sheet's reference parent). Changed atomically: pages are released on other
// threads than the one that made them.
UINT* ModuleCountCell();
void AddModuleRef();
void ReleaseModuleRef();
UINT ModuleRefs();

HINSTANCE ModuleInstance();
// The text of `id`: the language library's when it has one, else our own.
std::string LoadText(UINT id);
// The language library's page template, null when it supplies none.
const std::string* LanguagePageTemplate();
// The install folder, ending in a separator; "" when it could not be read.
const std::string& InstallFolder();
// The drive object the pages share; used under a claim for each page's drive.
CScsiDrv& PageDrive();

// Starts `program` of the install folder by its full path with `parameters`;
// nothing is started when the install folder is unknown (a bare name would
// be found wherever the search path leads). True when it started.
bool StartSuiteProgram(const std::string& program, const std::string& parameters);

}  // namespace provane
