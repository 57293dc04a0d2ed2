// Volume and file records: creation, the file table, teardown, conditions,
// failed set-up, the volume's timers and File Entry checks.
#include <thread>

#include "driver_fixture.h"

namespace {

// Builds a file identifier with a zero high word, so identifiers made here sort by their unsigned
// low word alone.
LARGE_INTEGER Id(ULONG block) {
  LARGE_INTEGER id;
  id.LowPart = block;
  id.HighPart = 0;
  return id;
}

// Each test runs with one close-request context and inside a critical region. The region is
// entered after the base set-up and left before the context is freed.
class RecordsTest : public UdfDriverTest {
 protected:
  void SetUp() override {
    UdfDriverTest::SetUp();
    // TRUE makes the context one that may wait, so lock routines given it block instead of raising
    // STATUS_CANT_WAIT.
    c_ = NewContext(IRP_MJ_CLOSE, TRUE);
    KeEnterCriticalRegion();
  }
  void TearDown() override {
    KeLeaveCriticalRegion();
    ExFreeToNPagedLookasideList(&UdfData.Lookasides.RequestContexts, c_);
    UdfDriverTest::TearDown();
  }
  // Drops the references a test gave and tears down from `fcb`.
  BOOLEAN Teardown(PFCB fcb) {
    // `removed` reports whether teardown freed `fcb`; it stays FALSE while a file reference or a
    // link in use keeps the record.
    BOOLEAN removed = FALSE;
    UdfTeardownStructures(c_, fcb, FALSE, &removed);
    return removed;
  }
  PIRP_CONTEXT c_ = nullptr;
};

TEST_F(RecordsTest, AVolumeRecordStartsAsTheMountNeedsIt) {
  PVCB v = volume_.Vcb;
  EXPECT_EQ(UDF_NTC_VCB, v->NodeTypeCode);
  EXPECT_EQ(7u, v->VcbReference);
  EXPECT_EQ(6u, v->VcbResidualReference);
  EXPECT_EQ(3u, v->VcbResidualUserReference);
  // A shift of 11 gives 2048-byte sectors (1 << 11).
  EXPECT_EQ(11u, v->SectorShift);
  EXPECT_EQ(255, v->UdfRevision);
  EXPECT_EQ(MAXULONG, v->VatPosition);
  EXPECT_TRUE(v->VcbState & VCB_STATE_REMOVABLE_MEDIA);
  EXPECT_EQ(&v->VcbLinks, UdfData.VcbQueue.Flink) << "linked at the head";
  // The packet write cache is made by the mount of a volume it can write.
  EXPECT_EQ(nullptr, v->PacketCache);
  // No allocation under this tag matches the null packet cache checked above.
  EXPECT_EQ(0u, ExPoolTagAllocations(TAG("UdfQ")));
}

TEST_F(RecordsTest, FilesAreFoundByIdentifierAndDeletedOnesReadAgain) {
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 10, nullptr);
  // The low word 0x80000020 has its top bit set, which the ordering check below relies on.
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 0x80000020, nullptr);
  EXPECT_EQ(0x10u, dir->FileAttributes);
  EXPECT_EQ(UDF_NTC_FCB_NONPAGED, dir->Nonpaged->NodeTypeCode);
  BOOLEAN existed = FALSE;
  // Looking up an identifier already in the table returns the same record and sets `existed`.
  EXPECT_EQ(dir, UdfLookupOrCreateFcb(c_, Id(10), UDF_NTC_FCB_INDEX, &existed));
  EXPECT_TRUE(existed);
  file->FcbState |= FCB_STATE_DELETED;
  EXPECT_EQ(file, UdfLookupOrCreateFcb(c_, Id(0x80000020), UDF_NTC_FCB_DATA, &existed));
  EXPECT_FALSE(existed) << "a deleted record is initialised again";
  EXPECT_FALSE(file->FcbState & FCB_STATE_DELETED);
  // Order of the table: high word signed, low word unsigned.
  LARGE_INTEGER negative;
  negative.LowPart = 5;
  negative.HighPart = -1;
  PFCB first = UdfLookupOrCreateFcb(c_, negative, UDF_NTC_FCB_DATA, &existed);
  UdfInsertFcbTable(c_, first);
  // A null key starts the enumeration at the lowest identifier; each call advances the key, and
  // null marks the end.
  PVOID key = nullptr;
  // Worked order: high word -1 sorts before the high word 0 of the other two. Between those, 10
  // comes before 0x80000020 because the low word compares unsigned; as a signed 32-bit value,
  // 0x80000020 would be negative and come first.
  EXPECT_EQ(first, UdfEnumerateFcbTable(c_, volume_.Vcb, &key));
  EXPECT_EQ(dir, UdfEnumerateFcbTable(c_, volume_.Vcb, &key));
  EXPECT_EQ(file, UdfEnumerateFcbTable(c_, volume_.Vcb, &key));
  EXPECT_EQ(nullptr, UdfEnumerateFcbTable(c_, volume_.Vcb, &key));
  // None of the three has references or children left, so each teardown reports its record freed.
  for (PFCB f : {dir, file, first}) EXPECT_TRUE(Teardown(f));
  EXPECT_EQ(nullptr, UdfLookupFcbTable(c_, volume_.Vcb, Id(10)));
}

// The handler is a captureless lambda, so the reports go to this namespace-scope vector rather
// than to a local.
std::vector<LOCK_ORDER_VIOLATION> g_orderReports;

TEST_F(RecordsTest, TheLockOrderKnowsADirectoryComesBeforeItsChild) {
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 10, nullptr);
  PFCB child = MakeFcb(UDF_NTC_FCB_DATA, 11, dir);
  g_orderReports.clear();
  LoSetViolationHandler([](const LOCK_ORDER_VIOLATION& v) { g_orderReports.push_back(v); });
  // Takes both file resources exclusively in the given order and releases them in reverse, so
  // nothing stays held.
  auto take = [](PFCB first, PFCB second) {
    ExAcquireResourceExclusiveLite(first->Header.Resource, TRUE);
    ExAcquireResourceExclusiveLite(second->Header.Resource, TRUE);
    ExReleaseResourceLite(second->Header.Resource);
    ExReleaseResourceLite(first->Header.Resource);
  };
  // Directory before child is the order the tree-flagged file-resource class accepts, so nothing
  // is reported.
  take(dir, child);
  EXPECT_TRUE(g_orderReports.empty());
  take(child, dir);
  // The handler is removed before the ASSERT, so a failed size check cannot leave it installed for
  // later tests.
  LoSetViolationHandler(nullptr);
  ASSERT_EQ(1u, g_orderReports.size());
  // The report names the lock already held (the child's) and the one taken out of order (the
  // directory's). No order exception covers this case.
  EXPECT_EQ(child->Header.Resource, g_orderReports[0].HeldLock);
  EXPECT_EQ(dir->Header.Resource, g_orderReports[0].WantedLock);
  EXPECT_EQ(nullptr, g_orderReports[0].Exception);
  // Tearing down the child also frees its directory once the child's link is gone, as the next
  // test shows.
  EXPECT_TRUE(Teardown(child));
}

TEST_F(RecordsTest, TheLastReferenceOfAChildFreesItAndItsDirectoryInOnePass) {
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 10, nullptr);
  PFCB child = MakeFcb(UDF_NTC_FCB_DATA, 11, dir);
  ULONG vcbReferences = volume_.Vcb->VcbReference;
  child->FcbReference = 1;  // an open handle
  EXPECT_FALSE(Teardown(dir)) << "the child's link holds the directory";
  EXPECT_FALSE(Teardown(child));
  child->FcbReference = 0;
  // With the count back at zero, one teardown from the child frees the child and then its now
  // childless directory.
  EXPECT_TRUE(Teardown(child));
  EXPECT_EQ(nullptr, UdfLookupFcbTable(c_, volume_.Vcb, Id(10)));
  EXPECT_EQ(nullptr, UdfLookupFcbTable(c_, volume_.Vcb, Id(11)));
  // After both records go, the volume's reference count is expected to be exactly one lower.
  EXPECT_EQ(vcbReferences - 1, volume_.Vcb->VcbReference);
  EXPECT_EQ(0u, LoHeldCount()) << "no resource left held";
}

TEST_F(RecordsTest, ALinkInUseStopsTheTeardown) {
  PFCB dir = MakeFcb(UDF_NTC_FCB_INDEX, 10, nullptr);
  PFCB child = MakeFcb(UDF_NTC_FCB_DATA, 11, dir);
  // The child's parent link is the first entry on its ParentLinkQueue; CONTAINING_RECORD steps
  // back from the ChildLinks field to the LinkEntry that holds it.
  LinkEntry* link = CONTAINING_RECORD(child->ParentLinkQueue.Flink, LinkEntry, ChildLinks);
  link->Reference = 1;  // a lookup waits for the child
  // A nonzero link reference keeps the child in the table even with no file reference.
  EXPECT_FALSE(Teardown(child));
  EXPECT_EQ(child, UdfLookupFcbTable(c_, volume_.Vcb, Id(11)));
  link->Reference = 0;
  EXPECT_TRUE(Teardown(child));
  EXPECT_EQ(0u, LoHeldCount());
}

TEST_F(RecordsTest, ADirectoryMarkedBadMarksEveryRecordBelowIt) {
  PFCB root = MakeFcb(UDF_NTC_FCB_ROOT, 1, nullptr);
  PFCB a = MakeFcb(UDF_NTC_FCB_INDEX, 2, root);
  PFCB b = MakeFcb(UDF_NTC_FCB_DATA, 3, root);
  PFCB aa = MakeFcb(UDF_NTC_FCB_DATA, 4, a);
  PFCB ab = MakeFcb(UDF_NTC_FCB_INDEX, 5, a);
  PFCB aba = MakeFcb(UDF_NTC_FCB_DATA, 6, ab);
  std::vector<PFCB> all{root, a, b, aa, ab, aba};
  // All six start good and are marked without recursion, so the recursive marking below is the
  // only change under test.
  for (PFCB f : all) UdfMarkFcbCondition(c_, f, FcbGood, FALSE);
  // The fixed-condition flag exempts aa from the recursive change, so it stays good while its
  // siblings and parents turn bad.
  aa->FcbState |= FCB_STATE_CONDITION_FIXED;
  // TRUE spreads the condition from root to every record below it.
  UdfMarkFcbCondition(c_, root, FcbBad, TRUE);
  for (PFCB f : all) EXPECT_EQ(f == aa ? ULONG(FcbGood) : ULONG(FcbBad), f->FcbCondition);
  // A record marked bad also loses fast I/O.
  EXPECT_EQ(FastIoIsNotPossible, aba->Header.IsFastIoPossible);
  // Post-order: children before their parents.
  std::vector<PFCB> post;
  // A null `f` starts the walk; each call returns the next record under `root` after `f`, and null
  // ends it. Trace: aa, then aba (the deepest under ab), then ab, a, b and finally root.
  for (PFCB f = UdfNextFcbPostOrder(c_, nullptr, root); f; f = UdfNextFcbPostOrder(c_, f, root)) post.push_back(f);
  EXPECT_EQ((std::vector<PFCB>{aa, aba, ab, a, b, root}), post);
  // Only the leaves are torn down, and each teardown reports its leaf freed.
  for (PFCB leaf : {aa, aba, b}) EXPECT_TRUE(Teardown(leaf));
}

TEST_F(RecordsTest, AFileIsUsableOnlyOnAMountedUnchangedVolume) {
  PFCB file = MakeFcb(UDF_NTC_FCB_DATA, 20, nullptr);
  PIRP irp = IoAllocateIrp(1, FALSE);
  c_->Irp = irp;
  // Clears the exception status before each check and turns a raise into its status, so one lambda
  // reports both the passing and the raising cases.
  auto raised = [&]() -> NTSTATUS {
    c_->ExceptionStatus = STATUS_SUCCESS;
    try {
      return UdfCheckFcbState(c_, file) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    } catch (const NtStatusException& e) {
      return e.Code();
    }
  };
  file->FcbCondition = FcbGood;
  EXPECT_EQ(STATUS_SUCCESS, raised());
  volume_.Storage->Flags |= DO_VERIFY_VOLUME;
  EXPECT_EQ(STATUS_VERIFY_REQUIRED, raised());
  // Besides raising STATUS_VERIFY_REQUIRED, the check names the storage device as the one this
  // thread must verify.
  EXPECT_EQ(volume_.Storage, IoGetDeviceToVerify(KeGetCurrentThread()));
  // With no request context, the check answers FALSE instead of raising.
  EXPECT_FALSE(UdfCheckFcbState(nullptr, file));
  volume_.Storage->Flags &= ~ULONG(DO_VERIFY_VOLUME);
  // Clearing both the flag and the thread's verify device keeps this state from deciding the next
  // case.
  IoSetDeviceToVerify(KeGetCurrentThread(), nullptr);
  // The volume found to be another disc's: its files wait for their own.
  volume_.Vcb->VcbCondition = VcbNotMounted;
  // A not-mounted volume raises STATUS_WRONG_VOLUME and, as the checks below show, sets the verify
  // flag on the storage device again.
  EXPECT_EQ(STATUS_WRONG_VOLUME, raised());
  EXPECT_FALSE(UdfCheckFcbState(nullptr, file));
  EXPECT_TRUE(volume_.Storage->Flags & DO_VERIFY_VOLUME);
  volume_.Storage->Flags &= ~ULONG(DO_VERIFY_VOLUME);
  IoSetDeviceToVerify(KeGetCurrentThread(), nullptr);
  volume_.Vcb->VcbCondition = VcbInvalid;
  // An invalid volume raises STATUS_FILE_INVALID instead.
  EXPECT_EQ(STATUS_FILE_INVALID, raised());
  volume_.Vcb->VcbCondition = VcbMounted;
  c_->Irp = nullptr;
  IoFreeIrp(irp);

  EXPECT_TRUE(UdfCreateFileLock(c_, file, TRUE));
  PVOID first = UdfDataFcb(file)->FileLock;
  // A second call finds the lock already made and keeps it.
  EXPECT_TRUE(UdfCreateFileLock(c_, file, TRUE));
  EXPECT_EQ(first, UdfDataFcb(file)->FileLock) << "one lock record per file";
  PFCB other = MakeFcb(UDF_NTC_FCB_DATA, 21, nullptr);
  // The first "FSfl" allocation fails. With FALSE the creation answers FALSE; with TRUE it raises.
  ExPoolFailNthAllocation(TAG("FSfl"), 1);
  EXPECT_FALSE(UdfCreateFileLock(c_, other, FALSE));
  ExPoolFailNthAllocation(TAG("FSfl"), 1);
  EXPECT_THROW(UdfCreateFileLock(c_, other, TRUE), NtStatusException);
  // The raise left its status in the context, so it is reset before the next checks.
  c_->ExceptionStatus = STATUS_SUCCESS;

  IoClearHardErrorLog();
  WCHAR name[] = u"\\dir\\bad.txt";
  // Length 24 bytes covers the 12 characters of the path; MaximumLength 26 leaves room for the
  // terminator copied below.
  file->FullName = UNICODE_STRING{24, 26, nullptr};
  file->FullName.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 26, TAG("Tnam")));
  std::memcpy(file->FullName.Buffer, name, 26);
  // The report goes to the hard-error log as one informational entry carrying
  // STATUS_FILE_CORRUPT_ERROR and the file's full name.
  UdfReportCorruptFile(c_, file);
  auto log = IoHardErrorLog();
  ASSERT_EQ(1u, log.size());
  EXPECT_TRUE(log[0].Informational);
  EXPECT_EQ(STATUS_FILE_CORRUPT_ERROR, log[0].Status);
  EXPECT_EQ(u"\\dir\\bad.txt", log[0].Text);
  for (PFCB f : {file, other}) EXPECT_TRUE(Teardown(f));
}

TEST(AttributeTest, FromIdentifierDescriptorsAndFileEntries) {
  // The tag identifier is written little-endian into bytes 0 and 1. Any other value there makes
  // UdfAttributesFromFid fail, as 5 does below.
  UCHAR fid[40] = {};
  fid[0] = 257 & 0xFF;
  fid[1] = 257 >> 8;
  fid[18] = 0x03;  // hidden directory
  ULONG a = 0;
  EXPECT_TRUE(UdfAttributesFromFid(fid, &a));
  EXPECT_EQ(ULONG(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY), a);
  fid[0] = 5;
  EXPECT_FALSE(UdfAttributesFromFid(fid, &a));
  struct Row {
    USHORT IcbFlags;
    ULONG Permissions;
    ULONG Expected;
  };
  // Each row writes ICB flags into bytes 34–35 and permissions into bytes 44–47 of a zeroed entry
  // tagged 261. The expected values show ICB flag bit 5 giving archive and bit 10 giving system,
  // alone or together.
  for (Row r : {Row{0, 0x0421, FILE_ATTRIBUTE_READONLY}, Row{1u << 5, 0x0400 | 0x800, FILE_ATTRIBUTE_ARCHIVE},
                Row{1u << 10, 0x2, FILE_ATTRIBUTE_SYSTEM},
                Row{(1u << 5) | (1u << 10), 0x40, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM}}) {
    UCHAR fe[176] = {};
    fe[0] = 261 & 0xFF;
    fe[1] = 261 >> 8;
    fe[34] = static_cast<UCHAR>(r.IcbFlags);
    fe[35] = static_cast<UCHAR>(r.IcbFlags >> 8);
    std::memcpy(fe + 44, &r.Permissions, 4);
    ULONG attrs = 0;
    EXPECT_TRUE(UdfAttributesFromFe(fe, &attrs));
    EXPECT_EQ(r.Expected, attrs);
  }
}

TEST_F(RecordsTest, AnUnknownFileKindStopsTheSystem) {
  BOOLEAN existed;
  // The node type 0x907 matches none the lookup handles, so it stops with bug check 0x9B. The
  // expected text has a first parameter beginning 0x13 and the unknown type as the second.
  EXPECT_DEATH(UdfLookupOrCreateFcb(c_, Id(9), 0x907, &existed), "STOP: 0x0000009B \\(0x13[0-9A-F]{4},0x907");
}

TEST_F(RecordsTest, FailedAllocationsRaiseAndLeaveNothing) {
  // The first allocation under each tag fails in turn. The lookup raises
  // STATUS_INSUFFICIENT_RESOURCES and leaves the same status in the context.
  for (ULONG tag : {TAG("Udfe"), TAG("Udfg"), TAG("Udfh")}) {
    ExPoolFailNthAllocation(tag, 1);
    NTSTATUS raised = STATUS_SUCCESS;
    BOOLEAN existed;
    try {
      UdfLookupOrCreateFcb(c_, Id(50), UDF_NTC_FCB_DATA, &existed);
    } catch (const NtStatusException& e) {
      raised = e.Code();
    }
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, raised) << ExTagName(tag);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, c_->ExceptionStatus);
    c_->ExceptionStatus = STATUS_SUCCESS;
    // Clears any failure still pending, so the next tag's round sees only its own.
    ExPoolClearFailures();
  }
}

TEST_F(RecordsTest, AVolumeWhoseSetUpFailsIsNotLeftOnTheVolumeList) {
  // Failing the 1st through 4th "UdfR" allocation makes set-up fail at each point in turn.
  for (ULONG nth : {1u, 2u, 3u, 4u}) {
    PDEVICE_OBJECT device = nullptr;
    // The extension size leaves room, after the DEVICE_OBJECT, for the rest of VolumeDeviceObject,
    // which holds the Vcb.
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver_, sizeof(VolumeDeviceObject) - sizeof(DEVICE_OBJECT), nullptr,
                                             FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, FALSE, &device));
    PVCB vcb = &reinterpret_cast<PVOLUME_DEVICE_OBJECT>(device)->Vcb;
    ExPoolFailNthAllocation(TAG("UdfR"), nth);
    EXPECT_FALSE(UdfInitVolume(c_, vcb, volume_.Storage, nullptr, 2048, 0));
    ExPoolClearFailures();
    // Walks the whole volume queue, so the failed volume is absent wherever it might have been
    // linked.
    for (PLIST_ENTRY e = UdfData.VcbQueue.Flink; e != &UdfData.VcbQueue; e = e->Flink)
      EXPECT_NE(&vcb->VcbLinks, e);
    // The half-built record is destroyed after every failure.
    UdfDestroyVolume(c_, vcb);
  }
}

// Counts timer-routine runs; each routine adds one only for a record still carrying the volume
// node type.
std::atomic<int> g_allocationTimerRuns{0};

TEST(VolumeTimerTest, NeitherTimerFiresAfterTheVolumeIsGone) {
  ostrel::VirtualClockScope clock(false);
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, LoadUdfDriver(&driver));
  UdfSetVolumeTimerRoutines([](PVCB vcb) { g_allocationTimerRuns += vcb->NodeTypeCode == UDF_NTC_VCB; },
                            [](PVCB vcb) { g_allocationTimerRuns += vcb->NodeTypeCode == UDF_NTC_VCB; });
  TestVolume v = MakeTestVolume(driver, u"\\Device\\CdRom7");
  // Negative due times are relative, in 100-nanosecond units: -2 × 10,000,000 is two seconds, and
  // the flush timer's is three.
  KeSetTimer(&v.Vcb->AllocationTimer, MakeLargeInteger(-2LL * 10000000), &v.Vcb->AllocationDpc);
  KeSetTimer(&v.Vcb->FlushTimer, MakeLargeInteger(-3LL * 10000000), &v.Vcb->FlushDpc);
  // The final count must still be zero, so this first advance stops short of both due times.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(1000));
  DestroyTestVolume(v);
  // Advancing far past both due times after the volume is destroyed must run neither routine.
  ASSERT_TRUE(NtAdvanceAndRunUntilIdle(10000));
  EXPECT_EQ(0, g_allocationTimerRuns.load());
  UnloadUdfDriver(driver);
  // After unload, no pool allocation of the driver may remain; the message lists any that do.
  EXPECT_TRUE(UdfPoolInUse().empty()) << ExFormatLeakReport(UdfPoolInUse());
}

// ---- File Entry layout ----------------------------------------------------------------

struct EntryCase {
  const char* Name;
  USHORT Tag;
  ULONG EaLength;
  ULONG AdLength;
  NTSTATUS Expected;
};

// gtest prints a parameter through PrintTo, so failures name the case.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.Name; }

class FileEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(FileEntryTest, LengthsFromTheDiscAreCheckedWithoutWrapping) {
  const EntryCase& k = GetParam();
  std::vector<UCHAR> e(2048, 0);
  e[0] = static_cast<UCHAR>(k.Tag);
  e[1] = static_cast<UCHAR>(k.Tag >> 8);
  // Tag 261 keeps the two lengths at offsets 168 and 172; any other tag keeps them at 208 and 212.
  ULONG eaOffset = k.Tag == 261 ? 168 : 208;
  std::memcpy(&e[eaOffset], &k.EaLength, 4);
  std::memcpy(&e[eaOffset + 4], &k.AdLength, 4);
  // Byte 27 (16 + 11) holds the file type read into layout.FileType, and bytes 56–57 hold the
  // information length 0x1234 checked below.
  e[16 + 11] = 5;  // a file
  e[56] = 0x34;
  e[57] = 0x12;
  FileEntryLayout layout{};
  EXPECT_EQ(k.Expected, UdfCheckFileEntry(e.data(), 2048, &layout));
  if (k.Expected == STATUS_SUCCESS) {
    EXPECT_EQ(5, layout.FileType);
    EXPECT_EQ(0x1234u, layout.InformationLength);
  }
}

// With the lengths at 208, the header ends at 216, so 0 + 1832 fills the 2048-byte sector exactly
// and 4 + 1829 ends at 2049. The 261 header ends at 176, so 24 + 16 fits. In 32 bits, 0xFFFFFF00 +
// 0x140 wraps to 0x40 and 216 + 0xFFFFFF40 wraps to 0x18, both small. The last lambda names each
// test after its case.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FileEntryTest,
    ::testing::Values(EntryCase{"FitsInTheSector", 261, 24, 16, STATUS_SUCCESS},
                      EntryCase{"ExtendedFitsExactly", 266, 0, 2048 - 216, STATUS_SUCCESS},
                      EntryCase{"ExtendedOneByteOver", 266, 4, 2048 - 216 - 3, STATUS_FILE_CORRUPT_ERROR},
                      EntryCase{"EaNotMultipleOfFour", 261, 6, 8, STATUS_FILE_CORRUPT_ERROR},
                      EntryCase{"LengthsThatWrapIn32Bits", 261, 0xFFFFFF00, 0x140, STATUS_FILE_CORRUPT_ERROR},
                      EntryCase{"AdLengthThatWraps", 266, 0, 0xFFFFFF40, STATUS_FILE_CORRUPT_ERROR},
                      EntryCase{"NotAFileEntry", 257, 0, 0, STATUS_FILE_CORRUPT_ERROR}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.Name); });

}  // namespace
