// The send, its result codes, the busy resends and the poll thread.
#include "SCSIDrv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_aspi.h"
#include "ostrel/clock.h"
#include "ostrel/testing/wait_for.h"

using drive_test::AspiStatus;
using drive_test::Check;
using drive_test::FakeAspi;
using drive_test::Good;
using drive_test::Reply;
using drive_test::SentCommand;

namespace {

// Every test starts from a cleared fake library and a drive aimed at E, so earlier handlers and
// recorded commands do not carry over.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAspi::Get().Reset();
    drive.SelectDevice('E');
  }
  CScsiDrv drive;
};

// An answer with library, host and target status set by hand, for failures that bring no sense
// data.
Reply WithHost(uint8_t status, uint8_t host, uint8_t target) {
  Reply r;
  r.Status = status;
  r.HostStatus = host;
  r.TargetStatus = target;
  return r;
}

struct SendCase {
  const char* Name;
  Reply Answer;
  DWORD Expected;  // 0xFFFFFFFF: a SourceLineError of module 9
};

// Each row answers one INQUIRY (0x12) and checks the resulting code. A check condition packs the
// opcode, the sense key byte, ASC and ASCQ: Check(0x05, 0x24, 0x00) gives 0x12052400. The key byte
// goes in whole, flag bits included. A library failure passes its status through.
TEST_F(SendTest, OutcomesBecomeTheSharedCodes) {
  const SendCase cases[] = {
      {"good", Good(), 0},
      {"check condition", Check(0x05, 0x24, 0x00), 0x12052400},
      {"end-of-medium bit alone", Check(0x40, 0, 0), 0x12400000},
      {"file-mark bit with a key", Check(0x83, 0x11, 0x05), 0x12831105},
      {"library failure", AspiStatus(0x82), 0x82},
      {"host time-out without sense", WithHost(SS_ERR, HASTAT_TIMEOUT, 0), 0xFFFFFFFF},
      {"busy target without sense", WithHost(SS_ERR, 0, STATUS_BUSY), 0xFFFFFFFF},
      {"error status without anything", WithHost(SS_ERR, 0, 0), 0xFFFFFFFF},
      {"aborted request", WithHost(SS_ABORTED, 0, 0), 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    // The handler captures the row by reference and is replaced on each pass.
    FakeAspi::Get().SetHandler([&](const SentCommand&) { return c.Answer; });
    uint8_t cdb[6] = {0x12, 0, 0, 0, 196, 0};
    uint8_t data[196];
    DWORD code = drive.SendCommand(cdb, 6, data, sizeof(data), SRB_DIR_IN);
    // Without sense data the result must be a source-line error whose bits 16 to 30 name this
    // module.
    if (c.Expected == 0xFFFFFFFF) {
      EXPECT_TRUE(IsSourceLineError(code)) << c.Name << " " << std::hex << code;
      EXPECT_EQ((code >> 16) & 0x7FFF, kModuleScsiDrv) << c.Name;
      EXPECT_NE(AdditionalSenseCode(code), kAscNotReady) << c.Name;
    } else {
      EXPECT_EQ(code, c.Expected) << c.Name;
    }
  }
}

// The fake records the letter, the ten CDB bytes, the length and the direction of the single
// request.
TEST_F(SendTest, RequestBlockCarriesTheAddressAndCommand) {
  uint8_t data[34];
  uint8_t cdb[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0};
  drive.SelectDevice('G', 0, 0);
  ASSERT_EQ(drive.Send10In34(cdb, data), 0u);
  auto sent = FakeAspi::Get().Commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Letter, 'G');
  EXPECT_EQ(sent[0].Cdb, std::vector<uint8_t>(cdb, cdb + 10));
  EXPECT_EQ(sent[0].Length, 34u);
  EXPECT_EQ(sent[0].Direction, SRB_DIR_IN);
}

// A busy library status is resent, five sends in all, and then returned (0xE5); four busy answers
// followed by a good one still succeed.
TEST_F(SendTest, BusyIsSentFiveTimesThenPassedOn) {
  FakeAspi::Get().SetHandler([](const SentCommand&) { return AspiStatus(SS_ASPI_IS_BUSY); });
  EXPECT_EQ(drive.TestUnitReady(), 0xE5u);
  EXPECT_EQ(FakeAspi::Get().Count(0x00), 5u);

  FakeAspi::Get().Reset();
  int sends = 0;
  FakeAspi::Get().SetHandler([&](const SentCommand&) { return ++sends < 5 ? AspiStatus(0xE5) : Good(); });
  EXPECT_EQ(drive.TestUnitReady(), 0u);
  EXPECT_EQ(sends, 5);
}

// Two threads share one drive object, each working on its own drive under a
// claim: no command may reach the other thread's drive.
TEST_F(SendTest, ClaimKeepsEachThreadOnItsDrive) {
  std::atomic<int> wrong{0};
  // The answer byte is the letter the request reached; the yield lets the two threads interleave
  // inside a send.
  FakeAspi::Get().SetHandler([&](const SentCommand& c) {
    std::this_thread::yield();
    return Good(std::vector<uint8_t>(1, c.Letter));
  });
  auto worker = [&](char letter) {
    for (int i = 0; i < 200; ++i) {
      // Only the second send's answer is checked, after a yield, so the claim must keep this
      // thread's letter selected across both sends.
      CScsiDrv::CClaim claim(drive, letter);
      uint8_t answer = 0;
      uint8_t cdb[6] = {0x12, 0, 0, 0, 1, 0};
      drive.SendCommand(cdb, 6, &answer, 1, SRB_DIR_IN);
      std::this_thread::yield();
      drive.SendCommand(cdb, 6, &answer, 1, SRB_DIR_IN);
      if (answer != static_cast<uint8_t>(letter)) wrong++;
    }
  };
  std::thread a(worker, 'D'), b(worker, 'E');
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- Poll thread -------------------------------------------------------------------

std::vector<uint8_t> SenseData(uint8_t key, uint8_t asc, uint8_t ascq, uint16_t progress = 0) {
  // Fixed-format sense: response code 0x70, key in byte 2, ten additional bytes, ASC and ASCQ in
  // bytes 12 and 13.
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  // Progress sets the valid bit 0x80 in byte 15 and goes big-endian into bytes 16 and 17.
  if (progress) {
    s[15] = 0x80;
    s[16] = static_cast<uint8_t>(progress >> 8);
    s[17] = static_cast<uint8_t>(progress);
  }
  return s;
}

struct CallbackLog {
  std::atomic<int> Calls{0};
  std::atomic<int> LastProgress{-1};
  // The value must be 0 on every call; progress is read back from sense bytes 16 and 17, and the
  // user word holds the log's address.
  static void Record(const uint8_t* sense, DWORD value, ULONG_PTR user) {
    auto* log = reinterpret_cast<CallbackLog*>(user);
    EXPECT_EQ(value, 0u);
    log->LastProgress = sense[16] << 8 | sense[17];
    log->Calls++;
  }
};

// The virtual clock makes send times exact, so poll spacing can be compared to the millisecond.
class PollTest : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    drive.Callback = &CallbackLog::Record;
    drive.CallbackUser = reinterpret_cast<ULONG_PTR>(&log);
  }
  std::vector<uint64_t> SendTimes(uint8_t opcode) {
    std::vector<uint64_t> t;
    for (const auto& c : FakeAspi::Get().Commands())
      if (c.Opcode() == opcode) t.push_back(c.ClockMs);
    return t;
  }
  ostrel::VirtualClockScope clock;
  CallbackLog log;
};

// The argument 3 is the opcode polled (REQUEST SENSE). Not ready with progress keeps the thread
// going until it is stopped, each poll 3000 ms after the last.
TEST_F(PollTest, NotReadyKeepsThePollAliveEveryThreeSecondsUntilStopped) {
  FakeAspi::Get().SetHandler([](const SentCommand& c) {
    if (c.Opcode() == 0x03) return Good(SenseData(0x02, 0x04, 0x07, 0x1234));
    return Check(0x02, 0x04, 0x07);
  });
  drive.StartPollThread(3);
  EXPECT_TRUE(ostrel::testing::WaitFor([&] { return log.Calls >= 40; }));
  drive.StopPollThread();
  auto times = SendTimes(0x03);
  ASSERT_GE(times.size(), 40u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 3000u) << i;
  EXPECT_EQ(log.LastProgress, 0x1234);
  EXPECT_EQ(FakeAspi::Get().Count(0x51), 0u);  // progress never stopped
}

// The pass period counts from the send: the 3500 ms answer is followed at once by the next poll,
// and the others stay 3000 ms apart.
TEST_F(PollTest, SlowPollIsFollowedAtOnceByTheNext) {
  int polls = 0;
  FakeAspi::Get().SetHandler([&](const SentCommand& c) {
    if (c.Opcode() == 0x03) {
      if (++polls == 2) Sleep(3500);  // this answer takes longer than a pass
      if (polls < 4) return Good(SenseData(0x02, 0x04, 0x04, 100));
      return Good(SenseData(0, 0, 0));
    }
    return Good(std::vector<uint8_t>(34, 0));
  });
  drive.StartPollThread(3);
  EXPECT_EQ(drive.WaitPollThread(), 0u);
  auto times = SendTimes(0x03);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times[1] - times[0], 3000u);
  EXPECT_EQ(times[2] - times[1], 3500u);  // no sleep after the slow poll
  EXPECT_EQ(times[3] - times[2], 3000u);
}

// Three progress reports are followed by a clean sense; the thread then sends READ DISC
// INFORMATION (0x51) once, and it succeeds.
TEST_F(PollTest, EndsWhenTheDriveStopsReportingProgress) {
  int polls = 0;
  FakeAspi::Get().SetHandler([&](const SentCommand& c) {
    if (c.Opcode() == 0x03) return Good(++polls <= 3 ? SenseData(0x02, 0x04, 0x04, 7) : SenseData(0, 0, 0));
    return Good(std::vector<uint8_t>(34, 0));
  });
  drive.StartPollThread(3);
  EXPECT_EQ(drive.WaitPollThread(), 0u);
  EXPECT_EQ(log.Calls, 4);  // three progress reports and the final one
  EXPECT_EQ(FakeAspi::Get().Count(0x51), 1u);
}

// The thread gives up after 600 failing READ DISC INFORMATION sends; the code packs 0x51 with
// sense 02/04/00.
TEST_F(PollTest, ADriveThatStopsReportingButNeverGetsReadyEndsThePoll) {
  FakeAspi::Get().SetHandler([](const SentCommand& c) {
    if (c.Opcode() == 0x03) return Good(SenseData(0, 0, 0));
    return Check(0x02, 0x04, 0x00);  // READ DISC INFORMATION: not ready, for ever
  });
  drive.StartPollThread(3);
  EXPECT_EQ(drive.WaitPollThread(), 0x51020400u);
  EXPECT_EQ(FakeAspi::Get().Count(0x51), 600u);
}

// Not ready without progress ends after 600 polls; the sense came as data, so the code has no
// opcode byte.
TEST_F(PollTest, NotReadyWithoutProgressForSixHundredPassesEndsThePoll) {
  FakeAspi::Get().SetHandler([](const SentCommand& c) {
    if (c.Opcode() == 0x03) return Good(SenseData(0x02, 0x04, 0x00));
    return Check(0x02, 0x04, 0x00);
  });
  drive.StartPollThread(3);
  EXPECT_EQ(drive.WaitPollThread(), 0x020400u);
  EXPECT_EQ(FakeAspi::Get().Count(0x03), 600u);
}

// The opcode is packed in only when a command failed with a check condition (0x51023A00,
// 0x03062800), not for sense read as data (0x031100); a library failure passes 0x82 through.
TEST_F(PollTest, ExitCodeTable) {
  struct Case {
    const char* Name;
    std::function<Reply(const SentCommand&, int)> Answer;
    DWORD Expected;
  } cases[] = {
      {"another sense in the poll data", [](const SentCommand&, int) { return Good(SenseData(0x03, 0x11, 0x00)); },
       0x031100},
      {"disc information fails with another sense",
       [](const SentCommand& c, int) { return c.Opcode() == 0x03 ? Good(SenseData(0, 0, 0)) : Check(0x02, 0x3A, 0); },
       0x51023A00},
      {"poll command fails with another sense", [](const SentCommand&, int) { return Check(0x06, 0x28, 0); },
       0x03062800},
      // The drive vanished after reporting progress: the poll fails without
      // sense data and the thread ends instead of waiting for ever.
      {"poll fails without sense after progress",
       [](const SentCommand&, int n) { return n == 1 ? Good(SenseData(0x02, 0x04, 0x04, 9)) : AspiStatus(0x82); },
       0x82},
  };
  for (auto& c : cases) {
    FakeAspi::Get().Reset();
    int n = 0;
    // n counts REQUEST SENSE sends only, so a row can single out the first poll.
    FakeAspi::Get().SetHandler([&](const SentCommand& s) { return c.Answer(s, s.Opcode() == 0x03 ? ++n : n); });
    drive.StartPollThread(3);
    EXPECT_EQ(drive.WaitPollThread(), c.Expected) << c.Name;
  }
}

// One REQUEST SENSE that fails on its way (no sense data) does not end the
// poll of a long operation that is still at work.
TEST_F(PollTest, APassingPollFailureKeepsPolling) {
  int polls = 0;
  FakeAspi::Get().SetHandler([&](const SentCommand& c) {
    if (c.Opcode() != 0x03) return Good(std::vector<uint8_t>(34, 0));
    ++polls;
    if (polls == 2) return AspiStatus(0x82);
    return Good(polls < 4 ? SenseData(0x02, 0x04, 0x04, 100) : SenseData(0, 0, 0));
  });
  drive.StartPollThread(3);
  EXPECT_EQ(drive.WaitPollThread(), 0u);
  EXPECT_EQ(polls, 4);
}

// A drive that answers TEST UNIT READY with "not ready" and no progress for
// ever ends the poll as the REQUEST SENSE poll ends.
TEST_F(PollTest, TestUnitReadyPollOfAStuckDriveEnds) {
  FakeAspi::Get().SetHandler([](const SentCommand&) { return Check(0x02, 0x04, 0x00); });
  // Opcode 0x00 polls with TEST UNIT READY. A drive stuck not ready ends the poll after 600 sends,
  // with 0x00 ahead of 02/04/00.
  drive.StartPollThread(0);
  EXPECT_EQ(drive.WaitPollThread(), 0x00020400u);
  EXPECT_EQ(FakeAspi::Get().Count(0x00), 600u);
}

TEST_F(PollTest, TestUnitReadyPollTakesTheSenseOfTheRequest) {
  int polls = 0;
  FakeAspi::Get().SetHandler([&](const SentCommand& c) {
    // The failing TEST UNIT READY brings its own sense, so no REQUEST SENSE is sent; the third,
    // good answer ends the poll with 0.
    if (c.Opcode() == 0x00) return ++polls <= 2 ? Check(0x02, 0x04, 0x08) : Good();
    return Good(std::vector<uint8_t>(34, 0));
  });
  drive.StartPollThread(0);
  EXPECT_EQ(drive.WaitPollThread(), 0u);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(FakeAspi::Get().Count(0x03), 0u);
}

// FORMAT UNIT (0x04) with the immediate bit is followed by its first REQUEST SENSE 500 ms later.
TEST_F(PollTest, LongCommandsWaitHalfASecondBeforePollingButBlankDoesNot) {
  FakeAspi::Get().SetHandler([](const SentCommand& c) {
    if (c.Opcode() == 0x03) return Good(SenseData(0, 0, 0));
    return Good(std::vector<uint8_t>(34, 0));
  });
  FormatParameterList list;
  list.Data[1] = 0x02;  // immediate
  EXPECT_EQ(drive.FormatUnit(list), 0u);
  auto commands = FakeAspi::Get().Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0].Opcode(), 0x04);
  EXPECT_EQ(commands[1].Opcode(), 0x03);
  EXPECT_EQ(commands[1].ClockMs - commands[0].ClockMs, 500u);

  FakeAspi::Get().Reset();
  FakeAspi::Get().SetHandler([](const SentCommand& c) {
    if (c.Opcode() == 0x03) return Good(SenseData(0, 0, 0));
    return Good(std::vector<uint8_t>(34, 0));
  });
  EXPECT_EQ(drive.Blank(true), 0u);
  commands = FakeAspi::Get().Commands();
  ASSERT_GE(commands.size(), 2u);
  // Blank(true) sets 0x10 in CDB byte 1, and its poll starts with no delay.
  EXPECT_EQ(commands[0].Cdb[1], 0x10);
  EXPECT_EQ(commands[1].ClockMs - commands[0].ClockMs, 0u);
}

// Without the immediate bit no poll follows. With it, a failing format returns its own code, 0x04
// with sense 05/26/00, and is not polled either.
TEST_F(PollTest, LongCommandWithoutImmediateReturnsAtOnceAndFailureIsNotPolled) {
  FormatParameterList list;  // no immediate bit
  EXPECT_EQ(drive.FormatUnit(list), 0u);
  EXPECT_EQ(FakeAspi::Get().Count(0x03), 0u);

  FakeAspi::Get().SetHandler([](const SentCommand&) { return Check(0x05, 0x26, 0); });
  list.Data[1] = 0x02;
  EXPECT_EQ(drive.FormatUnit(list), 0x04052600u);
  EXPECT_EQ(FakeAspi::Get().Count(0x03), 0u);
}

}  // namespace
