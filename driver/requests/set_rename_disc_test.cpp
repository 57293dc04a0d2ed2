// Renames carried to the disc on each writable kind: in the directory, a
// replacement, a file and a directory moved; after the drain and a remount
// the driver, our checker and udfdump see the new names only, and the
// integrity descriptor counts one file fewer.
#include <set>

#include "nt/idle.h"
#include "udfdump_reader.h"
#include "writers/write_back_fixture.h"

namespace {

using namespace udfdrv::testing;

class RenameOnDisc : public EntryWriteBack {
 protected:
  NTSTATUS Rename(const std::u16string& from, const std::u16string& to, BOOLEAN replace, bool throughTarget) {
    OpenResult r = Open(from, FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    if (!r.File) return r.Status;
    PFILE_OBJECT target = nullptr;
    if (throughTarget)
      target = Open(to, FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, SL_OPEN_TARGET_DIRECTORY).File;
    const std::u16string leaf = to.substr(to.rfind(u'\\') + 1);
    std::vector<UCHAR> buffer(sizeof(FILE_RENAME_INFORMATION) + leaf.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace;
    info->FileNameLength = ULONG(leaf.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, leaf.data(), info->FileNameLength);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoHarnessSetRenameInformation(r.File, buffer.data(), ULONG(buffer.size()), target, &iosb);
    if (target) Close(target);
    Close(r.File);
    return status;
  }
  void Make(const std::u16string& path, bool directory) {
    OpenResult r = Open(path, FILE_CREATE, directory ? FILE_DIRECTORY_FILE : 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    Close(r.File);
  }
  void DrainAndRemount() {
    UdfData.DeferredCloseThreshold = 0;
    UdfDrainDeferredCloses(vcb_);
    ASSERT_TRUE(NtAdvanceAndRunUntilIdle(60000));
    ASSERT_NO_FATAL_FAILURE(Remount());
  }
};

TEST_P(RenameOnDisc, RenamesReachTheDiscAndEveryReaderSeesTheNewNames) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  for (const char16_t* f : {u"\\old.txt", u"\\keep.txt", u"\\victim.txt", u"\\mover.txt"})
    ASSERT_NO_FATAL_FAILURE(Make(f, false));
  for (const char16_t* d : {u"\\From", u"\\From\\Inner", u"\\To"}) ASSERT_NO_FATAL_FAILURE(Make(d, true));
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());
  const std::pair<ULONG, ULONG> before = IntegrityCounts();

  EXPECT_EQ(STATUS_SUCCESS, Rename(u"\\old.txt", u"new.txt", FALSE, false));
  EXPECT_EQ(STATUS_SUCCESS, Rename(u"\\keep.txt", u"victim.txt", TRUE, false));
  EXPECT_EQ(STATUS_SUCCESS, Rename(u"\\mover.txt", u"\\To\\moved.txt", FALSE, true));
  EXPECT_EQ(STATUS_SUCCESS, Rename(u"\\From\\Inner", u"\\To\\Inner", FALSE, true));
  ASSERT_NO_FATAL_FAILURE(DrainAndRemount());

  for (const char16_t* gone : {u"\\old.txt", u"\\keep.txt", u"\\mover.txt", u"\\From\\Inner"})
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Open(gone).Status);
  for (const char16_t* here : {u"\\new.txt", u"\\victim.txt", u"\\To\\moved.txt", u"\\To\\Inner", u"\\From"}) {
    OpenResult r = Open(here);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    if (r.File) Close(r.File);
  }
  EXPECT_EQ(std::make_pair(before.first - 1, before.second), IntegrityCounts()) << "one file replaced";

  const std::string volume = CopyDisc();
  ExpectCheckerAccepts(volume);
  if (HaveUdfdump()) {
    std::set<std::pair<std::string, bool>> seen;
    for (const DumpedFile& f : RunUdfdump(volume)) seen.insert({f.Name, f.Directory});
    for (const char* name : {"new.txt", "victim.txt", "moved.txt"}) EXPECT_TRUE(seen.count({name, false})) << name;
    EXPECT_TRUE(seen.count({"Inner", true}));
    for (const char* name : {"old.txt", "keep.txt", "mover.txt"}) EXPECT_FALSE(seen.count({name, false})) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RenameOnDisc, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
