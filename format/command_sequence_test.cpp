// What the format engine sends, step by step and medium by medium: the
// commands that change a disc (FORMAT UNIT, BLANK, RESERVE TRACK, WRITE,
// SEND DISC STRUCTURE, CLOSE TRACK/SESSION) as the drive received them,
// compared with the sequence each medium must get.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "format_engine.h"
#include "mmc_test_support.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/send_recorder.h"
#include "writeonce/writeonce_media.h"

namespace {

using ostrel::mmc::testing::ClearRecordedCommands;
using ostrel::mmc::testing::RecordedCommands;

std::string Text(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  char line[80];
  std::snprintf(line, sizeof line, format, a, b, c);
  return line;
}

// The recorded commands that change the disc, one line each; neighbouring
// writes that succeed make one line "WRITE first+count".
std::vector<std::string> DiscChanges() {
  std::vector<std::string> out;
  uint32_t runStart = 0, runBlocks = 0;
  auto endRun = [&] {
    if (runBlocks != 0) out.push_back(Text("WRITE %u+%u", runStart, runBlocks));
    runBlocks = 0;
  };
  for (const auto& c : RecordedCommands()) {
    const uint8_t* cdb = c.Cdb.data();
    const bool ok = c.Status == SS_COMP;
    const std::string refused = ok ? "" : " refused";
    switch (cdb[0]) {
      case 0x2A: {
        const uint32_t lba = GetBE32(cdb + 2), blocks = GetBE16(cdb + 7);
        if (ok && runBlocks != 0 && lba == runStart + runBlocks) {
          runBlocks += blocks;
          continue;
        }
        endRun();
        if (!ok) out.push_back(Text("WRITE %u+%u refused", lba, blocks));
        else runStart = lba, runBlocks = blocks;
        continue;
      }
      case 0x04:
        endRun();
        if ((cdb[1] & 7) == 7) out.push_back(Text("FORMAT CD-RW %u blocks, descriptor length %u", GetBE32(&c.DataOut[8]), GetBE16(&c.DataOut[2])) + refused);
        else out.push_back(Text("FORMAT type 0x%02X subtype %u", c.DataOut[8] >> 2, c.DataOut[8] & 3) + refused);
        continue;
      case 0xA1:
        endRun();
        out.push_back(Text("BLANK type %u", cdb[1] & 7) + refused);
        continue;
      case 0x53:
        endRun();
        out.push_back(Text("RESERVE TRACK at %u", GetBE32(cdb + 5)) + refused);
        continue;
      case 0xBF:
        endRun();
        if (cdb[7] == 0x23) out.push_back(Text("LAYER JUMP ADDRESS %u", GetBE32(&c.DataOut[8])) + refused);
        else if (cdb[7] == 0x24) out.push_back(Text("ANCHOR POINT %u at %u", GetBE16(&c.DataOut[4]), GetBE32(&c.DataOut[8])) + refused);
        else out.push_back(Text("SEND DISC STRUCTURE 0x%02X", cdb[7]) + refused);
        continue;
      case 0x5B:
        endRun();
        if ((cdb[2] & 7) == 1) out.push_back(Text("CLOSE TRACK %u", GetBE16(cdb + 4)) + refused);
        else out.push_back(Text("CLOSE SESSION %u (function %u)", GetBE16(cdb + 4), cdb[2] & 7) + refused);
        continue;
      default:
        continue;
    }
  }
  endRun();
  return out;
}

class CommandSequence : public ostrel::mmc::testing::DriveFixture {
 protected:
  ostrel::VirtualClockScope clock_;
  CScsiDrv drive_;
  FormatOptions options_;

  void TearDown() override { ostrel::mmc::testing::SetAnswerRewriter(nullptr); }

  void Prepare(const std::string& model, uint16_t profile, uint32_t capacity, const std::string& state = "blank") {
    Setup(model, profile, state, capacity);
    ASSERT_TRUE(drive_.InitAspi());
    drive_.SelectDevice('E');
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().LongOpMs = 0;
    s.MarkDriveDirty();
  }
  void AddFault(int opcode, uint8_t key, uint8_t asc, int times = -1) {
    ostrel::mmc::Fault f;
    f.Opcode = opcode;
    f.Key = key;
    f.Asc = asc;
    f.Remaining = times;
    ostrel::mmc::CDriveSession s(letter_);
    s.Drive().Faults.push_back(f);
    s.MarkDriveDirty();
  }
  // Sequential writes of zeros from `from` up to `to` (inclusive), a block of
  // its own where `blocks` has one.
  void WriteRange(uint32_t from, uint32_t to, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& blocks = {}) {
    for (uint32_t lba = from; lba <= to;) {
      const std::vector<uint8_t>* own = nullptr;
      uint32_t n = std::min<uint32_t>(64, to - lba + 1);
      for (const auto& [at, bytes] : blocks) {
        if (at == lba) own = &bytes;
        else if (at > lba && at - lba < n) n = at - lba;
      }
      if (own != nullptr) n = 1;
      std::vector<uint8_t> data = own != nullptr ? *own : std::vector<uint8_t>(size_t(n) * 2048, 0);
      ASSERT_EQ(Out({0x2A, 0, B(lba, 24), B(lba, 16), B(lba, 8), B(lba, 0), 0, B(n, 8), B(n, 0)}, data).Sense(), 0u)
          << lba;
      lba += n;
    }
  }
  // A DVD-R DL switched to layer-jump recording: one track over the whole
  // disc, its jump at the last sector of layer 0.
  void LayerJumpDisc(uint32_t capacity) {
    Prepare("dvd-r-dl", 0x15, capacity);
    ModePageBuffer page;
    ASSERT_EQ(drive_.ModeSense(0x05, page), 0u);
    page.Page()[2] = static_cast<uint8_t>((page.Page()[2] & 0xF0) | 4);
    page.Page()[5] = 16;
    SetBE32(page.Page() + 10, 16);
    ASSERT_EQ(drive_.ModeSelect(page), 0u);
  }
  static std::vector<uint8_t> Descriptor(uint16_t tag, uint32_t location, uint8_t fileType = 0) {
    std::vector<uint8_t> b(2048, 0);
    b[0] = static_cast<uint8_t>(tag);
    b[1] = static_cast<uint8_t>(tag >> 8);
    b[2] = 3;
    b[27] = fileType;
    RelocateDescriptorCopy(b.data(), location);
    return b;
  }
};

// A layer-jump disc whose volume ends one sector before the end of layer 0:
// the jump address goes to the drive 1279 sectors after the next writable
// one, the rest of layer 0 and layer 1 are filled, the tail's anchors are
// remapped, and track and session close with the session's number.
TEST_F(CommandSequence, LayerJumpFinalizeWithLayerZeroFull) {
  LayerJumpDisc(20000);  // layer 0: 10000 sectors
  WriteRange(0, 9998, {{256, Descriptor(2, 256)}, {9998, Descriptor(266, 9000, 248)}});
  ClearRecordedCommands();
  options_.WriteOnce = options_.LayerJump = true;
  CFormatEngine engine(drive_, options_, EngineVariant::Console());
  engine.State().Profile = 0x16;
  EXPECT_EQ(CWriteOnceMedia(engine).FinalizeLayerJump(), 0u);
  EXPECT_EQ(DiscChanges(), (std::vector<std::string>{
                               "LAYER JUMP ADDRESS 11278 refused",  // not the end of an ECC block: no other try fits
                               "WRITE 9999+1",                       // the rest of layer 0
                               "WRITE 10016+9984",                   // after the link blocks of the flush
                               "ANCHOR POINT 3 at 19744",
                               "ANCHOR POINT 4 at 19984",
                               "CLOSE TRACK 1",
                               "CLOSE SESSION 1 (function 2)",
                           }));
}

// The clean-up before a format of a layer-jump disc whose layer 0 is full:
// the open track gets its jump address and is closed, then its session.
TEST_F(CommandSequence, LayerJumpCleanUpWithLayerZeroFull) {
  LayerJumpDisc(20000);
  WriteRange(0, 9999);
  ClearRecordedCommands();
  options_.WriteOnce = options_.LayerJump = true;
  CFormatEngine engine(drive_, options_, EngineVariant::Console());
  engine.PrepareMedia();
  EXPECT_EQ(DiscChanges(), (std::vector<std::string>{
                               "LAYER JUMP ADDRESS 11279",
                               "CLOSE TRACK 1",
                               "CLOSE SESSION 1 (function 2)",
                           }));
}

// A second layer-jump volume would need a track the disc cannot give it: the
// format is refused before anything is reserved or closed.
TEST_F(CommandSequence, LayerJumpAppendIsRefusedBeforeAnyReservation) {
  Prepare("dvd-r-dl", 0x16, 60000, "appendable");
  options_.WriteOnce = options_.LayerJump = true;
  CFormatEngine engine(drive_, options_, EngineVariant::Console());
  engine.State().Profile = 0x16;
  ASSERT_EQ(engine.ReadDiscInfoRetry(1, 0), 0u);
  ClearRecordedCommands();
  EXPECT_EQ(engine.FormatMedia(), kErrWriteOnceAreaTooSmall);
  EXPECT_EQ(DiscChanges(), std::vector<std::string>{});
  EXPECT_FALSE(LayerJumpAppendFits());
}

// The rewritable media, one row each: the step and the commands it sends.
struct Row {
  const char* Name;
  const char* Model;
  uint16_t Profile;
  uint32_t Capacity;
  std::function<void(CommandSequence&)> Before;  // the disc as an earlier use left it
  std::function<DWORD(CFormatEngine&)> Step;
  DWORD Result;
  std::vector<std::string> Sequence;
};

class RewritableSequence : public CommandSequence, public ::testing::WithParamInterface<const Row*> {
 public:
  // Helpers the rows use.
  void WriteBlocks(uint32_t from, uint32_t to) { WriteRange(from, to); }
  // A disc written up to `written` in a drive that gives its first track as
  // `blocks` long and its capacity as `capacity` (as a drive does whose
  // formatted area ends before the disc's), and writes that fail with a
  // medium error.
  void TrackEndingBeforeTheDisc(uint32_t written, uint32_t blocks, uint32_t capacity) {
    WriteRange(0, written - 1);
    ostrel::mmc::testing::SetAnswerRewriter([=](const std::vector<uint8_t>& cdb, uint8_t* data, uint32_t length) {
      if (cdb[0] == 0x25 && length >= 8) SetBE32(data, capacity - 1);
      if (cdb[0] == 0x52 && length >= 28) SetBE32(data + 24, blocks);
    });
    AddFault(0x2A, 3, 0x0C);
  }
  void RefuseFormats(int times) { AddFault(0x04, 5, 0x26, times); }
};

const Row kRows[] = {
    // A CD-RW holding one track written in variable packets is formatted
    // again without blanking.
    {"cdrw_quick_one_track", "cd-rw", 0x0A, 20000, [](CommandSequence& t) { static_cast<RewritableSequence&>(t).WriteBlocks(0, 99); },
     [](CFormatEngine& e) { return e.PrepareMedia(); }, 0, {}},
    // The CD-RW format descriptor goes with its length in the list header:
    // after the fixed-packet format is refused, the drive takes it.
    {"cdrw_format_code7", "cd-rw", 0x0A, 20000,
     [](CommandSequence& t) { static_cast<RewritableSequence&>(t).RefuseFormats(2); },
     [](CFormatEngine& e) { return e.FormatMedia(); }, 0,
     {"FORMAT CD-RW 20000 blocks, descriptor length 8 refused", "FORMAT type 0x10 subtype 0 refused",
      "FORMAT CD-RW 16384 blocks, descriptor length 8"}},
    // A quick format of a blank BD-RE certifies nothing: subtype 1.
    {"bdre_quick_blank", "bd", 0x43, 60000, nullptr, [](CFormatEngine& e) { return e.FormatMedia(); }, 0,
     {"SEND DISC STRUCTURE 0x0F", "FORMAT type 0x30 subtype 1"}},
    // The DVD-RW session is closed even when the filler behind the volume
    // cannot be written; the write failure is the result.
    {"dvdrw_filler_fails", "dvd-rw", 0x14, 20000,
     [](CommandSequence& t) { static_cast<RewritableSequence&>(t).TrackEndingBeforeTheDisc(32, 18000, 20000); },
     [](CFormatEngine& e) { return e.FinalizeMedia(); }, SenseError(0x2A, 3, 0x0C, 0x00),
     {"WRITE 18000+32 refused", "CLOSE SESSION 0 (function 2)"}},
};

TEST_P(RewritableSequence, SendsWhatTheMediumNeeds) {
  const Row& row = *GetParam();
  Prepare(row.Model, row.Profile, row.Capacity);
  CFormatEngine engine(drive_, options_, EngineVariant::Dialog());
  engine.State().Profile = static_cast<uint8_t>(row.Profile);
  if (row.Before) row.Before(*this);
  ClearRecordedCommands();
  EXPECT_EQ(row.Step(engine), row.Result);
  EXPECT_EQ(DiscChanges(), row.Sequence);
}

INSTANTIATE_TEST_SUITE_P(Media, RewritableSequence, ::testing::Values(&kRows[0], &kRows[1], &kRows[2], &kRows[3]),
                         [](const auto& info) { return std::string(info.param->Name); });

}  // namespace
