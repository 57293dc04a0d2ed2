// Test support: the readers written by others (udfdump from udfclient, 7-Zip)
// run as black boxes on a volume image, where they are installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace plimsett::testing {

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string RunTool(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// udfdump finds the volume by its label, dumps the root and reports no
// error; 7z (which opens no sparable volume) lists it as UDF with that label.
inline void ExpectOutsideReadersOpen(const std::string& image, const std::string& label, bool sevenZipReads) {
  if (HaveTool("udfdump")) {
    const std::string dump = RunTool("timeout 60 udfdump -b 2048 -t '" + image + "'");
    EXPECT_NE(dump.find("contains logical volume  `" + label + "`"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Root dir dump"), std::string::npos) << dump;
    for (const char* bad : {"error", "Error", "bailing", "corrupt"})
      EXPECT_EQ(dump.find(bad), std::string::npos) << dump;
  }
  if (sevenZipReads && HaveTool("7z")) {
    const std::string list = RunTool("timeout 60 7z l '" + image + "'");
    EXPECT_NE(list.find("Type = Udf"), std::string::npos) << list;
    EXPECT_NE(list.find("VolumeId: " + label), std::string::npos) << list;
  }
}

}  // namespace plimsett::testing
