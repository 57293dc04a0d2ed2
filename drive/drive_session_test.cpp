// The exclusive drive session of each program: the order of its steps, the
// busy tests and the notices.
#include "drive_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "fake_aspi.h"
#include "ostrel/clock.h"
#include "ostrel/testing/child_process.h"
#include "ostrel/testing/wait_for.h"

using drive_test::FakeAspi;
using Log = std::vector<std::string>;

namespace {

// Replaces the broadcast sender for the session's drive-lock notices, checks the flags and message
// it is given, and logs each notice as "notice <apps|drivers> <taken|released> <letter>" so tests
// can compare notices as plain log lines. It returns 1 whatever it logged.
long RecordNotice(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam, LPARAM lParam) {
  EXPECT_EQ(flags, 0x32u);
  EXPECT_EQ(message, WM_DEVICECHANGE);
  char letter = 0;
  bool taken = false;
  const auto* record = reinterpret_cast<const DriveLockBroadcast*>(lParam);
  // A wParam of 0xFFFF goes through ReadDriveLockNotice, which checks the whole record. Any other
  // wParam must be 0x8000, whose record is read directly: Unit as the letter, and Flag == 1 as
  // taken.
  if (wParam == 0xFFFF) {
    EXPECT_TRUE(ReadDriveLockNotice(wParam, record, sizeof(*record), &letter, &taken));
  } else {
    EXPECT_EQ(wParam, 0x8000u);
    letter = static_cast<char>(record->Unit);
    taken = record->Flag == 1;
  }
  // The recipient mask becomes a word in the log line. A mask that is neither of the two logs "?",
  // so the expected logs fail on a notice sent to the wrong recipients.
  const char* to = *recipients == BSM_APPLICATIONS ? "apps" : *recipients == BSM_INSTALLABLEDRIVERS ? "drivers" : "?";
  FakeAspi::Get().Log(std::string("notice ") + to + (taken ? " taken " : " released ") + letter);
  return 1;
}

// Records every UI callback of the session in the fake's one event log, so UI steps and drive
// commands can be checked in a single order.
class Host : public ISessionHost {
 public:
  void StopDrivePoll() override { Say("ui stop drive poll"); }
  void StartElapsedTimer() override { Say("ui start elapsed"); }
  void StopElapsedTimer() override { Say("ui stop elapsed"); }
  void ResetRunState() override { Say("ui reset run"); }
  void CompleteProgress() override { Say("ui complete progress"); }
  void ShowFailure(DWORD code, const std::string& text) override {
    char t[64];
    // Only the hex code and whether text was given reach the log. For example, End(0x28031100,
    // "verify") logs "ui show failure 28031100 with text", and an empty text leaves off the
    // suffix.
    std::snprintf(t, sizeof(t), "ui show failure %X%s", code, text.empty() ? "" : " with text");
    Say(t);
  }
  void ShowSuccess() override { Say("ui show success"); }
  void ShowCloseResult() override { Say("ui close result"); }
  void FinishRun(bool failed) override { Say(failed ? "ui finish failed" : "ui finish ok"); }
  void ShowVolumeOutOfReach(DWORD error) override { Say("ui volume out of reach " + std::to_string(error)); }

 private:
  static void Say(const std::string& s) { FakeAspi::Get().Log(s); }
};

class SessionTest : public ::testing::Test {
 protected:
  // Each test starts from a reset fake whose helper instance 0 serves drive E, with notices routed
  // to RecordNotice and the drive selected as E.
  void SetUp() override {
    FakeAspi::Get().Reset();
    FakeAspi::Get().Helper(0).Exists = true;
    FakeAspi::Get().Helper(0).Letter = 'E';
    SetDriveLockNoticeSender(&RecordNotice);
    // Only the session's own thread is watched: the notice threads log at
    // their own pace.
    const std::thread::id sessionThread = std::this_thread::get_id();
    // The observer logs only changes of IsDriveLocked('E'). Repeated calls while the state stays
    // the same add nothing, so the log shows one "mutex held" when the lock is taken and one
    // "mutex free" when it is let go.
    FakeAspi::Get().SetObserver([this, sessionThread] {
      if (std::this_thread::get_id() != sessionThread) return;
      const bool held = IsDriveLocked('E');
      {
        // held_ is read and updated under observerMutex. The log line is written after the lock is
        // released.
        std::lock_guard<std::mutex> lock(observerMutex);
        if (held == held_) return;
        held_ = held;
      }
      FakeAspi::Get().Log(held ? "mutex held" : "mutex free");
    });
    drive.SelectDevice('E');
  }
  void TearDown() override {
    // Notices the test posted are sent before the next test starts logging.
    FlushDriveLockNotices();
    // The observer and sender are cleared only after the flush, so notices still queued reach
    // RecordNotice instead of a null sender.
    FakeAspi::Get().SetObserver(nullptr);
    SetDriveLockNoticeSender(nullptr);
  }
  // The log without the notices, which posting threads send at their own pace.
  static Log Steps(const Log& log) {
    Log out;
    for (const auto& e : log)
      if (e.rfind("notice", 0) != 0) out.push_back(e);
    return out;
  }
  static Log Notices(const Log& log) {
    Log out;
    for (const auto& e : log)
      if (e.rfind("notice", 0) == 0) out.push_back(e);
    return out;
  }
  // Notices are logged by posting threads, so this polls until at least `count` of them are in the
  // log and then returns the whole log. Steps and Notices can then split it.
  Log WaitForNotices(size_t count) {
    ostrel::testing::WaitFor([&] { return Notices(FakeAspi::Get().Events()).size() >= count; });
    return FakeAspi::Get().Events();
  }
  ostrel::VirtualClockScope clock;
  std::mutex observerMutex;
  // Starts false to match an unlocked drive, so the first lock in a test logs "mutex held".
  bool held_ = false;
  CScsiDrv drive;
  Host host;
};

// The steps a successful CFormatSession::Begin logs with a volume and helper present. The failure
// and success orders both begin with them.
const Log kFormatBegin = {"mutex held",  "ui stop drive poll", "ui start elapsed", "prevent",  "ui reset run",
                          "open volume", "lock volume",        "dismount volume",  "block 00", "block 4A",
                          "block 28",    "block 43"};

// `a` is taken by value, so the caller's list is left as it was.
Log Join(Log a, const Log& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// On failure, End returns the code it was given. The failure is shown and ALLOW is sent before the
// mutex is freed, and the cache sync and the helper release follow. All three notices still go
// out.
TEST_F(SessionTest, FormatFailureOrder) {
  CFormatSession session(drive, 'E', host);
  ASSERT_TRUE(session.Begin());
  EXPECT_NE(session.Volume(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(session.End(0x28031100, "verify"), 0x28031100u);
  Log log = WaitForNotices(3);
  EXPECT_EQ(Steps(log), Join(kFormatBegin, {"ui stop elapsed", "ui show failure 28031100 with text", "allow",
                                            "mutex free", "sync immed", "request sense", "read disc info",
                                            "read disc info", "helper signal", "unblock 00", "unblock 4A",
                                            "unblock 28", "unblock 43", "unlock volume", "release volume",
                                            "ui finish failed"}));
  EXPECT_EQ(Notices(log), (Log{"notice apps taken E", "notice drivers released E", "notice apps released E"}));
}

// The success is told once the drive has written its cache out, so that a
// person who takes the disc at the box takes the whole volume.
TEST_F(SessionTest, FormatSuccessOrder) {
  CFormatSession session(drive, 'E', host);
  ASSERT_TRUE(session.Begin());
  EXPECT_EQ(session.End(0), 0u);
  Log log = WaitForNotices(3);
  // Compared with the failure order: the sync and its poll run before anything is shown, progress
  // is completed before success, and the mutex is freed before ALLOW rather than after.
  EXPECT_EQ(Steps(log), Join(kFormatBegin, {"sync immed", "request sense", "read disc info", "ui complete progress",
                                            "ui stop elapsed", "ui show success", "mutex free", "allow",
                                            "helper signal", "unblock 00", "unblock 4A", "unblock 28", "unblock 43",
                                            "unlock volume", "release volume", "ui finish ok"}));
}

// A run whose last writes the drive could not put on the disc (its cache
// sync failed) ended in failure: the error is shown, never the success.
TEST_F(SessionTest, FormatWhoseFinalCacheSyncFailsEndsInFailure) {
  // Opcode 0x35 answers with a check condition carrying sense 0x03/0x0C/0x00. Every other command
  // succeeds with zeroed data as long as its transfer.
  FakeAspi::Get().SetHandler([](const drive_test::SentCommand& c) {
    if (c.Opcode() == 0x35) return drive_test::Check(0x03, 0x0C, 0x00);
    return drive_test::Good(std::vector<uint8_t>(c.Length, 0));
  });
  CFormatSession session(drive, 'E', host);
  ASSERT_TRUE(session.Begin());
  const DWORD result = session.End(0);
  // The result is not zero: it carries the sense of the failed command, whose additional sense
  // code AdditionalSenseCode reads back as 0x0C.
  EXPECT_EQ(AdditionalSenseCode(result), 0x0C) << std::hex << result;
  const Log steps = Steps(FakeAspi::Get().Events());
  char failure[64];
  // End(0) passes no text, so the shown line has no " with text" suffix.
  std::snprintf(failure, sizeof(failure), "ui show failure %X", static_cast<unsigned>(result));
  const auto shown = std::find(steps.begin(), steps.end(), failure);
  ASSERT_NE(shown, steps.end());
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "ui show success"), steps.end());
  // The search runs only up to the shown failure, so "sync immed" must come before it.
  EXPECT_NE(std::find(steps.begin(), shown, "sync immed"), shown) << "the sync came before the result";
  EXPECT_EQ(steps.back(), "ui finish failed");
}

TEST_F(SessionTest, FormatWithoutVolumeOrHelper) {
  // Without an error code, a volume that does not open still lets Begin succeed. Compare the
  // out-of-reach test, where an error is given and Begin fails.
  FakeAspi::Get().SetVolumeOpens(false);
  FakeAspi::Get().Helper(0).Exists = false;
  CFormatSession session(drive, 'E', host);
  ASSERT_TRUE(session.Begin());
  EXPECT_EQ(session.Volume(), INVALID_HANDLE_VALUE);
  session.End(0);
  Log steps = Steps(FakeAspi::Get().Events());
  // With no helper, Signal fails, so the session ejects the disc itself, exactly once.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "eject"), 1);
  for (const char* absent : {"lock volume", "dismount volume", "block 00", "unblock 00", "unlock volume"})
    EXPECT_EQ(std::count(steps.begin(), steps.end(), absent), 0) << absent;
  EXPECT_EQ(steps.back(), "ui finish ok");
  EXPECT_EQ(steps[steps.size() - 2], "release volume");  // released also after a failed open
}

TEST_F(SessionTest, AMountedVolumeOutOfReachIsNeitherLockedNorFormattedUnder) {
  // The events each session logs, from `from` on, once its notices are out.
  auto since = [](size_t from) {
    // The notices are flushed before the log is cut at `from`, so each session's slice holds its
    // own three notices.
    FlushDriveLockNotices();
    Log all = FakeAspi::Get().Events();
    return Log(all.begin() + static_cast<long>(from), all.end());
  };
  // 1450: the host's places were all taken; 5: its socket refused this user.
  for (DWORD error : {DWORD(1450), DWORD(ERROR_ACCESS_DENIED)}) {
    SCOPED_TRACE(error);
    const std::string said = "ui volume out of reach " + std::to_string(error);
    // The same error value is expected in the UI line and in the console's OpenError.
    FakeAspi::Get().SetVolumeOpens(false, error);
    size_t from = FakeAspi::Get().Events().size();
    {
      CFormatSession session(drive, 'E', host);
      EXPECT_FALSE(session.Begin());
      Log log = since(from);
      // The format session undoes what it did before the failed open: it stops the timer, sends
      // ALLOW, frees the mutex and releases the volume. Only then does it report the volume as out
      // of reach with the error number.
      EXPECT_EQ(Steps(log), (Log{"mutex held", "ui stop drive poll", "ui start elapsed", "prevent", "ui reset run",
                                 "open volume failed", "ui stop elapsed", "allow", "mutex free", "release volume",
                                 said}));
      EXPECT_EQ(Notices(log), (Log{"notice apps taken E", "notice drivers released E", "notice apps released E"}));
    }
    from = FakeAspi::Get().Events().size();
    {
      // The console session has no host, so no UI lines appear. Its notices come at fixed places
      // among its steps and are compared in place.
      CConsoleSession session(drive, 'E');
      EXPECT_FALSE(session.Begin());
      EXPECT_TRUE(session.SessionVolume().OutOfReach());
      EXPECT_EQ(error, session.SessionVolume().OpenError());
      EXPECT_EQ(since(from), (Log{"mutex held", "prevent", "notice apps taken E", "open volume failed",
                                  "notice drivers released E", "notice apps released E", "mutex free", "allow",
                                  "release volume"}));
    }
    from = FakeAspi::Get().Events().size();
    {
      CCloseSession session(drive, 'E', host);
      EXPECT_FALSE(session.Begin());
      // The close session sends no PREVENT or ALLOW, so its failed Begin only frees the mutex and
      // releases the volume before the report.
      EXPECT_EQ(Steps(since(from)), (Log{"mutex held", "open volume failed", "mutex free", "release volume", said}));
    }
    // After all three refusals for each error, neither the lock nor the helper holds the drive.
    EXPECT_TRUE(IsDriveFree('E'));
  }
}

TEST_F(SessionTest, RefusedHelperReleaseEjectsTheDisc) {
  FakeAspi::Get().Helper(0).SignalFails = true;
  CFormatSession session(drive, 'E', host);
  ASSERT_TRUE(session.Begin());
  session.End(0);
  Log steps = Steps(FakeAspi::Get().Events());
  auto signal = std::find(steps.begin(), steps.end(), "helper signal");
  ASSERT_NE(signal, steps.end());
  // A refused helper release is followed at once by the session's own eject.
  EXPECT_EQ(*(signal + 1), "eject");
}

TEST_F(SessionTest, BusyDriveIsRefusedWithoutChangingAnything) {
  CFormatSession first(drive, 'E', host);
  ASSERT_TRUE(first.Begin());
  const size_t before = FakeAspi::Get().Commands().size();
  // A second CScsiDrv on the same letter stands for another session in the same process. The lock
  // is per letter, not per drive object.
  CScsiDrv other;
  other.SelectDevice('E');
  CFormatSession second(other, 'E', host);
  EXPECT_FALSE(second.Begin());
  CConsoleSession console(other, 'E');
  // Admit and Begin are both refused while the first session holds the drive.
  EXPECT_FALSE(console.Admit());
  EXPECT_FALSE(console.Begin());
  CProtectSession protect(other, 'E');
  EXPECT_FALSE(protect.Begin());
  auto commands = FakeAspi::Get().Commands();
  // Not even a PREVENT/ALLOW pair, which would undo the owner's removal lock.
  EXPECT_EQ(commands.size(), before);
  first.End(0);
  // End of the owner lets the lock go.
  EXPECT_FALSE(IsDriveLocked('E'));
}

TEST_F(SessionTest, BusyHelperIsRefusedAndTheMutexLetGo) {
  // HelperStatusIsFree needs bit 0 set or a status of -1, so 0 reads as busy.
  FakeAspi::Get().Helper(0).Status = 0;  // bit 0 clear: busy
  CFormatSession session(drive, 'E', host);
  EXPECT_FALSE(session.Begin());
  // A busy helper refuses Begin after the mutex was checked, and the mutex is not left held. No
  // command reaches the drive.
  EXPECT_FALSE(IsDriveLocked('E'));
  EXPECT_TRUE(FakeAspi::Get().Commands().empty());
  EXPECT_FALSE(IsDriveFree('E'));
  // A failing status query makes GetStatus return -1, which HelperStatusIsFree counts as free.
  FakeAspi::Get().Helper(0).StatusFails = true;  // a failing status reads as free
  EXPECT_TRUE(IsDriveFree('E'));
}

TEST_F(SessionTest, ConsoleOrder) {
  CConsoleSession session(drive, 'E');
  ASSERT_TRUE(session.Admit());
  ASSERT_TRUE(session.Begin());
  session.End();
  // The whole log is compared without waiting or filtering, so the console's notices are logged at
  // these fixed places. Unlike the format session, it blocks and unblocks only 00, 4A and 28, and
  // it has no UI steps.
  EXPECT_EQ(FakeAspi::Get().Events(),
            (Log{"mutex held", "prevent", "notice apps taken E", "open volume", "lock volume", "dismount volume",
                 "block 00", "block 4A", "block 28", "notice drivers released E", "notice apps released E",
                 "mutex free", "allow", "sync immed", "request sense", "read disc info", "read disc info",
                 "helper signal", "unblock 00", "unblock 4A", "unblock 28", "unlock volume", "release volume"}));
}

TEST_F(SessionTest, ConsoleHaltsARunningBackgroundFormat) {
  FakeAspi::Get().SetHandler([&](const drive_test::SentCommand& c) {
    // Only opcode 0x51 gets this 34-byte answer. Every other command succeeds with zeroed data.
    if (c.Opcode() == 0x51) {
      std::vector<uint8_t> d(34, 0);
      d[7] = 2;  // background format in progress
      return drive_test::Good(d);
    }
    return drive_test::Good(std::vector<uint8_t>(c.Length, 0));
  });
  CConsoleSession session(drive, 'E');
  ASSERT_TRUE(session.Begin());
  session.End();
  Log log = FakeAspi::Get().Events();
  auto halt = std::find(log.begin(), log.end(), "close 00 immed");
  ASSERT_NE(halt, log.end());
  // One sync runs before the halt of the background format, and a second runs after it and before
  // the helper is signalled.
  EXPECT_EQ(std::count(log.begin(), halt, "sync immed"), 1);
  EXPECT_EQ(std::count(halt, log.end(), "sync immed"), 1);
  EXPECT_LT(std::find(halt, log.end(), "sync immed"), std::find(halt, log.end(), "helper signal"));
}

TEST_F(SessionTest, HaltingABackgroundFormatGivesUpOnADriveThatNeverGetsReady) {
  FakeAspi::Get().SetHandler([&](const drive_test::SentCommand& c) {
    if (c.Opcode() == 0x51) {
      std::vector<uint8_t> d(34, 0);
      d[7] = 2;  // background format in progress
      return drive_test::Good(d);
    }
    // The same answer is given to every poll, so the drive never becomes ready. Only the bound on
    // the waits can end End.
    if (c.Opcode() == 0x03) {  // the sync's poll: not ready, no progress, for ever
      std::vector<uint8_t> s(18, 0);
      s[0] = 0x70;
      s[2] = 0x02;
      s[7] = 10;
      s[12] = 0x04;
      return drive_test::Good(s);
    }
    return drive_test::Good(std::vector<uint8_t>(c.Length, 0));
  });
  CConsoleSession session(drive, 'E');
  ASSERT_TRUE(session.Begin());
  session.End();  // returns: the waits are bounded
  // At least 600 polls shows the session did keep waiting before giving up.
  EXPECT_GE(FakeAspi::Get().Count(0x03), 600u);
}

TEST_F(SessionTest, ProtectOrder) {
  CProtectSession session(drive, 'E');
  ASSERT_TRUE(session.Begin());
  session.End();
  // The protect session opens no volume. It sends ALLOW before signalling the helper, and the
  // released notices come only after the mutex is freed.
  EXPECT_EQ(FakeAspi::Get().Events(),
            (Log{"mutex held", "prevent", "notice apps taken E", "allow", "helper signal", "mutex free",
                 "notice drivers released E", "notice apps released E"}));
}

TEST_F(SessionTest, CloseOrder) {
  CCloseSession session(drive, 'E', host);
  ASSERT_TRUE(session.Begin());
  session.End();
  Log log = WaitForNotices(3);
  // The close session blocks only 00 and 4A. It frees the mutex before showing the close result,
  // and signals the helper on both sides of TEST UNIT READY.
  EXPECT_EQ(Steps(log), (Log{"mutex held", "open volume", "lock volume", "dismount volume", "block 00", "block 4A",
                             "mutex free", "ui close result", "helper signal", "test unit ready", "helper signal",
                             "unblock 00", "unblock 4A", "unlock volume", "release volume"}));
  EXPECT_EQ(Notices(log), (Log{"notice apps taken E", "notice drivers released E", "notice apps released E"}));
}

TEST_F(SessionTest, CloseWithoutHelperDoesNotEject) {
  FakeAspi::Get().Helper(0).Exists = false;
  // Every command answers a check condition with sense 0x02/0x3A/0x00.
  FakeAspi::Get().SetHandler([](const drive_test::SentCommand&) { return drive_test::Check(0x02, 0x3A, 0); });
  CCloseSession session(drive, 'E', host);
  ASSERT_TRUE(session.Begin());
  session.End();
  Log steps = Steps(FakeAspi::Get().Events());
  // Without a helper, close neither ejects nor signals.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "eject"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "helper signal"), 0);
}

TEST_F(SessionTest, SecondSessionFromAnotherProcessIsRefused) {
  using ostrel::testing::ChildProcess;
  {
    // The child program takes drive E's lock and prints "taken". It holds the lock until its input
    // is closed.
    ChildProcess child(ostrel::testing::TestProgram("drive_lock_child"), {"E"});
    ASSERT_EQ(child.ReadLine(), "taken");
    EXPECT_TRUE(IsDriveLocked('E'));
    CFormatSession session(drive, 'E', host);
    EXPECT_FALSE(session.Begin());
    // Refused before any command, as with a busy drive in the same process.
    EXPECT_TRUE(FakeAspi::Get().Commands().empty());
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0);
  }
  {
    ChildProcess child(ostrel::testing::TestProgram("drive_lock_child"), {"E"});
    ASSERT_EQ(child.ReadLine(), "taken");
    child.Kill();  // a program that dies lets the drive go
  }
  // The killed child's lock no longer stands in the way, so this Begin succeeds.
  CFormatSession session(drive, 'E', host);
  ASSERT_TRUE(session.Begin());
  // While this process holds the drive, a new child is refused and says so.
  ChildProcess late(ostrel::testing::TestProgram("drive_lock_child"), {"E"});
  EXPECT_EQ(late.ReadLine(), "refused");
  late.CloseInput();
  late.Wait();
  session.End(0);
}

TEST(DriveLockNotice, ReaderAcceptsOnlyWellFormedNotices) {
  // Only Unit and Flag are set, so the record's other defaults must form a well-formed notice.
  DriveLockBroadcast good;
  good.Unit = 'F';
  good.Flag = 1;
  char letter = 0;
  bool taken = false;
  EXPECT_TRUE(ReadDriveLockNotice(0xFFFF, &good, sizeof(good), &letter, &taken));
  EXPECT_EQ(letter, 'F');
  EXPECT_TRUE(taken);
  // Each case starts from the good record and changes one thing. Every case must be rejected, and
  // its name is shown on failure.
  struct Case {
    const char* Name;
    uintptr_t WParam;
    size_t Size;
    void (*Damage)(DriveLockBroadcast&);
  } cases[] = {
      {"device arrival", 0x8000, sizeof(good), [](DriveLockBroadcast&) {}},
      {"short record", 0xFFFF, 12, [](DriveLockBroadcast&) {}},
      {"wrong size field", 0xFFFF, sizeof(good), [](DriveLockBroadcast& r) { r.Size = 64; }},
      {"not a volume", 0xFFFF, sizeof(good), [](DriveLockBroadcast& r) { r.DeviceType = 5; }},
      {"unit mask, not a letter", 0xFFFF, sizeof(good), [](DriveLockBroadcast& r) { r.Unit = 1u << 5; }},
      {"flag out of range", 0xFFFF, sizeof(good), [](DriveLockBroadcast& r) { r.Flag = 7; }},
  };
  for (const auto& c : cases) {
    DriveLockBroadcast r = good;
    c.Damage(r);
    EXPECT_FALSE(ReadDriveLockNotice(c.WParam, &r, c.Size, &letter, &taken)) << c.Name;
  }
  // A null record is rejected even with a plausible size.
  EXPECT_FALSE(ReadDriveLockNotice(0xFFFF, nullptr, 20, &letter, &taken));
  // The lock's name is built from the drive letter.
  EXPECT_EQ(DriveLockMutexName('E'), "OSTREL-DISC-E");
}

}  // namespace
