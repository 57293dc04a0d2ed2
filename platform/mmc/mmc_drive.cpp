// Command dispatch of the emulated drive: the checks every command passes
// (command blocks, injected faults, unit attention, medium and readiness,
// long operations), the command log and the speed model.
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
#include "ostrel/process_id.h"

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
  if (!d.Prevent || d.PreventPid == 0 || d.PreventPid == ostrel::ProcessId()) return false;
  if (ProcessAlive(d.PreventPid, d.PreventPidStart)) return false;
  d.Prevent = false;
  d.PreventPid = 0;
  d.PreventPidStart = 0;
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

void FinishLongOperations(DriveState& d, DiscState* disc, int64_t now, bool& driveDirty, bool& discDirty) {
  if (d.Op.Kind != LongOpKind::None && !d.Op.NeverEnds && now >= d.Op.EndMs) {
    d.Op = LongOperation{};
    driveDirty = true;
  }
  if (disc && disc->BackgroundStatus == 2 && now >= disc->BackgroundDoneMs) {
    disc->BackgroundStatus = 3;
    discDirty = true;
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

uint32_t SpeedKbs(const std::string& speed, uint16_t profile) {
  struct Named { const char* Name; uint32_t Kbs; };
  static const Named table[] = {{"1x-cd", 150},   {"24x-cd", 3600},   {"48x-cd", 7200}, {"1x-dvd", 1385},
                                {"4x-dvd", 5540}, {"8x-dvd", 11080}, {"16x-dvd", 22160}, {"2x-bd", 9000},
                                {"6x-bd", 27000}};
  for (auto& n : table)
    if (speed == n.Name) return n.Kbs;
  return 0;
}

ScsiResult ExecuteScsi(char letter, const ScsiRequest& r) {
  ScsiResult res;
  if (!r.Cdb || r.CdbLength < 6 || r.CdbLength > 16) {
    res.AspiStatus = SS_INVALID_SRB;
    return res;
  }
  uint32_t delayMs = 0;
  {
    CDriveSession s(letter);
    if (!s.Valid()) {
      res.AspiStatus = SS_NO_DEVICE;
      return res;
    }
    DriveState& d = s.Drive();
    const DriveModel* model = FindDriveModel(d.Model);
    if (!model) {
      res.AspiStatus = SS_NO_DEVICE;
      return res;
    }
    s.CountCommand();
    uint8_t op = r.Cdb[0];
    const CommandEntry& command = FindCommand(op);
    if (!command.Has(kKeepsDriveState)) s.MarkDriveDirty();
    int64_t now = WallMs();

    // Data phase sanity: a command never moves more than the buffer holds.
    int64_t dataLen = command.DataBytes(r.Cdb);
    if ((dataLen > 0 && (r.Direction != command.Direction || !r.Data || dataLen > r.DataLength)) ||
        (r.DataLength > 0 && !r.Data)) {
      res.AspiStatus = SS_INVALID_SRB;
      res.HostStatus = HASTAT_DO_DU;
      if (d.Log) AppendLog(s, r, res);
      return res;
    }

    DiscState* disc = s.Disc();
    bool driveDirty = false, discDirty = false;
    FinishLongOperations(d, disc, now, driveDirty, discDirty);
    if (discDirty) s.MarkDiscDirty();
    if (driveDirty) s.MarkDriveDirty();

    CommandContext c{s, d, (disc && !d.TrayOpen) ? disc : nullptr, *model, r.Cdb, r.CdbLength, r.Direction,
                     r.Data, r.DataLength, now, 0, false};
    c.Profile = CurrentProfileFor(*model, d, c.Disc);
    c.RawMrw = c.Disc && c.Disc->Mrw && !model->Mrw && (c.Profile == kProfileCdRw || c.Profile == kProfileCdRom);

    bool changed = ReleasePreventOfEndedProcess(d);
    bool blocked = !d.Blocks.empty() && BlockedForCaller(d, op, changed);
    if (changed) s.MarkDriveDirty();
    bool handled = false;
    if (blocked) {
      c.Fail(kSenseNotReady, kAscNotReadyCauseNotReportable);
      handled = true;
    }

    // Injected faults.
    if (!handled) {
      uint32_t lba = 0, count = 0;
      const bool blocks = command.Has(kAddressesBlocks);
      if (blocks) BlockRange(r.Cdb, lba, count);
      for (size_t i = 0; i < d.Faults.size(); ++i) {
        Fault f = d.Faults[i];
        if (f.Opcode >= 0 && f.Opcode != op) continue;
        if (blocks && (count == 0 || lba + count - 1 < f.FirstLba || lba > f.LastLba)) continue;
        if (f.Remaining > 0 && --d.Faults[i].Remaining == 0) d.Faults.erase(d.Faults.begin() + static_cast<long>(i));
        s.MarkDriveDirty();
        if (f.What == Fault::Kind::AspiStatus) {
          res.AspiStatus = f.Status;
          handled = true;
        } else if (f.What == Fault::Kind::Sense) {
          c.Fail(f.Key, static_cast<uint16_t>(f.Asc << 8 | f.Ascq));
          handled = true;
        } else {
          c.NeverFinish = true;
        }
        break;
      }
      if (res.AspiStatus >= 0x80) {
        if (d.Log) AppendLog(s, r, res);
        return res;
      }
    }

    // Unit attention: reported once, to the first command that may see it.
    if (!handled && !d.UnitAttentions.empty() && !command.Has(kIgnoresUnitAttention)) {
      uint16_t ua = d.UnitAttentions.front();
      d.UnitAttentions.erase(d.UnitAttentions.begin());
      s.MarkDriveDirty();
      if (op == kRequestSense) {
        c.Fail(kSenseUnitAttention, ua);
        c.Check = false;
        c.Reply(c.Sense, 18, r.Cdb[4]);
      } else {
        c.Fail(kSenseUnitAttention, ua);
      }
      handled = true;
    }

    if (!handled) {
      bool running = d.Op.Kind != LongOpKind::None;
      if (running && !command.Has(kDuringLongOperation)) {
        c.Fail(kSenseNotReady, LongOperationAsc(d.Op.Kind), LongOperationProgress(d, now));
        handled = true;
      } else if (!command.Has(kWithoutMedium)) {
        if (d.TrayOpen || !disc) c.Fail(kSenseNotReady, c.NoMediumAsc()), handled = true;
        else if (now < d.ReadyAtMs) c.Fail(kSenseNotReady, kAscBecomingReady), handled = true;
        else if (c.Profile == 0) c.Fail(kSenseNotReady, kAscIncompatibleMediumInstalled), handled = true;
      }
    }
    if (!handled) command.Run(c);
    // The sense of a failed command stays for its process's REQUEST SENSE
    // right after it; a refused command never reached the drive.
    if (op != kRequestSense && !blocked)
      KeepPendingSense(s, d, c.Check ? uint32_t(c.Sense[2] & 0x0F) << 16 | uint32_t(c.Sense[12]) << 8 | c.Sense[13] : 0);

    if (res.AspiStatus == 0) {
      res.AspiStatus = c.Check ? SS_ERR : SS_COMP;
      res.TargetStatus = c.Check ? STATUS_CHKCOND : STATUS_GOOD;
      if (c.Check) std::memcpy(res.Sense, c.Sense, 18);
      res.Transferred = c.Transferred;
    }
    if (d.Log) AppendLog(s, r, res);
    uint32_t kbs = SpeedKbs(d.Speed, c.Profile);
    if (kbs) delayMs = static_cast<uint32_t>((uint64_t(c.ReadBlocks + c.WrittenBlocks) * 2048 * 1000) / (uint64_t(kbs) * 1024));
  }
  if (delayMs) ostrel::Clock::Instance().SleepMs(delayMs);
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
  d.Prevent = false;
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

bool InsertDisc(char letter, const DiscState& disc, const std::string& dir, std::string* error) {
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
    if (!s.InsertNewDisc(disc, dir, error)) return false;
    if (!s.Commit()) return Fail(error, CDriveSession::kNotStored);
  }
  return CloseTray(letter, error);
}

bool RemoveDisc(char letter, std::string* error) {
  if (!OpenTray(letter, false, error)) return false;
  CDriveSession s(letter);
  if (!s.Valid()) return Fail(error, "drive vanished");
  s.RemoveDisc();
  return s.Commit() || Fail(error, CDriveSession::kNotStored);
}

}  // namespace ostrel::mmc
