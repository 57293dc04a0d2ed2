// Resources and the system language.
//
// A program's resources (string tables, dialog templates, menus) are data: a
// catalog of text. The program's own English catalog is built in (registered
// at start with RegisterBuiltinResources); a satellite "resource library" of
// another language is a catalog file loaded by LoadLibraryA from a full path,
// or by bare name from the folder of the running program only. A library is
// never looked up along a search path and never runs as code.
//
// Catalog text:
//   OSTREL-RESOURCES 1
//   STRINGTABLE
//   101 "Format"
//   102 "Line one\nLine two"
//   END
//   DIALOG 100        (any other type: its lines are kept as they are)
//   ...
//   END
#pragma once

#include <string>

#include "ostrel/win32_sync.h"

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define MAKELANGID(primary, sub) (static_cast<WORD>((static_cast<WORD>(sub) << 10) | static_cast<WORD>(primary)))
#define PRIMARYLANGID(lang) (static_cast<WORD>(lang) & 0x3FF)
#define SUBLANGID(lang) (static_cast<WORD>(lang) >> 10)

HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags);
#define LoadLibrary LoadLibraryA
#define LoadLibraryEx LoadLibraryExA
BOOL FreeLibrary(HMODULE module);
// Null: the running program (its built-in resources).
HMODULE GetModuleHandleA(LPCSTR moduleName);
#define GetModuleHandle GetModuleHandleA
// Copies string `id` of `instance` (null: the program) into `buffer`; returns
// its length, 0 when the string is missing.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferLength);
#define LoadString LoadStringA

// The system's default language: the registry value "Default" (hex digits, as
// "0407") of HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\Language,
// else the environment variable OSTREL_LANGID, else US English (0x0409).
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultLangID();

namespace ostrel {
// Registers the running program's own catalog (its English resources).
void RegisterBuiltinResources(const char* catalogText);
// Registers the own catalog of a shared library loaded into the program
// (`module` is its instance handle), so that LoadStringA and FindResource*
// with that handle find the library's resources; a second call replaces them.
void RegisterModuleResources(HMODULE module, const char* catalogText);
void UnregisterModuleResources(HMODULE module);
// Finds a resource of `type` ("DIALOG", "MENU", ...) and `id` in `module`
// (null: the program); true with its lines when found.
bool FindResourceText(HMODULE module, const std::string& type, UINT id, std::string* text);
// Finds a string of `module` (null: the program).
bool FindResourceString(HMODULE module, UINT id, std::string* text);
}  // namespace ostrel
