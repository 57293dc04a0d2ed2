// CScsiDrv: the send, the senders, the long-command tail and the poll thread.
#include "SCSIDrv.h"

#include <cstring>

#include "aspi/ksoaspi.h"

namespace {

constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kReadDiscInformation = 0x51;

// Set on a poll thread to the object it polls for: its sends do not wait for
// a claim, since the thread that holds the claim may be waiting for them.
thread_local const CScsiDrv* tPollingFor = nullptr;

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

CScsiDrv::CScsiDrv() {
  InitializeCriticalSection(&claim_);
  InitializeCriticalSection(&lock_);
}

CScsiDrv::~CScsiDrv() {
  Shutdown();
  DeleteCriticalSection(&lock_);
  DeleteCriticalSection(&claim_);
}

CScsiDrv::CClaim::CClaim(CScsiDrv& drive, char letter) : drive_(drive) {
  EnterCriticalSection(&drive_.claim_);
  drive_.SelectDevice(static_cast<uint8_t>(letter), 0, 0);
}

CScsiDrv::CClaim::~CClaim() { LeaveCriticalSection(&drive_.claim_); }

void CScsiDrv::SelectDevice(uint8_t letter, uint8_t target, uint8_t lun) {
  EnterCriticalSection(&claim_);
  EnterCriticalSection(&lock_);
  address_[0] = letter;
  address_[1] = target;
  address_[2] = lun;
  LeaveCriticalSection(&lock_);
  LeaveCriticalSection(&claim_);
}

uint8_t CScsiDrv::SelectedLetter() {
  EnterCriticalSection(&lock_);
  uint8_t letter = address_[0];
  LeaveCriticalSection(&lock_);
  return letter;
}

DWORD CScsiDrv::SendCommand(const uint8_t* cdb, uint8_t cdbLength, void* buffer, DWORD length, uint8_t direction) {
  return SendCommandWithSense(cdb, cdbLength, buffer, length, direction, nullptr);
}

// The address, the request block and its sense area are used only inside the
// lock, so a command cannot go to, or answer for, a drive another thread
// selected meanwhile.
DWORD CScsiDrv::SendCommandWithSense(const uint8_t* cdb, uint8_t cdbLength, void* buffer, DWORD length,
                                     uint8_t direction, uint8_t* sense18) {
  const bool claim = tPollingFor != this;
  if (claim) EnterCriticalSection(&claim_);
  EnterCriticalSection(&lock_);
  DWORD code = SendLocked(cdb, cdbLength, buffer, length, direction);
  if (sense18) std::memcpy(sense18, srb_.SenseArea, kAspiSenseLength);
  LeaveCriticalSection(&lock_);
  if (claim) LeaveCriticalSection(&claim_);
  return code;
}

// Runs with the lock held.
DWORD CScsiDrv::SendLocked(const uint8_t* cdb, uint8_t cdbLength, void* buffer, DWORD length, uint8_t direction) {
  if (cdbLength == 0 || cdbLength > sizeof(srb_.Cdb) || (buffer == nullptr && length != 0))
    return SOURCE_LINE_ERROR(kModuleScsiDrv);
  std::memset(&srb_, 0, sizeof(srb_));
  srb_.RequestCode = SC_EXEC_SCSI_CMD;
  srb_.Flags = direction;
  srb_.HostAdapter = address_[0];
  srb_.Target = address_[1];
  srb_.Lun = address_[2];
  srb_.DataLength = length;
  AspiSetDataPointer(srb_, buffer);
  srb_.SenseLength = kAspiSenseLength;
  srb_.CdbLength = cdbLength;
  std::memcpy(srb_.Cdb, cdb, cdbLength);

  for (int sends = 0; sends < kMaxBusySends; ++sends) {
    srb_.Status = SS_PENDING;
    KsoAspiSendSrb(&srb_);
    // KsoAspi returns with the status final; a pending status here would be
    // a library fault, and counts as one more busy answer.
    if (srb_.Status != SS_ASPI_IS_BUSY && srb_.Status != SS_PENDING) break;
  }
  if (srb_.Status == SS_PENDING) srb_.Status = SS_ASPI_IS_BUSY;

  if (srb_.Status >= 0x80) return AspiStatusError(srb_.Status);
  NoteSense(srb_.SenseArea);
  DWORD code = SenseError(srb_.Cdb[0], srb_.SenseArea);
  if (code != 0) return code;
  // No sense came back: the command counts as done only when the request,
  // the host adapter and the target all say so. A host time-out or a BUSY
  // target without sense data is a failure, not a success.
  if (srb_.Status != SS_COMP || srb_.HostStatus != HASTAT_OK || srb_.TargetStatus != STATUS_GOOD)
    return SOURCE_LINE_ERROR(kModuleScsiDrv);
  return 0;
}

void CScsiDrv::NoteSense(const uint8_t* sense) {
  constexpr uint8_t kUnitAttention = 0x06, kAscReset = 0x29;
  if ((sense[2] & 0x0F) == kUnitAttention && sense[12] == kAscReset) resetsSeen_.fetch_add(1);
}

DWORD CScsiDrv::Send6NoData(const uint8_t* cdb) { return SendCommand(cdb, 6, nullptr, 0, SRB_DIR_IN); }
DWORD CScsiDrv::Send10NoData(const uint8_t* cdb) { return SendCommand(cdb, 10, nullptr, 0, SRB_DIR_IN); }
DWORD CScsiDrv::Send12NoData(const uint8_t* cdb) { return SendCommand(cdb, 12, nullptr, 0, SRB_DIR_IN); }

DWORD CScsiDrv::Send10In(const uint8_t* cdb, void* buffer) {
  return SendCommand(cdb, 10, buffer, GetBE16(cdb + 7), SRB_DIR_IN);
}

DWORD CScsiDrv::Send10In64(uint8_t* cdb, void* buffer) {
  SetBE16(cdb + 7, 64);
  return SendCommand(cdb, 10, buffer, 64, SRB_DIR_IN);
}

DWORD CScsiDrv::Send10In8(uint8_t* cdb, void* buffer) {
  SetBE16(cdb + 7, 8);
  return SendCommand(cdb, 10, buffer, 8, SRB_DIR_IN);
}

DWORD CScsiDrv::Send10In34(const uint8_t* cdb, void* buffer) { return SendCommand(cdb, 10, buffer, 34, SRB_DIR_IN); }

DWORD CScsiDrv::Send10Data(const uint8_t* cdb, void* buffer, DWORD length, uint8_t direction) {
  return SendCommand(cdb, 10, buffer, length, direction);
}

DWORD CScsiDrv::Send12In24(const uint8_t* cdb, void* buffer) { return SendCommand(cdb, 12, buffer, 24, SRB_DIR_IN); }

// --- Poll thread -------------------------------------------------------------

DWORD CScsiDrv::PollRequestSense(uint8_t* sense) {
  uint8_t cdb[6] = {kRequestSense, 0, 0, 0, kAspiSenseLength, 0};
  const DWORD code = SendCommand(cdb, 6, sense, kAspiSenseLength, SRB_DIR_IN);
  // The sense data REQUEST SENSE returns is the drive's pending condition.
  if (code == 0) NoteSense(sense);
  return code;
}

DWORD CScsiDrv::PollTestUnitReady(uint8_t* sense) {
  std::memset(sense, 0, kAspiSenseLength);
  uint8_t cdb[6] = {kTestUnitReady, 0, 0, 0, 0, 0};
  return SendCommandWithSense(cdb, 6, nullptr, 0, SRB_DIR_IN, sense);
}

HANDLE CScsiDrv::StartPollThread(int pollKind) {
  stop_.store(0);
  if (pollKind == 0) pollRoutine_ = &CScsiDrv::PollTestUnitReady;
  else if (pollKind == 3) pollRoutine_ = &CScsiDrv::PollRequestSense;
  pollThread_ = CreateThread(nullptr, 0, &CScsiDrv::ProgressPollThread, this, 0, nullptr);
  return pollThread_;
}

DWORD CScsiDrv::WaitPollThread() {
  if (pollThread_ == nullptr) return 0;
  WaitForSingleObject(pollThread_, INFINITE);
  DWORD exitCode = 0;
  if (!GetExitCodeThread(pollThread_, &exitCode)) exitCode = static_cast<DWORD>(-1);
  CloseHandle(pollThread_);
  pollThread_ = nullptr;
  return exitCode;
}

void CScsiDrv::StopPollThread() {
  stop_.store(1);
  if (pollThread_ == nullptr) return;
  WaitForSingleObject(pollThread_, INFINITE);
  CloseHandle(pollThread_);
  pollThread_ = nullptr;
}

void CScsiDrv::Shutdown() { StopPollThread(); }

DWORD WINAPI CScsiDrv::ProgressPollThread(LPVOID self) { return static_cast<CScsiDrv*>(self)->PollLoop(); }

DWORD CScsiDrv::PollLoop() {
  tPollingFor = this;
  uint8_t sense[kAspiSenseLength];
  // A drive that has stopped reporting progress but never becomes ready
  // again would keep the poll alive for ever: give it as many passes as the
  // not-ready retries elsewhere, then end with the drive's last answer.
  constexpr int kMaxStalledPolls = 600;
  int stalledPolls = 0;
  while (stop_.load() == 0) {
    DWORD passStart = GetTickCount();
    bool skipSleep = false;
    // Cleared before every poll, so a poll that brings nothing back cannot
    // leave the last pass's "in progress" in the buffer.
    std::memset(sense, 0, sizeof(sense));
    PollRoutine routine = pollRoutine_;
    DWORD code = routine ? (this->*routine)(sense) : PollRequestSense(sense);
    uint8_t asc = sense[12];
    if (code != 0) {
      if (asc != 0 && asc != kAscNotReady) return code;
      if (AllZero(sense, sizeof(sense))) {
        // The poll failed and the drive told nothing: a passing failure of
        // the request, or a drive that is gone. Poll on, as long as a stuck
        // drive would be polled, before taking the failure as the end.
        if (++stalledPolls >= kMaxStalledPolls) return code;
        if (!skipSleep) Sleep(kPollIntervalMs);
        continue;
      }
      // A TEST UNIT READY poll: not ready, as the REQUEST SENSE poll below.
      if (asc == kAscNotReady) {
        if (sense[15] & 0x80) stalledPolls = 0;
        else if (++stalledPolls >= kMaxStalledPolls) return code;
      }
    } else {
      if (asc != 0 && asc != kAscNotReady) return PollSenseCode(sense);
      if (GetTickCount() - passStart >= kPollIntervalMs) skipSleep = true;
      if (asc == kAscNotReady) {
        // Not ready with a progress indication is a long operation at work;
        // not ready without one, pass after pass, is a drive that is stuck.
        if (sense[15] & 0x80) stalledPolls = 0;
        else if (++stalledPolls >= kMaxStalledPolls) return PollSenseCode(sense);
      }
      if (sense[12] == 0 && sense[13] == 0) {
        // The drive no longer reports progress: done when the disc
        // information reads.
        DiscInfo info;
        uint8_t cdb[10] = {kReadDiscInformation, 0, 0, 0, 0, 0, 0, 0, sizeof(DiscInfo), 0};
        DWORD infoCode = SendCommandWithSense(cdb, 10, info.Data, sizeof(info.Data), SRB_DIR_IN, sense);
        if (infoCode == 0) {
          if (Callback) Callback(sense, 0, CallbackUser);
          return 0;
        }
        uint8_t infoAsc = AdditionalSenseCode(infoCode);
        if (infoAsc != 0 && infoAsc != kAscNotReady) return infoCode;
        if (++stalledPolls >= kMaxStalledPolls) return infoCode;
      }
    }
    if (Callback) Callback(sense, 0, CallbackUser);
    if (!skipSleep) Sleep(kPollIntervalMs);
  }
  return 0;
}

// --- Long commands -------------------------------------------------------------

DWORD CScsiDrv::FinishLongCommand(DWORD sendCode, bool immediate, DWORD pauseMs) {
  DWORD code = sendCode;
  if (immediate) {
    if (pauseMs) Sleep(pauseMs);
    StopPollThread();  // one poll thread per object: an earlier one is ended first
    stop_.store(0);
    pollRoutine_ = &CScsiDrv::PollRequestSense;
    if (StartPollThread(3) == nullptr) code = SOURCE_LINE_ERROR(kModuleScsiDrv);
    else code = WaitPollThread();
  }
  // The long command is over: later enumerations may probe drives again.
  lastLongOpcode_.store(kNoLongOpcode);
  return code;
}

DWORD CScsiDrv::SendLongCommand(const uint8_t* cdb, uint8_t cdbLength, const void* list, DWORD listLength,
                                bool immediate, bool recordOpcode, DWORD pauseMs) {
  if (recordOpcode) lastLongOpcode_.store(cdb[0]);
  DWORD code = SendCommand(cdb, cdbLength, const_cast<void*>(list), listLength, list ? SRB_DIR_OUT : SRB_DIR_IN);
  if (code != 0) {
    lastLongOpcode_.store(kNoLongOpcode);
    return code;
  }
  return FinishLongCommand(0, immediate, pauseMs);
}

static_assert(__LINE__ < 1024, "SourceLineError lines of this module must not look like 'not ready'");
