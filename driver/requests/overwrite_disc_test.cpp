// Overwrite and supersede of files that hold data on the disc: the file
// empties, its blocks go back to the free space, its attributes are the
// caller's, and after a remount the driver, our checker and udfdump agree;
// every refusal (the read-only attribute, a hidden file, sharing, a mapped
// view, a volume that takes no changes) leaves the file whole.
#include "write_back_fixture.h"

#include "nt/harness_services.h"
#include "nt/mm.h"
#include "udfdump_reader.h"

namespace {

using namespace udfdrv::testing;

constexpr size_t kPlanted = 9000;  // five blocks

class OverwriteOnDisc : public UserWriteBack {
 protected:
  // Reads the attributes through a FileBasicInformation query; a failed query is only a non-fatal
  // expectation, so the zeroed structure's attributes come back and the caller's comparison fails
  // too.
  ULONG Attributes(PFILE_OBJECT fo) {
    FILE_BASIC_INFORMATION info{};
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, &info, sizeof info, FileBasicInformation, &iosb));
    return info.FileAttributes;
  }
  // The size a fresh handle sees, -1 when the file cannot be opened.
  LONGLONG SizeOf(const std::u16string& name) {
    OpenResult r = Open(name, FILE_OPEN, 0, FILE_GENERIC_READ, kShareAll);
    if (r.Status != STATUS_SUCCESS) return -1;
    const LONGLONG size = Standard(r.File).EndOfFile.QuadPart;
    Close(r.File);
    return size;
  }
  // Opens with FILE_WRITE_ATTRIBUTES and sends a basic-information block whose time fields stay
  // zero, which FileBasicInformation treats as "leave unchanged", so only the attributes change;
  // the handle is closed whatever the set returns.
  NTSTATUS SetAttributes(const std::u16string& name, ULONG attributes) {
    OpenResult r = Open(name, FILE_OPEN, 0, FILE_GENERIC_READ | FILE_WRITE_ATTRIBUTES, kShareAll);
    if (r.Status != STATUS_SUCCESS) return r.Status;
    FILE_BASIC_INFORMATION info{};
    info.FileAttributes = attributes;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessSetInformation(r.File, &info, sizeof info, FileBasicInformation, &iosb);
    Close(r.File);
    return status;
  }
  // With no space manager both readings are 0, so the final free-space check (0 >= 15) fails
  // instead of passing silently.
  ULONGLONG FreeBlocks() { return vcb_->SpaceManager ? vcb_->SpaceManager->FreeBlocks : 0; }
};

// One truncating create: the disposition sent, the Information the create must report, and whether
// a second handle sharing everything stays open across it.
struct Truncation {
  const char16_t* Name;
  ULONG Disposition;
  ULONG_PTR Information;
  bool HeldElsewhere;  // another handle, sharing everything, is open meanwhile
};

TEST_P(OverwriteOnDisc, TruncatingDispositionsEmptyTheFileAndGiveItsBlocksBack) {
  // Only \over runs without a second handle; \overif and \super show the truncation reaching a
  // handle opened before it.
  const Truncation cases[] = {
      {u"\\over", FILE_OVERWRITE, FILE_OVERWRITTEN, false},
      {u"\\overif", FILE_OVERWRITE_IF, FILE_OVERWRITTEN, true},
      {u"\\super", FILE_SUPERSEDE, FILE_SUPERSEDED, true},
  };
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // \kept is never truncated, so after the remount and in the dump it must still be full size.
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"over", "overif", "super", "kept"}, std::vector<UCHAR>(kPlanted, 'k')));
  // Taken after planting and before any truncation, so the difference counts only the blocks the
  // three truncations return.
  const ULONGLONG freeBefore = FreeBlocks();
  for (const Truncation& c : cases) {
    // Narrows each UTF-16 unit to a char and drops the leading backslash, which reads correctly
    // for these ASCII names.
    SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)).substr(1));
    PFILE_OBJECT holder = nullptr;
    if (c.HeldElsewhere) {
      OpenResult h = Open(c.Name, FILE_OPEN, 0, FILE_GENERIC_READ, kShareAll);
      ASSERT_EQ(STATUS_SUCCESS, h.Status);
      holder = h.File;
      EXPECT_EQ(LONGLONG(kPlanted), Standard(holder).EndOfFile.QuadPart);
    }
    // The create asks for SYSTEM; it is cleared right after so later opens through the fixture
    // carry no attributes, and the result must be SYSTEM plus ARCHIVE.
    createAttributes_ = FILE_ATTRIBUTE_SYSTEM;
    OpenResult r = Open(c.Name, c.Disposition, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, kShareAll);
    createAttributes_ = 0;
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    EXPECT_EQ(c.Information, r.Information);
    FILE_STANDARD_INFORMATION info = Standard(r.File);
    EXPECT_EQ(0, info.EndOfFile.QuadPart);
    EXPECT_EQ(0, info.AllocationSize.QuadPart);
    EXPECT_EQ(ULONG(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE), Attributes(r.File));
    if (holder) {
      EXPECT_EQ(0, Standard(holder).EndOfFile.QuadPart) << "the other handle sees the empty file";
    }
    Close(r.File);
    if (holder) Close(holder);
  }
  // After the remount, sizes and attributes come from the disc rather than from records kept in
  // memory.
  ASSERT_NO_FATAL_FAILURE(Remount());
  for (const Truncation& c : cases) {
    OpenResult r = Open(c.Name, FILE_OPEN, 0, FILE_GENERIC_READ, kShareAll);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    EXPECT_EQ(0, Standard(r.File).EndOfFile.QuadPart) << "empty on the disc";
    EXPECT_EQ(ULONG(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE), Attributes(r.File));
    Close(r.File);
  }
  EXPECT_EQ(LONGLONG(kPlanted), SizeOf(u"\\kept"));
  // A write-once disc never frees a block; the others have the three files'
  // five blocks each back.
  if (GetParam().SpaceType != UdfSpaceVirtual) {
    // Three truncated files of five blocks each give 3 * 5 = 15; GE allows other blocks the driver
    // frees meanwhile.
    EXPECT_GE(FreeBlocks(), freeBefore + 3 * 5);
  }

  const std::string copy = CopyDisc();
  ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
  if (HaveUdfdump()) {
    int seen = 0;
    for (const DumpedFile& f : RunUdfdump(copy)) {
      if (f.Name == "kept") {
        EXPECT_EQ(kPlanted, f.Length);
      }
      if (f.Name == "over" || f.Name == "overif" || f.Name == "super") {
        ++seen;
        EXPECT_EQ(0u, f.Length) << f.Name;
      }
    }
    // Exactly three truncated names must appear, so a missing or duplicated entry in the dump
    // fails here.
    EXPECT_EQ(3, seen);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OverwriteOnDisc, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Reuses the fixture's helpers; it is instantiated below with only the first writable kind.
class OverwriteRefusal : public OverwriteOnDisc {};

// What a second handle does before the refused create: nothing, open sharing only reads, open
// sharing everything, or open and map a user view.
enum class Holder { None, SharesReadOnly, SharesAll, MapsIt };

struct Refusal {
  const char* What;
  const char16_t* Name;
  ULONG Disposition;
  ULONG Attributes;  // asked for by the create
  Holder Other;
  NTSTATUS Status;
  // Rows that pass FILE_GENERIC_READ show that truncation is refused even when the caller asks for
  // no write access.
  ACCESS_MASK Access = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
};

TEST_P(OverwriteRefusal, ARefusedTruncationLeavesTheFileWhole) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(PlantFiles({"ro", "hidden", "plain"}, std::vector<UCHAR>(kPlanted, 'r')));
  ASSERT_EQ(STATUS_SUCCESS, SetAttributes(u"\\ro", FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(STATUS_SUCCESS, SetAttributes(u"\\hidden", FILE_ATTRIBUTE_HIDDEN));
  // The first opens below find the files on the disc, not open records.
  ASSERT_NO_FATAL_FAILURE(Remount());
  const Refusal cases[] = {
      // Truncation asks for write access of its own.
      {"read-only attribute, read access", u"\\ro", FILE_OVERWRITE, 0, Holder::None, STATUS_ACCESS_DENIED,
       FILE_GENERIC_READ},
      {"read-only attribute", u"\\ro", FILE_OVERWRITE, 0, Holder::None, STATUS_ACCESS_DENIED},
      {"read-only attribute, open elsewhere", u"\\ro", FILE_SUPERSEDE, 0, Holder::SharesAll, STATUS_ACCESS_DENIED},
      {"read-only attribute, read access, open elsewhere", u"\\ro", FILE_OVERWRITE_IF, 0, Holder::SharesAll,
       STATUS_ACCESS_DENIED, FILE_GENERIC_READ},
      {"hidden, not asked", u"\\hidden", FILE_OVERWRITE_IF, 0, Holder::None, STATUS_ACCESS_DENIED},
      {"hidden, not asked, open elsewhere", u"\\hidden", FILE_OVERWRITE, 0, Holder::SharesAll, STATUS_ACCESS_DENIED},
      {"open elsewhere without write sharing", u"\\plain", FILE_OVERWRITE, 0, Holder::SharesReadOnly,
       STATUS_SHARING_VIOLATION},
      {"mapped elsewhere", u"\\plain", FILE_OVERWRITE_IF, 0, Holder::MapsIt, STATUS_USER_MAPPED_FILE},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.What);
    PFILE_OBJECT holder = nullptr;
    PVOID view = nullptr;
    if (c.Other != Holder::None) {
      const USHORT share = c.Other == Holder::SharesReadOnly ? USHORT(FILE_SHARE_READ) : kShareAll;
      OpenResult h = Open(c.Name, FILE_OPEN, 0, FILE_GENERIC_READ, share);
      ASSERT_EQ(STATUS_SUCCESS, h.Status);
      holder = h.File;
      // Maps the first 4096 bytes through the holder; the refusal must come from that view, not
      // from sharing, since the holder shares everything.
      if (c.Other == Holder::MapsIt) view = MmMapUserViewForTest(holder, 0, 4096);
    }
    createAttributes_ = c.Attributes;
    OpenResult r = Open(c.Name, c.Disposition, 0, c.Access, kShareAll);
    createAttributes_ = 0;
    EXPECT_EQ(c.Status, r.Status);
    // A refused create may still hand back a file object; it is closed so it cannot hold the file
    // for the next row.
    if (r.File) Close(r.File);
    // The view goes before the holder's handle, and only after both is the size checked through a
    // fresh open.
    if (view) MmUnmapUserViewForTest(view);
    if (holder) Close(holder);
    EXPECT_EQ(LONGLONG(kPlanted), SizeOf(c.Name)) << "the file is whole";
  }
  // The hidden file is emptied by a caller who names the attribute.
  createAttributes_ = FILE_ATTRIBUTE_HIDDEN;
  OpenResult r = Open(u"\\hidden", FILE_OVERWRITE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, kShareAll);
  createAttributes_ = 0;
  ASSERT_EQ(STATUS_SUCCESS, r.Status);
  EXPECT_EQ(0, Standard(r.File).EndOfFile.QuadPart);
  EXPECT_TRUE(Attributes(r.File) & FILE_ATTRIBUTE_HIDDEN);
  Close(r.File);

  // A volume that takes no changes answers as a write-protected one.
  UdfData.ChangesAccepted = FALSE;
  OpenResult p = Open(u"\\plain", FILE_OVERWRITE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, kShareAll);
  UdfData.ChangesAccepted = TRUE;
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, p.Status);
  if (p.File) Close(p.File);
  EXPECT_EQ(LONGLONG(kPlanted), SizeOf(u"\\plain"));
}

// The refusals need a volume where SetAttributes and truncation are possible, so one rewritable
// kind is enough.
INSTANTIATE_TEST_SUITE_P(Rewritable, OverwriteRefusal, ::testing::Values(WritableKinds().front()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
