// The user confirmation handshake with a tray program whose thread lives in
// a process of its own (its user-mode half is the test: the calls the driver
// queues to it are recorded, and the test answers by setting an event): who
// may register and with what, the question a mount of a disc another program
// formatted asks, what each answer and each failure does to the volume, and
// two mounts at once.
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "driver_lifetime.h"
#include "nt/harness_services.h"
#include "ostrel/mmc/drive_store.h"
#include "prompt/prompt_channel_block.h"
#include "udf/udf_records.h"
#include "udf_confirmation.h"
#include "udf_test_support.h"
#include "volume_fixture.h"

namespace {

using namespace udfdrv::testing;
using prompt::PromptChannelBlock;

constexpr uint32_t kRoutine = 0x00401000;
constexpr char kDriveLetter = 'K';  // the volume fixture's drive

// A tray program: its process, its registering thread (user-mode calls to it
// are recorded) and its 64 answer events with their handles in its process.
class FakeTray {
 public:
  explicit FakeTray(const char* name) : process_(PsCreateTestProcess(name)) {
    thread_ = PsCreateRemoteUserThread(process_, &FakeTray::Deliver, this);
    ObReferenceObject(thread_);  // the test's own, past the thread's end
    AsTray([&] {
      for (size_t i = 0; i < 64; ++i) {
        events_[i] = ObCreateEventObject(SynchronizationEvent, FALSE);
        handles_[i] = ObHarnessInsertHandle(events_[i], ExEventObjectType, EVENT_ALL_ACCESS);
      }
    });
  }
  ~FakeTray() {
    AsTray([&] {
      for (HANDLE h : handles_) ObHarnessCloseHandle(h);
    });
    for (PKEVENT e : events_) ObDereferenceObject(e);
    End();
    ObDereferenceObject(thread_);
    PsDeleteTestProcess(process_);
  }

  void AsTray(const std::function<void()>& f) {
    PKTHREAD host = KeSwitchCurrentThreadForHarness(thread_);
    f();
    KeSwitchCurrentThreadForHarness(host);
  }

  PromptChannelBlock Block() const {
    PromptChannelBlock b{};
    b.Routine = kRoutine;
    for (size_t n = 0; n < prompt::kAnswerPairs; ++n) {
      b.Pairs[n].Yes = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handles_[2 * n]));
      b.Pairs[n].No = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handles_[2 * n + 1]));
    }
    return b;
  }

  // FSCTL_REGISTER_NOTIFY from the tray's thread, on the control device (or
  // on `device`), with `length` bytes of `block`.
  NTSTATUS Register(const PromptChannelBlock& block, ULONG length = sizeof(PromptChannelBlock),
                    PDEVICE_OBJECT device = nullptr) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsTray([&] {
      PFILE_OBJECT fo = nullptr;
      IO_STATUS_BLOCK iosb{};
      status = IoHarnessOpen(device ? device : UdfData.FileSystemDeviceObject, u"", GENERIC_READ | SYNCHRONIZE,
                             FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &fo, &iosb);
      if (!NT_SUCCESS(status)) return;
      std::vector<char> bytes(length, 0);
      std::memcpy(bytes.data(), &block, std::min<size_t>(length, sizeof block));
      PVOID in = MmAllocateUserBuffer(process_, length);
      std::memcpy(MmAccessUserBuffer(in, length), bytes.data(), length);
      status = IoHarnessFsControl(fo, prompt::FSCTL_REGISTER_NOTIFY, in, length, nullptr, 0, nullptr);
      MmFreeUserBuffer(in);
      IoHarnessCloseHandle(fo);
    });
    return status;
  }
  NTSTATUS Register() { return Register(Block()); }

  // The next call the driver queued: its pair index.
  bool NextQuestion(ULONG* pair) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return !asked_.empty(); })) return false;
    *pair = asked_.front();
    asked_.pop_front();
    return true;
  }
  // The calls the driver queued so far.
  size_t Asked() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void Answer(ULONG pair, bool yes) {
    KeSetEvent(events_[2 * pair + (yes ? 0 : 1)], 0, FALSE);
  }
  // The registering thread ends (as when the tray program exits).
  void End() {
    if (!ended_) PsEndRemoteUserThread(thread_);
    ended_ = true;
  }
  HANDLE Handle(size_t i) const { return handles_[i]; }
  // The drive the last call named.
  char Drive() {
    std::lock_guard<std::mutex> g(mu_);
    return drive_;
  }

 private:
  static BOOLEAN Deliver(PVOID context, PKNORMAL_ROUTINE routine, PVOID, PVOID arg1, PVOID arg2) {
    auto* self = static_cast<FakeTray*>(context);
    EXPECT_EQ(kRoutine, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine))) << "the registered routine";
    std::lock_guard<std::mutex> g(self->mu_);
    self->drive_ = static_cast<char>(reinterpret_cast<uintptr_t>(arg2));
    self->asked_.push_back(static_cast<ULONG>(reinterpret_cast<uintptr_t>(arg1)));
    ++self->calls_;
    self->cv_.notify_all();
    return TRUE;
  }

  PEPROCESS process_;
  PKTHREAD thread_ = nullptr;
  bool ended_ = false;
  PKEVENT events_[64] = {};
  HANDLE handles_[64] = {};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ULONG> asked_;
  size_t calls_ = 0;
  char drive_ = 0;
};

class Confirmation : public VolumeTest {
 public:
  void SetUp() override {
    VolumeTest::SetUp();
    Build(udf::test::RewritableRequest(1, 20000, false));
  }
  // A disc whose volume names `application` as the program that formatted it.
  void InsertFormattedBy(const char* application) {
    Insert(DiscSpec{});
    for (uint32_t block = 16; block < 600; ++block) {
      udf::DescriptorTag tag{};
      ReadImage(block, &tag, sizeof tag);
      if (tag.TagIdentifier != 1 || tag.TagLocation != block) continue;
      char id[23] = {};
      std::memcpy(id, application, std::strlen(application));
      PatchImage(block, offsetof(udf::PrimaryVolumeDescriptor, ApplicationIdentifier) + 1, id, sizeof id);
      Reseal(block);
    }
  }
  bool ReadOnly() { return Vcb() && (Vcb()->VcbState & VCB_STATE_READ_ONLY); }

  // Asks about the mounted volume as the mount does (global resource held)
  // on a thread of its own; `answer` runs once the call reached the tray.
  BOOLEAN Ask(FakeTray& tray, const std::function<void(ULONG pair)>& answer, ULONG expectedPair = 0) {
    BOOLEAN readOnly = FALSE;
    std::thread asker([&] {
      PIRP_CONTEXT context = Context(Vcb());
      KeEnterCriticalRegion();
      UdfAcquireGlobalExclusive(context);
      readOnly = UdfAskUser(context, Vcb());
      UdfReleaseGlobal(context);
      KeLeaveCriticalRegion();
      FreeContext(context);
    });
    ULONG pair = 99;
    if (answer && tray.NextQuestion(&pair)) {
      EXPECT_EQ(expectedPair, pair) << "one question at a time: the first pair not held by another";
      answer(pair);
    }
    asker.join();
    return readOnly;
  }
};

// Until the driver writes, every volume is mounted read-only whatever the
// answer; what the mount takes from the answer is UdfAskUser's result.
TEST_F(Confirmation, AMountAsksAboutADiscAnotherProgramFormatted) {
  struct Case {
    const char* What;
    const char* Application;
    bool Registered;
    bool TrayEnded;
    bool Asked;
  } cases[] = {
      {"our own disc", "*KSO OstrelDisc", true, false, false},
      {"our own disc in other letter case", "*kso ostreldisc", true, false, false},
      {"foreign disc", "*Other Formatter", true, false, true},
      {"a longer name with ours in front", "*KSO OstrelDisc2", true, false, true},
      {"foreign disc, no tray registered", "*Other Formatter", false, false, false},
      {"foreign disc, the tray has ended", "*Other Formatter", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakeTray tray("Tray");
    if (c.Registered) {
      ASSERT_EQ(STATUS_SUCCESS, tray.Register());
    }
    if (c.TrayEnded) tray.End();
    InsertFormattedBy(c.Application);
    NTSTATUS mounted = STATUS_UNSUCCESSFUL;
    std::thread mount([&] { mounted = Mount(); });
    if (c.Asked) {
      ULONG pair = 99;
      ASSERT_TRUE(tray.NextQuestion(&pair));
      EXPECT_EQ(0u, pair);
      tray.Answer(pair, true);
    }
    mount.join();
    EXPECT_EQ(STATUS_SUCCESS, mounted) << "the mount goes on";
    EXPECT_EQ(c.Asked ? 1u : 0u, tray.Asked());
    if (c.Asked) {
      EXPECT_EQ(kDriveLetter, tray.Drive()) << "the question names the drive";
    }
    Dismount();
    UdfFreeNotifyRegistration();  // the next case's tray registers anew
  }
}

TEST_F(Confirmation, YesKeepsTheVolumeWritableAndNoOrAnyFailureWriteProtectsIt) {
  FakeTray tray("Tray");
  ASSERT_EQ(STATUS_SUCCESS, tray.Register());
  InsertFormattedBy("*KSO OstrelDisc");
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  EXPECT_FALSE(Ask(tray, [&](ULONG pair) { tray.Answer(pair, true); })) << "Yes";
  EXPECT_TRUE(Ask(tray, [&](ULONG pair) { tray.Answer(pair, false); })) << "No";
  // All 32 pairs busy: no question.
  RtlSetBits(&UdfData.NotifyRegistration->Slots, 0, 32);
  EXPECT_TRUE(Ask(tray, nullptr)) << "no free pair";
  RtlClearAllBits(&UdfData.NotifyRegistration->Slots);
  // No memory for the call.
  ExPoolFailNthAllocation(TAG("Ifs "), 1);
  EXPECT_TRUE(Ask(tray, nullptr)) << "no memory";
  ExPoolClearFailures();
  tray.End();
  EXPECT_TRUE(Ask(tray, nullptr)) << "the tray's thread has ended";
  EXPECT_EQ(2u, tray.Asked());
  EXPECT_EQ(0u, UdfData.NotifyRegistration->SlotBits) << "every pair given back";
}

TEST_F(Confirmation, ARegistrationWaitsForTheQuestionInFlight) {
  FakeTray tray("Tray");
  ASSERT_EQ(STATUS_SUCCESS, tray.Register());
  InsertFormattedBy("*KSO OstrelDisc");
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  NTSTATUS again = STATUS_UNSUCCESSFUL;
  std::thread registering;
  EXPECT_FALSE(Ask(tray, [&](ULONG pair) {
    registering = std::thread([&] { again = tray.Register(); });
    tray.Answer(pair, true);
  })) << "the question in flight takes the answer on its own pair";
  registering.join();
  EXPECT_EQ(STATUS_SUCCESS, again);
  EXPECT_TRUE(Ask(tray, [&](ULONG pair) { tray.Answer(pair, false); })) << "the new registration answers";
}

// A tray that never answers: the mount gives up waiting and goes on, and
// the user's "No" may come only later, before the next question or while
// it waits (the box of the question that gave up is still open when the
// next is asked: Tray runs the calls one after the other). The late answer
// is never taken for the next question, which waits on a pair of its own
// until the first pair's answer has come.
TEST_F(Confirmation, ALateAnswerToAQuestionThatGaveUpIsNotTakenForTheNext) {
  struct Case {
    const char* What;
    bool WhileTheNextWaits;  // else before the next question is asked
  } cases[] = {
      {"late answer before the next question", false},
      {"late answer while the next question waits", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ostrel::VirtualClockScope clock(false);
    FakeTray tray("Tray");
    ASSERT_EQ(STATUS_SUCCESS, tray.Register());
    InsertFormattedBy("*Other Formatter");
    NTSTATUS mounted = STATUS_UNSUCCESSFUL;
    std::thread mount([&] { mounted = Mount(); });
    ULONG first = 99;
    ASSERT_TRUE(tray.NextQuestion(&first));
    ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleepers(1)) << "the mount waits for the answer";
    ostrel::Clock::Instance().Advance(UDF_PROMPT_ANSWER_SECONDS * 1000ull);
    mount.join();
    ASSERT_EQ(STATUS_SUCCESS, mounted) << "the mount goes on without an answer";

    if (!c.WhileTheNextWaits) tray.Answer(first, false);
    // The first pair is still held while its answer has not come.
    EXPECT_FALSE(Ask(
        tray,
        [&](ULONG pair) {
          ASSERT_TRUE(ostrel::Clock::Instance().AwaitSleepers(1));
          if (c.WhileTheNextWaits) tray.Answer(first, false);
          tray.Answer(pair, true);
        },
        c.WhileTheNextWaits ? 1 : 0))
        << "the next question takes its own answer, not the late one";
    // The first pair is free again once its answer came.
    EXPECT_TRUE(Ask(tray, [&](ULONG pair) { tray.Answer(pair, false); }, 0));
    Dismount();
    UdfFreeNotifyRegistration();  // the next case's tray registers anew
  }
}

TEST_F(Confirmation, TwoDiscsMountedAtOnceAreAskedOneAfterTheOtherOnTheFirstPair) {
  FakeTray tray("Tray");
  ASSERT_EQ(STATUS_SUCCESS, tray.Register());
  InsertFormattedBy("*Other Formatter");
  // A second drive with the same disc.
  std::string err;
  ostrel::mmc::RemoveDrive('L', nullptr);
  ASSERT_TRUE(ostrel::mmc::CreateDrive('L', "dvd-rw", -2, &err)) << err;
  letter_ = 'L';
  InsertFormattedBy("*Other Formatter");
  letter_ = 'K';
  PDEVICE_OBJECT second = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, CdRomCreateClassDevice('L', 6, &second));

  NTSTATUS first = STATUS_UNSUCCESSFUL, other = STATUS_UNSUCCESSFUL;
  std::thread a([&] { first = Mount(); });
  std::thread b([&] { other = IoMountVolume(second); });
  ULONG pair = 99;
  ASSERT_TRUE(tray.NextQuestion(&pair));
  EXPECT_EQ(0u, pair);
  EXPECT_EQ(1u, tray.Asked()) << "the second mount waits for the first answer before it asks";
  tray.Answer(pair, true);
  ASSERT_TRUE(tray.NextQuestion(&pair));
  EXPECT_EQ(0u, pair) << "the first pair again";
  tray.Answer(pair, false);
  a.join();
  b.join();
  ASSERT_EQ(STATUS_SUCCESS, first);
  ASSERT_EQ(STATUS_SUCCESS, other);
  UdfHostRetireVolumes();
  second->Vpb->Flags &= ~USHORT(VPB_MOUNTED);
  CdRomDeleteClassDevice(second);
  ostrel::mmc::RemoveDrive('L', nullptr);
}

TEST_F(Confirmation, OnlyAWellFormedBlockFromTheTraysOwnProcessRegisters) {
  FakeTray tray("Tray");
  FakeTray intruder("Intruder");
  PromptChannelBlock good = tray.Block();
  auto with = [&](auto change) {
    PromptChannelBlock b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* What;
    PromptChannelBlock Block;
    ULONG Length;
    NTSTATUS Status;
  } cases[] = {
      {"one byte short", good, sizeof good - 1, STATUS_INVALID_PARAMETER},
      {"one byte more", good, sizeof good + 1, STATUS_INVALID_PARAMETER},
      {"no routine", with([](PromptChannelBlock& b) { b.Routine = 0; }), sizeof good, STATUS_INVALID_PARAMETER},
      {"one event for both answers", with([](PromptChannelBlock& b) { b.Pairs[7].No = b.Pairs[7].Yes; }), sizeof good,
       STATUS_INVALID_PARAMETER},
      {"a handle that is no handle", with([](PromptChannelBlock& b) { b.Pairs[31].No = 0x7FFC; }), sizeof good,
       STATUS_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Status, tray.Register(c.Block, c.Length)) << c.What;
    EXPECT_FALSE(UdfData.GlobalFlags & UDF_GLOBAL_NOTIFY_REGISTERED) << c.What << ": no registration";
  }
  // Another process's handles are not the tray's.
  EXPECT_EQ(STATUS_INVALID_HANDLE, intruder.Register(good));
  // A volume handle is not the control device.
  InsertFormattedBy("*KSO OstrelDisc");
  ASSERT_EQ(STATUS_SUCCESS, Mount());
  EXPECT_EQ(STATUS_ACCESS_DENIED, tray.Register(good, sizeof good, cdrom_));

  ASSERT_EQ(STATUS_SUCCESS, tray.Register(good));
  EXPECT_EQ(STATUS_ACCESS_DENIED, intruder.Register()) << "another process cannot take the registration over";
  EXPECT_EQ(STATUS_SUCCESS, tray.Register(good)) << "the tray itself may register again";
  tray.End();
  EXPECT_EQ(STATUS_SUCCESS, intruder.Register()) << "once the tray has ended, a new tray registers";
}

}  // namespace
