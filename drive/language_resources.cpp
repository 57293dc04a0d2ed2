/*
 * Chooses the satellite resource catalog and help file by exact system language ID and loads the
 * catalog from a given folder. LanguageFor searches a fixed table, and an ID not in it gives the
 * default: no catalog and the English help file. ProgramFolder gives the folder that
 * LoadLanguageCatalog expects.
 */
#include "language_resources.h"

namespace {

struct LanguageRow {
  LANGID Language;
  LanguageChoice Choice;
};

// Languages match on the whole LANGID. A variant such as 2055 is not in the table, so it gets the
// English default.
constexpr LanguageRow kLanguages[] = {
    {1028, {"TCRes.dll", "OstrelDiscTC.chm"}}, {1031, {"GeRes.dll", "OstrelDiscGe.chm"}},
    {1036, {"FrRes.dll", "OstrelDiscFr.chm"}}, {1040, {"ItRes.dll", "OstrelDiscIt.chm"}},
    {1041, {"JaRes.dll", "OstrelDiscJa.chm"}}, {1042, {"KoRes.dll", "OstrelDiscKo.chm"}},
    {1043, {"DuRes.dll", "OstrelDiscDu.chm"}}, {1049, {"RuRes.dll", "OstrelDiscRu.chm"}},
    {2052, {"SCRes.dll", "OstrelDiscSC.chm"}}, {2070, {"PoRes.dll", "OstrelDiscPo.chm"}},
    {3082, {"SpRes.dll", "OstrelDiscSp.chm"}},
};

}  // namespace

LanguageChoice LanguageFor(LANGID language) {
  for (const auto& row : kLanguages)
    if (row.Language == language) return row.Choice;
  return LanguageChoice{};
}

std::string ProgramFolder() {
  char path[MAX_PATH] = {};
  // GetModuleFileNameA returns the number of characters it wrote, so the string takes exactly the
  // path.
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  const size_t slash = p.find_last_of("/\\");
  // The last slash of either kind is kept. A path without one gives an empty string, which
  // LoadLanguageCatalog refuses.
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

HMODULE LoadLanguageCatalog(const LanguageChoice& choice, const std::string& folder) {
  // Returns null without any load for English, which has no catalog, and for an empty folder,
  // where the bare file name would otherwise be looked up along the search path.
  if (choice.Library == nullptr || folder.empty()) return nullptr;
  // By full path from the program's folder: a file of that name elsewhere on
  // a search path is never taken.
  return LoadLibraryA((folder + choice.Library).c_str());
}
