// The volume and handle entry points answer as a read-only file system, and
// the drive IOCTL table.
#include <gtest/gtest.h>

#include <cstring>

#include "nodes.h"
#include "reader.h"
#include "test_support.h"
#include "tree_image.h"

namespace telvorax {
namespace {

using testing::TreeEntry;

// The fixture writes a 20000-sector image holding readme.txt (1000 bytes), a docs directory and a
// long-named 10-byte file inside it, then loads the reader over it. Each test starts only if that
// mount succeeds.
class Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    path = udf::test::TempImagePath("entries");
    TreeEntry readme{"readme.txt", false, testing::Pattern(1000, 1)};
    TreeEntry docs{"docs", true};
    TreeEntry inner{"docs/a rather long inner name.document", false, testing::Pattern(10, 2)};
    ASSERT_TRUE(testing::BuildImage(path, 0, 20000, true));
    ASSERT_TRUE(testing::PutTree(path, {readme, docs, inner}, nullptr));
    drive = testing::LoadReaderOver(path, 20000);
    ASSERT_EQ(drive.MountError, 0);
  }
  void TearDown() override {
    testing::UnloadReader(drive);
    std::remove(path.c_str());
  }
  // Runs one volume entry with `sub` in ir_flags. The caller's ioreq goes in, so buffers set in
  // ir_aux1 and ir_length reach the entry, and is copied back so the test can read the outputs.
  int Call(int vfn, const char* p, uint8_t sub, ioreq* out = nullptr) {
    // `parsed` is a member because ir_ppath points into its data, which must outlive the call.
    parsed = ifs::ParsePath(p);
    ioreq ir{};
    if (out != nullptr) ir = *out;
    ir.ir_ppath = reinterpret_cast<ParsedPath*>(parsed.data());
    ir.ir_flags = sub;
    int rc = ifs::CallVolume(drive.Dcb->DCB_vrp_ptr, vfn, ir);
    if (out != nullptr) *out = ir;
    return rc;
  }
  std::string path;
  std::vector<uint8_t> parsed;
  testing::LoadedDrive drive;
};

// For VFN_DIR, sub-functions 0 and 1 are denied. Sub-function 2 returns 0 only for an existing
// directory; a file or a missing name gives path not found, and any other sub-function gives
// invalid function.
TEST_F(Entries, VolumeEntriesByKindAndSubFunction) {
  struct Case {
    int Vfn;
    const char* Path;
    uint8_t Sub;
    int Result;
  } cases[] = {
      {VFN_DIR, "newdir", 0, ERR_ACCESS_DENIED},       {VFN_DIR, "docs", 1, ERR_ACCESS_DENIED},
      {VFN_DIR, "docs", 2, 0},                         {VFN_DIR, "readme.txt", 2, ERR_PATH_NOT_FOUND},
      {VFN_DIR, "missing", 2, ERR_PATH_NOT_FOUND},     {VFN_DIR, "docs", 9, ERR_INVALID_FUNCTION},
      {VFN_FILEATTRIB, "readme.txt", 1, ERR_INVALID_FUNCTION}, {VFN_FILEATTRIB, "readme.txt", 9, ERR_INVALID_FUNCTION},
      {VFN_FILEATTRIB, "missing", 0, ERR_FILE_NOT_FOUND},      {VFN_RENAME, "readme.txt", 0, ERR_ACCESS_DENIED},
      {VFN_UNCPIPEREQ, "", 0, ERR_GEN_FAILURE},        {VFN_GETDISKPARMS, "", 0, ERR_GEN_FAILURE},
      {VFN_DASDIO, "", 0, ERR_GEN_FAILURE},            {VFN_SEARCH, "*", 7, ERR_INVALID_FUNCTION},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.Vfn, c.Path, c.Sub), c.Result) << c.Vfn << " " << c.Path << " " << int(c.Sub);

  ioreq ir{};
  EXPECT_EQ(Call(VFN_FILEATTRIB, "readme.txt", 4, &ir), 0);
  // A DOS date-time keeps the years since 1980 in bits 25-31, so 2021 reads back as 41.
  EXPECT_EQ(ir.ir_dostime >> 25, 2021u - 1980u);  // the year the tree was written
  EXPECT_EQ(Call(VFN_FILEATTRIB, "readme.txt", 6, &ir), 0);
  EXPECT_EQ(ir.ir_dostime, 0u);  // no last access time
  EXPECT_EQ(Call(VFN_FILEATTRIB, "readme.txt", 2, &ir), 0);
  EXPECT_EQ(ir.ir_size, 1000u);
  // Cleared so that fields left by the attribute calls do not feed into the flush.
  ir = ioreq{};
  ir.ir_options = 1;
  EXPECT_EQ(Call(VFN_FLUSH, "", 0, &ir), 0);
  std::vector<uint8_t> data;
  EXPECT_EQ(testing::ReadWhole(drive.Dcb->DCB_vrp_ptr, "readme.txt", &data), 0);  // the sparing table stays usable
  EXPECT_EQ(data, testing::Pattern(1000, 1));
  ir.ir_options = 2;
  EXPECT_EQ(Call(VFN_FLUSH, "", 0, &ir), ERR_INVALID_FUNCTION);
  ir = ioreq{};
  EXPECT_EQ(Call(VFN_GETDISKINFO, "", 0, &ir), 0);
  EXPECT_EQ(ir.ir_length, 2048u);
  // The expected size is 20000 / 8 = 2500.
  EXPECT_EQ(ir.ir_size, 20000u / 8);
}

// Sub-function 3 returns the short form of a path and sub-function 4 the long form, written into
// the buffer given by ir_aux1 and ir_length.
TEST_F(Entries, LongAndShortPathsFitTheirBuffer) {
  std::vector<uint8_t> out(512);
  ioreq ir{};
  ir.ir_aux1 = reinterpret_cast<uintptr_t>(out.data());
  ir.ir_length = uint32_t(out.size());
  ASSERT_EQ(Call(VFN_DIR, "DOCS/AROU~1", 4, &ir), ERR_PATH_NOT_FOUND);  // not a name of ours
  // The copy shares the same output buffer, so a later call overwrites what this one wrote.
  ioreq shortForm = ir;
  EXPECT_EQ(Call(VFN_DIR, "docs/a rather long inner name.document", 3, &shortForm), 0);
  std::vector<uint16_t> words(out.size() / 2);
  std::memcpy(words.data(), out.data(), out.size());
  EXPECT_EQ(testing::Narrow(words.data() + 3, 4), "DOCS");
  // The long path needs 82 bytes, so 40 bytes cannot hold it; the reader answers path not found
  // rather than truncating.
  ir.ir_length = 40;  // too small for the long name
  EXPECT_EQ(Call(VFN_DIR, "docs/a rather long inner name.document", 4, &ir), ERR_PATH_NOT_FOUND);
  ir.ir_length = uint32_t(out.size());
  EXPECT_EQ(Call(VFN_DIR, "docs/a rather long inner name.document", 4, &ir), 0);
  std::memcpy(words.data(), out.data(), out.size());
  // Layout traced: a 4-byte header (words 0-1), the length word of "docs" (word 2), its 8 bytes
  // (words 3-6), the next length word (word 7), then 33 characters (66 bytes). That gives 4 + 2 +
  // 8 + 2 + 66 = 82 in word 0.
  EXPECT_EQ(words[0], 4 + 2 + 8 + 2 + 2 * 33);
  EXPECT_EQ(testing::Narrow(words.data() + 3, 4), "docs");
  EXPECT_EQ(testing::Narrow(words.data() + 8, 33), "a rather long inner name.document");
}

// The open is read-only and denies writers, so a second read-write open must fail with a sharing
// violation.
TEST_F(Entries, HandleEntriesOfAReadOnlyFile) {
  ioreq open{};
  ASSERT_EQ(testing::OpenFile(drive.Dcb->DCB_vrp_ptr, "readme.txt", ACCESS_READONLY | SHARE_DENYWRITE,
                              ACTION_OPENEXISTING, &open), 0);
  hndlfunc f = *open.ir_hfunc;
  ioreq second{};
  EXPECT_EQ(testing::OpenFile(drive.Dcb->DCB_vrp_ptr, "readme.txt", ACCESS_READWRITE, ACTION_OPENEXISTING, &second),
            ERROR_SHARING_VIOLATION);
  ioreq w{};
  w.ir_fh = open.ir_fh;
  w.ir_length = 10;
  EXPECT_EQ(f.hf_write(&w), ERR_ACCESS_DENIED);
  // A refused write reports zero bytes written.
  EXPECT_EQ(w.ir_length, 0u);
  ioreq lock{};
  lock.ir_fh = open.ir_fh;
  // Process 7 locks bytes 100-149.
  lock.ir_pos = 100;
  lock.ir_aux1 = 50;
  lock.ir_pid = 7;
  EXPECT_EQ(f.hf_misc->hm_func[HM_FILELOCKS](&lock), 0);
  uint8_t buf[200];
  ioreq r{};
  r.ir_fh = open.ir_fh;
  r.ir_data = buf;
  r.ir_length = 200;
  // A 200-byte read from position 0 overlaps 100-149, so another process is refused while the
  // lock's owner reads all 200 bytes.
  r.ir_pid = 8;  // another process runs into the lock
  EXPECT_EQ(f.hf_read(&r), ERROR_LOCK_VIOLATION);
  r.ir_pid = 7;
  // Restored because the refused read may have changed ir_length.
  r.ir_length = 200;
  EXPECT_EQ(f.hf_read(&r), 0);
  EXPECT_EQ(r.ir_length, 200u);
  ioreq seek{};
  seek.ir_fh = open.ir_fh;
  // Mode 2 seeks from the end, so position 0 lands at the 1000-byte size.
  seek.ir_flags = 2;
  EXPECT_EQ(f.hf_misc->hm_func[HM_SEEK](&seek), 0);
  EXPECT_EQ(seek.ir_pos, 1000u);
  ioreq times{};
  times.ir_fh = open.ir_fh;
  times.ir_flags = 5;
  EXPECT_EQ(f.hf_misc->hm_func[HM_FILETIMES](&times), ERR_ACCESS_DENIED);
  _BY_HANDLE_FILE_INFORMATION bh{};
  ioreq e{};
  e.ir_fh = open.ir_fh;
  e.ir_data = &bh;
  EXPECT_EQ(f.hf_misc->hm_func[HM_ENUMHANDLE](&e), 0);
  EXPECT_EQ(bh.bhfi_nFileSizeLow, 1000u);
  EXPECT_EQ(bh.bhfi_nNumberOfLinks, 1u);
  EXPECT_EQ(bh.bhfi_ftLastAccessTime.dwLowDateTime | bh.bhfi_ftLastAccessTime.dwHighDateTime, 0u);
  ioreq c{};
  c.ir_fh = open.ir_fh;
  c.ir_flags = 2;
  EXPECT_EQ(f.hf_misc->hm_func[HM_CLOSE](&c), 0);
}

// DS:DX (0x2000:0x0010) maps to `data`, where each generic IOCTL reads or writes its parameter
// block.
TEST_F(Entries, DriveIoctlTable) {
  Client_Reg_Struc regs{};
  regs.Client_DS = 0x2000;
  regs.Client_EDX = 0x0010;
  uint8_t* data = Map_Flat(0x2000, 0x0010);
  auto ioctl = [&](uint8_t sub, uint8_t minor) {
    regs.Client_ECX = minor;
    regs.Client_EAX = 0x4400 | sub;
    // DX is reset on every call because sub-function 0 writes its answer there.
    regs.Client_EDX = 0x0010;
    ioreq ir{};
    ir.ir_flags = sub;
    ir.ir_aux2 = reinterpret_cast<uintptr_t>(&regs);
    return ifs::CallVolume(drive.Dcb->DCB_vrp_ptr, VFN_IOCTL16DRIVE, ir);
  };
  EXPECT_EQ(ioctl(0x00, 0), 0);
  EXPECT_EQ(regs.Client_EDX & 0xFFFF, 6u);
  // Minor 0x60 fills data[1] with 8 and bytes 7-8 with the 2048-byte sector size.
  EXPECT_EQ(ioctl(0x0D, 0x60), 0);
  EXPECT_EQ(data[1], 8);
  EXPECT_EQ(data[7] | data[8] << 8, 2048);
  EXPECT_EQ(ioctl(0x0D, 0x66), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 6, 11), "KSO-UDF    ");  // the file set identifier
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 17, 8), "TELVORAX");
  data[0] = 16;
  // A block length of 16 in data[0] is accepted. A length of 12 fails: the carry flag is set and
  // AX holds error 13.
  EXPECT_EQ(ioctl(0x0D, 0x6F), 0);
  data[0] = 12;
  EXPECT_EQ(ioctl(0x0D, 0x6F), ERR_INVALID_DATA);
  EXPECT_EQ(regs.Client_Flags & CF_Mask, CF_Mask);
  EXPECT_EQ(regs.Client_EAX & 0xFFFF, 13u);
  EXPECT_EQ(ioctl(0x0D, 0x72), ERR_BAD_COMMAND);
  EXPECT_EQ(ioctl(0x0D, 0x40), 1);  // passed to the device, which knows no such call
  // After the eject, every later call on the volume, IOCTL or file read, gets ERR_VOLUME_GONE.
  EXPECT_EQ(ioctl(0x0D, 0x49), 0);  // eject
  EXPECT_EQ(ioctl(0x0D, 0x60), ERR_VOLUME_GONE);
  std::vector<uint8_t> file;
  EXPECT_EQ(testing::ReadWhole(drive.Dcb->DCB_vrp_ptr, "readme.txt", &file), ERR_VOLUME_GONE);
}

}  // namespace
}  // namespace telvorax
