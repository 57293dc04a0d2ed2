/*
 * Test fixture support that puts a disc into an emulated writer K: from a UDF image file.
 * newfs_udf makes an empty volume in a temporary file, udfclient can then write random files into
 * it, and the image is inserted as the disc. SetUp must run before the Insert methods, and
 * InsertCopyInto copies image_, so a disc must be made first. data_ keeps every written file's
 * bytes for the tests to compare.
 */
#include "host_test_support.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "ostrel/mmc/drive_store.h"
#include "udf_test_support.h"
#include "udfclient_tools.h"
#include "volume_fixture.h"

namespace hosttest {

using udfdrv::testing::DiscSpec;

void HostTest::SetUp() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Drops a K: left behind by an earlier run; a failure here is ignored because there may be none.
  ostrel::mmc::RemoveDrive(kLetter, nullptr);
  std::string err;
  ASSERT_TRUE(ostrel::mmc::CreateDrive(kLetter, "dvd-rw-nomrw", -2, &err)) << err;
  image_ = udf::test::TempImagePath("host");
}

// Removes each extra drive and its image copy, then the image and the host folder of source files.
void HostTest::TearDown() {
  for (char letter : others_) {
    ostrel::mmc::RemoveDrive(letter, nullptr);
    std::remove((image_ + "." + letter).c_str());
  }
  std::remove(image_.c_str());
  if (!files_.empty()) std::filesystem::remove_all(files_);
}

namespace {
constexpr uint32_t kBlocks = 20000;  // udfclient finds no free space on much smaller newfs_udf volumes
// Passed in DiscSpec alongside the image's own kBlocks.
constexpr uint32_t kDiscBlocks = 40000;
}  // namespace

void HostTest::MakeEmptyImage() {
  // newfs_udf's exit code is not checked: the image file existing is the test, and the output is
  // shown only when it does not.
  std::string out = Shell("timeout 60 newfs_udf -L HOSTVOL -b 2048 -s " + std::to_string(kBlocks) + " '" + image_ + "'");
  ASSERT_TRUE(std::filesystem::exists(image_)) << out;
}

void HostTest::InsertEmptyDisc() {
  if (!HaveTool("newfs_udf")) GTEST_SKIP() << "the package udfclient is not installed";
  MakeEmptyImage();
  // An ASSERT inside MakeEmptyImage returns only from that helper, so its failure is checked here.
  if (HasFatalFailure()) return;
  udfdrv::testing::InsertImageDisc(kLetter, image_, kBlocks, DiscSpec{0x1A, model_, "complete", kDiscBlocks, 0});
}

void HostTest::InsertCopyInto(char letter) {
  ostrel::mmc::RemoveDrive(letter, nullptr);
  std::string err;
  ASSERT_TRUE(ostrel::mmc::CreateDrive(letter, "dvd-rw-nomrw", -2, &err)) << err;
  others_.push_back(letter);
  const std::string copy = image_ + "." + letter;
  std::filesystem::copy_file(image_, copy, std::filesystem::copy_options::overwrite_existing);
  udfdrv::testing::InsertImageDisc(letter, copy, kBlocks, DiscSpec{0x1A, model_, "complete", kDiscBlocks, 0});
}

void HostTest::InsertPopulatedDisc(unsigned seed) {
  // A 0-byte and a 5000-byte file at the root, and a 700000-byte file in "sub".
  InsertDiscWith({{"empty.txt", 0}, {"Long-File-Name.text", 5000}, {"sub/big.bin", 700000}}, seed);
}

void HostTest::InsertDiscWith(const std::vector<std::pair<std::string, size_t>>& files, unsigned seed) {
  if (!HaveTool("newfs_udf") || !HaveTool("udfclient")) GTEST_SKIP() << "the package udfclient is not installed";
  MakeEmptyImage();
  if (HasFatalFailure()) return;
  // Clears the source folder and contents of any earlier call on this fixture.
  if (!files_.empty()) std::filesystem::remove_all(files_);
  data_.clear();
  files_ = udf::test::TempImagePath("host-files");
  std::filesystem::create_directories(files_ + "/sub");
  // Seeded so the same seed gives the same bytes, and data_ matches what lands on the disc.
  std::mt19937 random(seed);
  std::string root, sub;
  for (auto [name, size] : files) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(files_ + "/" + name, std::ios::binary) << data;
    data_[name] = data;
    // A "sub/" prefix is stripped before the put, because the script has already changed into sub
    // on both sides.
    bool inSub = name.rfind("sub/", 0) == 0;
    (inSub ? sub : root) += "\\nput " + (inSub ? name.substr(4) : name);
  }
  std::string volume = udfdrv::testing::UdfclientVolume(image_);
  ASSERT_NE("", volume) << "udfclient does not read " << image_;
  // The "\\n" are literal backslash-n pairs that printf turns into newlines. For the populated
  // set, root is "\nput empty.txt\nput Long-File-Name.text" and sub is "\nput big.bin".
  std::string script = "cd " + volume + "\\nlcd " + files_ + "\\nmkdir sub" + root + "\\ncd sub\\nlcd sub" + sub + "\\nquit\\n";
  std::string out = Shell("printf '" + script + "' | timeout 120 udfclient -b 2048 -W '" + image_ + "'");
  // udfclient names a file it failed to write too: look for the failure.
  ASSERT_EQ(std::string::npos, out.find("couldn't add")) << out;
  // A full volume is reported in the output, not through the exit code.
  ASSERT_EQ(std::string::npos, out.find("No space left")) << out;
  udfdrv::testing::InsertImageDisc(kLetter, image_, kBlocks, DiscSpec{0x1A, model_, "complete", kDiscBlocks, 0});
}

}  // namespace hosttest
