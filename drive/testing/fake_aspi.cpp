/*
 * Keeps the scripted drive in one process-wide State guarded by a single mutex. Fake KsoAspi entry
 * points, a fake CTarnwick and fake volume and helper devices all read or write that state. Each
 * sent SRB becomes a SentCommand, is recorded with its readable name in the shared event log, and
 * is answered by the test's handler or with a good reply. Volume controls, blocks and helper
 * signals go to the same log, so a test sees one order of events. Reset restores the scripted
 * settings, logs and helper slots between tests.
 */
#include "fake_aspi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "aspi/helper_filter.h"
#include "aspi/ksoaspi.h"
#include "aspi/tarnwick.h"
#include "ostrel/clock.h"
#include "ostrel/devices.h"

namespace drive_test {

namespace {

struct State {
  std::mutex mutex;
  Handler handler;
  // Must match the value Reset restores.
  DWORD supportInfo = 0x0100 | 26;
  bool volumeOpens = true;
  // Read only while volumeOpens is false; ERROR_FILE_NOT_FOUND is the no-volume case that
  // CSessionVolume::OutOfReach does not count.
  DWORD volumeOpenError = ERROR_FILE_NOT_FOUND;
  std::vector<SentCommand> commands;
  std::vector<std::string> events;
  // One slot per helper instance; the device opener refuses indexes outside 0 to
  // kHelperInstanceCount-1 and slots whose Exists is false.
  HelperSlot helpers[kHelperInstanceCount];
  // Handles opened by KsoAspiVolumeHandle, keyed by letter, so that a release closes the handle
  // opened for that letter.
  std::map<int, HANDLE> volumes;
  std::function<void()> observer;
};


State& S() {
  static State* state = new State;  // outlives every thread of a test
  return *state;
}

// Copies the observer under the lock and calls it after the lock is released, so an observer can
// call back into the fake (Events, Commands) without deadlocking on the non-recursive mutex.
void Observe() {
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    observer = S().observer;
  }
  if (observer) observer();
}

std::string Hex(uint8_t b) {
  char text[4];
  // Two uppercase hex digits; for example 0x1e gives "1E".
  std::snprintf(text, sizeof(text), "%02X", b);
  return text;
}

class FakeVolumeFile : public ostrel::DeviceFile {
 public:
  // Answers only the three volume controls CSessionVolume sends, logging each one; any other code
  // fails with ERROR_INVALID_FUNCTION.
  DWORD Ioctl(DWORD code, const void*, DWORD, void*, DWORD, DWORD* returned) override {
    if (returned) *returned = 0;
    if (code == FSCTL_LOCK_VOLUME) FakeAspi::Get().Log("lock volume");
    else if (code == FSCTL_DISMOUNT_VOLUME) FakeAspi::Get().Log("dismount volume");
    else if (code == FSCTL_UNLOCK_VOLUME) FakeAspi::Get().Log("unlock volume");
    else return ERROR_INVALID_FUNCTION;
    return 0;
  }
};

class FakeHelperFile : public ostrel::DeviceFile {
 public:
  explicit FakeHelperFile(int index) : index_(index) {}
  // Counts closes, so a test can check that each helper open was matched by a close.
  ~FakeHelperFile() override {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().helpers[index_].Closes++;
  }
  DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override {
    if (returned) *returned = 0;
    // Reads a snapshot of the slot under the lock; the SIGNAL and SET_CLOSE_EVENT cases take the
    // lock again to write the live slot.
    HelperSlot slot;
    {
      std::lock_guard<std::mutex> lock(S().mutex);
      slot = S().helpers[index_];
    }
    switch (code) {
      case IOCTL_HELPER_GET_LETTER:
        // LetterFails makes GET_LETTER fail, and an output buffer shorter than one byte fails the
        // same way.
        if (slot.LetterFails || outLength < 1) return ERROR_INVALID_FUNCTION;
        *static_cast<char*>(out) = slot.Letter;
        if (returned) *returned = 1;
        return 0;
      case IOCTL_HELPER_GET_STATUS:
        if (slot.StatusFails || outLength < 4) return ERROR_INVALID_FUNCTION;
        std::memcpy(out, &slot.Status, 4);
        if (returned) *returned = 4;
        return 0;
      case IOCTL_HELPER_SIGNAL: {
        FakeAspi::Get().Log("helper signal");
        std::lock_guard<std::mutex> lock(S().mutex);
        // The word is recorded even when SignalFails is set, but only a successful signal is
        // counted.
        S().helpers[index_].SignalWord.assign(static_cast<const char*>(in), inLength);
        if (slot.SignalFails) return ERROR_INVALID_FUNCTION;
        S().helpers[index_].Signals++;
        return 0;
      }
      case IOCTL_HELPER_SET_CLOSE_EVENT: {
        std::lock_guard<std::mutex> lock(S().mutex);
        // The input must be exactly four bytes, which are copied into CloseEventInput.
        if (inLength != 4) return ERROR_INVALID_PARAMETER;
        std::memcpy(&S().helpers[index_].CloseEventInput, in, 4);
        return 0;
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  int index_;
};

void RegisterFakeDevices() {
  // Runs once per process; the FakeAspi constructor calls it when Get first builds the singleton.
  static std::once_flag once;
  std::call_once(once, [] {
    ostrel::RegisterDeviceNamespace("FakeVolume", [](const std::string&, DWORD*) {
      return std::unique_ptr<ostrel::DeviceFile>(new FakeVolumeFile);
    });
    auto helperOpener = [](const std::string& name, DWORD* error) -> std::unique_ptr<ostrel::DeviceFile> {
      // The instance index is the first run of digits in the device name. For example, a name
      // whose digits are 3 opens slot 3; a name with no digit gives -1 and fails with
      // ERROR_FILE_NOT_FOUND.
      const size_t digits = name.find_first_of("0123456789");
      int index = digits == std::string::npos ? -1 : std::atoi(name.c_str() + digits);
      std::lock_guard<std::mutex> lock(S().mutex);
      if (index < 0 || index >= kHelperInstanceCount || !S().helpers[index].Exists) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      S().helpers[index].Opens++;
      return std::unique_ptr<ostrel::DeviceFile>(new FakeHelperFile(index));
    };
    // Both prefixes reach the same opener and therefore the same slots.
    ostrel::RegisterDeviceNamespace("Global\\OstrelHLP", helperOpener);
    ostrel::RegisterDeviceNamespace("OstrelHLP", helperOpener);
  });
}

}  // namespace

Reply Good(std::vector<uint8_t> data) {
  Reply r;
  r.Data = std::move(data);
  return r;
}

// Builds a CHECK CONDITION reply with fixed-format sense data: response code 0x70 and an
// additional length of 10, which fills the 18-byte area. The sense key byte goes at 2, ASC at 12
// and ASCQ at 13.
Reply Check(uint8_t senseByte2, uint8_t asc, uint8_t ascq) {
  Reply r;
  r.Status = SS_ERR;
  r.TargetStatus = STATUS_CHKCOND;
  r.Sense[0] = 0x70;
  r.Sense[2] = senseByte2;
  r.Sense[7] = 10;
  r.Sense[12] = asc;
  r.Sense[13] = ascq;
  return r;
}

// The ASPI status is the only field that differs from the defaults: no target status, no sense and
// no data.
Reply AspiStatus(uint8_t status) {
  Reply r;
  r.Status = status;
  return r;
}

FakeAspi::FakeAspi() { RegisterFakeDevices(); }

FakeAspi& FakeAspi::Get() {
  static FakeAspi fake;
  return fake;
}

void FakeAspi::Reset() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().handler = nullptr;
  S().observer = nullptr;
  S().supportInfo = 0x0100 | 26;
  S().volumeOpens = true;
  S().volumeOpenError = ERROR_FILE_NOT_FOUND;
  S().commands.clear();
  S().events.clear();
  for (auto& h : S().helpers) h = HelperSlot{};
}

void FakeAspi::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().handler = std::move(handler);
}

void FakeAspi::SetSupportInfo(DWORD value) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().supportInfo = value;
}

DWORD FakeAspi::SupportInfo() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().supportInfo;
}

void FakeAspi::SetVolumeOpens(bool opens, DWORD error) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().volumeOpens = opens;
  S().volumeOpenError = error;
}

DWORD FakeAspi::VolumeOpenError() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().volumeOpenError;
}

bool FakeAspi::VolumeOpens() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().volumeOpens;
}

std::vector<SentCommand> FakeAspi::Commands() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().commands;
}

// Commands with an empty CDB count as opcode 0.
size_t FakeAspi::Count(uint8_t opcode) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return std::count_if(S().commands.begin(), S().commands.end(),
                       [&](const SentCommand& c) { return c.Opcode() == opcode; });
}

void FakeAspi::SetObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().observer = std::move(observer);
}

// The observer runs before the event is appended, so it sees the log as it was before this event.
void FakeAspi::Log(const std::string& event) {
  Observe();
  std::lock_guard<std::mutex> lock(S().mutex);
  S().events.push_back(event);
}

std::vector<std::string> FakeAspi::Events() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().events;
}

// Returns a reference into the shared state; reads and writes through it do not take the fake's
// lock.
HelperSlot& FakeAspi::Helper(int index) { return S().helpers[index]; }

Reply FakeAspi::Run(const SentCommand& command) {
  Observe();
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().commands.push_back(command);
    S().events.push_back(CommandName(command.Cdb));
    handler = S().handler;
  }
  // The handler runs outside the lock, so it may call back into the fake. With no handler, every
  // command succeeds with no data.
  return handler ? handler(command) : Good();
}

// For example, CDB byte 0 of 0x1B with byte 4 equal to 2 logs "eject". CDB byte 0 of 0x5B with
// byte 2 equal to 0x01 and bit 0 of byte 1 set logs "close 01 immed".
std::string CommandName(const std::vector<uint8_t>& cdb) {
  if (cdb.empty()) return "cmd ?";
  switch (cdb[0]) {
    case 0x00: return "test unit ready";
    case 0x03: return "request sense";
    case 0x1B: return cdb[4] == 0x02 ? "eject" : cdb[4] == 0x03 ? "load" : "start stop " + Hex(cdb[4]);
    case 0x1E: return (cdb[4] & 1) ? "prevent" : "allow";
    case 0x35: return (cdb[1] & 0x02) ? "sync immed" : "sync";
    case 0x51: return "read disc info";
    case 0x5B: return "close " + Hex(cdb[2]) + ((cdb[1] & 1) ? " immed" : "");
    default: return "cmd " + Hex(cdb[0]);
  }
}

}  // namespace drive_test

using drive_test::FakeAspi;

extern "C" DWORD KsoAspiGetSupportInfo(void) { return FakeAspi::Get().SupportInfo(); }

extern "C" DWORD KsoAspiSendSrb(AspiExecSrb* srb) {
  drive_test::SentCommand c;
  c.Letter = srb->HostAdapter;
  c.Cdb.assign(srb->Cdb, srb->Cdb + srb->CdbLength);
  c.Length = srb->DataLength;
  c.Direction = srb->Flags;
  c.Thread = std::this_thread::get_id();
  c.ClockMs = ostrel::Clock::Instance().NowMs();
  // Outgoing data is copied only for SRB_DIR_OUT with a buffer, so a test can check what was
  // written.
  if (srb->Flags == SRB_DIR_OUT && srb->DataPointer)
    c.DataOut.assign(static_cast<uint8_t*>(srb->DataPointer), static_cast<uint8_t*>(srb->DataPointer) + srb->DataLength);
  drive_test::Reply r = FakeAspi::Get().Run(c);
  srb->HostStatus = r.HostStatus;
  srb->TargetStatus = r.TargetStatus;
  std::memcpy(srb->SenseArea, r.Sense, sizeof(r.Sense));
  // Reply data is copied back only for reads and is cut to the request's DataLength. For example,
  // 12 reply bytes into an 8-byte request copy 8.
  if (srb->Flags == SRB_DIR_IN && srb->DataPointer && !r.Data.empty())
    std::memcpy(srb->DataPointer, r.Data.data(), std::min<size_t>(r.Data.size(), srb->DataLength));
  srb->Status = r.Status;
  return r.Status;
}

extern "C" HANDLE KsoAspiVolumeHandle(int letter, int open) {
  auto& volumes = drive_test::S().volumes;
  if (open) {
    // A scripted failure sets the last error that CSessionVolume::Open reads and opens no handle.
    if (!FakeAspi::Get().VolumeOpens()) {
      FakeAspi::Get().Log("open volume failed");
      SetLastError(FakeAspi::Get().VolumeOpenError());
      return INVALID_HANDLE_VALUE;
    }
    std::string name = std::string("\\\\.\\FakeVolume") + static_cast<char>(letter);
    // The name falls under the FakeVolume namespace registered above, whose files log the lock,
    // dismount and unlock controls.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    FakeAspi::Get().Log("open volume");
    std::lock_guard<std::mutex> lock(drive_test::S().mutex);
    // A second open of the same letter overwrites the stored handle.
    volumes[letter] = h;
    return h;
  }
  // A release is logged even for a letter that was never opened, and it returns null in every
  // case.
  FakeAspi::Get().Log("release volume");
  std::lock_guard<std::mutex> lock(drive_test::S().mutex);
  auto it = volumes.find(letter);
  if (it != volumes.end()) {
    if (it->second != INVALID_HANDLE_VALUE) CloseHandle(it->second);
    volumes.erase(it);
  }
  return nullptr;
}

// The handle is ignored; Block and Unblock below only log the code and return true.
CTarnwick::CTarnwick(HANDLE) : letter_('?') {}
CTarnwick::CTarnwick() {}
CTarnwick::~CTarnwick() {}
bool CTarnwick::Block(uint8_t opcode) const {
  FakeAspi::Get().Log("block " + drive_test::Hex(opcode));
  return true;
}
bool CTarnwick::Unblock(uint8_t opcode) const {
  FakeAspi::Get().Log("unblock " + drive_test::Hex(opcode));
  return true;
}
bool CTarnwick::GiveSignal(const char*) { return true; }

std::string HelperSignalWord() { return kDefaultHelperSignalWord; }
