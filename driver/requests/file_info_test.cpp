// File information over file records in every state a query meets: the
// fast queries and the requests give one answer, the records' layouts and
// their cut-off rules, and the changes a read-only volume refuses.
#include <functional>
#include <thread>

#include "driver_fixture.h"
#include "query_paths.h"
#include "udf_requests.h"

namespace {

using namespace udfdrv::testing;

LARGE_INTEGER Time(LONGLONG t) {
  LARGE_INTEGER v;
  v.QuadPart = t;
  return v;
}

class FileInfoTest : public UdfDriverTest {
 protected:
  void SetUp() override {
    UdfDriverTest::SetUp();
    UdfInstallFileInfoRoutines();
    volume_.Vcb->VcbState |= VCB_STATE_READ_ONLY;
  }
  void TearDown() override {
    PIRP_CONTEXT c = NewContext(IRP_MJ_CLOSE, TRUE);
    KeEnterCriticalRegion();
    for (POPEN_CONTEXT open : opens_) UdfDeleteOpenContext(c, open);
    for (auto it = fcbs_.rbegin(); it != fcbs_.rend(); ++it) {
      BOOLEAN removed = FALSE;
      (*it)->FcbReference = (*it)->FcbUserReference = 0;
      UdfTeardownStructures(c, *it, FALSE, &removed);
    }
    KeLeaveCriticalRegion();
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    UdfDriverTest::TearDown();
  }

  // A good file record with times and sizes, as an open leaves it.
  PFCB File(NODE_TYPE_CODE kind, ULONG block, PFCB parent = nullptr) {
    PFCB fcb = MakeFcb(kind, block, parent);
    fcb->FcbCondition = FcbGood;
    fcb->CreationTime = Time(1000);
    fcb->LastAccessTime = Time(3000);
    fcb->LastWriteTime = fcb->ChangeTime = Time(2000);
    fcb->LinkCount = 1;
    if (kind == UDF_NTC_FCB_DATA) {
      fcb->Header.FileSize.QuadPart = fcb->Header.ValidDataLength.QuadPart = 5000;
      fcb->Header.AllocationSize.QuadPart = 6144;
    }
    fcbs_.push_back(fcb);
    return fcb;
  }

  // A handle on the record (its open context carries `flags` and `link`).
  PFILE_OBJECT Handle(PFCB fcb, ULONG flags = 0, LinkEntry* link = nullptr) {
    PFILE_OBJECT fo = OpenOnVolume(false);
    PIRP_CONTEXT c = NewContext(IRP_MJ_CREATE, TRUE);
    POPEN_CONTEXT open = UdfCreateOpenContext(c, fcb, flags, link);
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c);
    opens_.push_back(open);
    UdfSetFileObject(nullptr, fo, UdfIsDirectoryKind(fcb->Header.NodeTypeCode) ? UserDirectoryOpen : UserFileOpen,
                     fcb, open);
    return fo;
  }

  template <typename Record>
  NTSTATUS Request(PFILE_OBJECT fo, ULONG cls, Record* out, ULONG length = sizeof(Record),
                   IO_STATUS_BLOCK* iosb = nullptr) {
    return udfdrv::testing::QueryByRequest(fo, cls, out, length, iosb);
  }

  std::vector<PFCB> fcbs_;
  std::vector<POPEN_CONTEXT> opens_;
  PFILE_OBJECT fo_ = nullptr;
};

struct AgreeCase {
  const char* Name;
  NODE_TYPE_CODE Kind;
  std::function<void(PFCB, PVCB)> Shape;
  ULONG Attributes;   // expected from every path
  ULONG Links;
  BOOLEAN DeletePending;
};

// The answers the I/O manager gets must not depend on whether it asked
// through fast I/O or a request: link counts, delete pending, the root's
// times and the attributes once differed between the two.
TEST_F(FileInfoTest, FastQueriesAndRequestsGiveOneAnswer) {
  const AgreeCase cases[] = {
      {"file_with_three_links", UDF_NTC_FCB_DATA, [](PFCB f, PVCB) { f->LinkCount = 3; f->FileAttributes = 0x20; },
       0x21, 3, FALSE},
      {"delete_pending", UDF_NTC_FCB_DATA, [](PFCB f, PVCB) { f->FcbState |= FCB_STATE_DELETED; },
       0x81, 1, TRUE},
      {"temporary_hidden", UDF_NTC_FCB_DATA,
       [](PFCB f, PVCB) { f->FcbState |= FCB_STATE_TEMPORARY; f->FileAttributes = FILE_ATTRIBUTE_HIDDEN; },
       0x103, 1, FALSE},
      // Until the write requests exist a writable volume refuses changes
      // too, and its files show it.
      {"no_attributes_writable", UDF_NTC_FCB_DATA, [](PFCB, PVCB v) { v->VcbState &= ~ULONG(VCB_STATE_READ_ONLY); },
       0x80, 1, FALSE},
      {"directory", UDF_NTC_FCB_INDEX, [](PFCB f, PVCB) { f->LinkCount = 4; }, 0x11, 4, FALSE},
      // The root's times are its entry's, as every folder's.
      {"root", UDF_NTC_FCB_ROOT, [](PFCB f, PVCB) { f->LinkCount = 2; }, 0x11, 2, FALSE},
  };
  ULONG block = 100;
  for (const AgreeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    volume_.Vcb->VcbState |= VCB_STATE_READ_ONLY;
    PFCB fcb = File(c.Kind, block++);
    c.Shape(fcb, volume_.Vcb);
    PFILE_OBJECT fo = Handle(fcb);
    IO_STATUS_BLOCK iosb{};

    FILE_BASIC_INFORMATION fastBasic{}, basic{};
    ASSERT_TRUE(UdfFastQueryBasicInfo(fo, TRUE, &fastBasic, &iosb, nullptr));
    EXPECT_EQ(40u, iosb.Information);
    ASSERT_EQ(STATUS_SUCCESS, Request(fo, FileBasicInformation, &basic));
    EXPECT_TRUE(SameBasic(fastBasic, basic));
    EXPECT_EQ(c.Attributes, basic.FileAttributes);
    EXPECT_EQ(1000, basic.CreationTime.QuadPart);
    EXPECT_EQ(2000, basic.ChangeTime.QuadPart);

    FILE_STANDARD_INFORMATION fastStandard{}, standard{};
    ASSERT_TRUE(UdfFastQueryStandardInfo(fo, TRUE, &fastStandard, &iosb, nullptr));
    ASSERT_EQ(STATUS_SUCCESS, Request(fo, FileStandardInformation, &standard));
    EXPECT_TRUE(SameStandard(fastStandard, standard));
    EXPECT_EQ(c.Links, standard.NumberOfLinks);
    EXPECT_EQ(c.DeletePending, standard.DeletePending);
    EXPECT_EQ(c.Kind != UDF_NTC_FCB_DATA, standard.Directory);
    EXPECT_EQ(c.Kind == UDF_NTC_FCB_DATA ? 5000 : 0, standard.EndOfFile.QuadPart);

    FILE_NETWORK_OPEN_INFORMATION fastNetwork{}, network{};
    ASSERT_TRUE(UdfFastQueryNetworkInfo(fo, TRUE, &fastNetwork, &iosb, nullptr));
    EXPECT_EQ(56u, iosb.Information);
    ASSERT_EQ(STATUS_SUCCESS, Request(fo, FileNetworkOpenInformation, &network));
    EXPECT_TRUE(SameNetworkOpen(fastNetwork, network));
    EXPECT_EQ(basic.FileAttributes, network.FileAttributes);
    EXPECT_EQ(basic.LastAccessTime.QuadPart, network.LastAccessTime.QuadPart);
    EXPECT_EQ(standard.AllocationSize.QuadPart, network.AllocationSize.QuadPart);
  }
}

// What the fast path leaves to a request: a record that is not good, a file
// whose allocation is not known, a busy record when the caller may not
// wait, and anything but a file or directory handle.
TEST_F(FileInfoTest, FastQueriesDeclineWhatOnlyARequestCanAnswer) {
  PFCB bad = File(UDF_NTC_FCB_DATA, 200);
  bad->FcbCondition = FcbBad;
  PFCB unknown = File(UDF_NTC_FCB_DATA, 201);
  unknown->Header.AllocationSize.QuadPart = -1;
  PFCB busy = File(UDF_NTC_FCB_DATA, 202);
  FILE_BASIC_INFORMATION basic{};
  FILE_STANDARD_INFORMATION standard{};
  FILE_NETWORK_OPEN_INFORMATION network{};
  IO_STATUS_BLOCK iosb{};
  EXPECT_FALSE(UdfFastQueryBasicInfo(Handle(bad), TRUE, &basic, &iosb, nullptr));
  // The request answers a record that is no longer good with nothing.
  basic.FileAttributes = 0xEE;
  IO_STATUS_BLOCK requestIosb{};
  EXPECT_EQ(STATUS_SUCCESS, Request(Handle(bad), FileBasicInformation, &basic, sizeof basic, &requestIosb));
  EXPECT_EQ(0u, requestIosb.Information);

  PFILE_OBJECT u = Handle(unknown);
  EXPECT_TRUE(UdfFastQueryBasicInfo(u, TRUE, &basic, &iosb, nullptr));
  EXPECT_FALSE(UdfFastQueryStandardInfo(u, TRUE, &standard, &iosb, nullptr));
  EXPECT_FALSE(UdfFastQueryNetworkInfo(u, TRUE, &network, &iosb, nullptr));

  KeEnterCriticalRegion();
  ExAcquireResourceExclusiveLite(busy->Header.Resource, TRUE);
  PFILE_OBJECT b = Handle(busy);
  bool declined = false;
  std::thread other([&] {
    KeEnterCriticalRegion();
    declined = !UdfFastQueryStandardInfo(b, FALSE, &standard, &iosb, nullptr);
    KeLeaveCriticalRegion();
  });
  other.join();
  ExReleaseResourceLite(busy->Header.Resource);
  KeLeaveCriticalRegion();
  EXPECT_TRUE(declined);

  PFILE_OBJECT unopened = OpenOnVolume(false);
  EXPECT_FALSE(UdfFastQueryBasicInfo(unopened, TRUE, &basic, &iosb, nullptr));
}

// The name records: the full name cut to the buffer, the all-information
// record's layout, and the name classes refused on an open by file id.
TEST_F(FileInfoTest, NamesAreCutToTheBufferAndRefusedForOpensById) {
  static const char16_t kName[] = u"\\DIR\\FILE.TXT";  // 13 characters
  PFCB fcb = File(UDF_NTC_FCB_DATA, 300);
  auto* name = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, sizeof kName, TAG("UdfN")));
  std::memcpy(name, kName, sizeof kName);
  fcb->FullName.Buffer = name;
  fcb->FullName.Length = fcb->FullName.MaximumLength = 13 * sizeof(WCHAR);
  fcb->FileId.QuadPart = 0x1234;
  fo_ = Handle(fcb);
  fo_->CurrentByteOffset.QuadPart = 77;

  UCHAR buffer[160];
  IO_STATUS_BLOCK iosb{};
  std::memset(buffer, 0xCC, sizeof buffer);
  EXPECT_EQ(STATUS_BUFFER_OVERFLOW, Request(fo_, FileNameInformation, buffer, 10, &iosb));
  EXPECT_EQ(10u, iosb.Information);
  auto* n = reinterpret_cast<FILE_NAME_INFORMATION*>(buffer);
  EXPECT_EQ(26u, n->FileNameLength);
  EXPECT_EQ(0, std::memcmp(n->FileName, kName, 6));
  EXPECT_EQ(0xCC, buffer[10]) << "nothing written past the buffer";

  ASSERT_EQ(STATUS_SUCCESS, Request(fo_, FileAllInformation, buffer, 96 + 4 + 26, &iosb));
  EXPECT_EQ(126u, iosb.Information);
  FILE_STANDARD_INFORMATION standard;
  std::memcpy(&standard, buffer + FILE_ALL_INFORMATION_STANDARD, sizeof standard);
  EXPECT_EQ(5000, standard.EndOfFile.QuadPart);
  LONGLONG id, position;
  std::memcpy(&id, buffer + FILE_ALL_INFORMATION_INTERNAL, sizeof id);
  std::memcpy(&position, buffer + FILE_ALL_INFORMATION_POSITION, sizeof position);
  EXPECT_EQ(0x1234, id);
  EXPECT_EQ(77, position);
  EXPECT_EQ(0, std::memcmp(buffer + FILE_ALL_INFORMATION_NAME + 4, kName, 26));
  EXPECT_EQ(STATUS_BUFFER_OVERFLOW, Request(fo_, FileAllInformation, buffer, 104, &iosb));
  EXPECT_EQ(104u, iosb.Information);

  // Short names: none without the link, the link's own generated name, or
  // the name of a link that was found by its short name.
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Request(fo_, FileAlternateNameInformation, buffer, 64, &iosb));

  PFILE_OBJECT byId = Handle(fcb, OPEN_FLAG_BY_FILE_ID);
  for (ULONG cls : {FileNameInformation, FileAllInformation, FileAlternateNameInformation})
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Request(byId, cls, buffer, sizeof buffer)) << cls;
  ASSERT_EQ(STATUS_SUCCESS, Request(byId, FileInternalInformation, buffer, 8, &iosb));
  EXPECT_EQ(8u, iosb.Information);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Request(byId, FileStreamInformation, buffer, 64));
  // A volume handle has no file information.
  PFILE_OBJECT volume = OpenOnVolume(false);
  UdfSetFileObject(nullptr, volume, UserVolumeOpen, fcb, nullptr);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Request(volume, FileBasicInformation, buffer, 40));
}

// On a volume that cannot be written every change is refused as
// write-protected; only the file position moves.
TEST_F(FileInfoTest, AReadOnlyVolumeRefusesEveryChangeButThePosition) {
  PFCB fcb = File(UDF_NTC_FCB_DATA, 400);
  PFCB root = File(UDF_NTC_FCB_ROOT, 401);
  PFILE_OBJECT fo = Handle(fcb);
  UCHAR buffer[64] = {1};
  IO_STATUS_BLOCK iosb{};
  for (ULONG cls : {FileBasicInformation, FileRenameInformation, FileLinkInformation, FileDispositionInformation,
                    FileAllocationInformation, FileEndOfFileInformation})
    EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, IoHarnessSetInformation(fo, buffer, sizeof buffer, cls, &iosb)) << cls;
  EXPECT_EQ(STATUS_MEDIA_WRITE_PROTECTED, IoHarnessSetInformation(Handle(root), buffer, 1, FileDispositionInformation, &iosb));

  FILE_POSITION_INFORMATION p{};
  p.CurrentByteOffset.QuadPart = 4097;
  ASSERT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(fo, &p, sizeof p, FilePositionInformation, &iosb));
  EXPECT_EQ(4097, fo->CurrentByteOffset.QuadPart);
  // Unbuffered handles move in whole units of the device's alignment.
  volume_.Volume->DeviceObject.AlignmentRequirement = 3;
  fo->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
  p.CurrentByteOffset.QuadPart = 4098;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, IoHarnessSetInformation(fo, &p, sizeof p, FilePositionInformation, &iosb));
  p.CurrentByteOffset.QuadPart = 8192;
  EXPECT_EQ(STATUS_SUCCESS, IoHarnessSetInformation(fo, &p, sizeof p, FilePositionInformation, &iosb));
  EXPECT_EQ(8192, fo->CurrentByteOffset.QuadPart);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, IoHarnessSetInformation(Handle(root), &p, sizeof p, FilePositionInformation, &iosb));
}

}  // namespace
