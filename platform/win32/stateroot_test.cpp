// The state roots, the ones the suite picks by itself (under
// $XDG_STATE_HOME, under $HOME, and the fallback in the shared temporary
// folder) and the one OSTREL_ROOT names: a folder another user planted under
// its name is refused, one of the user's own is made private, a folder inside
// that is a link is refused too, and temporary files never open through a
// name that exists.
#include "ostrel/stateroot.h"

#include "ostrel/win32_messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

namespace {

namespace fs = std::filesystem;

enum class Picked { TempFolder, Home, XdgStateHome, Named };

const char* Name(Picked p) {
  switch (p) {
    case Picked::TempFolder: return "temp_folder";
    case Picked::Home: return "home";
    case Picked::XdgStateHome: return "xdg_state_home";
    case Picked::Named: return "named_by_ostrel_root";
  }
  return "?";
}
void PrintTo(Picked p, std::ostream* os) { *os << Name(p); }

class PickedRoot : public ::testing::Test {
 protected:
  void Use(Picked picked) {
    picked_ = picked;
    base_ = std::string(std::getenv("OSTREL_ROOT")) + "/picked";
    fs::remove_all(base_);
    fs::create_directories(base_);
    switch (picked) {
      case Picked::TempFolder: root_ = base_ + "/ostrel-" + std::to_string(getuid()); break;
      case Picked::Home: root_ = base_ + "/.local/state/ostrel"; break;
      case Picked::XdgStateHome: root_ = base_ + "/state/ostrel"; break;
      case Picked::Named: root_ = base_ + "/named"; break;
    }
    elsewhere_ = base_ + "/elsewhere";
  }
  // Runs StateRoot() and a settings write in a child process with only the
  // variable that names or picks the root under test; its exit code. With
  // `folder`, a folder of the root is asked for (StateDir) and the settings
  // written there.
  int RunPicked(const char* folder = nullptr) {
    const pid_t child = fork();
    if (child == 0) {
      unsetenv("OSTREL_ROOT");
      if (picked_ == Picked::Named) setenv("OSTREL_ROOT", root_.c_str(), 1);
      unsetenv("XDG_STATE_HOME");
      unsetenv("HOME");
      setenv("TMPDIR", base_.c_str(), 1);
      if (picked_ == Picked::Home) setenv("HOME", base_.c_str(), 1);
      if (picked_ == Picked::XdgStateHome) setenv("XDG_STATE_HOME", (base_ + "/state").c_str(), 1);
      ostrel::ResetStateRootForTests();
      const std::string& root = ostrel::StateRoot();
      const std::string where = folder ? ostrel::StateDir(folder) : root;
      _exit(root == root_ && ostrel::AtomicWriteFile(where + "/settings", "mine") ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  Picked picked_ = Picked::TempFolder;
  std::string base_, root_, elsewhere_;
};

class FreshRoot : public PickedRoot, public ::testing::WithParamInterface<Picked> {};

TEST_P(FreshRoot, IsCreatedPrivateAndUsed) {
  Use(GetParam());
  EXPECT_EQ(RunPicked(), 0);
  struct stat st {};
  ASSERT_EQ(lstat(root_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(root_ + "/settings"));
  EXPECT_EQ(RunPicked(), 0);  // and taken again
}

// A root of the user's own that others may read (0755, as a folder made
// under umask 022 is) is taken as it is; a folder of the suite's inside it
// that others may read is made private.
TEST_P(FreshRoot, OfTheUsersOwnIsTakenAndItsFoldersMadePrivate) {
  Use(GetParam());
  fs::create_directories(root_ + "/mmc");
  for (const std::string& dir : {root_, root_ + "/mmc"}) ASSERT_EQ(chmod(dir.c_str(), 02755), 0);
  EXPECT_EQ(RunPicked("mmc"), 0);
  struct stat st {};
  ASSERT_EQ(lstat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  ASSERT_EQ(lstat((root_ + "/mmc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(root_ + "/mmc/settings"));
}

// A folder of the root that is a link (planted while the root was open to
// others) is refused with a message, never written through.
TEST_P(FreshRoot, RefusesAFolderThatIsALink) {
  Use(GetParam());
  fs::create_directories(root_);
  fs::create_directories(elsewhere_);
  fs::create_directory_symlink(elsewhere_, root_ + "/registry");
  EXPECT_EQ(RunPicked("registry"), ostrel::kExitUnsafeStateRoot);
  EXPECT_FALSE(fs::exists(elsewhere_ + "/settings"));
}

// The root removed while the process runs (a test's at its end, a thread
// still at work): a folder asked for then is no unsafe one; the process
// goes on.
TEST_F(PickedRoot, AFolderAskedForAfterTheRootWentEndsNothing) {
  Use(Picked::Named);
  const pid_t child = fork();
  if (child == 0) {
    setenv("OSTREL_ROOT", root_.c_str(), 1);
    ostrel::ResetStateRootForTests();
    const std::string root = ostrel::StateRoot();
    std::error_code ec;
    fs::remove_all(root, ec);
    const std::string dir = ostrel::StateDir("broadcast");
    _exit(dir == root + "/broadcast" && !fs::exists(dir) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

INSTANTIATE_TEST_SUITE_P(EveryRoot, FreshRoot,
                         ::testing::Values(Picked::TempFolder, Picked::Home, Picked::XdgStateHome, Picked::Named),
                         [](const ::testing::TestParamInfo<Picked>& i) { return std::string(Name(i.param)); });

struct Planted {
  const char* Name;
  std::function<void(const std::string& root, const std::string& elsewhere)> Plant;
  bool NeedsRoot;  // chown to another user
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.Name; }

class PlantedRoot : public PickedRoot, public ::testing::WithParamInterface<std::tuple<Picked, Planted>> {};

TEST_P(PlantedRoot, IsRefusedAndNothingIsWrittenThere) {
  const auto& [picked, planted] = GetParam();
  if (planted.NeedsRoot && geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  Use(picked);
  fs::create_directories(elsewhere_);
  fs::create_directories(fs::path(root_).parent_path());
  planted.Plant(root_, elsewhere_);
  EXPECT_EQ(RunPicked(), ostrel::kExitUnsafeStateRoot);
  EXPECT_FALSE(fs::exists(elsewhere_ + "/settings"));
  EXPECT_FALSE(fs::exists(root_ + "/settings"));
}

INSTANTIATE_TEST_SUITE_P(
    ByAnotherUser, PlantedRoot,
    ::testing::Combine(
        ::testing::Values(Picked::TempFolder, Picked::Home, Picked::XdgStateHome, Picked::Named),
        ::testing::Values(
            Planted{"symlink_to_a_folder",
                    [](const std::string& r, const std::string& e) {
                      chmod(e.c_str(), 0777);  // as another user's open folder
                      fs::create_directory_symlink(e, r);
                    },
                    false},
            Planted{"world_writable_folder",
                    [](const std::string& r, const std::string&) {
                      fs::create_directory(r);
                      chmod(r.c_str(), 0777);
                    },
                    false},
            Planted{"sticky_world_writable_folder",
                    [](const std::string& r, const std::string&) {
                      fs::create_directory(r);
                      chmod(r.c_str(), 01777);
                    },
                    false},
            Planted{"group_writable_folder",
                    [](const std::string& r, const std::string&) {
                      fs::create_directory(r);
                      chmod(r.c_str(), 0770);
                    },
                    false},
            Planted{"a_file", [](const std::string& r, const std::string&) { ASSERT_TRUE(ostrel::AtomicWriteFile(r, "x")); },
                    false},
            Planted{"folder_of_another_owner",
                    [](const std::string& r, const std::string&) {
                      fs::create_directory(r);
                      chmod(r.c_str(), 0700);
                      ASSERT_EQ(chown(r.c_str(), 65534, 65534), 0);
                    },
                    true})),
    [](const ::testing::TestParamInfo<std::tuple<Picked, Planted>>& i) {
      return std::string(Name(std::get<0>(i.param))) + "_" + std::get<1>(i.param).Name;
    });

// A temporary name that exists, as a link planted to a file elsewhere, is
// replaced, never written through.
TEST(TempFile, IsCreatedAfreshAndNeverThroughALink) {
  const std::string dir = std::string(std::getenv("OSTREL_ROOT")) + "/tempfile";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(ostrel::AtomicWriteFile(dir + "/target", "theirs"));
  fs::create_symlink(dir + "/target", dir + "/state.tmp");
  const int fd = ostrel::CreateTempFile(dir + "/state.tmp");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "mine", 4), 4);
  close(fd);
  std::string target, temp;
  ASSERT_TRUE(ostrel::ReadWholeFile(dir + "/target", target));
  ASSERT_TRUE(ostrel::ReadWholeFile(dir + "/state.tmp", temp));
  EXPECT_EQ(target, "theirs");
  EXPECT_EQ(temp, "mine");
  EXPECT_FALSE(fs::is_symlink(dir + "/state.tmp"));
}

// A root of the longest length allowed still carries broadcasts between
// endpoints of the longest names; one character more is refused at once with
// a message instead of leaving the programs deaf to one another's notices.
int RunWithRootOfLength(size_t length) {
  std::string root = std::string(std::getenv("OSTREL_ROOT")) + "/long-";
  root.append(length - root.size(), 'r');
  const pid_t child = fork();
  if (child == 0) {
    setenv("OSTREL_ROOT", root.c_str(), 1);
    ostrel::ResetStateRootForTests();
    ostrel::BroadcastEndpoint mine(ostrel::BroadcastEndpoint::Kind::Application);
    DEV_BROADCAST_HDR record{};
    record.dbch_size = sizeof record;
    record.dbch_devicetype = DBT_DEVTYP_OEM;
    DWORD toApps = BSM_APPLICATIONS;
    BroadcastSystemMessageA(BSF_POSTMESSAGE, &toApps, WM_DEVICECHANGE, 0x8000, reinterpret_cast<LPARAM>(&record));
    ostrel::BroadcastMessage m;
    _exit(mine.Receive(&m, 5000) && m.wParam == 0x8000 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StateRootLength, TheLongestAllowedRootCarriesBroadcastsAndALongerOneIsRefused) {
  EXPECT_EQ(RunWithRootOfLength(ostrel::kMaxStateRootLength), 0);
  EXPECT_EQ(RunWithRootOfLength(ostrel::kMaxStateRootLength + 1), ostrel::kExitStateRootTooLong);
}

}  // namespace
