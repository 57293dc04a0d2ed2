// DllMain, the two server entries and the module state.
#include "provane_module.h"

#include <atomic>
#include <memory>

#include "class_factory.h"
#include "language_resources.h"
#include "registry_key.h"

const CLSID CLSID_ProvaneShellExt = {0x83F5FE59, 0x3B67, 0x4E8F, {0x9B, 0x4A, 0xFB, 0x72, 0xFF, 0x72, 0xDA, 0x16}};

namespace provane {
namespace {

alignas(std::atomic_ref<UINT>::required_alignment) UINT g_moduleCount = 0;
HINSTANCE g_instance = nullptr;
HMODULE g_language = nullptr;
std::string g_pageTemplate;
bool g_havePageTemplate = false;
std::string g_installFolder;
std::unique_ptr<CScsiDrv> g_pageDrive;

}  // namespace

UINT* ModuleCountCell() { return &g_moduleCount; }
void AddModuleRef() { ++std::atomic_ref<UINT>(g_moduleCount); }
void ReleaseModuleRef() { --std::atomic_ref<UINT>(g_moduleCount); }
UINT ModuleRefs() { return std::atomic_ref<UINT>(g_moduleCount).load(); }

HINSTANCE ModuleInstance() { return g_instance; }

std::string LoadText(UINT id) {
  std::string text;
  if (g_language && ostrel::FindResourceString(g_language, id, &text)) return text;
  if (ostrel::FindResourceString(g_instance, id, &text)) return text;
  return "";
}

const std::string* LanguagePageTemplate() { return g_havePageTemplate ? &g_pageTemplate : nullptr; }
const std::string& InstallFolder() { return g_installFolder; }
CScsiDrv& PageDrive() { return *g_pageDrive; }

bool StartSuiteProgram(const std::string& program, const std::string& parameters) {
  if (program.empty() || g_installFolder.empty()) return false;
  const std::string path = g_installFolder + program;
  HINSTANCE result = ShellExecuteA(nullptr, "open", path.c_str(), parameters.c_str(), g_installFolder.c_str(),
                                   SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace provane

using namespace provane;

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_instance = instance;
    ostrel::RegisterModuleResources(instance, kProvaneCatalog);
    g_pageDrive = std::make_unique<CScsiDrv>();
    // Read with the access every user has: a key opened for full access
    // fails for users who are not administrators, and the folder would be
    // lost.
    g_installFolder = ReadInstallFolder();
    // The language library comes from the install folder by its full path,
    // never by a bare name along the search path.
    g_language = LoadLanguageCatalog(LanguageFor(GetSystemDefaultLangID()), g_installFolder);
    if (g_language) g_havePageTemplate = ostrel::FindResourceText(g_language, "DIALOG", kPageTemplateId, &g_pageTemplate);
  } else if (reason == DLL_PROCESS_DETACH) {
    g_pageTemplate.clear();
    g_havePageTemplate = false;
    if (g_language) FreeLibrary(g_language);
    g_language = nullptr;
    g_pageDrive.reset();
    ostrel::UnregisterModuleResources(instance);
  }
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_ProvaneShellExt)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) CDiscShellExtFactory();
  if (!factory) return E_OUTOFMEMORY;
  // The factory lives by its references: one for the query, dropped at once,
  // so a refused interface leaves nothing behind.
  factory->AddRef();
  const HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return ModuleRefs() == 0 ? S_OK : S_FALSE;
}
