// The partition table built from partition maps, logical to physical
// mapping, and the Mount Rainier address translation.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "udf/udf_records.h"
#include "udf_mapping.h"
#include "udf_media.h"

namespace {

// Builds a 6-byte type 1 map: type 1, length 6, then the volume sequence number at bytes 2–3 and
// the partition number at bytes 4–5, both copied in host byte order.
std::vector<UCHAR> Type1(USHORT number, USHORT vsn = 1) {
  std::vector<UCHAR> m(6);
  m[0] = 1;
  m[1] = 6;
  std::memcpy(&m[2], &vsn, 2);
  std::memcpy(&m[4], &number, 2);
  return m;
}

// Builds a 64-byte type 2 map with the identifier from byte 5 on, revision 0x0250 at byte 28,
// volume sequence number 1 at byte 36 and the partition number at byte 38.
std::vector<UCHAR> Type2(const char* id, USHORT number) {
  std::vector<UCHAR> m(64);
  m[0] = 2;
  m[1] = 64;
  std::memcpy(&m[5], id, std::strlen(id));
  USHORT revision = 0x0250, vsn = 1;
  std::memcpy(&m[4 + 24], &revision, 2);
  std::memcpy(&m[36], &vsn, 2);
  std::memcpy(&m[38], &number, 2);
  return m;
}

// A Logical Volume Descriptor with the given maps.
std::vector<UCHAR> Lvd(std::initializer_list<std::vector<UCHAR>> maps) {
  // The header part stays zero except the two map fields set below; maps follow it in the order
  // given.
  std::vector<UCHAR> d(sizeof(udf::LogicalVolumeDescriptor));
  uint32_t length = 0, count = 0;
  for (const auto& m : maps) {
    d.insert(d.end(), m.begin(), m.end());
    length += static_cast<uint32_t>(m.size());
    ++count;
  }
  // For Type1 plus Type2 the table length is 6 + 64 = 70 bytes and the count is 2.
  std::memcpy(&d[offsetof(udf::LogicalVolumeDescriptor, MapTableLength)], &length, 4);
  std::memcpy(&d[offsetof(udf::LogicalVolumeDescriptor, NumberOfPartitionMaps)], &count, 4);
  // Padding to 2048 bytes hands the builder a full sector whatever the map sizes.
  d.resize(2048);
  return d;
}

struct BuildCase {
  const char* Name;
  std::vector<UCHAR> Descriptor;
  NTSTATUS Expected;
  std::vector<ULONG> Kinds;             // per entry
  std::vector<USHORT> PhysicalOf;       // per entry: the physical entry a virtual or metadata entry sits on
};

TEST(PartitionTable, BuildsEveryMapOrderAndRefusesWhatItCannotRead) {
  const char* kVirtual = "*UDF Virtual Partition";
  const char* kSparable = "*UDF Sparable Partition";
  const char* kMetadata = "*UDF Metadata Partition";
  auto trimmed = Lvd({Type1(0)});
  // The byte after the first map's type byte is its length, so the map claims 0 bytes.
  trimmed[sizeof(udf::LogicalVolumeDescriptor) + 1] = 0;  // a map of length 0
  std::vector<BuildCase> cases = {
      {"type1_then_virtual", Lvd({Type1(0), Type2(kVirtual, 0)}), STATUS_SUCCESS, {1, 2}, {0, 0}},
      {"virtual_then_type1", Lvd({Type2(kVirtual, 0), Type1(0)}), STATUS_SUCCESS, {2, 1}, {1, 0}},
      {"metadata_first", Lvd({Type2(kMetadata, 0), Type1(0)}), STATUS_SUCCESS, {3, 1}, {1, 0}},
      {"physical_virtual_metadata", Lvd({Type1(0), Type2(kVirtual, 0), Type2(kMetadata, 0)}), STATUS_SUCCESS,
       {1, 2, 3}, {0, 0, 0}},
      {"sparable", Lvd({Type2(kSparable, 0)}), STATUS_SUCCESS, {1}, {0}},
      {"only_virtual", Lvd({Type2(kVirtual, 0)}), STATUS_UNRECOGNIZED_VOLUME, {}, {}},
      {"two_virtual", Lvd({Type1(0), Type2(kVirtual, 0), Type2(kVirtual, 0)}), STATUS_UNRECOGNIZED_VOLUME, {}, {}},
      {"virtual_on_no_partition", Lvd({Type1(0), Type2(kVirtual, 7)}), STATUS_DISK_CORRUPT_ERROR, {}, {}},
      {"foreign_type2", Lvd({Type1(0), Type2("*Foreign Partition", 0)}), STATUS_UNRECOGNIZED_VOLUME, {}, {}},
      {"type1_second_volume", Lvd({Type1(0, 2)}), STATUS_DISK_CORRUPT_ERROR, {}, {}},
      {"map_of_length_zero", trimmed, STATUS_DISK_CORRUPT_ERROR, {}, {}},
  };
  for (const auto& c : cases) {
    PPARTITION_TABLE table = nullptr;
    EXPECT_EQ(c.Expected, UdfBuildPartitionTable(nullptr, nullptr, &table, c.Descriptor.data(),
                                                 static_cast<ULONG>(c.Descriptor.size())))
        << c.Name;
    // A refused descriptor must leave the out pointer null, so no table is left to free.
    if (c.Expected != STATUS_SUCCESS) {
      EXPECT_EQ(nullptr, table) << c.Name;
      continue;
    }
    ASSERT_NE(nullptr, table) << c.Name;
    ASSERT_EQ(c.Kinds.size(), table->EntryCount) << c.Name;
    for (size_t i = 0; i < c.Kinds.size(); ++i) {
      EXPECT_EQ(c.Kinds[i], table->Entries[i].Kind) << c.Name << " entry " << i;
      // A physical entry has no host, so PhysicalReference is checked only for virtual and
      // metadata entries; in virtual_then_type1, entry 0 sits on entry 1.
      if (c.Kinds[i] != PartitionPhysical) {
        EXPECT_EQ(c.PhysicalOf[i], table->Entries[i].PhysicalReference) << c.Name;
      }
    }
    UdfFreePartitionTable(table);
  }
}

TEST(PartitionTable, MapsLogicalBlocksOfEachKind) {
  auto lvd = Lvd({Type1(0), Type2("*UDF Virtual Partition", 0)});
  PPARTITION_TABLE table = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, UdfBuildPartitionTable(nullptr, nullptr, &table, lvd.data(), ULONG(lvd.size())));
  // Placing partition 0 at device block 1000 with 500 blocks makes each expected address simple
  // arithmetic.
  table->Entries[0].Start = 1000;
  table->Entries[0].Length = 500;
  // The VAT sends virtual block 0 to 7, marks block 1 unrecorded and sends block 2 to 499; it is
  // static because the table only points at it.
  static ULONG vat[] = {7, MAXULONG, 499};
  table->Entries[1].VatEntries = vat;
  table->Entries[1].VatEntryCount = 3;
  VolumeControlBlock vcb{};
  vcb.PartitionTable = table;
  ULONG physical = 0;
  // Block 5 of partition 0 maps to 1000 + 5 = 1005, and all 10 requested blocks are returned.
  EXPECT_EQ(10u, UdfMapLogicalBlock(nullptr, &vcb, 0, 5, 10, &physical));
  EXPECT_EQ(1005u, physical);
  // Blocks 495 to 504 run past the 500-block partition, so nothing is mapped.
  EXPECT_EQ(0u, UdfMapLogicalBlock(nullptr, &vcb, 0, 495, 10, &physical));  // past the partition
  EXPECT_EQ(0u, UdfMapLogicalBlock(nullptr, &vcb, 2, 0, 1, &physical));     // reference = entry count
  EXPECT_EQ(MAXULONG, physical);
  // Virtual block 0 goes through the VAT to 7, then to 1007 on the host partition, with a run of
  // 1.
  EXPECT_EQ(1u, UdfMapLogicalBlock(nullptr, &vcb, 1, 0, 4, &physical));
  EXPECT_EQ(1007u, physical);
  // An unrecorded VAT entry gives MAXULONG and covers the whole 4-block request.
  EXPECT_EQ(4u, UdfMapLogicalBlock(nullptr, &vcb, 1, 1, 4, &physical));     // not recorded
  EXPECT_EQ(MAXULONG, physical);
  EXPECT_EQ(1u, UdfMapLogicalBlock(nullptr, &vcb, 1, 2, 1, &physical));
  EXPECT_EQ(1499u, physical);
  // An address carrying the unrecorded placeholder bit comes back unchanged, with a run of 1.
  EXPECT_EQ(1u, UdfMapLogicalBlock(nullptr, &vcb, 0, UDF_UNRECORDED_PLACEHOLDER | 3, 1, &physical));
  EXPECT_EQ(UDF_UNRECORDED_PLACEHOLDER | 3, physical);
  // The static array is detached before the table is freed.
  table->Entries[1].VatEntries = nullptr;
  UdfFreePartitionTable(table);
}

TEST(MountRainier, TranslatesUserBlocksPastLinksSparesAndLeadIn) {
  // Address 0 lands at 1280, and 31 and 32 land at 1311 and 1312, with no jump between them.
  EXPECT_EQ(1280u, UdfMrwToPhysical(0));
  EXPECT_EQ(1311u, UdfMrwToPhysical(31));
  EXPECT_EQ(1312u, UdfMrwToPhysical(32));
  EXPECT_EQ(5888u, UdfMrwToPhysical(4352));
  // The closed form agrees with the disc's geometry: physical position
  // a + 7(a/32) + 312(a/4352) + 1710 equals r + 7(r/32) + 150.
  for (ULONG a : {0u, 1u, 31u, 32u, 4351u, 4352u, 100000u}) {
    // For a = 32: 32 + 7 + 1710 = 1749, and r = 1312 gives 1312 + 7·41 + 150 = 1749.
    ULONG r = UdfMrwToPhysical(a);
    EXPECT_EQ(a + 7 * (a / 32) + 312 * (a / 4352) + 1710, r + 7 * (r / 32) + 150) << a;
  }
  const UCHAR bytes[3] = {0xF1, 0x23, 0x45};
  // Only the low nibble of the first byte counts: 0xF1, 0x23, 0x45 read as 0x12345.
  EXPECT_EQ(0x12345u, UdfGet20BitAddress(bytes));
}

TEST(MediumProbe, GapRoutinesAndEmptyTracks) {
  // The CD gap is 7 for any block. DVD-minus keeps 16 but gives 31 for 17, DVD-plus gives 0 for
  // 16, and BD gives 31 for 33.
  EXPECT_EQ(7u, UdfGapCd(nullptr, 1234));
  EXPECT_EQ(16u, UdfGapDvdMinus(nullptr, 16));
  EXPECT_EQ(31u, UdfGapDvdMinus(nullptr, 17));
  EXPECT_EQ(0u, UdfGapDvdPlus(nullptr, 16));
  EXPECT_EQ(31u, UdfGapBd(nullptr, 33));
  UCHAR track[48] = {};
  // Bit 0x40 of byte 6 alone marks the track as empty.
  track[6] = 0x40;  // blank
  EXPECT_TRUE(UdfIsTrackEmpty(track));
  track[6] = 0;
  // Bit 1 of byte 7 makes the next writable address count; bytes 11 and 15 set the start and that
  // address, and the track is empty only while they are equal.
  track[7] = 1;  // next writable address valid, equal to the start
  track[11] = 100;
  track[15] = 100;
  EXPECT_TRUE(UdfIsTrackEmpty(track));
  track[15] = 101;
  EXPECT_FALSE(UdfIsTrackEmpty(track));
}

}  // namespace
