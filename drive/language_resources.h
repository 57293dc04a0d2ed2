// The language of the windowed programs: the satellite resource catalog and
// help file chosen by the system's default language, and where they are found.
#pragma once

#include <windows.h>

#include <string>

// The language catalog and help file of one system language.
struct LanguageChoice {
  const char* Library = nullptr;  // satellite catalog file name, null: the program's own English
  const char* HelpFile = "OstrelDiscEn.chm";
};

// One of the eleven languages with a catalog, else the program's English.
LanguageChoice LanguageFor(LANGID language);

// The folder of the running program, ending in a slash.
std::string ProgramFolder();

// Loads the satellite catalog of `choice` from `folder` by its full path;
// null when the language has none or the file is missing or unreadable.
HMODULE LoadLanguageCatalog(const LanguageChoice& choice, const std::string& folder);
