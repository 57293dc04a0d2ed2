// main() of every test binary: gives the process a private, empty state root
// (unless the caller already chose one), so that tests running in parallel
// never share registry hives, named objects, broadcast endpoints or discs.
// Child processes started by a test inherit it through OSTREL_ROOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string made;
  if (!std::getenv("OSTREL_ROOT")) {
    char tmpl[] = "/tmp/ostrel-test-XXXXXX";
    if (char* dir = mkdtemp(tmpl)) {
      made = dir;
      setenv("OSTREL_ROOT", dir, 1);
    }
  }
  int rc = RUN_ALL_TESTS();
  if (!made.empty() && !std::getenv("OSTREL_KEEP_ROOT")) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return rc;
}
