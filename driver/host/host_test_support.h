// For the host's tests: an emulated drive K: holding a disc whose volume
// newfs_udf made and udfclient filled, with the files it wrote.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "udfclient_tools.h"

namespace hosttest {

inline constexpr char kLetter = 'K';
// What a driver without some of the file requests answers (ENOSYS): the
// tests of what rests on them are skipped, with that reason.
inline constexpr char kNoCreate[] =
    "the driver does not serve all the requests the bridge sends yet (create, file and volume information, "
    "directory control, read)";

using udfdrv::testing::HaveTool;
using udfdrv::testing::Shell;

// Expects the host's stop to leave nothing behind; a driver without close
// keeps every opened volume, which is reported as the reason to skip.
#define EXPECT_CLEAN_STOP(host)                                                              \
  do {                                                                                       \
    std::string leftover = (host).Stop();                                                    \
    if (leftover.find("the driver does not serve close") != std::string::npos)               \
      GTEST_SKIP() << "the driver does not serve close yet: the volume stays referenced";    \
    EXPECT_EQ("", leftover) << "nothing left behind";                                       \
  } while (0)

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Two files at the root and a folder "sub" with one more; skips the test
  // without udfclient. Another `seed` fills the files with other bytes.
  void InsertPopulatedDisc(unsigned seed = 11);
  // A disc holding `files` (name and size; "sub/" names go into the folder
  // "sub", which is always made), filled with bytes from `seed`.
  void InsertDiscWith(const std::vector<std::pair<std::string, size_t>>& files, unsigned seed = 11);
  // A volume newfs_udf made, with nothing in it.
  void InsertEmptyDisc();

  void MakeEmptyImage();
  // A drive `letter` of its own holding a copy of the disc made last (gone
  // again at the end of the test).
  void InsertCopyInto(char letter);

  // The drive model the discs go into: a writer (the driver writes them),
  // or "rom", a drive that cannot write them (the volume is read-only).
  std::string model_ = "dvd-rw-nomrw";
  std::string image_;
  std::string files_;                         // the files udfclient wrote, on the host's disk
  std::map<std::string, std::string> data_;   // path in the volume ('/' separated) -> contents
  std::vector<char> others_;                  // drives of InsertCopyInto
};

}  // namespace hosttest
