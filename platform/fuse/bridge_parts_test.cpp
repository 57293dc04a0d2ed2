// The bridge's own parts: the status table, the inode table and the name
// conversion.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "inode_table.h"
#include "nt/ntstatus.h"
#include "nt_bridge.h"
#include "status_errno.h"

using namespace ostrel::fuse;

TEST(StatusErrnoTest, StatusesMapToTheErrnoACallerExpects) {
  struct Row {
    NTSTATUS Status;
    int Errno;
  } rows[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_ACCESS_DENIED, EACCES},
      {STATUS_NOT_A_DIRECTORY, ENOTDIR},
      {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
      {STATUS_NO_MEDIA_IN_DEVICE, ENOMEDIUM},
      {STATUS_WRONG_VOLUME, ENOMEDIUM},
      {STATUS_UNRECOGNIZED_VOLUME, EMEDIUMTYPE},
      {STATUS_SHARING_VIOLATION, EBUSY},
      {STATUS_DISK_FULL, ENOSPC},
      {STATUS_INVALID_DEVICE_REQUEST, ENOSYS},
      {STATUS_END_OF_FILE, 0},
      {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
      {STATUS_FILE_CORRUPT_ERROR, EUCLEAN},
      {STATUS_NO_MORE_FILES, ENOENT},
      {STATUS_DEVICE_DATA_ERROR, EIO},          // not in the table: EIO
      {NTSTATUS(0xC0FFEE00), EIO},              // unknown error
      {NTSTATUS(0x80001234), EIO},              // unknown warning: not taken for success
  };
  for (const Row& r : rows) EXPECT_EQ(r.Errno, NtStatusToErrno(r.Status)) << std::hex << r.Status;
}

TEST(InodeTableTest, AFileIdKeepsOneInodeWhileTheKernelHoldsLookups) {
  CInodeTable t;
  EXPECT_EQ(u"\\", t.Path(CInodeTable::kRoot).value());
  EXPECT_EQ(CInodeTable::kRoot, t.Enter(77, u"\\")) << "the root is found by its path";
  uint64_t a = t.Enter(100, u"\\dir\\a.txt");
  EXPECT_GT(a, CInodeTable::kRoot);
  EXPECT_EQ(a, t.Enter(100, u"\\DIR\\A.TXT")) << "another spelling of the same file";
  EXPECT_EQ(u"\\dir\\a.txt", t.Path(a).value());
  uint64_t b = t.Enter(200, u"\\b");
  EXPECT_NE(a, b);
  t.Forget(a, 1);
  EXPECT_TRUE(t.Path(a).has_value()) << "one lookup is left";
  t.Forget(a, 5);
  EXPECT_FALSE(t.Path(a).has_value());
  EXPECT_NE(a, t.Enter(100, u"\\dir\\a.txt")) << "a forgotten number is not given again";
  t.Forget(CInodeTable::kRoot, 10);
  EXPECT_TRUE(t.Path(CInodeTable::kRoot).has_value()) << "the root stays";
  t.Forget(9999, 1);  // unknown: ignored
  EXPECT_EQ(3u, t.Size());
}

// A name a listing hands out (no file id known) and a later lookup of it,
// or the other way round, are one inode: ls -i and stat agree.
TEST(InodeTableTest, AListedNameAndItsLookupShareOneInode) {
  CInodeTable t;
  uint64_t listed = t.EnterListed(u"\\d\\x");
  EXPECT_EQ(listed, t.Enter(10, u"\\d\\x")) << "the lookup finds the listed name";
  EXPECT_EQ(listed, t.Enter(10, u"\\D\\X")) << "and its file id now binds it";
  EXPECT_EQ(listed, t.EnterListed(u"\\d\\x")) << "listed again";
  uint64_t looked = t.Enter(20, u"\\d\\y");
  EXPECT_EQ(looked, t.EnterListed(u"\\d\\y")) << "a looked-up name listed later";
  // A path bound to one file id does not take another's: the disc changed.
  uint64_t other = t.Enter(30, u"\\d\\y");
  EXPECT_NE(looked, other);
  t.Forget(listed, 4);
  EXPECT_FALSE(t.Path(listed).has_value());
  EXPECT_NE(listed, t.EnterListed(u"\\d\\x")) << "a forgotten name is a new inode";
  std::vector<uint64_t> all;
  t.ForEach([&](uint64_t inode) { all.push_back(inode); });
  EXPECT_EQ(t.Size(), all.size());
}

// Another volume: every inode but the root goes, with the names the kernel
// keeps of it; the kernel's late forgets of the old numbers change nothing.
TEST(InodeTableTest, AnotherVolumeForgetsEveryInodeButTheRoot) {
  CInodeTable t;
  uint64_t dir = t.Enter(10, u"\\d");
  uint64_t file = t.EnterListed(u"\\d\\x");
  std::vector<CInodeTable::Dropped> dropped = t.ForgetVolume();
  ASSERT_EQ(2u, dropped.size());
  for (const CInodeTable::Dropped& d : dropped) {
    const bool isDir = d.Inode == dir;
    EXPECT_EQ(isDir ? CInodeTable::kRoot : dir, d.Parent);
    EXPECT_EQ(isDir ? u"d" : u"x", d.Name);
  }
  EXPECT_FALSE(t.Path(dir).has_value());
  EXPECT_FALSE(t.Path(file).has_value());
  EXPECT_TRUE(t.Path(CInodeTable::kRoot).has_value());
  uint64_t again = t.Enter(10, u"\\d");
  EXPECT_NE(dir, again) << "an old number is never given again";
  t.Forget(dir, 5);
  EXPECT_TRUE(t.Path(again).has_value());
  EXPECT_EQ(2u, t.Size());
}

TEST(NameConversionTest, Utf8AndUtf16RoundTripAndMalformedInputIsRefused) {
  for (std::string name : {"plain.txt", "Gr\xC3\xBC\xC3\x9F" "e", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80 smile"}) {
    std::u16string wide;
    ASSERT_TRUE(Utf8ToUtf16(name, &wide)) << name;
    EXPECT_EQ(name, Utf16ToUtf8(wide.data(), wide.size()));
  }
  std::u16string wide;
  EXPECT_TRUE(Utf8ToUtf16("\xF0\x9F\x98\x80", &wide));
  EXPECT_EQ(2u, wide.size()) << "a surrogate pair";
  for (std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xC3", "\x80", "\xFF"})
    EXPECT_FALSE(Utf8ToUtf16(bad, &wide)) << "overlong, surrogate, too large, cut or stray";
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ("a\xEF\xBF\xBD" "b", Utf16ToUtf8(lone, 3)) << "a lone surrogate shows as U+FFFD";
}
