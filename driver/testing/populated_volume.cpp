#include "populated_volume.h"

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "udf_test_support.h"

namespace udfdrv::testing {

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Shell(const std::string& command, int* code) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return out;
}

std::string UdfclientVolumeName(const std::string& image) {
  std::string out = Shell("printf 'ls\\nquit\\n' | timeout 60 udfclient -b 2048 '" + image + "'");
  size_t at = out.find("Directory listing of /\n");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at + 23);
  size_t begin = out.rfind(' ', end) + 1;
  return out.substr(begin, end - begin);
}

void PopulatedVolume::TearDown() {
  VolumeTest::TearDown();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// Files of a few shapes: empty, embedded, one extent, many blocks.
void PopulatedVolume::MakeFiles() {
  dir_ = udf::test::TempImagePath("files");
  std::filesystem::remove(dir_);
  std::filesystem::create_directories(dir_);
  std::mt19937 random(7);
  for (auto [name, size] : std::vector<std::pair<std::string, size_t>>{
           {"empty.txt", 0}, {"small.txt", 40}, {"page.bin", 5000}, {"big.bin", 300000}, {"huge.bin", 1200000}}) {
    WrittenFile w{name, std::vector<UCHAR>(size)};
    for (auto& b : w.Data) b = static_cast<UCHAR>(random());
    std::ofstream(dir_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(w.Data.data()), size);
    files_.push_back(w);
  }
}

// udfclient writes the files into the image: three at the root, two in dir1.
void PopulatedVolume::Populate() {
  std::string volume = UdfclientVolumeName(image_);
  ASSERT_NE("", volume) << "udfclient does not read " << image_;
  std::string script = "cd " + volume + "\\nlcd " + dir_ +
                       "\\nmkdir dir1\\nput empty.txt\\nput small.txt\\nput page.bin\\ncd dir1\\nput big.bin\\nput "
                       "huge.bin\\nquit\\n";
  std::string out = Shell("printf '" + script + "' | timeout 120 udfclient -b 2048 -W '" + image_ + "'");
  files_[3].Path = "dir1/big.bin";
  files_[4].Path = "dir1/huge.bin";
  ASSERT_NE(std::string::npos, out.find("huge.bin")) << out;
}

void PopulatedVolume::MakeForeignVolume() {
  if (!HaveTool("newfs_udf") || !HaveTool("udfclient")) GTEST_SKIP() << "the package udfclient is not installed";
  image_ = udf::test::TempImagePath("newfs");
  std::remove(image_.c_str());
  std::string out = Shell("timeout 60 newfs_udf -L NEWFS -b 2048 -s 20000 '" + image_ + "'");
  imageBlocks_ = 20000;
  MakeFiles();
  ASSERT_NO_FATAL_FAILURE(Populate());
  Insert(DiscSpec{0x1A, "dvd-rw", "complete", 20000, 0});
}

}  // namespace udfdrv::testing
