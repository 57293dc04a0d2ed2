// The MMC command wrappers: their command blocks, pieces and retries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "SCSIDrv.h"
#include "fake_aspi.h"
#include "ostrel/clock.h"

using drive_test::Check;
using drive_test::FakeAspi;
using drive_test::Good;
using drive_test::Reply;
using drive_test::SentCommand;

namespace {

// Each test starts from a reset fake transport with drive letter F selected. Every recorded
// command can then be checked against that letter, and no handler or command from an earlier test
// carries over.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAspi::Get().Reset();
    drive.SelectDevice('F');
  }
  // Returns the one recorded command. When none was sent it returns an empty SentCommand instead
  // of indexing, so the count failure is reported and later field checks fail rather than crash.
  SentCommand Only() {
    auto c = FakeAspi::Get().Commands();
    EXPECT_EQ(c.size(), 1u);
    return c.empty() ? SentCommand{} : c[0];
  }
  // The retry tests compare elapsed milliseconds exactly, 500 per wait, so time is read from this
  // scope's clock.
  ostrel::VirtualClockScope clock;
  CScsiDrv drive;
};

// One row of the command block table: the wrapper call, the exact CDB bytes expected, the transfer
// length in bytes and the data direction.
struct CdbCase {
  const char* Name;
  std::function<void(CScsiDrv&)> Call;
  std::vector<uint8_t> Cdb;
  uint32_t Length;
  uint8_t Direction;
};

TEST_F(CommandTest, CommandBlocksFollowMmc) {
  // These are static because the table's lambdas capture nothing, and a captureless lambda can
  // still reach static locals, so the wrappers get buffers that outlive the table.
  static uint8_t buffer[2048];
  static ModePageBuffer page;
  static TrackInfo track;
  // Byte traces worth knowing: ReadTrackInfo(0x01020304, ..., 1) puts 1 in byte 1 and the address
  // big-endian in bytes 2 to 5. ReserveTrack by size puts 0xABCDEF in bytes 6 to 8, while by
  // address it sets byte 1 to 1 and uses bytes 2 to 5. ReadDiscStructure length 2052 becomes 0x08,
  // 0x04 in bytes 8 and 9. ModeSense page 0x45 is expected as 0x05 in byte 2.
  const CdbCase cases[] = {
      {"test unit ready", [](CScsiDrv& d) { d.TestUnitReady(); }, {0, 0, 0, 0, 0, 0}, 0, SRB_DIR_IN},
      {"inquiry", [](CScsiDrv& d) { d.Inquiry(buffer); }, {0x12, 0, 0, 0, 196, 0}, 196, SRB_DIR_IN},
      {"eject", [](CScsiDrv& d) { d.Eject(); }, {0x1B, 0, 0, 0, 2, 0}, 0, SRB_DIR_IN},
      {"load", [](CScsiDrv& d) { d.LoadTray(); }, {0x1B, 0, 0, 0, 3, 0}, 0, SRB_DIR_IN},
      {"prevent", [](CScsiDrv& d) { d.PreventMediumRemoval(true); }, {0x1E, 0, 0, 0, 1, 0}, 0, SRB_DIR_IN},
      {"allow", [](CScsiDrv& d) { d.PreventMediumRemoval(false); }, {0x1E, 0, 0, 0, 0, 0}, 0, SRB_DIR_IN},
      {"read capacity", [](CScsiDrv& d) { d.ReadCapacity(); }, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_DIR_IN},
      {"read toc", [](CScsiDrv& d) { d.ReadToc(0x12, true, 3, buffer, 12); },
       {0x43, 0x02, 0x02, 0, 0, 0, 3, 0, 12, 0}, 12, SRB_DIR_IN},
      {"current profile", [](CScsiDrv& d) { d.GetCurrentProfile(); }, {0x46, 2, 0, 0, 0, 0, 0, 0, 8, 0}, 8,
       SRB_DIR_IN},
      {"profile list", [](CScsiDrv& d) { ProfileSet s; d.GetProfileList(s); },
       {0x46, 2, 0, 0, 0, 0, 0, 0x01, 0x80, 0}, 384, SRB_DIR_IN},
      {"has feature", [](CScsiDrv& d) { d.HasFeature(0x0107); }, {0x46, 2, 0x01, 0x07, 0, 0, 0, 0, 16, 0}, 16,
       SRB_DIR_IN},
      {"formattable", [](CScsiDrv& d) { FeatureResponse20 r; d.GetFeatureFormattable(r); },
       {0x46, 2, 0, 0x23, 0, 0, 0, 0, 20, 0}, 20, SRB_DIR_IN},
      {"pseudo-overwrite", [](CScsiDrv& d) { FeatureResponse16 r; d.GetFeaturePow(r); },
       {0x46, 2, 0, 0x38, 0, 0, 0, 0, 16, 0}, 16, SRB_DIR_IN},
      {"disc info", [](CScsiDrv& d) { DiscInfo i; d.ReadDiscInfo(i); }, {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34,
       SRB_DIR_IN},
      {"track info", [](CScsiDrv& d) { d.ReadTrackInfo(0x01020304, track, 1); },
       {0x52, 1, 1, 2, 3, 4, 0, 0, 48, 0}, 48, SRB_DIR_IN},
      {"reserve by size", [](CScsiDrv& d) { d.ReserveTrack(0x00ABCDEF, false); },
       {0x53, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0xEF, 0}, 0, SRB_DIR_IN},
      {"reserve by address", [](CScsiDrv& d) { d.ReserveTrack(0x11223344, true); },
       {0x53, 1, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0}, 0, SRB_DIR_IN},
      {"send opc", [](CScsiDrv& d) { d.SendOpc(); }, {0x54, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, SRB_DIR_IN},
      {"mode sense", [](CScsiDrv& d) { d.ModeSense(0x45, page); }, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 64, 0}, 64,
       SRB_DIR_IN},
      {"close track", [](CScsiDrv& d) { d.CloseTrack(0x0102, false); }, {0x5B, 0, 1, 0, 1, 2, 0, 0, 0, 0}, 0,
       SRB_DIR_IN},
      {"close session", [](CScsiDrv& d) { d.CloseSession(false); }, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 0,
       SRB_DIR_IN},
      {"close session of track", [](CScsiDrv& d) { d.CloseSessionOfTrack(7, false); },
       {0x5B, 0, 2, 0, 0, 7, 0, 0, 0, 0}, 0, SRB_DIR_IN},
      {"finalize", [](CScsiDrv& d) { d.FinalizeDisc(false); }, {0x5B, 0, 5, 0, 0, 0, 0, 0, 0, 0}, 0, SRB_DIR_IN},
      {"read structure", [](CScsiDrv& d) { d.ReadDiscStructure(buffer, 2052, 0x20, 1, 0x01020304, 1); },
       {0xAD, 1, 1, 2, 3, 4, 1, 0x20, 0x08, 0x04, 0, 0}, 2052, SRB_DIR_IN},
      {"dvd-ram status", [](CScsiDrv& d) { d.ReadDvdRamStatus(buffer); },
       {0xAD, 0, 0, 0, 0, 0, 0, 0x09, 0, 8, 0, 0}, 8, SRB_DIR_IN},
      {"timestamp bd", [](CScsiDrv& d) { TimestampStructure t; d.SendTimestampBd(t); },
       {0xBF, 1, 0, 0, 0, 0, 0, 0x0F, 0, 22, 0, 0}, 22, SRB_DIR_OUT},
      {"layer jump", [](CScsiDrv& d) { LayerJumpAddressList l; d.SendLayerJumpAddress(l); },
       {0xBF, 0, 0, 0, 0, 0, 0, 0x23, 0, 12, 0, 0}, 12, SRB_DIR_OUT},
      {"format unit 16", [](CScsiDrv& d) { FormatParameterList16 l; d.FormatUnit16(l); }, {0x04, 0x17, 0, 0, 0, 0},
       16, SRB_DIR_OUT},
      {"format unit", [](CScsiDrv& d) { FormatParameterList l; d.FormatUnit(l); }, {0x04, 0x11, 0, 0, 0, 0}, 12,
       SRB_DIR_OUT},
  };
  for (const auto& c : cases) {
    // Resetting per row leaves only this wrapper's command for Only() to see.
    FakeAspi::Get().Reset();
    c.Call(drive);
    SentCommand sent = Only();
    EXPECT_EQ(sent.Cdb, c.Cdb) << c.Name;
    EXPECT_EQ(sent.Length, c.Length) << c.Name;
    EXPECT_EQ(sent.Direction, c.Direction) << c.Name;
    EXPECT_EQ(sent.Letter, 'F') << c.Name;
  }
}

TEST_F(CommandTest, HaltBackgroundFormatClosesTheSessionOnlyForMountRainier) {
  for (bool mrw : {false, true}) {
    FakeAspi::Get().Reset();
    // GET CONFIGURATION answers feature 0x28 in bytes 8 and 9, with its current bit in byte 10 set
    // only in the MRW pass. REQUEST SENSE gets 18 zero bytes, meaning no pending condition.
    // Anything else gets 34 zero bytes, the size of a disc information answer.
    FakeAspi::Get().SetHandler([&](const SentCommand& c) {
      if (c.Opcode() == 0x46) {
        std::vector<uint8_t> d(16, 0);
        d[3] = 12;
        d[9] = 0x28;
        d[10] = mrw ? 1 : 0;
        return Good(d);
      }
      if (c.Opcode() == 0x03) return Good(std::vector<uint8_t>(18, 0));
      return Good(std::vector<uint8_t>(34, 0));
    });
    EXPECT_EQ(drive.HaltBackgroundFormat(), 0u);
    auto sent = FakeAspi::Get().Commands();
    // The second command must be CLOSE TRACK/SESSION with byte 1 set to 1. Byte 2 is the close
    // function: 2 when MRW is current, 0 otherwise.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].Cdb[0], 0x5B);
    EXPECT_EQ(sent[1].Cdb[1], 1);
    EXPECT_EQ(sent[1].Cdb[2], mrw ? 2 : 0);
  }
}

TEST_F(CommandTest, PartialBlockReadAsksForWholeBlocksButFillsOnlyTheCallersBytes) {
  // Echoes the requested length filled with 0xAB, so any byte the wrapper copies into the caller's
  // buffer is recognizable.
  FakeAspi::Get().SetHandler([](const SentCommand& c) { return Good(std::vector<uint8_t>(c.Length, 0xAB)); });
  // The 64 spare bytes of 0x11 past the 4097 requested reveal any copy beyond the caller's length.
  std::vector<uint8_t> buffer(4097 + 64, 0x11);
  EXPECT_EQ(drive.Read10(100, buffer.data(), 4097), 0u);
  SentCommand sent = Only();
  // 4097 bytes round up to 3 blocks of 2048 (6144 bytes) in the CDB. Only byte 4096, the one byte
  // of the third block the caller asked for, may be copied.
  EXPECT_EQ(GetBE32(sent.Cdb.data() + 2), 100u);
  EXPECT_EQ(GetBE16(sent.Cdb.data() + 7), 3u);
  EXPECT_EQ(buffer[4096], 0xAB);
  for (size_t i = 4097; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x11) << i;
}

TEST_F(CommandTest, LargeTransfersGoInPiecesAndAWriteStopsAtTheFailingPiece) {
  std::vector<uint8_t> data(3 * 65536, 0x5A);
  FakeAspi::Get().SetHandler([](const SentCommand& c) {
    // Fails only the piece starting at block 1032, with sense 03/0C/00.
    return GetBE32(c.Cdb.data() + 2) == 1032 ? Check(0x03, 0x0C, 0x00) : Good();
  });
  // 196608 bytes from block 1000 go as 65536-byte pieces of 32 blocks each: 1000, 1032, 1064. The
  // second fails, and the returned code packs opcode 0x2A, sense key 03, ASC 0C and ASCQ 00 into
  // 0x2A030C00.
  EXPECT_EQ(drive.Write10(1000, data.data(), static_cast<DWORD>(data.size())), 0x2A030C00u);
  auto sent = FakeAspi::Get().Commands();
  ASSERT_EQ(sent.size(), 2u);  // the third piece is not written
  EXPECT_EQ(GetBE32(sent[0].Cdb.data() + 2), 1000u);
  EXPECT_EQ(GetBE16(sent[0].Cdb.data() + 7), 32u);
  EXPECT_EQ(sent[0].Length, 65536u);

  FakeAspi::Get().Reset();
  // 133120 bytes from block 0 give pieces at blocks 0, 32 and 64, the last only one block for the
  // trailing 2048 bytes. The zero-length read after it must return 0.
  EXPECT_EQ(drive.Read10(0, data.data(), 65536 * 2 + 2048), 0u);
  sent = FakeAspi::Get().Commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(GetBE32(sent[2].Cdb.data() + 2), 64u);
  EXPECT_EQ(GetBE16(sent[2].Cdb.data() + 7), 1u);
  EXPECT_EQ(drive.Read10(0, data.data(), 0), 0u);
}

TEST_F(CommandTest, NotReadyWritesAreResentUpTo765Times) {
  struct Case {
    int Failures;
    bool Succeeds;
  } cases[] = {{1, true}, {255, true}, {256, true}, {765, true}, {766, false}};
  uint8_t block[2048] = {};
  for (const auto& c : cases) {
    FakeAspi::Get().Reset();
    int sends = 0;
    // Answers sense 02/04/08 (not ready, long write in progress) for the first Failures sends,
    // then good.
    FakeAspi::Get().SetHandler([&](const SentCommand&) { return ++sends <= c.Failures ? Check(0x02, 0x04, 0x08) : Good(); });
    const uint64_t start = ostrel::Clock::Instance().NowMs();
    DWORD code = drive.Write10(5, block, sizeof(block));
    const uint64_t elapsed = ostrel::Clock::Instance().NowMs() - start;
    if (c.Succeeds) {
      EXPECT_EQ(code, 0u) << c.Failures;
      EXPECT_EQ(sends, c.Failures + 1) << c.Failures;
      // Each resend follows one 500 ms wait, so elapsed time is 500 times the failure count.
      EXPECT_EQ(elapsed, 500u * c.Failures) << c.Failures;
    } else {
      EXPECT_EQ(code, 0x2A020408u);
      EXPECT_EQ(sends, 766);
    }
  }
  FakeAspi::Get().Reset();
  // A medium error 03/0C/00 on every send must come back after a single attempt.
  FakeAspi::Get().SetHandler([](const SentCommand&) { return Check(0x03, 0x0C, 0x00); });
  EXPECT_EQ(drive.Write10(5, block, sizeof(block)), 0x2A030C00u);
  EXPECT_EQ(FakeAspi::Get().Count(0x2A), 1u);  // other failures are not retried
}

TEST_F(CommandTest, SynchronizeCacheRetriesALongWriteInProgress256Times) {
  // With long write in progress on every send there are 256 sends and 255 waits of 500 ms between
  // them, yet 0 is returned.
  FakeAspi::Get().SetHandler([](const SentCommand&) { return Check(0x02, 0x04, 0x08); });
  const uint64_t start = ostrel::Clock::Instance().NowMs();
  EXPECT_EQ(drive.SynchronizeCache(false), 0u);  // advisory without the immediate bit
  EXPECT_EQ(FakeAspi::Get().Count(0x35), 256u);
  EXPECT_EQ(ostrel::Clock::Instance().NowMs() - start, 255u * 500);

  FakeAspi::Get().Reset();
  // No medium (02/3A/00) ends after one send, and LastLongOpcode shows no long operation is
  // remembered afterwards.
  FakeAspi::Get().SetHandler([](const SentCommand&) { return Check(0x02, 0x3A, 0x00); });
  EXPECT_EQ(drive.SynchronizeCache(false), 0u);
  EXPECT_EQ(FakeAspi::Get().Count(0x35), 1u);
  EXPECT_EQ(drive.LastLongOpcode(), CScsiDrv::kNoLongOpcode);
}

TEST_F(CommandTest, ImmediateSynchronizeCacheWaitsForThePollThread) {
  int polls = 0;
  // REQUEST SENSE replies in fixed sense format (key in byte 2, ASC in 12, ASCQ in 13) with not
  // ready / long write in progress for the first two polls. The third poll is clean, so exactly
  // three polls are expected.
  FakeAspi::Get().SetHandler([&](const SentCommand& c) {
    if (c.Opcode() == 0x03) {
      std::vector<uint8_t> s(18, 0);
      if (++polls < 3) s[2] = 0x02, s[12] = 0x04, s[13] = 0x08;
      return Good(s);
    }
    // Every other command, SYNCHRONIZE CACHE included, succeeds.
    return Good(std::vector<uint8_t>(34, 0));
  });
  EXPECT_EQ(drive.SynchronizeCache(true), 0u);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(drive.LastLongOpcode(), CScsiDrv::kNoLongOpcode);
}

TEST_F(CommandTest, ModeSelectLeavesTheBufferAsItWas) {
  ModePageBuffer page;
  // A distinct byte pattern, so any change to the caller's buffer shows in the memcmp.
  for (size_t i = 0; i < sizeof(page.Data); ++i) page.Data[i] = static_cast<uint8_t>(i * 7);
  // Mode data length 0x3A counts the bytes after the length field, so 0x3C bytes in all go to the
  // drive.
  SetBE16(page.Data, 0x003A);
  ModePageBuffer before = page;
  EXPECT_EQ(drive.ModeSelect(page), 0u);
  EXPECT_EQ(std::memcmp(page.Data, before.Data, sizeof(page.Data)), 0);
  SentCommand sent = Only();
  // Byte 1 0x10 is the PF bit. The parameter list length 0x3C is the mode data length plus 2.
  EXPECT_EQ(sent.Cdb[1], 0x10);
  EXPECT_EQ(GetBE16(sent.Cdb.data() + 7), 0x3Cu);
  ASSERT_EQ(sent.DataOut.size(), 0x3Cu);
  // The sent copy has its mode data length zeroed while the caller's copy keeps 0x3A. Later bytes
  // are sent unchanged.
  EXPECT_EQ(GetBE16(sent.DataOut.data()), 0u);
  EXPECT_EQ(sent.DataOut[8], before.Data[8]);

  // A drive that claimed more than the buffer holds gets nothing sent.
  FakeAspi::Get().Reset();
  // 0x0100 plus 2 exceeds the page buffer, so ModeSelect must return nonzero without sending and
  // leave the length as given.
  SetBE16(page.Data, 0x0100);
  EXPECT_NE(drive.ModeSelect(page), 0u);
  EXPECT_EQ(FakeAspi::Get().Commands().size(), 0u);
  EXPECT_EQ(page.ModeDataLength(), 0x0100);
}

// Builds a READ FORMAT CAPACITIES answer. Byte 3 of the 4-byte header is the list length: 8 for
// the current descriptor plus 8 per descriptor. The current/maximum descriptor follows, with block
// count at offset 4 and descriptor type in byte 8. Then come 8-byte descriptors: block count
// first, format type in the upper six bits of their byte 4, so type 0x10 is stored as 0x40.
std::vector<uint8_t> CapacityList(uint8_t currentType, uint32_t currentBlocks,
                                  std::vector<std::pair<uint32_t, uint8_t>> descriptors) {
  std::vector<uint8_t> d(12 + 8 * descriptors.size(), 0);
  d[3] = static_cast<uint8_t>(8 + 8 * descriptors.size());
  SetBE32(d.data() + 4, currentBlocks);
  d[8] = currentType;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    SetBE32(d.data() + 12 + 8 * i, descriptors[i].first);
    d[12 + 8 * i + 4] = static_cast<uint8_t>(descriptors[i].second << 2);
  }
  return d;
}

TEST_F(CommandTest, FormatCapacitiesTable) {
  struct Case {
    const char* Name;
    std::vector<std::pair<uint32_t, uint8_t>> Descriptors;
    DWORD Capacity;
    DWORD Count;
    DWORD FirstBlocks;
  } cases[] = {
      {"none", {}, 4, 0, 999},
      {"one", {{100, 0x00}}, 4, 1, 100},
      {"many", {{100, 0x00}, {200, 0x10}, {300, 0x26}}, 4, 3, 100},
      {"more than the array", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}, 4, 4, 1},
  };
  for (const auto& c : cases) {
    FakeAspi::Get().Reset();
    auto list = CapacityList(2, 999, c.Descriptors);
    FakeAspi::Get().SetHandler([&](const SentCommand&) { return Good(list); });
    CapacityListHead head;
    // One element more than the capacity passed, so a write past the fourth descriptor shows in
    // out[4].
    FormatCapacityDescriptor out[4 + 1];
    out[4].Data[0] = 0xEE;  // canary past the array the caller gave
    DWORD count = 77, first = 0;
    EXPECT_EQ(drive.ReadFormatCapacities(head, out, c.Capacity, &count, &first), 0u) << c.Name;
    EXPECT_EQ(count, c.Count) << c.Name;
    EXPECT_EQ(first, c.FirstBlocks) << c.Name;
    EXPECT_EQ(head.DescriptorType(), 2) << c.Name;
    EXPECT_EQ(out[4].Data[0], 0xEE) << c.Name;
  }
  auto list = CapacityList(1, 50, {{100, 0x00}, {200, 0x10}, {300, 0x10}});
  FakeAspi::Get().SetHandler([&](const SentCommand&) { return Good(list); });
  FormatCapacityDescriptor found;
  // Two descriptors have type 0x10. FindFormatCapacity returns the first (200 blocks) and
  // GetFormatDescriptors returns both.
  EXPECT_TRUE(drive.FindFormatCapacity(found, 0x10));
  EXPECT_EQ(found.BlockCount(), 200u);
  EXPECT_FALSE(drive.FindFormatCapacity(found, 0x26));
  std::vector<FormatCapacityDescriptor> all;
  EXPECT_TRUE(drive.GetFormatDescriptors(all, 0x10));
  EXPECT_EQ(all.size(), 2u);
  // A head-only answer with no descriptors finds nothing, even for type 0.
  auto headOnly = CapacityList(1, 50, {});
  FakeAspi::Get().SetHandler([&](const SentCommand&) { return Good(headOnly); });
  EXPECT_FALSE(drive.FindFormatCapacity(found, 0x00));
}

// Builds a GET CONFIGURATION answer. Bytes 0 to 3 hold the data length counting what follows them,
// and bytes 6 and 7 the current profile. Then comes the profile list feature (code 0 in bytes 8
// and 9), whose byte 11 holds 4 bytes per profile. Each descriptor has the profile number in its
// first two bytes and its current flag in bit 0 of the third.
std::vector<uint8_t> ProfileAnswer(uint16_t current, std::vector<std::pair<uint16_t, bool>> profiles) {
  std::vector<uint8_t> d(12 + 4 * profiles.size(), 0);
  SetBE32(d.data(), static_cast<uint32_t>(d.size() - 4));
  SetBE16(d.data() + 6, current);
  d[10] = 0x03;
  d[11] = static_cast<uint8_t>(4 * profiles.size());
  for (size_t i = 0; i < profiles.size(); ++i) {
    SetBE16(d.data() + 12 + 4 * i, profiles[i].first);
    d[12 + 4 * i + 2] = profiles[i].second ? 1 : 0;
  }
  return d;
}

TEST_F(CommandTest, ProfileListFillsTheSet) {
  // 0x1A is both the current profile and the one flagged current. 0x0A is deliberately absent so
  // Lists can be seen to fail.
  auto answer = ProfileAnswer(0x1A, {{0x2B, false}, {0x1B, false}, {0x1A, true}, {0x11, false}, {0x08, false},
                                     {0x43, false}});
  FakeAspi::Get().SetHandler([&](const SentCommand&) { return Good(answer); });
  ProfileSet set;
  EXPECT_EQ(drive.GetProfileList(set), 0u);
  EXPECT_EQ(set.CurrentProfile(), 0x1A);
  // Data[1] is expected 0xFF when a current profile exists and 0 when it is zero (see the last
  // case).
  EXPECT_EQ(set.Data[1], 0xFF);
  EXPECT_TRUE(set.WritableCurrent());
  EXPECT_TRUE(set.Lists(0x1A));
  EXPECT_TRUE(set.IsCurrent(0x1A));
  EXPECT_TRUE(set.Lists(0x11));
  EXPECT_FALSE(set.IsCurrent(0x11));
  EXPECT_TRUE(set.Lists(0x08));
  EXPECT_FALSE(set.Lists(0x0A));
  EXPECT_EQ(set.Data[6], 0x1C);  // DVD+RW listed and current, DVD+R listed
  EXPECT_EQ(set.Data[3], 0);

  // A header without a profile list leaves the set alone.
  std::vector<uint8_t> header(8, 0);
  // An 8-byte answer with data length 4 and current profile 0x1A but no feature. The wrapper must
  // return 2 and write neither byte 0 nor byte 5 of the set.
  header[3] = 4;
  header[7] = 0x1A;
  FakeAspi::Get().SetHandler([&](const SentCommand&) { return Good(header); });
  ProfileSet untouched;
  untouched.Data[5] = 0x42;
  EXPECT_EQ(drive.GetProfileList(untouched), 2u);
  EXPECT_EQ(untouched.Data[0], 0);
  EXPECT_EQ(untouched.Data[5], 0x42);

  // No current profile: only byte 0 is written.
  auto none = ProfileAnswer(0, {{0x1A, false}});
  FakeAspi::Get().SetHandler([&](const SentCommand&) { return Good(none); });
  ProfileSet empty;
  EXPECT_EQ(drive.GetProfileList(empty), 0u);
  EXPECT_EQ(empty.Data[1], 0);
  EXPECT_FALSE(empty.Lists(0x1A));
}

}  // namespace
