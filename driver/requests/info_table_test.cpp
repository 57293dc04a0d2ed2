// Queries over every volume of the mount tests' table and over a volume
// newfs_udf made and udfclient filled, through handles opened as the I/O
// manager opens them: the fast queries and the requests agree, and the
// sizes, link counts and times agree with what udfdump shows of the same
// image.
#include <filesystem>
#include <fstream>

#include "open_fixture.h"
#include "populated_volume.h"
#include "query_paths.h"
#include "udf_test_support.h"
#include "udfdump_reader.h"
#include "volume_cases.h"

namespace {

using namespace udfdrv::testing;

constexpr LONGLONG kMinute = 600000000;

ULONGLONG FileIdOf(const DumpedFile& f) {
  return ULONGLONG(f.Block) | ULONGLONG(f.Partition) << 32 | (f.Directory ? 1ull << 63 : 0);
}

class InfoQueries : public OpenTest {
 public:
  // Every class a file handle answers, by both roads; what udfdump shows of
  // the file must be what the queries report. `zone` is the time zone the
  // disc's times were recorded in, found from the first file.
  void CheckFile(const DumpedFile& f, bool root, std::optional<LONGLONG>* zone) {
    SCOPED_TRACE(root ? std::string("root") : f.Name);
    OpenResult r = OpenById(FileIdOf(f), FILE_OPEN, f.Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    PFILE_OBJECT fo = r.File;
    IO_STATUS_BLOCK iosb{};

    FILE_BASIC_INFORMATION basic{}, fastBasic{};
    ASSERT_EQ(STATUS_SUCCESS, QueryByRequest(fo, FileBasicInformation, &basic, sizeof basic, &iosb));
    EXPECT_EQ(40u, iosb.Information);
    ASSERT_TRUE(UdfFastQueryBasicInfo(fo, TRUE, &fastBasic, &iosb, nullptr));
    EXPECT_TRUE(SameBasic(basic, fastBasic));
    FILE_STANDARD_INFORMATION standard{}, fastStandard{};
    ASSERT_EQ(STATUS_SUCCESS, QueryByRequest(fo, FileStandardInformation, &standard, sizeof standard));
    ASSERT_TRUE(UdfFastQueryStandardInfo(fo, TRUE, &fastStandard, &iosb, nullptr));
    EXPECT_TRUE(SameStandard(standard, fastStandard));
    FILE_NETWORK_OPEN_INFORMATION network{}, fastNetwork{};
    ASSERT_EQ(STATUS_SUCCESS, QueryByRequest(fo, FileNetworkOpenInformation, &network, sizeof network));
    ASSERT_TRUE(UdfFastQueryNetworkInfo(fo, TRUE, &fastNetwork, &iosb, nullptr));
    EXPECT_TRUE(SameNetworkOpen(network, fastNetwork));
    // The I/O manager's own road for the two classes it has slots for.
    FILE_BASIC_INFORMATION viaManager{};
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryInformation(fo, &viaManager, sizeof viaManager, FileBasicInformation, &iosb));
    EXPECT_TRUE(SameBasic(basic, viaManager));

    LONGLONG id = 0;
    ASSERT_EQ(STATUS_SUCCESS, QueryByRequest(fo, FileInternalInformation, &id, sizeof id));
    // The root's record is known by its ICB's place alone.
    EXPECT_EQ(LONGLONG(FileIdOf(f) & (root ? ~(1ull << 63) : ~0ull)), id);
    ULONG ea = 1;
    ASSERT_EQ(STATUS_SUCCESS, QueryByRequest(fo, FileEaInformation, &ea, sizeof ea));
    EXPECT_EQ(0u, ea);
    // Opened by identifier: no name to give.
    UCHAR all[200];
    EXPECT_EQ(STATUS_INVALID_PARAMETER, QueryByRequest(fo, FileAllInformation, all, sizeof all));

    EXPECT_EQ(f.Links, standard.NumberOfLinks);
    EXPECT_FALSE(standard.DeletePending);
    EXPECT_EQ(BOOLEAN(f.Directory), standard.Directory);
    EXPECT_EQ(f.Directory ? 0 : LONGLONG(f.Length), standard.EndOfFile.QuadPart);
    EXPECT_EQ(f.Directory ? 0 : LONGLONG((f.Length + 2047) & ~2047ull), standard.AllocationSize.QuadPart);
    EXPECT_EQ(standard.EndOfFile.QuadPart, network.EndOfFile.QuadPart);
    EXPECT_EQ(BOOLEAN(f.Directory), (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    EXPECT_TRUE(basic.FileAttributes & FILE_ATTRIBUTE_READONLY) << "a read-only volume";

    // The root's times are its File Entry's, as every file's (udfdump shows
    // none for the root of a volume with a virtual partition).
    if (!root || f.Modification.Year) {
      const DumpedTime& created = f.Creation && f.Creation->Year ? *f.Creation : f.Modification;
      LONGLONG offset = basic.LastWriteTime.QuadPart - f.Modification.AsNtTime();
      if (!zone->has_value()) *zone = offset;
      EXPECT_EQ(**zone, offset) << "one time zone on one disc";
      EXPECT_EQ(0, offset % kMinute);
      EXPECT_LE(std::abs(offset), 24 * 60 * kMinute);
      EXPECT_EQ(**zone, basic.LastAccessTime.QuadPart - f.Access.AsNtTime());
      EXPECT_EQ(**zone, basic.CreationTime.QuadPart - created.AsNtTime());
      EXPECT_EQ(basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart);
    }
    Close(fo);
  }

  // The volume classes through a volume handle.
  void CheckVolume(const char16_t* label, USHORT revision) {
    OpenResult r = Open(u"", FILE_OPEN, 0, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_EQ(STATUS_SUCCESS, r.Status);
    PFILE_OBJECT fo = r.File;
    PVCB vcb = Vcb();
    IO_STATUS_BLOCK iosb{};
    UCHAR buffer[128];
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryVolumeInformation(fo, buffer, sizeof buffer, FileFsVolumeInformation, &iosb));
    auto* volume = reinterpret_cast<FILE_FS_VOLUME_INFORMATION*>(buffer);
    std::u16string want(label);
    EXPECT_EQ(want.size() * 2, volume->VolumeLabelLength);
    EXPECT_EQ(want, std::u16string(volume->VolumeLabel, volume->VolumeLabelLength / 2));
    EXPECT_EQ(FILE_FS_VOLUME_INFORMATION_FIXED + want.size() * 2, iosb.Information);
    EXPECT_EQ(vcb->Vpb->SerialNumber, volume->VolumeSerialNumber);

    FILE_FS_SIZE_INFORMATION size{};
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryVolumeInformation(fo, &size, sizeof size, FileFsSizeInformation, &iosb));
    FILE_FS_FULL_SIZE_INFORMATION full{};
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryVolumeInformation(fo, &full, sizeof full, FileFsFullSizeInformation, &iosb));
    EXPECT_EQ(32u, iosb.Information);
    EXPECT_EQ(vcb->VolumeStreamFcb->Header.AllocationSize.QuadPart / 2048, size.TotalAllocationUnits.QuadPart);
    EXPECT_GE(size.TotalAllocationUnits.QuadPart, LONGLONG(imageBlocks_) / 2);
    // The full size counts the blocks the space manager accounts for; the
    // free space is its free count less the reserve, none when read-only.
    PSPACE_MANAGER m = vcb->SpaceManager;
    const bool counted = m && m->Type != UdfSpaceNone;
    EXPECT_EQ(counted ? LONGLONG(m->TotalBlocks) : size.TotalAllocationUnits.QuadPart, full.TotalAllocationUnits.QuadPart);
    LONGLONG available = 0;
    if (counted && !(vcb->VcbState & VCB_STATE_READ_ONLY) && m->FreeBlocks > vcb->ReservedBlocks)
      available = LONGLONG(m->FreeBlocks - vcb->ReservedBlocks);
    if (!(vcb->VcbState & VCB_STATE_READ_ONLY)) {
      EXPECT_GT(available, 0) << "a writable volume offers its free space";
    }
    EXPECT_EQ(available, size.AvailableAllocationUnits.QuadPart);
    EXPECT_EQ(available, full.CallerAvailableAllocationUnits.QuadPart);
    EXPECT_EQ(available, full.ActualAvailableAllocationUnits.QuadPart);
    EXPECT_EQ(2048u, size.BytesPerSector);
    EXPECT_EQ(1u, full.SectorsPerAllocationUnit);

    FILE_FS_DEVICE_INFORMATION device{};
    ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryVolumeInformation(fo, &device, sizeof device, FileFsDeviceInformation, &iosb));
    EXPECT_EQ(ULONG(FILE_DEVICE_CD_ROM), device.DeviceType);
    EXPECT_EQ(cdrom_->Characteristics, device.Characteristics);

    ASSERT_EQ(STATUS_SUCCESS, IoHarnessQueryVolumeInformation(fo, buffer, 34, FileFsAttributeInformation, &iosb));
    auto* attributes = reinterpret_cast<FILE_FS_ATTRIBUTE_INFORMATION*>(buffer);
    WCHAR name[11];
    UdfFileSystemName(revision, name);
    EXPECT_EQ(std::u16string(name, 11), std::u16string(attributes->FileSystemName, 11));
    EXPECT_EQ(std::u16string(u"KSO UDF"), std::u16string(attributes->FileSystemName, 7));
    EXPECT_EQ(22u, attributes->FileSystemNameLength);
    EXPECT_EQ(7u, attributes->FileSystemAttributes);
    EXPECT_EQ(255, attributes->MaximumComponentNameLength);
    Close(fo);
  }

  // `outsideView`: udfdump reads the image (it refuses a write-once image
  // whose session is still open); without it the root is checked for the
  // agreement of the two roads alone.
  void CheckEverything(const char16_t* label, USHORT revision, bool outsideView = true) {
    std::vector<DumpedFile> files = RunUdfdump(image_);
    ASSERT_EQ(outsideView, !files.empty()) << "what udfdump read of " << image_;
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    CheckVolume(label, revision);
    std::optional<LONGLONG> zone;
    if (!outsideView) {
      PFCB root = Vcb()->RootIndexFcb;
      DumpedFile f;
      f.Block = root->FileId.LowPart;
      f.Partition = static_cast<USHORT>(root->FileId.HighPart);
      f.Directory = true;
      f.Links = root->LinkCount;
      files.push_back(f);
    }
    for (size_t i = 0; i < files.size(); ++i) CheckFile(files[i], i == 0, &zone);
  }
};

class InfoTable : public InfoQueries, public ::testing::WithParamInterface<MountCase> {};

TEST_P(InfoTable, QueriesAgreeWithEachOtherAndWithUdfdump) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  if (!HaveUdfdump()) GTEST_SKIP() << "udfdump (package udfclient) is not installed";
  const MountCase& c = GetParam();
  Build(c.Request);
  DiscSpec disc = c.Disc;
  if (disc.DataBlocks == 0 && disc.Profile == 0x11) disc.DataBlocks = imageBlocks_;
  Insert(disc);
  static const USHORT kRevisions[] = {0x0150, 0x0200, 0x0250, 0x0260};
  CheckEverything(u"TESTVOL", kRevisions[c.Request.RevisionIndex], !c.Request.WriteOnce);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InfoTable, ::testing::ValuesIn(MountCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// A volume of another implementation, with files and a directory written by
// another implementation.
TEST_F(InfoQueries, AForeignVolumeFilledByUdfclient) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  if (!HaveUdfdump() || !HaveTool("newfs_udf") || !HaveTool("udfclient"))
    GTEST_SKIP() << "the package udfclient is not installed";
  image_ = udf::test::TempImagePath("info-newfs");
  std::remove(image_.c_str());
  Shell("timeout 60 newfs_udf -L FOREIGN -b 2048 -s 20000 '" + image_ + "'");
  imageBlocks_ = 20000;
  std::string dir = udf::test::TempImagePath("info-files");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/small.txt") << "small";
  std::ofstream(dir + "/page.bin", std::ios::binary) << std::string(5000, 'p');
  std::ofstream(dir + "/big.bin", std::ios::binary) << std::string(300000, 'b');
  std::string listing = Shell("printf 'ls\\nquit\\n' | timeout 60 udfclient -b 2048 '" + image_ + "'");
  size_t at = listing.find("Directory listing of /\n");
  ASSERT_NE(std::string::npos, at) << listing;
  size_t end = listing.find('\n', at + 23);
  std::string volume = listing.substr(listing.rfind(' ', end) + 1, end - listing.rfind(' ', end) - 1);
  Shell("printf 'cd " + volume + "\\nlcd " + dir +
        "\\nmkdir sub\\nput small.txt\\nput page.bin\\ncd sub\\nput big.bin\\nquit\\n' | timeout 120 udfclient -b 2048 -W '" +
        image_ + "'");
  std::filesystem::remove_all(dir);
  Insert(DiscSpec{0x1A, "dvd-rw", "complete", 20000, 0});
  ASSERT_EQ(5u, RunUdfdump(image_).size()) << "the root, sub and three files";
  CheckEverything(u"FOREIGN", 0x0201);
}

}  // namespace

namespace {

using namespace udfdrv::testing;

// The volume records cut to the caller's buffer, the name of each revision,
// and the label change a read-only volume refuses.
TEST_F(InfoQueries, VolumeRecordsAreCutToTheBufferAndTheLabelStays) {
  UdfData.ChangesAccepted = FALSE;  // the driver takes no changes: every volume is read-only
  Build(udf::test::RewritableRequest(3, 20000, false));
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  OpenResult r = Open(u"", FILE_OPEN, 0, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_EQ(STATUS_SUCCESS, r.Status);
  UCHAR buffer[64];
  IO_STATUS_BLOCK iosb{};
  auto* attributes = reinterpret_cast<FILE_FS_ATTRIBUTE_INFORMATION*>(buffer);
  EXPECT_EQ(STATUS_BUFFER_OVERFLOW, IoHarnessQueryVolumeInformation(r.File, buffer, 30, FileFsAttributeInformation, &iosb));
  EXPECT_EQ(30u, iosb.Information);
  EXPECT_EQ(18u, attributes->FileSystemNameLength);
  EXPECT_EQ(std::u16string(u"KSO UDF2."), std::u16string(attributes->FileSystemName, 9));
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryVolumeInformation(r.File, buffer, 34, FileFsAttributeInformation, &iosb));
  EXPECT_EQ(34u, iosb.Information);
  EXPECT_EQ(std::u16string(u"KSO UDF2.60"), std::u16string(attributes->FileSystemName, 11));

  // "TESTVOL" is 14 bytes; 24 leave room for 6 of them.
  auto* volume = reinterpret_cast<FILE_FS_VOLUME_INFORMATION*>(buffer);
  EXPECT_EQ(STATUS_BUFFER_OVERFLOW, IoHarnessQueryVolumeInformation(r.File, buffer, 24, FileFsVolumeInformation, &iosb));
  EXPECT_EQ(24u, iosb.Information);
  EXPECT_EQ(6u, volume->VolumeLabelLength);
  EXPECT_EQ(std::u16string(u"TES"), std::u16string(volume->VolumeLabel, 3));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, IoHarnessQueryVolumeInformation(r.File, buffer, 64, FileFsObjectIdInformation, &iosb));

  // A read-only volume grants no handle the right to change its label; a
  // kernel component's request meets the refusal of the volume itself.
  auto setVolume = [&](ULONG cls) {
    IO_STACK_LOCATION sl{};
    sl.MajorFunction = IRP_MJ_SET_VOLUME_INFORMATION;
    sl.Parameters.SetVolume.FsInformationClass = cls;
    sl.Parameters.SetVolume.Length = 48;
    return IoHarnessCall(nullptr, r.File, sl, nullptr, 0, &iosb);
  };
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, setVolume(FileFsLabelInformation));
  EXPECT_EQ(STATUS_INVALID_PARAMETER, setVolume(FileFsControlInformation));
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessQueryVolumeInformation(r.File, buffer, 64, FileFsVolumeInformation, &iosb));
  EXPECT_EQ(std::u16string(u"TESTVOL"), std::u16string(volume->VolumeLabel, volume->VolumeLabelLength / 2));
  Close(r.File);

  // A handle opened by path answers with the full name; the root has no
  // short name.
  OpenResult root = Open(u"\\", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ);
  ASSERT_EQ(STATUS_SUCCESS, root.Status);
  auto* name = reinterpret_cast<FILE_NAME_INFORMATION*>(buffer);
  ASSERT_EQ(STATUS_SUCCESS, QueryByRequest(root.File, FileNameInformation, buffer, sizeof buffer, &iosb));
  EXPECT_EQ(6u, iosb.Information);
  EXPECT_EQ(std::u16string(u"\\"), std::u16string(name->FileName, name->FileNameLength / 2));
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, QueryByRequest(root.File, FileAlternateNameInformation, buffer, sizeof buffer));
  Close(root.File);
}

TEST(FileSystemName, FollowsTheRevisionsItKnows) {
  const std::pair<USHORT, const char16_t*> cases[] = {
      {0x0100, u"KSO UDF1.00"}, {0x0102, u"KSO UDF1.02"}, {0x0150, u"KSO UDF1.50"}, {0x0201, u"KSO UDF2.01"},
      {0x0260, u"KSO UDF2.60"}, {0x0120, u"KSO UDF    "}, {0x0300, u"KSO UDF    "}, {0, u"KSO UDF    "},
  };
  for (auto [revision, want] : cases) {
    WCHAR name[11];
    UdfFileSystemName(revision, name);
    EXPECT_EQ(std::u16string(want), std::u16string(name, 11)) << std::hex << revision;
  }
}

}  // namespace
