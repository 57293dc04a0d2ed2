// MODE SENSE(10) and MODE SELECT(10): pages 0x01, 0x03, 0x05, 0x08, 0x1D, 0x2A.
#include <vector>

#include "command_context.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

// The values match the two page-control bits of CDB byte 2; CmdModeSense refuses 3 (saved values)
// before casting, so the enum never holds it.
enum class PageControl { Current = 0, Changeable = 1, Default = 2 };

// Builds the current capabilities page of 0x1C + 2 + 4 = 34 bytes, with p[1] = 32 so that the
// length covers everything after the first two bytes. Read bits follow the profiles the model
// lists and write bits the profiles it can write; for example, a model writing CD-R and CD-RW gets
// a write byte of 0x07.
std::vector<uint8_t> CapabilitiesPage(const CommandContext& c) {
  const DriveModel& m = c.Model;
  std::vector<uint8_t> p(0x1C + 2 + 4, 0);
  p[0] = kPageCapabilities;
  p[1] = static_cast<uint8_t>(p.size() - 2);
  uint8_t read = 0x04 | 0x02 | 0x01;  // Method 2, CD-RW, CD-R
  if (m.Lists(kProfileDvdRom)) read |= 0x08;  // a CD-only drive reads no DVD
  if (m.Lists(kProfileDvdR)) read |= 0x10;
  if (m.Lists(kProfileDvdRam)) read |= 0x20;
  p[2] = read;
  uint8_t write = 0;
  if (m.CanWrite(kProfileCdR)) write |= 0x01 | 0x04;
  if (m.CanWrite(kProfileCdRw)) write |= 0x02;
  if (m.CanWrite(kProfileDvdR)) write |= 0x10;
  if (m.CanWrite(kProfileDvdRam)) write |= 0x20;
  p[3] = write;
  p[4] = 0x71;  // multi-session, mode 2 form 2/1, audio play
  p[5] = 0x1F;
  const uint8_t loading = m.Slot ? 0x00 : 0x20;  // caddy or slot, tray
  // The lock bit follows Prevent, so this byte changes after PREVENT ALLOW MEDIUM REMOVAL.
  p[6] = static_cast<uint8_t>(loading | 0x08 | 0x01 | (c.Drive.Prevent ? 0x02 : 0));  // eject, lock
  p[7] = 0x03;
  Put16(p.data() + 8, 7056);    // maximum read speed (obsolete)
  Put16(p.data() + 10, 256);    // volume levels
  Put16(p.data() + 12, 2048);   // buffer size in KB
  Put16(p.data() + 18, 7056);
  Put16(p.data() + 20, 7056);
  Put16(p.data() + 28, c.Drive.WriteSpeedKbs);
  return p;
}

// A page's bytes (page code first) for the given page control; empty when
// the drive has no such page.
std::vector<uint8_t> Page(const CommandContext& c, uint8_t code, PageControl pc) {
  // Current values come from DriveState and Default values are fixed. Changeable gives a bit mask
  // of what MODE SELECT may alter. CmdModeSelect compares a sent page with the Current and
  // Changeable forms byte by byte, so both forms of a page have the same length here.
  const DriveState& d = c.Drive;
  std::vector<uint8_t> p;
  switch (code) {
    case kPageReadWriteErrorRecovery:
      p.assign(12, 0);
      p[0] = code, p[1] = 10;
      if (pc == PageControl::Changeable) {
        // A set bit in this mask is one MODE SELECT may change; bytes 3 and 8 are fully
        // changeable, and MODE SELECT stores them as the retry counts.
        p[2] = 0xC4, p[3] = 0xFF, p[7] = 0x03, p[8] = 0xFF;
      } else if (pc == PageControl::Default) {
        p[2] = 0xC0, p[3] = 16, p[8] = 16;
      } else {
        p[2] = d.ErrorRecoveryFlags, p[3] = d.ReadRetryCount, p[8] = d.WriteRetryCount;
      }
      return p;
    case kPageMrw:
      if (!c.Model.Mrw) return {};
      p.assign(8, 0);
      p[0] = code, p[1] = 6;
      p[3] = pc == PageControl::Changeable ? 0x01 : pc == PageControl::Default ? 0 : (d.MrwGaa ? 1 : 0);
      return p;
    case kPageWriteParameters:
      if (!c.Model.Writer) return {};
      if (pc == PageControl::Changeable) {
        // Every byte after the two-byte header may change; ValidWriteParameters checks the sent
        // content instead.
        p.assign(0x34, 0xFF);
        p[0] = code, p[1] = 0x32;
        return p;
      }
      return pc == PageControl::Default ? DefaultWriteParameters() : d.WriteParameters;
    case kPageCaching:
      p.assign(12, 0);
      p[0] = code, p[1] = 10;
      p[2] = pc == PageControl::Changeable ? 0x04 : pc == PageControl::Default ? 0x04 : (d.WriteCache ? 0x04 : 0);
      return p;
    case kPageTimeoutProtect:
      p.assign(12, 0);
      p[0] = code, p[1] = 10;
      p[4] = pc == PageControl::Changeable ? 0x01 : pc == PageControl::Default ? 0 : (d.Swpp ? 1 : 0);
      return p;
    case kPageCapabilities:
      p = CapabilitiesPage(c);
      // The capabilities page has an all-zero mask, so MODE SELECT accepts it only when it matches
      // the current bytes exactly.
      if (pc == PageControl::Changeable) std::fill(p.begin() + 2, p.end(), 0);
      return p;
    default:
      return {};
  }
}

// This is the order of pages for the all-pages request; a page the model lacks adds no bytes.
const uint8_t kAllPages[] = {kPageReadWriteErrorRecovery, kPageMrw, kPageWriteParameters, kPageCaching,
                             kPageTimeoutProtect, kPageCapabilities};

// p points at the page code byte. Write types above 4 are refused, block types 0–3 and 8–13 are
// accepted, and when the fixed-packet bit 0x20 of byte 3 is set, the packet size at bytes 10–13
// must be nonzero.
bool ValidWriteParameters(const CommandContext& c, const uint8_t* p) {
  uint8_t writeType = p[2] & 0x0F;
  if (writeType > 4) return false;
  if (p[2] & 0x10) return false;  // test write: not supported
  if (writeType == kWriteTypeLayerJump && !c.Model.LayerJump) return false;
  uint8_t blockType = p[4] & 0x0F;
  if (!(blockType <= 3 || (blockType >= 8 && blockType <= 13))) return false;
  bool fp = (p[3] & 0x20) != 0;
  if (fp && Be32(p + 10) == 0) return false;
  return true;
}

}  // namespace

// The reply is an 8-byte header followed by the pages. Its first two bytes hold the length minus
// 2; for example, the caching page alone gives 20 bytes with 18 in the header. The allocation
// length from CDB bytes 7–8 goes to Reply with the full size.
void CmdModeSense(CommandContext& c) {
  uint8_t pcBits = c.Cdb[2] >> 6;
  uint8_t code = c.Cdb[2] & 0x3F;
  if (pcBits == 3) return c.Fail(kSenseIllegalRequest, kAscSavingParametersNotSupported);
  auto pc = static_cast<PageControl>(pcBits);
  std::vector<uint8_t> out(8, 0);
  // Unlike a single page code, the all-pages request never fails on pages the model lacks.
  if (code == kPageAll) {
    for (uint8_t p : kAllPages) {
      auto bytes = Page(c, p, pc);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else {
    auto bytes = Page(c, code, pc);
    if (bytes.empty()) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  Put16(out.data(), static_cast<uint32_t>(out.size() - 2));
  c.Reply(out.data(), static_cast<uint32_t>(out.size()), Be16(c.Cdb + 7));
}

void CmdModeSelect(CommandContext& c) {
  // A set save-pages bit is refused, and a clear PF bit 0x10 is refused too. A parameter list
  // length of zero completes doing nothing.
  if (c.Cdb[1] & 0x01) return c.Fail(kSenseIllegalRequest, kAscSavingParametersNotSupported);
  if (!(c.Cdb[1] & 0x10)) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  uint32_t length = Be16(c.Cdb + 7);
  if (length < 8) return length ? c.Fail(kSenseIllegalRequest, kAscParameterListLengthError) : void();
  const uint8_t* data = c.Params(length);
  if (!data) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
  // Pages start after the 8-byte header plus the block descriptor length in bytes 6–7.
  uint32_t pos = 8 + Be16(data + 6);
  // Check every page first, so a refused list changes nothing.
  for (uint32_t at = pos; at < length;) {
    if (at + 2 > length) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
    uint8_t code = data[at] & 0x3F;
    uint32_t plen = data[at + 1] + 2u;
    if (at + plen > length) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
    auto current = Page(c, code, PageControl::Current);
    auto changeable = Page(c, code, PageControl::Changeable);
    // Bytes 0–1 are not compared. Each later byte may differ from the current value only in
    // changeable bits. For example, caching byte 2 with current 0x04 and sent 0x00 gives (0x04) &
    // ~0x04 = 0, which is accepted; sending 0x05 leaves 0x01, which is refused.
    if (current.empty() || plen != current.size()) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInParameterList);
    for (uint32_t i = 2; i < plen; ++i)
      if ((data[at + i] ^ current[i]) & ~changeable[i]) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInParameterList);
    if (code == kPageWriteParameters && !ValidWriteParameters(c, data + at))
      return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInParameterList);
    at += plen;
  }
  // The first pass already checked every bound and size, so this pass reads pages without checks.
  DriveState& d = c.Drive;
  for (uint32_t at = pos; at < length;) {
    const uint8_t* p = data + at;
    uint8_t code = p[0] & 0x3F;
    uint32_t plen = p[1] + 2u;
    switch (code) {
      case kPageReadWriteErrorRecovery:
        d.ErrorRecoveryFlags = p[2], d.ReadRetryCount = p[3], d.WriteRetryCount = p[8];
        break;
      case kPageMrw:
        d.MrwGaa = p[3] & 1;
        break;
      case kPageWriteParameters: {
        d.WriteParameters.assign(p, p + plen);
        // The top two bits of the page code byte are cleared, so the stored page begins with a
        // bare page code, as MODE SENSE returns it.
        d.WriteParameters[0] &= 0x3F;
        // Selecting layer-jump recording on a blank DVD-R DL switches its profile.
        DiscState* disc = c.Disc;
        uint8_t writeType = p[2] & 0x0F;
        // The profile switches only on a blank disc in a layer-jump model.
        if (disc && disc->Status == DiscStatus::Empty && c.Model.LayerJump) {
          if (disc->Profile == kProfileDvdRDlSequential && writeType == kWriteTypeLayerJump)
            disc->Profile = kProfileDvdRDlLayerJump, c.Session.MarkDiscDirty();
          else if (disc->Profile == kProfileDvdRDlLayerJump && writeType != kWriteTypeLayerJump)
            disc->Profile = kProfileDvdRDlSequential, c.Session.MarkDiscDirty();
          // This runs whenever the profile is layer jump, even if it did not switch now, and
          // places the next jump at the last block of layer 0.
          if (disc->Profile == kProfileDvdRDlLayerJump && !disc->Tracks.empty())
            disc->Tracks.back().NextLayerJump = disc->Layer0Capacity - 1;
        }
        break;
      }
      case kPageCaching: {
        bool wce = p[2] & 0x04;
        // Turning the write cache off commits blocks it still holds before the flag clears.
        if (d.WriteCache && !wce) WriteCacheCommit(c.Session);
        d.WriteCache = wce;
        break;
      }
      case kPageTimeoutProtect:
        d.Swpp = p[4] & 1;
        break;
      default:
        break;
    }
    at += plen;
  }
  c.Session.MarkDriveDirty();
}

}  // namespace ostrel::mmc
