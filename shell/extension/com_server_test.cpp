// Provane as a COM server: its entries, the interfaces of its object, the
// module count behind DllCanUnloadNow (with references dropped on other
// threads), the library loaded by full path through its class registration,
// and its language resources.
#include <thread>

#include "drive_capabilities.h"
#include "ostrel/com/server_library.h"
#include "provane_fixture.h"

namespace provane_test {
namespace {

using ComServerTest = ProvaneFixture;

TEST_F(ComServerTest, EntriesRefuseWhatTheyDoNotServeAndLeaveNothingBehind) {
  void* out = reinterpret_cast<void*>(1);
  const CLSID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // A factory asked for an interface it lacks is not kept alive.
  EXPECT_EQ(DllGetClassObject(CLSID_ProvaneShellExt, IID_IDataObject, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(DllGetClassObject(CLSID_ProvaneShellExt, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // Any outer object asks for aggregation, which the class does not support.
  EXPECT_EQ(factory->CreateInstance(factory, IID_IContextMenu, &out), CLASS_E_NOAGGREGATION);
  // An object asked for an interface it lacks is destroyed at once.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComServerTest, ObjectAnswersItsThreeInterfacesAsOneObject) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(DllGetClassObject(CLSID_ProvaneShellExt, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  factory->Release();
  void *init = nullptr, *menu = nullptr, *sheet = nullptr, *unknown2 = nullptr, *none = nullptr;
  EXPECT_EQ(unknown->QueryInterface(IID_IShellExtInit, &init), S_OK);
  EXPECT_EQ(unknown->QueryInterface(IID_IContextMenu, &menu), S_OK);
  EXPECT_EQ(unknown->QueryInterface(IID_IShellPropSheetExt, &sheet), S_OK);
  EXPECT_EQ(static_cast<IContextMenu*>(menu)->QueryInterface(IID_IUnknown, &unknown2), S_OK);
  EXPECT_EQ(unknown->QueryInterface(IID_IDataObject, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // IUnknown is the initialisation part, whichever part is asked.
  EXPECT_EQ(unknown2, init);
  EXPECT_EQ(static_cast<void*>(unknown), init);
  EXPECT_NE(menu, init);
  EXPECT_NE(sheet, init);
  EXPECT_EQ(static_cast<IShellPropSheetExt*>(sheet)->ReplacePage(0, nullptr, 0), E_FAIL);
  for (void* p : {init, menu, sheet, unknown2}) static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComServerTest, ReferencesDroppedOnTwoThreadsBalance) {
  CDiscShellExt* ext = NewExtension({});
  constexpr int kRounds = 20000;
  auto churn = [ext] {
    for (int i = 0; i < kRounds; ++i) {
      ext->AddRef();
      ext->Release();
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
  EXPECT_EQ(ext->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComServerTest, ShellLoadsTheLibraryByItsRegisteredFullPath) {
  MakeDrive('E', "dvd-rw");
  InsertDisc('E', 0x1A);
  const std::string library = std::string(std::getenv("OSTREL_BIN")) + "/Provane.so";
  ASSERT_TRUE(ostrel::com::RegisterInprocServer(CLSID_ProvaneShellExt, library));
  IClassFactory* factory = nullptr;
  HMODULE module = nullptr;
  ASSERT_EQ(ostrel::com::GetServerClassObject(CLSID_ProvaneShellExt, IID_IClassFactory,
                                              reinterpret_cast<void**>(&factory), &module),
            S_OK);
  auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(ostrel::com::GetServerProc(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  IShellExtInit* init = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
  factory->Release();
  IDataObject* data = ostrel::com::NewDropDataObject({"E:\\"});
  init->Initialize(nullptr, data, nullptr);
  data->Release();
  IContextMenu* menu = nullptr;
  ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
  HMENU popup = CreatePopupMenu();
  EXPECT_EQ(menu->QueryContextMenu(popup, 0, 1, 100, CMF_NORMAL), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 3));
  std::vector<std::string> items;
  for (const auto& item : ui::MenuItems(popup)) items.push_back(item.separator ? "-" : item.text);
  EXPECT_EQ(items, (std::vector<std::string>{"-", "Format Disc", "Erase Disc", "Enable Write Protect", "-"}));
  DestroyMenu(popup);
  EXPECT_EQ(canUnload(), S_FALSE);
  menu->Release();
  init->Release();
  EXPECT_EQ(canUnload(), S_OK);
  EXPECT_TRUE(ostrel::com::FreeServerLibrary(module));

  // The shell loads and frees an extension many times in one process: the
  // device openers the library registered went with it, and this program's
  // own copy of the extension registers and reaches the drive through its
  // own (no code of the freed library is run, nor destroyed).
  CDiscShellExt* own = NewExtension({"E:\\"});
  popup = CreatePopupMenu();
  EXPECT_EQ(own->QueryContextMenu(popup, 0, 1, 100, CMF_NORMAL), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 3));
  DestroyMenu(popup);
  own->Release();
}

TEST_F(ComServerTest, LanguageLibraryComesFromTheInstallFolderOnly) {
  MakeDrive('E', "cd-rw");
  InsertDisc('E', 0x09);
  auto reattach = [] {
    DllMain(kInstance, DLL_PROCESS_DETACH, nullptr);
    ASSERT_TRUE(DllMain(kInstance, DLL_PROCESS_ATTACH, nullptr));
  };
  auto firstItem = [this] {
    CDiscShellExt* ext = NewExtension({"E:\\"});
    HMENU popup = CreatePopupMenu();
    ext->QueryContextMenu(popup, 0, 1, 100, CMF_NORMAL);
    const auto items = ui::MenuItems(popup);
    DestroyMenu(popup);
    ext->Release();
    return items.size() > 1 ? items[1].text : std::string();
  };
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Default", 0, REG_SZ, reinterpret_cast<const BYTE*>("0407"), 5), ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string catalog = "OSTREL-RESOURCES 1\nSTRINGTABLE\n222 \"Datentraeger formatieren\"\nEND\n";
  // A German library elsewhere (the working folder) is never taken.
  const std::string elsewhere = folder_ + "cwd/";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  std::ofstream(elsewhere + "GeRes.dll") << catalog;
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(elsewhere.c_str()), 0);
  reattach();
  EXPECT_EQ(firstItem(), "Format Disc");
  // In the install folder it is.
  std::ofstream(folder_ + "GeRes.dll") << catalog;
  reattach();
  EXPECT_EQ(firstItem(), "Datentraeger formatieren");
  ASSERT_EQ(chdir(previous), 0);
}

TEST_F(ComServerTest, BdWriteProtectionIsReadFromTheWriteProtectionStatusOrThePacList) {
  MakeDrive('E', "bd");
  InsertDisc('E', 0x43, "formatted", [](mmc::DiscState& d) { d.PersistentWriteProtect = true; });
  // The drive's own answers: the write protection status says "on".
  CScsiDrv drive;
  ASSERT_TRUE(drive.InitAspi());
  drive.SelectDevice('E');
  EXPECT_EQ(provane::ReadPwpStateBdPac(drive), 2);
  // A firmware that cannot send the status structure: the PAC list decides.
  struct PacCase {
    const char* Name;
    bool KeepDwp;
    uint16_t HeaderLength;  // 0: as the drive says
    int State;
  };
  const PacCase cases[] = {{"DWP listed", true, 0, 1},
                           {"no DWP", false, 0, 0},
                           {"length beyond what was read", true, 0xFFFF, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    rec::SetAnswerRewriter([&c](const std::vector<uint8_t>& cdb, uint8_t* data, uint32_t length) {
      if (cdb[0] != 0xAD) return;
      if (cdb[7] == 0xFF) {
        for (uint32_t at = 4; at + 4 <= length; at += 4)
          if (data[at] == 0xC0) data[at + 1] &= 0x7F;  // SEND no longer listed
      } else if (cdb[7] == 0x30 && length >= 8) {
        if (!c.KeepDwp) std::memcpy(data + 4, "XWP", 3);
        if (c.HeaderLength) SetBE16(data, c.HeaderLength);
      }
    });
    EXPECT_EQ(provane::ReadPwpStateBdPac(drive), c.State);
  }
  rec::SetAnswerRewriter(nullptr);
}

}  // namespace
}  // namespace provane_test
