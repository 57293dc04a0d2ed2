#include "populated_volume.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "udf_test_support.h"

namespace udfdrv::testing {

ForeignFiles::~ForeignFiles() {
  if (!Dir.empty()) std::filesystem::remove_all(Dir);
}

namespace {

// Files of a few shapes: empty, embedded, one extent, many blocks.
void MakeFiles(ForeignFiles* f) {
  f->Dir = udf::test::TempImagePath("files");
  std::filesystem::remove(f->Dir);
  std::filesystem::create_directories(f->Dir);
  std::mt19937 random(7);
  for (auto [name, size] : std::vector<std::pair<std::string, size_t>>{
           {"empty.txt", 0}, {"small.txt", 40}, {"page.bin", 5000}, {"big.bin", 300000}, {"huge.bin", 1200000}}) {
    WrittenFile w{name, std::vector<UCHAR>(size)};
    for (auto& b : w.Data) b = static_cast<UCHAR>(random());
    std::ofstream(f->Dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(w.Data.data()), size);
    f->Files.push_back(w);
  }
}

// udfclient writes the files into the image: three at the root, two in dir1.
void Populate(const std::string& image, const ForeignFiles& f) {
  ASSERT_FALSE(UdfclientVolume(image).empty()) << "udfclient cannot read " << image;
  std::string out = UdfclientWrite(image, "lcd " + f.Dir +
                                               "\\nmkdir dir1\\nput empty.txt\\nput small.txt\\nput page.bin\\ncd "
                                               "dir1\\nput big.bin\\nput huge.bin");
  ASSERT_NE(std::string::npos, out.find("huge.bin")) << out;
}

}  // namespace

void MakeForeignVolume(VolumeTest& test, ForeignFiles* f) {
  if (!HaveTool("newfs_udf") || !HaveTool("udfclient")) GTEST_SKIP() << "the package udfclient is not installed";
  // The tools take seconds; the volume they make is kept for every test
  // process of this user (the files' bytes are the same each time; the
  // number in the name changes when the files do).
  static const std::string kept = (std::filesystem::temp_directory_path() /
                                   ("ostrel-foreign-volume-1-" + std::to_string(::getuid()) + ".img")).string();
  std::string& image = test.image_;
  image = udf::test::TempImagePath("newfs");
  std::remove(image.c_str());
  test.imageBlocks_ = 20000;
  MakeFiles(f);
  f->Files[3].Path = "dir1/big.bin";
  f->Files[4].Path = "dir1/huge.bin";
  if (!std::filesystem::exists(kept)) {
    Shell("timeout 60 newfs_udf -L NEWFS -b 2048 -s 20000 '" + image + "'");
    ASSERT_NO_FATAL_FAILURE(Populate(image, *f));
    std::string partial = kept + "." + std::to_string(::getpid());
    Shell("cp --sparse=always '" + image + "' '" + partial + "' && mv '" + partial + "' '" + kept + "'");
  } else {
    Shell("cp --sparse=always '" + kept + "' '" + image + "'");
  }
  test.Insert(DiscSpec{0x1A, "dvd-rw", "complete", 20000, 0});
}

}  // namespace udfdrv::testing
