// Test support: a foreign volume (made by newfs_udf) with files of a few
// shapes written into it by udfclient, the black-box tools of the udfclient
// package.
#pragma once

#include <string>
#include <vector>

#include "udfclient_tools.h"
#include "volume_fixture.h"

namespace udfdrv::testing {

struct WrittenFile {
  std::string Path;  // inside the volume, '/' separated
  std::vector<UCHAR> Data;
};

// The files of the foreign volume and the folder udfclient takes them from.
struct ForeignFiles {
  std::string Dir;
  std::vector<WrittenFile> Files;
  ~ForeignFiles();
};

// Makes the image with newfs_udf, writes the files into it with udfclient
// and inserts it into the test's drive; skips the test when the tools are
// missing.
void MakeForeignVolume(VolumeTest& test, ForeignFiles* files);

class PopulatedVolume : public VolumeTest {
 public:
  void MakeForeignVolume() { testing::MakeForeignVolume(*this, &foreign_); }

  ForeignFiles foreign_;
  std::vector<WrittenFile>& files_ = foreign_.Files;
};

}  // namespace udfdrv::testing
