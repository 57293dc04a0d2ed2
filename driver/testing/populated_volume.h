// Test support: a foreign volume (made by newfs_udf) with files of a few
// shapes written into it by udfclient, the black-box tools of the udfclient
// package.
#pragma once

#include <string>
#include <vector>

#include "volume_fixture.h"

namespace udfdrv::testing {

bool HaveTool(const char* name);
// Runs a shell command; its output and error output, and its exit code in
// *code when asked.
std::string Shell(const std::string& command, int* code = nullptr);
// The name udfclient gives the volume in `image` (the one entry of its root
// listing); commands go to it. "" when udfclient does not read the image.
std::string UdfclientVolumeName(const std::string& image);

struct WrittenFile {
  std::string Path;  // inside the volume, '/' separated
  std::vector<UCHAR> Data;
};

class PopulatedVolume : public VolumeTest {
 public:
  void TearDown() override;
  // Makes the image with newfs_udf, writes the files into it with udfclient
  // and inserts it; skips the test when the tools are missing.
  void MakeForeignVolume();

  std::string dir_;
  std::vector<WrittenFile> files_;

 private:
  void MakeFiles();
  void Populate();
};

}  // namespace udfdrv::testing
