// INQUIRY, REQUEST SENSE, GET CONFIGURATION and GET EVENT STATUS NOTIFICATION.
#include <vector>

#include "command_context.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"

namespace ostrel::mmc {

using namespace ::mmc;

void CmdInquiry(CommandContext& c) {
  // Byte 1 bit 0 (EVPD) or a nonzero page code in byte 2 asks for a vital product data page, and
  // no such page is served. Only the standard 96-byte data is returned.
  if ((c.Cdb[1] & 1) || c.Cdb[2] != 0) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  uint8_t data[96] = {};
  data[0] = 0x05;  // CD/DVD device
  data[1] = 0x80;  // removable
  data[2] = 0x05;  // SPC-3
  data[3] = 0x02;  // response data format
  // The additional length counts the bytes after byte 4, so it is 96 - 5 = 91.
  data[4] = sizeof data - 5;
  // Vendor, product and revision are copied at fixed widths of 8, 16 and 4 bytes with no
  // terminator, so the model's arrays must hold at least that many bytes each.
  std::memcpy(data + 8, c.Model.Vendor.data(), 8);
  std::memcpy(data + 16, c.Model.Product.data(), 16);
  std::memcpy(data + 32, c.Model.Revision.data(), 4);
  // The big-endian allocation length from CDB bytes 3-4 is passed along with the full 96 bytes.
  c.Reply(data, sizeof data, Be16(c.Cdb + 3));
}

// The current condition, as a drive reports it: a long operation with its
// progress, no medium, becoming ready, a medium it cannot use, else the sense
// of the command just before (once), else none. Pending unit attentions were
// reported before this runs.
void CmdRequestSense(CommandContext& c) {
  // This builds fixed-format sense with response code 0x70. The additional length of 10 makes the
  // whole block 18 bytes.
  uint8_t sense[18] = {};
  sense[0] = 0x70;
  sense[7] = 10;
  // `asc` packs the ASC in its high byte and the ASCQ in its low byte, which go to bytes 12 and
  // 13.
  auto condition = [&](uint8_t key, uint16_t asc) {
    sense[2] = key;
    sense[12] = static_cast<uint8_t>(asc >> 8);
    sense[13] = static_cast<uint8_t>(asc);
  };
  const uint32_t last = TakePendingSense(c.Session, c.Drive);
  // The order of the chain sets priority: no medium, then becoming ready, then an unusable medium
  // (profile 0), and only then the stored sense.
  if (c.Disc == nullptr) condition(kSenseNotReady, c.NoMediumAsc());
  else if (c.NowMs < c.Drive.ReadyAtMs) condition(kSenseNotReady, kAscBecomingReady);
  else if (c.Profile == 0) condition(kSenseNotReady, kAscIncompatibleMediumInstalled);
  else if (last != 0) condition(static_cast<uint8_t>(last >> 16), static_cast<uint16_t>(last));
  // This block runs after the chain and overwrites key, ASC and ASCQ, so a running long operation
  // wins over any condition chosen above. Byte 15 flags the sense-key-specific field as valid, and
  // bytes 16-17 carry the progress.
  if (c.Drive.Op.Kind != LongOpKind::None) {
    uint16_t asc = LongOperationAsc(c.Drive.Op.Kind);
    uint16_t progress = static_cast<uint16_t>(LongOperationProgress(c.Drive, c.NowMs));
    sense[2] = kSenseNotReady;
    sense[12] = static_cast<uint8_t>(asc >> 8);
    sense[13] = static_cast<uint8_t>(asc);
    sense[15] = kSenseSksv;
    Put16(sense + 16, progress);
  }
  // The allocation length for this command is the single CDB byte 4.
  c.Reply(sense, sizeof sense, c.Cdb[4]);
}

namespace {

// This is one feature descriptor before it is serialized. CmdGetConfiguration writes Version into
// bits 2-5 and Current into bit 0 of the descriptor's third byte.
struct Feature {
  uint16_t Code;
  bool Current;
  uint8_t Version;
  std::vector<uint8_t> Body;  // after the 4-byte descriptor header
};

// This is a linear membership test over a short literal list.
bool In(uint16_t p, std::initializer_list<uint16_t> list) {
  for (uint16_t x : list)
    if (x == p) return true;
  return false;
}

// Each call rebuilds the whole feature list from the model and the loaded disc.
// CmdGetConfiguration emits the features in push order and does not sort them, so the order of the
// push_back calls below is the order the host sees.
std::vector<Feature> Features(const CommandContext& c) {
  const DriveModel& m = c.Model;
  uint16_t p = c.Profile;
  const DiscState* d = c.Disc;
  // This is true when the model lists any of the given profiles. It gates features on what the
  // drive supports, whatever medium is loaded.
  auto lists = [&](std::initializer_list<uint16_t> ps) {
    for (uint16_t x : ps)
      if (m.Lists(x)) return true;
    return false;
  };
  bool writer = m.Writer;
  std::vector<Feature> f;
  std::vector<uint8_t> profiles;
  // The profile list body takes four bytes per model profile: the code big-endian, a current flag
  // set only for the loaded profile, and a zero byte. For example, x = 0x1234 when loaded gives 12
  // 34 01 00.
  for (uint16_t x : m.Profiles) {
    profiles.push_back(static_cast<uint8_t>(x >> 8));
    profiles.push_back(static_cast<uint8_t>(x));
    profiles.push_back(x == p ? 1 : 0);
    profiles.push_back(0);
  }
  // Profile List, Core and Morphing are current whether or not a disc is present.
  f.push_back({kFeatureProfileList, true, 0, profiles});
  f.push_back({kFeatureCore, true, 2, {0, 0, 0, 2, 1, 0, 0, 0}});
  f.push_back({kFeatureMorphing, true, 1, {0x02, 0, 0, 0}});
  const uint8_t loading = m.Slot ? 0x00 : 0x20;  // loading mechanism: caddy or slot 0, tray 1
  // The loading mechanism sits in bits 5-7. Bit 0x04 follows the drive's prevent state, so it
  // changes when medium removal is locked or unlocked.
  uint8_t removable = static_cast<uint8_t>(loading | 0x08 | 0x01 | (c.Drive.Prevent ? 0x04 : 0));
  f.push_back({kFeatureRemovableMedium, true, 0, {removable, 0, 0, 0}});
  // The Write Protect feature is current only while one of these profiles is loaded.
  bool wpMedium = In(p, {kProfileDvdRam, kProfileDvdRwRestrictedOverwrite, kProfileDvdRwSequential,
                         kProfileDvdPlusRw, kProfileDvdPlusRwDl, kProfileBdRSrm, kProfileBdRRrm, kProfileBdRe});
  if (writer) {
    // The body bits depend on the medium family: BD gives 0x0B, DVD+RW and DVD+RW DL give 0x07,
    // other DVD gives 0x03, and everything else gives 0x01.
    uint8_t bits = c.Bd() ? 0x0B : c.Dvd() ? (p == kProfileDvdPlusRw || p == kProfileDvdPlusRwDl ? 0x07 : 0x03) : 0x01;
    f.push_back({kFeatureWriteProtect, wpMedium, 1, {bits, 0, 0, 0}});
  }
  // The blocking factor is 32 for BD, 16 for DVD and 1 otherwise. It goes into body bytes 4-5 of
  // Random Readable.
  uint8_t blockingFactor = static_cast<uint8_t>(c.Bd() ? 32 : c.Dvd() ? 16 : 1);
  // This is current whenever any profile is loaded (p != 0). Body bytes 0-3 read 00 00 08 00,
  // which is a block size of 2048.
  f.push_back({kFeatureRandomReadable, p != 0, 0, {0, 0, 0x08, 0, 0, blockingFactor, 1, 0}});
  if (lists({kProfileCdRom})) {
    f.push_back({kFeatureMultiRead, c.Cd(), 0, {}});
    f.push_back({kFeatureCdRead, c.Cd(), 2, {0, 0, 0, 0}});
  }
  if (lists({kProfileDvdRom})) f.push_back({kFeatureDvdRead, c.Dvd(), 1, {0x01, 0, 0x01, 0}});
  // Random writing is possible now only on a formatted DVD-RAM or BD-RE, or on an MRW disc in a
  // drive that supports MRW. With no disc, `d` is null and the result is false.
  bool randomNow = d && (((p == kProfileDvdRam || p == kProfileBdRe) && d->Formatted) || (d->Mrw && m.Mrw));
  if (writer) {
    // The body holds the last LBA in bytes 0-3, the block size in bytes 4-7 and the blocking in
    // bytes 8-9. For example, a formatted disc with 1000 blocks gives 999; an unformatted disc, or
    // one with 0 formatted blocks, gives 0.
    std::vector<uint8_t> rw(12, 0);
    if (d && d->Formatted) Put32(rw.data(), d->FormattedBlocks ? d->FormattedBlocks - 1 : 0);
    Put32(rw.data() + 4, 2048);
    Put16(rw.data() + 8, c.Bd() ? 32 : c.Dvd() ? 16 : 32);
    f.push_back({kFeatureRandomWritable, randomNow, 1, rw});
    // Incremental streaming is current only on these sequential-recording profiles, and never
    // while the disc is formatted.
    bool incremental = In(p, {kProfileCdR, kProfileCdRw, kProfileDvdR, kProfileDvdRwSequential,
                              kProfileDvdRDlSequential, kProfileDvdRDlLayerJump}) && !(d && d->Formatted);
    // Data block types 8 and 10 (the 2048-byte ones WRITE takes); no buffer
    // underrun; RESERVE TRACK by address where the drive records layer jumps;
    // one link size, 7 blocks.
    const uint8_t reservation = static_cast<uint8_t>(0x01 | (m.LayerJump ? 0x02 : 0));
    f.push_back({kFeatureIncrementalStreamingWritable, incremental, 1, {0x05, 0x00, reservation, 0x01, 0x07, 0, 0, 0}});
    bool formattable = In(p, {kProfileCdRw, kProfileDvdRam, kProfileDvdRwRestrictedOverwrite,
                              kProfileDvdRwSequential, kProfileDvdPlusRw, kProfileDvdPlusRwDl, kProfileBdRSrm,
                              kProfileBdRRrm, kProfileBdRe});
    uint8_t fmt = c.Bd() ? 0x0E | 0x01 : 0x00;  // BD: RENoSA, Expand, QCert, Cert
    // Body byte 4 is 1 on BD and 0 otherwise.
    f.push_back({kFeatureFormattable, formattable, 1, {fmt, 0, 0, 0, static_cast<uint8_t>(c.Bd() ? 1 : 0), 0, 0, 0}});
    // With no disc this is false. The same flag drives Enhanced Defect Reporting below, so the two
    // features are always current together.
    bool defectManaged = d && ((p == kProfileDvdRam || p == kProfileBdRe) || (d->Mrw && m.Mrw) ||
                               (p == kProfileBdRSrm && d->Formatted));
    f.push_back({kFeatureHardwareDefectManagement, defectManaged, 1, {0x80, 0, 0, 0}});
    // Write Once is current only for BD-R RRM. Its body gives a block size of 2048 and a blocking
    // of 32.
    f.push_back({kFeatureWriteOnce, p == kProfileBdRRrm, 0, {0, 0, 0x08, 0, 0, 32, 0, 0}});
    if (lists({kProfileDvdRwRestrictedOverwrite}))
      f.push_back({kFeatureRestrictedOverwrite, p == kProfileDvdRwRestrictedOverwrite, 0, {}});
    if (lists({kProfileCdRw})) f.push_back({kFeatureCdRwCavWrite, p == kProfileCdRw, 0, {0, 0, 0, 0}});
    if (m.Mrw) {
      // Bits 0x06 are added only when the model also lists DVD+RW.
      uint8_t mrwBits = 0x01 | (lists({kProfileDvdPlusRw}) ? 0x06 : 0);
      f.push_back({kFeatureMrw, d && d->Mrw, 1, {mrwBits, 0, 0, 0}});
    }
    f.push_back({kFeatureEnhancedDefectReporting, defectManaged, 1, {0x01, 0x00, 0, 0}});
    if (lists({kProfileDvdPlusRw})) f.push_back({kFeatureDvdPlusRw, p == kProfileDvdPlusRw, 0, {0x01, 0x02, 0, 0}});
    if (lists({kProfileDvdPlusR})) f.push_back({kFeatureDvdPlusR, p == kProfileDvdPlusR, 0, {0x01, 0, 0, 0}});
    if (lists({kProfileDvdRwRestrictedOverwrite}))
      f.push_back({kFeatureRigidRestrictedOverwrite, p == kProfileDvdRwRestrictedOverwrite, 1, {0x0F, 0, 0, 0}});
    // The feature is current for CD-R, and for CD-RW only while a disc is loaded and not
    // formatted.
    if (lists({kProfileCdR})) {
      // Buffer-underrun free, CD-RW; data block types 8 and 10. No test
      // writes, no R-W subcode, and no session-at-once (CD Mastering): the
      // drive takes no cue sheet.
      f.push_back({kFeatureCdTrackAtOnce, p == kProfileCdR || (p == kProfileCdRw && d && !d->Formatted), 2,
                   {0x42, 0, 0x05, 0x00}});
    }
    // This is listed when the model lists DVD-R, and current on any DVD-R or DVD-RW profile,
    // restricted overwrite included.
    if (lists({kProfileDvdR}))
      f.push_back({kFeatureDvdRRwWrite, In(p, {kProfileDvdR, kProfileDvdRwSequential, kProfileDvdRDlSequential,
                                                 kProfileDvdRDlLayerJump, kProfileDvdRwRestrictedOverwrite}),
                   2, {0x4E, 0, 0, 0}});
    // This needs both the model's layer-jump flag and a listed layer-jump profile. It is current
    // for either dual-layer DVD-R profile.
    if (m.LayerJump && lists({kProfileDvdRDlLayerJump}))
      f.push_back({kFeatureLayerJumpRecording, p == kProfileDvdRDlSequential || p == kProfileDvdRDlLayerJump, 0,
                   {0, 0, 0, 1, 16, 0, 0, 0}});
    if (lists({kProfileCdRw})) f.push_back({kFeatureCdRwMediaWriteSupport, p == kProfileCdRw, 0, {0, 0xFF, 0, 0}});
    // Pseudo-overwrite is current only on BD-R SRM when the loaded disc has its Pow flag set.
    if (m.Pow) f.push_back({kFeatureBdRPseudoOverwrite, p == kProfileBdRSrm && d && d->Pow, 0, {0, 0, 0, 0}});
    if (lists({kProfileDvdPlusRwDl}))
      f.push_back({kFeatureDvdPlusRwDl, p == kProfileDvdPlusRwDl, 0, {0x01, 0x01, 0, 0}});
    if (lists({kProfileDvdPlusRDl})) f.push_back({kFeatureDvdPlusRDl, p == kProfileDvdPlusRDl, 0, {0x01, 0, 0, 0}});
  }
  // BD Read is gated on a listed BD-ROM profile and BD Write on a listed BD-RE profile. The BD-ROM
  // bitmap at body byte 21 is therefore always set.
  if (lists({kProfileBdRom})) {
    // The class 0 bitmaps (versions 1 and 2) of the media the drive reads and
    // writes: BD-RE at descriptor bytes 8-9, BD-R at 16-17, BD-ROM at 24-25.
    std::vector<uint8_t> bdRead(28, 0);
    if (lists({kProfileBdRe})) bdRead[5] = 0x06;
    if (lists({kProfileBdRSrm, kProfileBdRRrm})) bdRead[13] = 0x06;
    bdRead[21] = 0x06;
    f.push_back({kFeatureBdRead, c.Bd(), 1, bdRead});
    if (lists({kProfileBdRe})) {
      std::vector<uint8_t> bdWrite(28, 0);
      bdWrite[5] = 0x06;
      if (lists({kProfileBdRSrm, kProfileBdRRrm})) bdWrite[13] = 0x06;
      // BD Write is current on any BD medium except BD-ROM.
      f.push_back({kFeatureBdWrite, c.Bd() && p != kProfileBdRom, 2, bdWrite});
    }
  }
  // These last three features are always current.
  f.push_back({kFeaturePowerManagement, true, 0, {}});
  f.push_back({kFeatureTimeout, true, 1, {0, 0, 0, 0}});
  f.push_back({kFeatureRealTimeStreaming, true, 4, {0x1F, 0, 0, 0}});
  return f;
}

}  // namespace

// RT 0 returns every feature from `start` on, RT 1 only the current ones from `start` on, and RT 2
// only the feature whose code equals `start`. RT 2 with an unknown code yields the 8-byte header
// alone. Header bytes 6-7 carry the current profile.
void CmdGetConfiguration(CommandContext& c) {
  uint8_t rt = c.Cdb[1] & 3;
  if (rt == 3) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  uint16_t start = Be16(c.Cdb + 2);
  std::vector<uint8_t> out(8, 0);
  Put16(out.data() + 6, c.Profile);
  for (const Feature& f : Features(c)) {
    if (rt == 2 && f.Code != start) continue;
    // This comparison is on the feature code, not on the position in the list.
    if (f.Code < start) continue;
    if (rt == 1 && !f.Current) continue;
    // Features whose codes are at or below Removable Medium, plus Random Readable, Power
    // Management and Timeout, are reported as persistent.
    bool persistent = f.Code <= kFeatureRemovableMedium || f.Code == kFeatureRandomReadable ||
                      f.Code == kFeaturePowerManagement || f.Code == kFeatureTimeout;
    out.push_back(static_cast<uint8_t>(f.Code >> 8));
    out.push_back(static_cast<uint8_t>(f.Code));
    // The version goes into bits 2-5, persistent into bit 1 and current into bit 0. For example,
    // version 2, current and not persistent gives 0x09.
    out.push_back(static_cast<uint8_t>(f.Version << 2 | (persistent ? 2 : 0) | (f.Current ? 1 : 0)));
    out.push_back(static_cast<uint8_t>(f.Body.size()));
    out.insert(out.end(), f.Body.begin(), f.Body.end());
  }
  // The data length is written last, once every descriptor has been appended, and counts the bytes
  // after the 4-byte field itself.
  Put32(out.data(), static_cast<uint32_t>(out.size() - 4));
  // The allocation length comes from CDB bytes 7-8.
  c.Reply(out.data(), static_cast<uint32_t>(out.size()), Be16(c.Cdb + 7));
}

void CmdGetEventStatus(CommandContext& c) {
  // Only polled requests are served; only the media event class is supported.
  if (!(c.Cdb[1] & 1)) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);  // asynchronous: not supported
  uint8_t request = c.Cdb[4];
  uint8_t out[8] = {};
  out[3] = 0x10;  // supported classes: media
  // When the host did not ask for the media class, the reply is the 4-byte header with event
  // length 2 and the no-event flag.
  if (!(request & 0x10)) {
    Put16(out, 2);
    out[2] = 0x80;  // no event available
    return c.Reply(out, 4, Be16(c.Cdb + 7));
  }
  // An event length of 6 covers bytes 2-7 of the 8-byte reply.
  Put16(out, 6);
  out[2] = 4;  // media class
  out[4] = c.Drive.MediaEvent;
  bool present = c.Disc != nullptr;
  // Bit 1 reports media present. Bit 0 reports the tray open, and a slot-loading model never
  // reports it.
  out[5] = static_cast<uint8_t>((present ? 0x02 : 0) | (c.Drive.TrayOpen && !c.Model.Slot ? 0x01 : 0));
  // The event is reported once and then cleared. The session is told the drive changed only when
  // there was an event to clear.
  if (c.Drive.MediaEvent) {
    c.Drive.MediaEvent = 0;
    c.Session.MarkDriveDirty();
  }
  c.Reply(out, 8, Be16(c.Cdb + 7));
}

}  // namespace ostrel::mmc
