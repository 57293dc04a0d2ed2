// Start of the ASPI library, the writer test, the enumerations and drive names.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "SCSIDrv.h"
#include "fake_aspi.h"
#include "ostrel/clock.h"

using drive_test::AspiStatus;
using drive_test::Check;
using drive_test::FakeAspi;
using drive_test::Good;
using drive_test::Reply;
using drive_test::SentCommand;

namespace {

// One emulated drive for the fake ASPI layer; the defaults give a writer, since WriteBits 0x01
// hits the CD-R bit IsWriterLocked tests, and strings padded with spaces to the INQUIRY field
// widths of 8, 16 and 4.
struct FakeDrive {
  std::string Vendor = "TOLVANE ";
  std::string Product = "DiscWriter 9000 ";
  std::string Revision = "1.02";
  uint8_t WriteBits = 0x01;      // mode page 0x2A byte 3
  bool PageFails = false;
  std::map<uint16_t, uint8_t> Features;  // feature -> first feature byte
};

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAspi::Get().Reset();
    FakeAspi::Get().SetHandler([this](const SentCommand& c) { return Answer(c); });
  }
  // Every command the drive object sends comes here; a letter with no FakeDrive answers
  // SS_NO_DEVICE, so an empty map means no drive at all.
  Reply Answer(const SentCommand& c) {
    auto it = drives.find(static_cast<char>(c.Letter));
    if (it == drives.end()) return AspiStatus(SS_NO_DEVICE);
    const FakeDrive& d = it->second;
    switch (c.Opcode()) {
      case 0x12: {
        std::vector<uint8_t> q(196, 0);
        // Copies are clamped to the field widths; a shorter or zero-filled string leaves zero
        // bytes, which InquiryField's strnlen cuts off.
        std::memcpy(q.data() + 8, d.Vendor.data(), std::min<size_t>(8, d.Vendor.size()));
        std::memcpy(q.data() + 16, d.Product.data(), std::min<size_t>(16, d.Product.size()));
        std::memcpy(q.data() + 32, d.Revision.data(), std::min<size_t>(4, d.Revision.size()));
        return Good(q);
      }
      case 0x5A: {
        // An error answer makes IsWriterLocked return false before its feature loop, whatever
        // Features holds.
        if (d.PageFails) return Check(0x05, 0x24, 0);
        std::vector<uint8_t> p(64, 0);
        p[8] = 0x2A;
        p[11] = d.WriteBits;
        return Good(p);
      }
      // GET CONFIGURATION: a feature the drive lacks gets a header with no descriptor, so bytes
      // 8-9 stay zero and never match the feature asked for.
      case 0x46: {
        const uint16_t feature = GetBE16(c.Cdb.data() + 2);
        std::vector<uint8_t> r(c.Length, 0);
        auto f = d.Features.find(feature);
        if (f == d.Features.end()) {
          r[3] = 4;
          return Good(r);
        }
        r[3] = 12;
        SetBE16(r.data() + 8, feature);
        r[10] = 1;
        // IsWriterLocked tests this byte against the feature's bit: 'H' has 0x02 & 0x02 for 0x2F
        // and is a writer, while 'I' has 0x01 & 0x02 = 0 and finds nothing under 0x2B or 0x2A.
        r[12] = f->second;
        return Good(r);
      }
      case 0x03:
        return Good(std::vector<uint8_t>(18, 0));
      default:
        // Any other command succeeds with zero-filled data of the length asked for.
        return Good(std::vector<uint8_t>(c.Length, 0));
    }
  }
  std::map<char, FakeDrive> drives;
  CScsiDrv drive;
};

// The status byte is bits 8-15: 0x0105 gives 0x01 (SS_COMP); each value in the loop gives a status
// byte other than SS_COMP.
TEST_F(DiscoveryTest, AspiReadinessComesFromTheStatusByte) {
  FakeAspi::Get().SetSupportInfo(0x0105);
  EXPECT_TRUE(drive.InitAspi());
  for (DWORD notReady : {0x0000u, 0xE100u, 0xE300u, 0xE800u}) {
    FakeAspi::Get().SetSupportInfo(notReady);
    EXPECT_FALSE(drive.InitAspi()) << std::hex << notReady;
  }
}

TEST_F(DiscoveryTest, NoDrivesFindsNoWriters) {
  std::vector<DriveEntry> list;
  EXPECT_EQ(drive.EnumerateWriters(list), 0);
  EXPECT_TRUE(list.empty());
  // Each of the 26 letters is probed once with INQUIRY; none is skipped.
  EXPECT_EQ(FakeAspi::Get().Count(0x12), 26u);
}

TEST_F(DiscoveryTest, WriterTestTable) {
  drives['D'].WriteBits = 0x02;  // CD-RW through the capabilities page
  drives['E'].WriteBits = 0;     // DVD+R only, through feature 0x2B
  drives['E'].Features[0x2B] = 0x01;
  drives['F'].PageFails = true;  // page fails: features are not tried
  drives['F'].Features[0x2A] = 0x01;
  drives['G'].WriteBits = 0x08;  // a reader
  drives['H'].WriteBits = 0;     // DVD-RW through feature 0x2F bit 1
  drives['H'].Features[0x2F] = 0x02;
  drives['I'].WriteBits = 0;     // DVD-R only in 0x2F: not enough
  drives['I'].Features[0x2F] = 0x01;
  EXPECT_TRUE(drive.IsWriter('D'));
  EXPECT_TRUE(drive.IsWriter('E'));
  EXPECT_FALSE(drive.IsWriter('F'));
  EXPECT_FALSE(drive.IsWriter('G'));
  EXPECT_TRUE(drive.IsWriter('H'));
  EXPECT_FALSE(drive.IsWriter('I'));

  std::vector<DriveEntry> list;
  EXPECT_EQ(drive.EnumerateWriters(list), 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Letter, 'D');
  EXPECT_EQ(list[0].HostAdapter, 'D');
  EXPECT_EQ(list[0].Name, "TOLVANE DiscWriter 9000 1.02");
  EXPECT_EQ(list[1].Letter, 'E');
  EXPECT_EQ(list[2].Letter, 'H');
  // The test expects the selection to stay on the last letter probed.
  EXPECT_EQ(drive.SelectedLetter(), 'Z');
}

// A zero vendor byte at offset 8 ends the probe before the writer test, so no MODE SENSE is sent.
TEST_F(DiscoveryTest, InquiryWithoutVendorIsSkipped) {
  drives['D'].Vendor = std::string(8, '\0');
  std::vector<DriveEntry> list;
  EXPECT_EQ(drive.EnumerateWriters(list), 0);
  EXPECT_EQ(FakeAspi::Get().Count(0x5A), 0u);
}

// Letters A to Q are writers; with capacity 16 the loop stops after P, and entry 16 keeps its
// default Letter of 0.
TEST_F(DiscoveryTest, ArrayFormStopsWhenFull) {
  for (char l = 'A'; l < 'A' + 17; ++l) drives[l] = FakeDrive{};
  DriveEntry entries[17];
  EXPECT_EQ(drive.EnumerateWritersToArray(entries, 16), 16u);
  EXPECT_EQ(entries[15].Letter, 'P');
  EXPECT_EQ(entries[16].Letter, 0);
}

// CLOSE TRACK (0x5B) is one of the opcodes that stops probing while it runs; once it has ended, E
// must be found again.
TEST_F(DiscoveryTest, WritersAreFoundAgainAfterALongCommandEnded) {
  ostrel::VirtualClockScope clock;
  drives['E'] = FakeDrive{};
  drive.SelectDevice('E');
  EXPECT_EQ(drive.SynchronizeCache(true), 0u);
  drive.CloseTrack(1, false);
  std::vector<DriveEntry> list;
  EXPECT_EQ(drive.EnumerateWriters(list), 1);
}

// Each field is trimmed on its own: in the second case the blank product trims away, giving "ACME"
// + " 2.00"; in the third, full-width fields without a terminator stay whole.
TEST_F(DiscoveryTest, NameTable) {
  struct Case {
    const char* Vendor;
    const char* Product;
    const char* Revision;
    const char* Brief;
  } cases[] = {
      {"ACME    ", "Burner X        ", "1.0 ", "ACME Burner X 1.0"},
      {"ACME    ", "                ", "2.00", "ACME 2.00"},
      {"LONGVEND", "ProductNameFull!", "ABCD", "LONGVEND ProductNameFull! ABCD"},
      {"V       ", "P               ", "    ", "V P"},
  };
  for (const auto& c : cases) {
    drives['E'].Vendor = c.Vendor;
    drives['E'].Product = c.Product;
    drives['E'].Revision = c.Revision;
    drive.SelectDevice('E');
    EXPECT_EQ(drive.GetDriveName(false), c.Brief) << c.Brief;
  }
  drives['E'] = FakeDrive{};
  // The long form keeps the padding as it comes.
  EXPECT_EQ(drive.GetDriveName(true),
            "Vendor:\tTOLVANE \nProduct :\tDiscWriter 9000 \nVersion :\t1.02");
  // 'Q' answers SS_NO_DEVICE, so the failed INQUIRY gives an empty name.
  drive.SelectDevice('Q');
  EXPECT_EQ(drive.GetDriveName(false), "");
}

}  // namespace
