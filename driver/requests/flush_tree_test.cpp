// The flush walk over a tree of folders with modified files, some still
// open: one flush of the volume (or of a directory, which flushes the
// volume) puts every file's data, length and entry and every folder on the
// disc, with generous allocations cut back. The disc is read as it is right
// after the flush, while the driver still holds everything (our checker,
// udfdump), and after a remount byte-exact.
#include "write_back_fixture.h"

#include <map>

#include "nt/harness_services.h"
#include "nt/mm.h"
#include "udfdump_reader.h"

namespace {

using namespace udfdrv::testing;

class FlushTree : public UserWriteBack {
 protected:
  PFILE_OBJECT Make(const std::u16string& path, bool directory) {
    OpenResult r = Open(path, FILE_CREATE, directory ? FILE_DIRECTORY_FILE : FILE_SYNCHRONOUS_IO_NONALERT,
                        FILE_GENERIC_READ | FILE_GENERIC_WRITE, kShareAll);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    return r.File;
  }
  // Appends to the file and to its model.
  void Append(PFILE_OBJECT fo, const std::string& name, size_t bytes) {
    std::vector<UCHAR>& model = model_[name];
    std::vector<UCHAR> data = TestPattern(bytes, UCHAR(model.size() + name.size()));
    ASSERT_EQ(STATUS_SUCCESS, Write(fo, LONGLONG(model.size()), data));
    model.insert(model.end(), data.begin(), data.end());
  }
  NTSTATUS Flush(PFILE_OBJECT fo) {
    IO_STATUS_BLOCK iosb{};
    return IoHarnessFlush(fo, &iosb);
  }
  // The disc as it is now: our checker accepts it and udfdump shows every
  // file of the model with its length, and the folders.
  void ExpectDiscHoldsModel(const std::vector<std::string>& folders) {
    const std::string copy = CopyDisc();
    ASSERT_NO_FATAL_FAILURE(ExpectCheckerAccepts(copy));
    if (!HaveUdfdump()) return;
    std::map<std::string, const DumpedFile*> seen;
    const std::vector<DumpedFile> dump = RunUdfdump(copy);
    for (const DumpedFile& f : dump) seen[f.Name] = &f;
    for (const auto& [name, model] : model_) {
      auto it = seen.find(name);
      ASSERT_NE(seen.end(), it) << name << " is on the disc";
      EXPECT_EQ(model.size(), it->second->Length) << name;
    }
    for (const std::string& folder : folders) {
      auto it = seen.find(folder);
      ASSERT_NE(seen.end(), it) << folder << " is on the disc";
      EXPECT_TRUE(it->second->Directory) << folder;
    }
  }
  std::map<std::string, std::vector<UCHAR>> model_;  // by udfdump's name
};

TEST_P(FlushTree, OneFlushPutsATreeOfModifiedFilesOnTheDisc) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // A file already on the disc, grown while open. Not on a virtual
  // partition: there a file made after a remount takes a unique id already
  // in use (the volume's next id is not kept across mounts), which the
  // checker rightly refuses; this test is about the flush.
  const bool planted = GetParam().SpaceType != UdfSpaceVirtual;
  if (planted) {
    ASSERT_NO_FATAL_FAILURE(PlantFiles({"old"}, TestPattern(3000, 9)));
    model_["old"] = TestPattern(3000, 9);
  }
  for (const char16_t* folder : {u"\\top", u"\\top\\mid", u"\\top\\mid\\leaf"}) {
    PFILE_OBJECT d = Make(folder, true);
    ASSERT_NE(nullptr, d);
    Close(d);
  }
  // A new file written and closed, new files still open, one of them with
  // an allocation far ahead of its size, and an old file grown while open.
  PFILE_OBJECT f1 = Make(u"\\top\\f1", false);
  ASSERT_NE(nullptr, f1);
  ASSERT_NO_FATAL_FAILURE(Append(f1, "f1", 5000));
  Close(f1);
  PFILE_OBJECT f2 = Make(u"\\top\\mid\\f2", false);
  PFILE_OBJECT f3 = Make(u"\\top\\mid\\leaf\\f3", false);
  PFILE_OBJECT old = planted ? OpenForWrite(u"\\old", 0) : Make(u"\\old", false);
  ASSERT_TRUE(f2 && f3 && old);
  opened_.insert(opened_.end(), {f2, f3, old});
  ASSERT_NO_FATAL_FAILURE(Append(f2, "f2", 7000));
  ASSERT_NO_FATAL_FAILURE(Append(f3, "f3", 3000));
  ASSERT_NO_FATAL_FAILURE(Append(old, "old", 2500));
  LARGE_INTEGER ahead;
  ahead.QuadPart = 100000;
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(f3, &ahead, sizeof ahead, FileAllocationInformation, &iosb));
  ASSERT_EQ(100352, Standard(f3).AllocationSize.QuadPart);

  OpenResult volume = Open(u"", FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, kShareAll);
  ASSERT_EQ(STATUS_SUCCESS, volume.Status);
  ASSERT_EQ(STATUS_SUCCESS, Flush(volume.File));
  Close(volume.File);
  EXPECT_EQ(4096, Standard(f3).AllocationSize.QuadPart) << "the allocation cut back to the size";
  ASSERT_NO_FATAL_FAILURE(ExpectDiscHoldsModel({"top", "mid", "leaf"}));

  // A directory's flush flushes the volume: what changed since is on the
  // disc after it.
  ASSERT_NO_FATAL_FAILURE(Append(f2, "f2", 4100));
  ASSERT_NO_FATAL_FAILURE(Append(old, "old", 100));
  OpenResult mid =
      Open(u"\\top\\mid", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_GENERIC_READ | FILE_GENERIC_WRITE, kShareAll);
  ASSERT_EQ(STATUS_SUCCESS, mid.Status);
  ASSERT_EQ(STATUS_SUCCESS, Flush(mid.File));
  Close(mid.File);
  ASSERT_NO_FATAL_FAILURE(ExpectDiscHoldsModel({"top", "mid", "leaf"}));

  ASSERT_NO_FATAL_FAILURE(Remount());
  const std::pair<const char16_t*, const char*> paths[] = {
      {u"\\old", "old"}, {u"\\top\\f1", "f1"}, {u"\\top\\mid\\f2", "f2"}, {u"\\top\\mid\\leaf\\f3", "f3"}};
  for (const auto& [path, name] : paths) EXPECT_EQ(model_[name], ReadWhole(path)) << name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlushTree, ::testing::ValuesIn(WritableKinds()),
                         [](const auto& info) { return std::string(info.param.Name); });

class FlushAndPurge : public FlushTree {};

// The flush and purge of a tree takes every data file below the directory,
// the last of the walk included: its data written, its cached pages and
// unused image section dropped; a section a process still runs stays, and
// the walk goes on past it.
TEST_P(FlushAndPurge, EveryFileBelowTheDirectoryIsFlushedAndPurged) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  for (const char16_t* folder : {u"\\top", u"\\top\\sub", u"\\top\\sub\\deep"}) {
    PFILE_OBJECT d = Make(folder, true);
    ASSERT_NE(nullptr, d);
    Close(d);
  }
  const std::pair<const char16_t*, const char*> files[] = {
      {u"\\top\\a", "a"}, {u"\\top\\sub\\b", "b"}, {u"\\top\\sub\\deep\\c", "c"}};
  std::vector<PFCB> fcbs;
  for (const auto& [path, name] : files) {
    PFILE_OBJECT fo = Make(path, false);
    ASSERT_NE(nullptr, fo);
    opened_.push_back(fo);
    ASSERT_NO_FATAL_FAILURE(Append(fo, name, 6000));
    PFCB fcb = nullptr;
    UdfDecodeFcb(fo, &fcb);
    fcbs.push_back(fcb);
    MmCreateImageSectionForTest(&fcb->Nonpaged->SegmentObject, FALSE);
  }
  // The first file's image is in use by a process.
  MmSetImageSectionInUseForTest(&fcbs[0]->Nonpaged->SegmentObject, TRUE);
  OpenResult top = Open(u"\\top", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_GENERIC_READ, kShareAll);
  ASSERT_EQ(STATUS_SUCCESS, top.Status);
  PFCB topFcb = nullptr;
  UdfDecodeFcb(top.File, &topFcb);
  Close(top.File);
  context_->Flags |= IRP_CONTEXT_FLAG_WAIT;
  ASSERT_TRUE(UdfAcquireVolumeShared(context_, vcb_, FALSE));
  EXPECT_EQ(STATUS_SUCCESS, UdfFlushAndPurgeTree(context_, topFcb, FcbGood));
  UdfReleaseVcb(context_, vcb_);
  EXPECT_NE(nullptr, fcbs[0]->Nonpaged->SegmentObject.ImageSectionObject) << "a running image stays";
  for (size_t i = 1; i < fcbs.size(); ++i) {
    EXPECT_EQ(nullptr, fcbs[i]->Nonpaged->SegmentObject.ImageSectionObject) << files[i].second;
  }
  for (PFCB fcb : fcbs) EXPECT_FALSE(fcb->FcbState & FCB_STATE_FLUSHING);
  MmSetImageSectionInUseForTest(&fcbs[0]->Nonpaged->SegmentObject, FALSE);
  for (const auto& [path, name] : files) EXPECT_EQ(model_[name], ReadWhole(path)) << name;
}

INSTANTIATE_TEST_SUITE_P(Rewritable, FlushAndPurge, ::testing::Values(WritableKinds().front()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
