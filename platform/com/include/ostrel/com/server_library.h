// In-process servers: shared libraries loaded by their full path, as the
// shell loads an extension registered under its class identifier.
#pragma once

#include <string>
#include <vector>

#include "objbase.h"

namespace ostrel::com {

// Loads the shared library at `path` (a full path; a bare name or a relative
// path is refused, so no search path is ever used) and calls its DllMain for
// the process attach. Null on failure.
HMODULE LoadServerLibrary(const std::string& path);
// An exported function of a loaded server; null when it has none.
void* GetServerProc(HMODULE module, const char* name);
// Calls DllMain for the process detach and unloads the library.
BOOL FreeServerLibrary(HMODULE module);

// "{8-4-4-4-12}" in upper case, and back (either case); false for other text.
std::string GuidText(REFGUID guid);
bool ParseGuid(const std::string& text, GUID* guid);

// The class identifiers of the handlers registered for drives, as the shell
// finds them: the default values of the subkeys of
// HKEY_CLASSES_ROOT\Drive\shellex\<kind> ("ContextMenuHandlers",
// "PropertySheetHandlers").
std::vector<CLSID> DriveHandlers(const std::string& kind);
bool RegisterDriveHandler(const std::string& kind, const std::string& name, REFCLSID clsid);

// The shell's way to an extension: the library named by the default value of
// HKEY_CLASSES_ROOT\CLSID\{class}\InprocServer32 is loaded by that full path
// and its DllGetClassObject asked for `iid`. `module` receives the library
// (null on failure) for DllCanUnloadNow and FreeServerLibrary.
HRESULT GetServerClassObject(REFCLSID clsid, REFIID iid, void** out, HMODULE* module);
// Writes that registration (what an installer does).
bool RegisterInprocServer(REFCLSID clsid, const std::string& libraryPath);

}  // namespace ostrel::com
