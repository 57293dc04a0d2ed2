// For the host's tests: an emulated drive K: holding a disc whose volume
// newfs_udf made and udfclient filled, with the files it wrote.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace hosttest {

inline constexpr char kLetter = 'K';
// What a driver without the file requests answers: the tests of what rests
// on them are skipped, with that reason.
inline constexpr char kNoCreate[] = "the driver does not serve create yet";

bool HaveTool(const char* name);
// Runs a shell command; its output (both streams) and exit code.
std::string Shell(const std::string& command, int* code = nullptr);

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Two files at the root and a folder "sub" with one more; skips the test
  // without udfclient.
  void InsertPopulatedDisc();
  // A volume newfs_udf made, with nothing in it.
  void InsertEmptyDisc();

  void MakeEmptyImage();

  std::string image_;
  std::string files_;                         // the files udfclient wrote, on the host's disk
  std::map<std::string, std::string> data_;   // path in the volume ('/' separated) -> contents
};

}  // namespace hosttest
