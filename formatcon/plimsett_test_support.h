// An emulated drive with a disc for Plimsett's tests, the program run in this
// process with its standard streams in memory, and the disc's image checked
// by the independent UDF checker.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/mmc/disc_readout.h"
#include "ostrel/mmc/disc_state.h"
#include "ostrel/mmc/drive_store.h"
#include "ostrel/mmc/mmc_drive.h"
#include "plimsett.h"
#include "udfcheck.h"

namespace plimsett::testing {

struct RunOutput {
  int Exit = -1;
  std::vector<std::string> Lines;
  bool Has(const std::string& line) const {
    for (const auto& l : Lines)
      if (l == line) return true;
    return false;
  }
  std::string Text() const {
    std::string t;
    for (const auto& l : Lines) t += l + "\n";
    return t;
  }
};

// Standard input that runs `beforeFirstRead` when the program first reads
// from it (that is, at its first prompt), then gives `text`.
struct ScriptedInput {
  std::string Text;
  size_t At = 0;
  std::function<void()> BeforeFirstRead;
  bool Started = false;
};

inline ssize_t ReadScripted(void* cookie, char* buffer, size_t size) {
  auto* in = static_cast<ScriptedInput*>(cookie);
  if (!in->Started) {
    in->Started = true;
    if (in->BeforeFirstRead) in->BeforeFirstRead();
  }
  const size_t n = std::min(size, in->Text.size() - in->At);
  std::memcpy(buffer, in->Text.data() + in->At, n);
  in->At += n;
  return static_cast<ssize_t>(n);
}

inline RunOutput RunInProcess(const std::vector<std::string>& args, const std::string& input,
                              std::function<void()> atFirstPrompt = nullptr) {
  ScriptedInput in{input, 0, std::move(atFirstPrompt), false};
  cookie_io_functions_t io{ReadScripted, nullptr, nullptr, nullptr};
  FILE* inFile = fopencookie(&in, "r", io);
  char* outBuffer = nullptr;
  size_t outSize = 0;
  FILE* outFile = open_memstream(&outBuffer, &outSize);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  RunOutput r;
  {
    CConsole console(inFile, outFile, outFile);
    r.Exit = RunPlimsett(static_cast<int>(argv.size()), argv.data(), console);
  }
  std::fclose(inFile);
  std::fclose(outFile);
  std::istringstream lines(std::string(outBuffer, outSize));
  std::free(outBuffer);
  for (std::string l; std::getline(lines, l);) r.Lines.push_back(l);
  return r;
}

// Records the install folder (the build's bin, where "iso1" is) as the suite
// key's "Directory", as ostrel-setup does.
inline void RegisterInstallFolder(const std::string& folder) {
  HKEY key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Ostrel Disc", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                           static_cast<DWORD>(folder.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline std::string InstallFolder() {
  const char* bin = std::getenv("OSTREL_BIN");
  return bin != nullptr ? std::string(bin) + "/" : std::string();
}

class PlimsettDriveFixture : public ::testing::Test {
 protected:
  char letter_ = 'E';
  std::string discDir_;

  void SetUp() override {
    ASSERT_FALSE(InstallFolder().empty());
    RegisterInstallFolder(InstallFolder());
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    discDir_ = std::string(std::getenv("OSTREL_ROOT")) + "/disc-" + name;
    std::filesystem::create_directories(discDir_);
  }

  void MakeDrive(const std::string& model, bool helper = true) {
    ostrel::mmc::RemoveDrive(letter_, nullptr);
    std::string err;
    ASSERT_TRUE(ostrel::mmc::CreateDrive(letter_, model, helper ? -2 : -1, &err)) << err;
    // Long operations end at once on this instant drive.
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().LongOpMs = 0;
    s.Drive().BackgroundFormatMs = 600000;
    s.MarkDriveDirty();
  }
  void Insert(uint16_t profile, const std::string& state, uint32_t capacity) {
    ostrel::mmc::DiscState d;
    std::string err;
    ASSERT_TRUE(ostrel::mmc::MakeDisc(profile, state, capacity, 0, d, &err)) << err;
    ASSERT_TRUE(ostrel::mmc::InsertDisc(letter_, d, discDir_, &err)) << err;
    // The disc change's unit attentions go to this first command.
    const uint8_t tur[6] = {};
    for (int i = 0; i < 4; ++i) {
      ostrel::mmc::ScsiRequest q{tur, 6, ostrel::mmc::kDirNone, nullptr, 0};
      if ((ostrel::mmc::ExecuteScsi(letter_, q).Sense[2] & 0x0F) != 6) break;
    }
  }
  void AddFault(const ostrel::mmc::Fault& f) {
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().Faults.push_back(f);
    s.MarkDriveDirty();
  }
  ostrel::mmc::DiscState DiscNow() {
    ostrel::mmc::DiscState d;
    std::ifstream in(discDir_ + "/disc.state");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(ostrel::mmc::DiscState::Parse(text.str(), d));
    return d;
  }
  std::string ImagePath() const { return discDir_ + "/image"; }
  // The first `blocks` blocks of the disc as READ finds them (not the image
  // file, which on a BD-R in pseudo-overwrite keeps what was overwritten).
  std::string VolumeCopy(uint32_t blocks) {
    std::string path = discDir_ + "/volume.img", err;
    EXPECT_TRUE(ostrel::mmc::WriteDiscAsRead(letter_, path, &err)) << err;
    EXPECT_EQ(::truncate(path.c_str(), off_t(blocks) * 2048), 0);
    return path;
  }
  std::vector<uint8_t> ReadImage(uint32_t block, uint32_t count = 1) {
    std::vector<uint8_t> b(size_t(count) * 2048);
    int fd = ::open(ImagePath().c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, b.data(), b.size(), off_t(block) * 2048), ssize_t(b.size()));
    ::close(fd);
    return b;
  }
};

// The same on the virtual clock, for runs in this process.
class PlimsettDriveTest : public PlimsettDriveFixture {
 protected:
  ostrel::VirtualClockScope clock_;
};

}  // namespace plimsett::testing
