// Command dispatch of the emulated drive: the checks every command passes
// (command blocks, injected faults, unit attention, medium and readiness,
// long operations), the command log, and the wait the speed model
// (speed_model.h) asks for.
#include "ostrel/mmc/mmc_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "aspi/aspi_srb.h"
#include "command_context.h"
#include "command_table.h"
#include "drive_shared.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"
#include "ostrel/clock.h"
#include "ostrel/mmc/write_journal.h"
#include "ostrel/stateroot.h"
#include "ostrel/process_id.h"
#include "speed_model.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

int64_t WallMs() { return ostrel::Clock::Instance().WallMicros() / 1000; }

void BlockRange(const uint8_t* cdb, uint32_t& lba, uint32_t& count) {
  lba = Be32(cdb + 2);
  count = (cdb[0] == kRead12 || cdb[0] == kWrite12) ? Be32(cdb + 6) : Be16(cdb + 7);
}

uint16_t CurrentProfileFor(const DriveModel& model, const DriveState& drive, const DiscState* disc) {
  if (!disc || drive.TrayOpen) return 0;
  if (model.Lists(disc->Profile)) return disc->Profile;
  // A read-only drive reads recorded discs of its families as their ROM kind.
  uint16_t p = disc->Profile;
  uint16_t rom = p < 0x10 ? kProfileCdRom : p < 0x40 ? kProfileDvdRom : kProfileBdRom;
  if (model.Lists(rom) && disc->Status != DiscStatus::Empty) return rom;
  return 0;
}

// One line per command, kept by the drive store until a reader looks.
void AppendLog(CDriveSession& s, const ScsiRequest& r, const ScsiResult& res) {
  // Formatted by hand: this runs for every command, printf would be a good
  // part of a READ's cost.
  char line[160];
  char* p = line;
  auto dec = [&](uint64_t v) {
    char tmp[24];
    int k = 0;
    do tmp[k++] = static_cast<char>('0' + v % 10); while (v /= 10);
    while (k) *p++ = tmp[--k];
  };
  auto hex = [&](uint8_t v) {
    static const char kDigits[] = "0123456789ABCDEF";
    *p++ = kDigits[v >> 4];
    *p++ = kDigits[v & 15];
  };
  auto text = [&](const char* t) {
    while (*t) *p++ = *t++;
  };
  dec(static_cast<uint64_t>(WallMs()));
  text(" pid=");
  dec(static_cast<uint64_t>(ostrel::ProcessId()));
  text(" op=");
  hex(r.CdbLength ? r.Cdb[0] : 0);
  text(" cdb=");
  for (int i = 0; i < r.CdbLength && i < 16; ++i) hex(r.Cdb[i]);
  text(" len=");
  dec(r.DataLength);
  text(" status=");
  hex(res.AspiStatus);
  text(" sense=");
  hex(res.Sense[2]);
  *p++ = '/';
  hex(res.Sense[12]);
  *p++ = '/';
  hex(res.Sense[13]);
  *p++ = '\n';
  s.AppendLog(line, static_cast<size_t>(p - line));
}

}  // namespace

bool ReleasePreventOfEndedProcess(DriveState& d) {
  const int me = ostrel::ProcessId();
  const size_t before = d.PreventHolders.size();
  std::erase_if(d.PreventHolders, [me](const PreventHolder& h) {
    return h.Pid != 0 && h.Pid != me && !ProcessAlive(h.Pid, h.PidStart);
  });
  if (d.PreventHolders.size() == before) return false;
  d.Prevent = !d.PreventHolders.empty();
  return true;
}

namespace {

// Drops blocks whose holder has ended; true when `op` is held by another process.
bool BlockedForCaller(DriveState& d, uint8_t op, bool& changed) {
  int me = ostrel::ProcessId();
  bool blocked = false;
  for (size_t i = 0; i < d.Blocks.size();) {
    auto& b = d.Blocks[i];
    if (!ProcessAlive(b.Pid, b.PidStart)) {
      d.Blocks.erase(d.Blocks.begin() + static_cast<long>(i));
      changed = true;
      continue;
    }
    if (b.Opcode == op && b.Pid != me) blocked = true;
    ++i;
  }
  return blocked;
}

// Ends a long operation or a background format whose time has come.
void FinishLongOperations(CDriveSession& s, DiscState* disc, int64_t now) {
  DriveState& d = s.Drive();
  if (d.Op.Kind != LongOpKind::None && !d.Op.NeverEnds && now >= d.Op.EndMs) {
    d.Op = LongOperation{};
    s.MarkDriveDirty();
  }
  if (disc && disc->BackgroundStatus == 2 && now >= disc->BackgroundDoneMs) {
    disc->BackgroundStatus = 3;
    s.MarkDiscDirty();
  }
}

}  // namespace

uint16_t LongOperationAsc(LongOpKind kind) {
  switch (kind) {
    case LongOpKind::Format: return kAscFormatInProgress;
    case LongOpKind::Sync: return kAscLongWriteInProgress;
    default: return kAscOperationInProgress;
  }
}

int LongOperationProgress(const DriveState& d, int64_t now) {
  if (d.Op.Kind == LongOpKind::None) return 0;
  if (d.Op.NeverEnds && now >= d.Op.EndMs) return 0xFFFF * 99 / 100;
  int64_t span = d.Op.EndMs - d.Op.StartMs;
  if (span <= 0) return 0xFFFF;
  int64_t done = now - d.Op.StartMs;
  if (done < 0) done = 0;
  if (done > span) done = span;
  return static_cast<int>(done * 0xFFFF / span);
}

namespace {

// Data phase sanity: a command never moves more than the buffer holds.
bool DataPhaseFits(const CommandEntry& command, const ScsiRequest& r) {
  const int64_t dataLen = command.DataBytes(r.Cdb);
  if (dataLen > 0 && (r.Direction != command.Direction || !r.Data || dataLen > r.DataLength)) return false;
  return r.DataLength == 0 || r.Data;
}

// A command another process has blocked answers as a drive busy elsewhere.
// Also lets go of blocks and a removal lock whose holders have ended.
bool RefuseBlockedCommand(CommandContext& c) {
  DriveState& d = c.Drive;
  bool changed = ReleasePreventOfEndedProcess(d);
  const bool blocked = !d.Blocks.empty() && BlockedForCaller(d, c.Cdb[0], changed);
  if (changed) c.Session.MarkDriveDirty();
  if (blocked) c.Fail(kSenseNotReady, kAscNotReadyCauseNotReportable);
  return blocked;
}

// The first injected fault that matches the command: a sense or an ASPI
// status answers it (true); a never-finishing fault only marks the command.
bool InjectFault(CommandContext& c, const CommandEntry& command, ScsiResult& res) {
  DriveState& d = c.Drive;
  const uint8_t op = c.Cdb[0];
  uint32_t lba = 0, count = 0;
  const bool blocks = command.Has(kAddressesBlocks);
  if (blocks) BlockRange(c.Cdb, lba, count);
  for (size_t i = 0; i < d.Faults.size(); ++i) {
    const Fault f = d.Faults[i];
    if (f.Opcode >= 0 && f.Opcode != op) continue;
    if (blocks && (count == 0 || lba + count - 1 < f.FirstLba || lba > f.LastLba)) continue;
    if (f.Remaining > 0 && --d.Faults[i].Remaining == 0) d.Faults.erase(d.Faults.begin() + static_cast<long>(i));
    c.Session.MarkDriveDirty();
    switch (f.What) {
      case Fault::Kind::AspiStatus:
        res.AspiStatus = f.Status;
        return true;
      case Fault::Kind::Sense:
        if (f.LosesCache && c.Disc) WriteCacheCut(c.Session, PowerCutPlan{}, false);
        c.Fail(f.Key, static_cast<uint16_t>(f.Asc << 8 | f.Ascq));
        if (f.LosesCache) c.Sense[0] = kSenseResponseDeferred;
        return true;
      case Fault::Kind::NeverFinish:
        c.NeverFinish = true;
        return false;
    }
    return false;
  }
  return false;
}

// A pending unit attention is reported once, to the first command that may
// see it; REQUEST SENSE returns it as its data.
bool ReportUnitAttention(CommandContext& c, const CommandEntry& command) {
  DriveState& d = c.Drive;
  if (d.UnitAttentions.empty() || command.Has(kIgnoresUnitAttention)) return false;
  const uint16_t ua = d.UnitAttentions.front();
  d.UnitAttentions.erase(d.UnitAttentions.begin());
  c.Session.MarkDriveDirty();
  c.Fail(kSenseUnitAttention, ua);
  if (c.Cdb[0] == kRequestSense) {
    c.Check = false;
    c.Reply(c.Sense, 18, c.Cdb[4]);
  }
  return true;
}

// NOT READY while a long operation runs, without a medium, while the medium
// becomes ready, or when the drive cannot read the medium it holds.
bool RefuseUnready(CommandContext& c, const CommandEntry& command, const DiscState* disc) {
  const DriveState& d = c.Drive;
  if (d.Op.Kind != LongOpKind::None && !command.Has(kDuringLongOperation)) {
    c.Fail(kSenseNotReady, LongOperationAsc(d.Op.Kind), LongOperationProgress(d, c.NowMs));
    return true;
  }
  if (command.Has(kWithoutMedium)) return false;
  if (d.TrayOpen || !disc) c.Fail(kSenseNotReady, c.NoMediumAsc());
  else if (c.NowMs < d.ReadyAtMs) c.Fail(kSenseNotReady, kAscBecomingReady);
  else if (c.Profile == 0) c.Fail(kSenseNotReady, kAscIncompatibleMediumInstalled);
  else return false;
  return true;
}

// The sense of a failed command stays for its process's REQUEST SENSE right
// after it; a command refused by another program's block never reached the
// drive and leaves none.
void KeepSenseForRequestSense(CommandContext& c, bool blocked) {
  if (c.Cdb[0] == kRequestSense || blocked) return;
  KeepPendingSense(c.Session, c.Drive,
                   c.Check ? uint32_t(c.Sense[2] & 0x0F) << 16 | uint32_t(c.Sense[12]) << 8 | c.Sense[13] : 0);
}

void FillResult(const CommandContext& c, ScsiResult& res) {
  if (res.AspiStatus != 0) return;
  res.AspiStatus = c.Check ? SS_ERR : SS_COMP;
  res.TargetStatus = c.Check ? STATUS_CHKCOND : STATUS_GOOD;
  if (c.Check) std::memcpy(res.Sense, c.Sense, 18);
  res.Transferred = c.Transferred;
}

void Log(CDriveSession& s, const ScsiRequest& r, const ScsiResult& res) {
  if (s.Drive().Log) AppendLog(s, r, res);
}

// One command under the drive's lock: the checks of its table row, then its
// handler. Returns the wall time (microseconds) at which the speed model
// says it completes, 0 when it takes no time.
int64_t RunCommand(CDriveSession& s, const DriveModel& model, const ScsiRequest& r, ScsiResult& res) {
  DriveState& d = s.Drive();
  s.CountCommand();
  const CommandEntry& command = FindCommand(r.Cdb[0]);
  if (!command.Has(kKeepsDriveState)) s.MarkDriveDirty();
  if (!DataPhaseFits(command, r)) {
    res.AspiStatus = SS_INVALID_SRB;
    res.HostStatus = HASTAT_DO_DU;
    Log(s, r, res);
    return 0;
  }
  const int64_t now = WallMs();
  DiscState* disc = s.Disc();
  FinishLongOperations(s, disc, now);

  CommandContext c{s, d, (disc && !d.TrayOpen) ? disc : nullptr, model, r.Cdb, r.CdbLength, r.Direction,
                   r.Data, r.DataLength, now, 0, false};
  c.Profile = CurrentProfileFor(model, d, c.Disc);
  c.RawMrw = c.Disc && c.Disc->Mrw && !model.Mrw && (c.Profile == kProfileCdRw || c.Profile == kProfileCdRom);

  const bool blocked = RefuseBlockedCommand(c);
  const bool answered =
      blocked || InjectFault(c, command, res) || ReportUnitAttention(c, command) || RefuseUnready(c, command, disc);
  if (res.AspiStatus >= 0x80) {  // an injected ASPI status: the command never reached the drive
    Log(s, r, res);
    return 0;
  }
  if (!answered) command.Run(c);
  if (!answered && !c.Check && command.Has(kJournaled)) JournalCommand(c);
  KeepSenseForRequestSense(c, blocked);
  FillResult(c, res);
  Log(s, r, res);
  return ChargeCommandTime(c, *s.Shared(), ostrel::Clock::Instance().WallMicros());
}

}  // namespace

ScsiResult ExecuteScsi(char letter, const ScsiRequest& r) {
  ScsiResult res;
  if (!r.Cdb || r.CdbLength < 6 || r.CdbLength > 16) {
    res.AspiStatus = SS_INVALID_SRB;
    return res;
  }
  int64_t completesUs = 0;
  {
    CDriveSession s(letter);
    const DriveModel* model = s.Valid() ? FindDriveModel(s.Drive().Model) : nullptr;
    if (!model) {
      res.AspiStatus = SS_NO_DEVICE;
      return res;
    }
    completesUs = RunCommand(s, *model, r, res);
  }
  // The wait is taken after the lock is let go, so other commands go on.
  SleepUntilWallUs(completesUs);
  return res;
}

// Physical actions.

namespace {
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}
}  // namespace

bool OpenTray(char letter, bool force, std::string* error) {
  CDriveSession s(letter);
  if (!s.Valid()) return Fail(error, s.Problem());
  DriveState& d = s.Drive();
  if (ReleasePreventOfEndedProcess(d)) s.MarkDriveDirty();
  if (d.Prevent && !force) return Fail(error, "medium removal is prevented");
  if (d.TrayOpen) return true;
  WriteCacheCommit(s);  // the drive writes its cache out before it lets the disc go
  d.TrayOpen = true;
  d.Prevent = false;  // a forced eject takes every initiator's lock away
  d.PreventHolders.clear();
  d.Op = LongOperation{};
  d.MediaEvent = 3;  // media removal
  s.MarkDriveDirty();
  return s.Commit() || Fail(error, CDriveSession::kNotStored);
}

bool CloseTray(char letter, std::string* error) {
  CDriveSession s(letter);
  if (!s.Valid()) return Fail(error, s.Problem());
  DriveState& d = s.Drive();
  if (!d.TrayOpen) return true;
  d.TrayOpen = false;
  if (s.Disc()) {
    d.UnitAttentions.push_back(kAscMediumChanged);
    d.MediaEvent = 2;  // new media
    d.ReadyAtMs = WallMs() + d.SpinUpMs;
  }
  s.MarkDriveDirty();
  return s.Commit() || Fail(error, CDriveSession::kNotStored);
}

namespace {

bool InsertDiscInto(char letter, const DiscState& disc, const std::string& dir, bool keepImage, std::string* error) {
  {
    CDriveSession s(letter);
    if (!s.Valid()) return Fail(error, s.Problem());
    DriveState& d = s.Drive();
    if (ReleasePreventOfEndedProcess(d)) s.MarkDriveDirty();
    if (d.Prevent) return Fail(error, "medium removal is prevented");
    if (!d.TrayOpen && s.Disc()) WriteCacheCommit(s);
    d.TrayOpen = true;
    d.Op = LongOperation{};
    s.MarkDriveDirty();
    if (!s.InsertNewDisc(disc, dir, error, keepImage)) return false;
    JournalStart(s);
    if (!s.Commit()) return Fail(error, CDriveSession::kNotStored);
  }
  return CloseTray(letter, error);
}

}  // namespace

bool InsertDisc(char letter, const DiscState& disc, const std::string& dir, std::string* error) {
  return InsertDiscInto(letter, disc, dir, false, error);
}

bool InsertRecordedDisc(char letter, const std::string& dir, std::string* error) {
  std::string text;
  DiscState disc;
  if (!ostrel::ReadWholeFile(dir + "/disc.state", text) || !DiscState::Parse(text, disc))
    return Fail(error, "no disc state in " + dir);
  return InsertDiscInto(letter, disc, dir, true, error);
}

bool RemoveDisc(char letter, std::string* error) {
  if (!OpenTray(letter, false, error)) return false;
  CDriveSession s(letter);
  if (!s.Valid()) return Fail(error, "drive vanished");
  s.RemoveDisc();
  return s.Commit() || Fail(error, CDriveSession::kNotStored);
}

}  // namespace ostrel::mmc
