// Damaged volumes: one mutation of a built image per row, each giving a
// status or a read-only mount, never a crash or a read outside a buffer.
#include <cstddef>
#include <functional>

#include "volume_fixture.h"
#include "udf_test_support.h"
#include "udf/udf_records.h"

namespace {

using namespace udfdrv::testing;

template <typename T>
T Get(const UCHAR* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

class FaultTest : public VolumeTest {
 public:
  // The blocks of the descriptors of the main and reserve sequences with `tag`.
  std::vector<uint32_t> SequenceBlocks(uint16_t tag) {
    UCHAR anchor[2048];
    ReadImage(256, anchor, sizeof anchor);
    const auto* a = reinterpret_cast<const udf::AnchorVolumeDescriptorPointer*>(anchor);
    std::vector<uint32_t> found;
    for (const udf::ExtentAd& e : {a->MainVolumeDescriptorSequenceExtent, a->ReserveVolumeDescriptorSequenceExtent}) {
      for (uint32_t i = 0; i < e.Length / 2048; ++i) {
        UCHAR d[2048];
        ReadImage(e.Location + i, d, sizeof d);
        if (Get<uint16_t>(d) == tag) found.push_back(e.Location + i);
      }
    }
    return found;
  }
  template <typename T>
  void SetField(uint32_t block, size_t offset, T value, bool reseal = true) {
    PatchImage(block, static_cast<uint32_t>(offset), &value, sizeof value);
    if (reseal) Reseal(block);
  }
  // The first block of the partition, from the first Partition Descriptor.
  uint32_t PartitionStart() {
    UCHAR pd[2048];
    ReadImage(SequenceBlocks(udf::TAG_PD)[0], pd, sizeof pd);
    return reinterpret_cast<const udf::PartitionDescriptor*>(pd)->PartitionStartingLocation;
  }
  // The device block of the File Set Descriptor the Logical Volume Descriptor names.
  uint32_t FileSetBlock() {
    UCHAR lvd[2048];
    ReadImage(SequenceBlocks(udf::TAG_LVD)[0], lvd, sizeof lvd);
    udf::LongAd ad;
    std::memcpy(&ad, lvd + offsetof(udf::LogicalVolumeDescriptor, LogicalVolumeContentsUse), sizeof ad);
    return PartitionStart() + ad.ExtentLocation.LogicalBlockNumber;
  }
  uint32_t LvidBlock() {
    UCHAR lvd[2048];
    ReadImage(SequenceBlocks(udf::TAG_LVD)[0], lvd, sizeof lvd);
    return reinterpret_cast<const udf::LogicalVolumeDescriptor*>(lvd)->IntegritySequenceExtent.Location;
  }
};

struct FaultCase {
  const char* Name;
  udf::UdfBuildRequest Request;
  DiscSpec Disc;
  std::function<void(FaultTest&)> Mutate;
  NTSTATUS Expected;
  bool ReadOnly = true;  // of a volume that mounts: one this driver must not write
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.Name; }

class FaultTable : public FaultTest, public ::testing::WithParamInterface<FaultCase> {};

std::vector<FaultCase> FaultCases() {
  using namespace udf::test;
  DiscSpec dvd;
  DiscSpec dvdR{0x11, "dvd-rw", "complete", 20000, 0};
  return {
      {"lvd_crc_length_beyond_its_block", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) {
         for (uint32_t b : t.SequenceBlocks(udf::TAG_LVD))
           t.SetField<uint16_t>(b, offsetof(udf::DescriptorTag, DescriptorCrcLength), 4000, false),
               t.SetField<uint8_t>(b, offsetof(udf::DescriptorTag, TagChecksum), 0, false), t.Reseal(b);
       },
       STATUS_DISK_CORRUPT_ERROR},
      {"map_table_length_beyond_the_descriptor", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) {
         for (uint32_t b : t.SequenceBlocks(udf::TAG_LVD))
           t.SetField<uint32_t>(b, offsetof(udf::LogicalVolumeDescriptor, MapTableLength), 0xFFFFFFF0u);
       },
       STATUS_UNRECOGNIZED_VOLUME},
      {"partition_map_longer_than_its_table", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) {
         for (uint32_t b : t.SequenceBlocks(udf::TAG_LVD)) t.SetField<uint8_t>(b, sizeof(udf::LogicalVolumeDescriptor) + 1, 200);
       },
       STATUS_DISK_CORRUPT_ERROR},
      {"three_partition_maps_announced_for_one", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) {
         for (uint32_t b : t.SequenceBlocks(udf::TAG_LVD))
           t.SetField<uint32_t>(b, offsetof(udf::LogicalVolumeDescriptor, NumberOfPartitionMaps), 3);
       },
       STATUS_DISK_CORRUPT_ERROR},
      {"integrity_partition_count_huge", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) {
         t.SetField<uint32_t>(t.LvidBlock(), offsetof(udf::LogicalVolumeIntegrityDescriptor, NumberOfPartitions),
                              0x20000000u);
       },
       STATUS_SUCCESS},
      {"sparing_tables_with_huge_entry_counts", RewritableRequest(1, 20000, true), dvd,
       [](FaultTest& t) {
         UCHAR lvd[2048];
         t.ReadImage(t.SequenceBlocks(udf::TAG_LVD)[0], lvd, sizeof lvd);
         const auto* map = reinterpret_cast<const udf::SparablePartitionMap*>(lvd + sizeof(udf::LogicalVolumeDescriptor));
         for (uint8_t i = 0; i < map->NumberOfSparingTables; ++i)
           t.SetField<uint16_t>(map->LocationsOfSparingTables[i], offsetof(udf::SparingTable, ReallocationTableLength), 0xFFFF);
       },
       STATUS_SUCCESS, false},  // a copy the load takes is left: the volume may be written
      {"vat_header_length_beyond_the_table", WriteOnceRequest(1, 5000), dvdR,
       [](FaultTest& t) {
         uint32_t last = t.imageBlocks_ - 1;
         UCHAR fe[2048];
         t.ReadImage(last, fe, sizeof fe);
         ASSERT_EQ(udf::TAG_EFE, Get<uint16_t>(fe));
         const auto* e = reinterpret_cast<const udf::ExtendedFileEntry*>(fe);
         ASSERT_EQ(udf::ICB_ALLOC_EMBEDDED, e->Icb.Flags & udf::ICB_ALLOC_MASK);
         t.SetField<uint16_t>(last, sizeof(udf::ExtendedFileEntry) + e->LengthOfExtendedAttributes, 0xFFF0);
       },
       STATUS_UNRECOGNIZED_VOLUME},
      {"no_anchor", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) {
         for (uint32_t b : {256u, t.imageBlocks_ - 257, t.imageBlocks_ - 1}) t.SetField<uint16_t>(b, 0, 0, false);
       },
       STATUS_UNRECOGNIZED_VOLUME},
      {"partition_descriptor_missing", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) {
         for (uint32_t b : t.SequenceBlocks(udf::TAG_PD)) t.SetField<uint16_t>(b, 0, udf::TAG_IUVD);
       },
       STATUS_UNRECOGNIZED_VOLUME},
      {"file_set_descriptor_damaged", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) { t.SetField<uint8_t>(t.FileSetBlock(), 100, 0x5A, false); },
       STATUS_DISK_CORRUPT_ERROR},
      // Found by the mutation loop: a year past 30827 overflowed the time
      // conversion.
      {"root_entry_year_32767", RewritableRequest(1, 20000, false), dvd,
       [](FaultTest& t) {
         UCHAR fsd[2048];
         t.ReadImage(t.FileSetBlock(), fsd, sizeof fsd);
         uint32_t root = t.PartitionStart() + reinterpret_cast<const udf::FileSetDescriptor*>(fsd)->RootDirectoryIcb.ExtentLocation.LogicalBlockNumber;
         UCHAR fe[2048];
         t.ReadImage(root, fe, sizeof fe);
         size_t at = Get<uint16_t>(fe) == udf::TAG_EFE ? offsetof(udf::ExtendedFileEntry, ModificationTime)
                                                       : offsetof(udf::FileEntry, ModificationTime);
         for (size_t stamp : {at, at - 12, at + 12}) t.SetField<uint16_t>(root, stamp + 2, 32767);
       },
       STATUS_SUCCESS, false},
      {"metadata_file_entry_damaged", RewritableRequest(2, 20000, false), dvd,
       [](FaultTest& t) {
         UCHAR lvd[2048];
         t.ReadImage(t.SequenceBlocks(udf::TAG_LVD)[0], lvd, sizeof lvd);
         const UCHAR* maps = lvd + sizeof(udf::LogicalVolumeDescriptor);
         const auto* meta = reinterpret_cast<const udf::MetadataPartitionMap*>(maps + maps[1]);
         t.SetField<uint8_t>(t.PartitionStart() + meta->MetadataFileLocation, 27, udf::FT_REGULAR);
       },
       STATUS_UNRECOGNIZED_VOLUME},
  };
}

TEST_P(FaultTable, MutationGivesItsStatus) {
  const FaultCase& c = GetParam();
  Build(c.Request);
  DiscSpec disc = c.Disc;
  if (disc.Profile == 0x11) disc.DataBlocks = imageBlocks_;
  Insert(disc);
  c.Mutate(*this);
  EXPECT_EQ(c.Expected, Mount());
  if (c.Expected == STATUS_SUCCESS) {
    ASSERT_NE(nullptr, Vcb());
    EXPECT_EQ(c.ReadOnly, bool(Vcb()->VcbState & VCB_STATE_READ_ONLY)) << std::hex << Vcb()->WriteRefusal;
  }
}

INSTANTIATE_TEST_SUITE_P(Mutations, FaultTable, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The descriptor in force is the last one recorded: closed, the volume may
// be written; open (a cut during a change), only once the mount has checked
// its tree; of any other type, never.
TEST_F(FaultTest, IntegrityTypeAndSequenceDecideReadOnly) {
  Build(udf::test::RewritableRequest(1, 20000, false));
  Insert(DiscSpec{});
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  PVCB vcb = Vcb();
  ASSERT_NE(nullptr, vcb);
  uint32_t lvid = LvidBlock();
  // Read-only, and left open.
  auto read = [&] {
    PIRP_CONTEXT c = Context(vcb);
    BOOLEAN ro = FALSE, open = FALSE;
    KeEnterCriticalRegion();
    EXPECT_EQ(STATUS_SUCCESS, UdfReadIntegrity(c, vcb, vcb->PartitionTable, &ro, &open));
    KeLeaveCriticalRegion();
    FreeContext(c);
    return std::make_pair(bool(ro), bool(open));
  };
  EXPECT_EQ(std::make_pair(false, false), read());
  ULONG files = vcb->FileCount;
  SetField<uint32_t>(lvid, offsetof(udf::LogicalVolumeIntegrityDescriptor, IntegrityType), 7);
  EXPECT_EQ(std::make_pair(true, false), read());
  SetField<uint32_t>(lvid, offsetof(udf::LogicalVolumeIntegrityDescriptor, IntegrityType), 0);  // open
  EXPECT_EQ(std::make_pair(false, true), read());
  // A closed descriptor recorded after the open one is the one in force.
  UCHAR d[2048];
  ReadImage(lvid, d, sizeof d);
  auto* next = reinterpret_cast<udf::LogicalVolumeIntegrityDescriptor*>(d);
  next->IntegrityType = 1;
  next->Tag.TagLocation = lvid + 1;
  std::memcpy(d + 80 + 8 * next->NumberOfPartitions + offsetof(udf::LvidImplementationUse, NumberOfFiles),
              &(files += 5), sizeof files);
  PatchImage(lvid + 1, 0, d, sizeof d);
  Reseal(lvid + 1);
  EXPECT_EQ(std::make_pair(false, false), read());
  EXPECT_EQ(files, vcb->FileCount);
}

// A write-once volume's descriptor is recorded open once and never closed:
// the last virtual allocation table keeps the volume whole, and a drive
// that can append to the disc writes it.
TEST_F(FaultTest, OpenIntegrityOfAVirtualPartitionLeavesItWritable) {
  Build(udf::test::WriteOnceRequest(1, 20000));
  Insert(DiscSpec{0x11, "dvd-rw", "appendable", 20000, imageBlocks_});
  UCHAR d[2048];
  ReadImage(LvidBlock(), d, sizeof d);
  ASSERT_EQ(0u, reinterpret_cast<const udf::LogicalVolumeIntegrityDescriptor*>(d)->IntegrityType);
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  ASSERT_NE(nullptr, Vcb());
  EXPECT_FALSE(Vcb()->VcbState & VCB_STATE_READ_ONLY) << std::hex << Vcb()->WriteRefusal;
}

// A recording cut after more than the last 32 blocks since its table: the
// mount takes the latest table below them, never an older one that happens
// to lie 150 or 152 blocks below the last block recorded (the places a
// closed CD's table is looked for), which would lose what was synced since.
TEST_F(FaultTest, TheLatestTableBelowTheLastBlocksIsTakenBeforeAnOlderOneFurtherDown) {
  Build(udf::test::WriteOnceRequest(1, 5000));
  const uint32_t older = imageBlocks_ - 1;  // the table the build recorded last
  for (const uint32_t back : {150u, 152u}) {
    SCOPED_TRACE(back);
    const uint32_t last = older + back, newer = older + 60;
    Insert(DiscSpec{0x11, "dvd-rw", "appendable", 20000, last + 1});
    const uint32_t p = PartitionStart();
    UCHAR vat[2048];
    ReadImage(older, vat, sizeof vat);
    PatchImage(newer, 0, vat, sizeof vat);
    SetField<uint32_t>(newer, offsetof(udf::DescriptorTag, TagLocation), newer - p);
    ASSERT_EQ(STATUS_SUCCESS, Mount());
    ASSERT_NE(nullptr, Vcb());
    EXPECT_EQ(newer - p, Vcb()->VatPosition);
    Dismount();
  }
}

}  // namespace
