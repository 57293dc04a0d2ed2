// Provane's test fixture: the library attached as the shell would load it
// (its entries called directly), an install folder whose programs only note
// how they were started, emulated drives, and the headless interface.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disc_shell_ext.h"
#include "ostrel/mmc/send_recorder.h"
#include "ostrel/ui/testing.h"
#include "provane_module.h"
#include "registry_key.h"
#include "shell_drives.h"

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, void*);
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
extern "C" HRESULT DllCanUnloadNow();

namespace provane_test {

using namespace shell_test;
namespace rec = ostrel::mmc::testing;
namespace ui = ostrel::ui::testing;

inline const HINSTANCE kInstance = reinterpret_cast<HINSTANCE>(0x7E570000);

// One start of a program of the install folder: its path, arguments and
// working folder, as the stand-in program noted them.
struct Started {
  std::string Program;
  std::string Arguments;
  std::string Folder;
};

class ProvaneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::UseHeadless();
    RemoveAllDrives();
    rec::ClearRecordedCommands();
    char tmpl[] = "/tmp/provane-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = std::string(tmpl) + "/";
    for (const char* program : {"OstrelFormat", "Erase", "Close", "Latchmere"}) PlantProgram(folder_, program);
    if (WithSuiteKey()) WriteSuiteKey(folder_);
    ASSERT_TRUE(DllMain(kInstance, DLL_PROCESS_ATTACH, nullptr));
  }
  void TearDown() override {
    EXPECT_EQ(DllCanUnloadNow(), S_OK) << "an object of the extension is still alive";
    DllMain(kInstance, DLL_PROCESS_DETACH, nullptr);
    std::string command = "rm -rf '" + folder_ + "'";
    (void)std::system(command.c_str());
  }
  virtual bool WithSuiteKey() const { return true; }

  // As the installer writes it (a lasting key).
  static void WriteSuiteKey(const std::string& folder) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSuiteKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, kInstallFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>(folder.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // A program that notes "<its path>|<arguments>|<working folder>" in the
  // log of the folder it lives in.
  static void PlantProgram(const std::string& folder, const std::string& name) {
    const std::string path = folder + name;
    std::ofstream out(path);
    out << "#!/bin/sh\necho \"$0|$*|$(pwd)/\" >> '" << folder << "started.log'\n";
    out.close();
    chmod(path.c_str(), 0755);
  }

  // The starts noted so far, waiting (bounded) until there are `count`.
  std::vector<Started> StartedPrograms(size_t count) const {
    std::vector<Started> out;
    ui::WaitFor([&] {
      out.clear();
      std::ifstream in(folder_ + "started.log");
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        Started s;
        std::getline(fields, s.Program, '|');
        std::getline(fields, s.Arguments, '|');
        std::getline(fields, s.Folder, '|');
        out.push_back(s);
      }
      return out.size() >= count;
    }, 10000);
    return out;
  }

  // A new extension object initialised with the selected `files`.
  static CDiscShellExt* NewExtension(const std::vector<std::string>& files) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_ProvaneShellExt, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IShellExtInit* init = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    factory->Release();
    if (!files.empty()) {
      IDataObject* data = ostrel::com::NewDropDataObject(files);
      EXPECT_EQ(init->Initialize(nullptr, data, nullptr), S_OK);
      data->Release();
    }
    return static_cast<CDiscShellExt*>(init);
  }

  static size_t CommandsTo(char letter) {
    size_t n = 0;
    for (const auto& c : rec::RecordedCommands())
      if (c.Letter == static_cast<uint8_t>(letter)) ++n;
    return n;
  }

  std::string folder_;
};

}  // namespace provane_test
