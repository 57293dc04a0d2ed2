// The bridge's own parts: the status table, the inode table and the name
// conversion.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "inode_table.h"
#include "nt_bridge.h"
#include "status_errno.h"

using namespace ostrel::fuse;

// Each status as the number an NT file system returns, written out here, so
// that a wrong constant is caught as well as a wrong row; beside it the errno
// a Linux program acts on.
TEST(StatusErrnoTest, StatusesMapToTheErrnoACallerExpects) {
  struct Row {
    uint32_t Status;
    int Errno;
    const char* What;
  } rows[] = {
      {0x00000000, 0, "success"},
      {0x40001234, 0, "an unknown informational status is a success"},
      {0xC0000011, 0, "end of file: a read at or past the end reads nothing"},
      {0xC000000F, ENOENT, "no such file"},
      {0xC0000034, ENOENT, "object name not found"},
      {0xC000003A, ENOENT, "object path not found"},
      {0x80000006, ENOENT, "no more files"},
      {0xC0000022, EACCES, "access denied"},
      {0xC0000103, ENOTDIR, "not a directory"},
      {0xC00000BA, EISDIR, "file is a directory"},
      {0xC0000101, ENOTEMPTY, "directory not empty"},
      {0xC0000035, EEXIST, "object name collision"},
      {0x40000000, EEXIST, "object name exists"},
      {0xC00000A2, EROFS, "media write protected"},
      {0xC0000013, ENOMEDIUM, "no media in device"},
      {0xC0000012, ENOMEDIUM, "wrong volume"},
      {0xC000026E, ENOMEDIUM, "volume dismounted"},
      {0xC000014F, EMEDIUMTYPE, "unrecognized volume"},
      {0x80000016, EAGAIN, "verify required"},
      {0xC0000043, EBUSY, "sharing violation"},
      {0xC0000054, EAGAIN, "file lock conflict"},
      {0xC000007F, ENOSPC, "disk full"},
      {0xC0000106, ENAMETOOLONG, "name too long"},
      {0xC0000121, EPERM, "cannot delete (a read-only file)"},
      {0xC00000D4, EXDEV, "not the same device"},
      {0xC0000010, ENOSYS, "invalid device request"},
      {0xC00000BB, EOPNOTSUPP, "not supported"},
      {0xC000009A, ENOMEM, "insufficient resources"},
      {0xC0000102, EUCLEAN, "file corrupt"},
      {0xC0000032, EUCLEAN, "disk corrupt"},
      {0x80000005, ERANGE, "buffer overflow: the caller's buffer is too small"},
      {0xC0000023, ERANGE, "buffer too small"},
      {0xC0000052, ENODATA, "no extended attributes on the file"},
      {0xC0000008, EBADF, "invalid handle"},
      {0xC00000B5, ETIMEDOUT, "I/O timeout"},
      {0xC0000120, EINTR, "cancelled"},
      {0xC000009C, EIO, "device data error: not in the table"},
      {0xC0FFEE00, EIO, "an unknown error"},
      {0x80001234, EIO, "an unknown warning is not taken for a success"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.Errno, NtStatusToErrno(static_cast<NTSTATUS>(r.Status))) << std::hex << r.Status << " " << r.What;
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
  // A removed file's entry given to a file made since: another inode, with
  // the new path (the removed one's has none).
  t.Removed(u"\\b");
  uint64_t made = t.Enter(200, u"\\made");
  EXPECT_NE(b, made);
  EXPECT_EQ(u"\\made", t.Path(made).value());
  EXPECT_EQ(made, t.InodeOf(u"\\made").value());
  EXPECT_FALSE(t.Path(b).has_value());
}

// The number stat shows is the File Entry's place on the disc: one per
// (partition, block), whatever flag the id carries for a directory, never
// the root's node id 1; a new file's provisional id never gives a written
// file's number.
TEST(InodeTableTest, TheNumberStatShowsIsTheFilesPlaceOnTheDisc) {
  const int64_t directoryFlag = INT64_MIN;
  EXPECT_EQ(CInodeTable::SerialOf(0x0000000000000100), CInodeTable::SerialOf(0x0000000000000100 | directoryFlag));
  EXPECT_NE(CInodeTable::SerialOf(0x0000000000000100), CInodeTable::SerialOf(0x0000000100000100)) << "partitions";
  EXPECT_NE(CInodeTable::SerialOf(0x100), CInodeTable::SerialOf(0x101));
  EXPECT_GT(CInodeTable::SerialOf(0), CInodeTable::kRoot);
  EXPECT_TRUE(CInodeTable::Provisional(0x80000005));
  EXPECT_FALSE(CInodeTable::Provisional(0x7FFFFFFF));
}

// A new file's provisional id is replaced by its written-back one under the
// same inode; a path bound to a written file's id does not take another's
// (the disc changed).
TEST(InodeTableTest, AProvisionalIdGivesWayToTheWrittenBackOne) {
  CInodeTable t;
  uint64_t made = t.Enter(0x80000007, u"\\new");
  EXPECT_EQ(made, t.Enter(0x1234, u"\\new")) << "written back: the same file";
  EXPECT_EQ(0x1234, t.FileIdOf(made).value());
  EXPECT_EQ(0x1234, t.FileIdOf(u"\\new").value());
  EXPECT_NE(made, t.Enter(0x5678, u"\\new")) << "another file under the name";
  uint64_t other = t.Enter(0x80000008, u"\\other");
  t.Refresh(other, 0x2222);
  EXPECT_EQ(other, t.Enter(0x2222, u"\\other"));
  t.Refresh(other, 0x3333);
  EXPECT_EQ(0x2222, t.FileIdOf(other).value()) << "a written file's id stays";
  t.Refresh(CInodeTable::kRoot, 0x40);
  EXPECT_EQ(0x40, t.FileIdOf(u"\\").value());
  EXPECT_FALSE(t.FileIdOf(u"\\missing").has_value());
}

// A rename moves a folder's inode and everything under it to the new
// paths (not names that merely start alike); the name it replaced and a
// removed name keep their inodes, without a path, while the kernel holds them.
TEST(InodeTableTest, RenamedAndRemovedNamesFollowTheirInodes) {
  CInodeTable t;
  uint64_t dir = t.Enter(1, u"\\a");
  uint64_t inside = t.Enter(2, u"\\a\\x");
  uint64_t alike = t.Enter(3, u"\\a b");
  uint64_t target = t.Enter(4, u"\\c");
  t.Renamed(u"\\a", u"\\c");
  EXPECT_EQ(u"\\c", t.Path(dir).value());
  EXPECT_EQ(u"\\c\\x", t.Path(inside).value());
  EXPECT_EQ(u"\\a b", t.Path(alike).value());
  EXPECT_FALSE(t.Path(target).has_value()) << "the replaced file has no name";
  EXPECT_EQ(2, t.FileIdOf(u"\\c\\x").value());
  EXPECT_EQ(inside, t.Enter(2, u"\\c\\x"));
  t.Removed(u"\\a b");
  EXPECT_FALSE(t.Path(alike).has_value());
  EXPECT_FALSE(t.FileIdOf(u"\\a b").has_value());
  EXPECT_EQ(3, t.FileIdOf(alike).value()) << "its inode stays";
  t.Forget(alike, 1);
  t.Forget(target, 1);
  EXPECT_EQ(3u, t.Size());
}

// Another volume: every inode but the root goes, with the names the kernel
// keeps of it; the kernel's late forgets of the old numbers change nothing.
TEST(InodeTableTest, AnotherVolumeForgetsEveryInodeButTheRoot) {
  CInodeTable t;
  uint64_t dir = t.Enter(10, u"\\d");
  uint64_t file = t.Enter(11, u"\\d\\x");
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
