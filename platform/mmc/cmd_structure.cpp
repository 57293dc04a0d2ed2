// READ DISC STRUCTURE and SEND DISC STRUCTURE.
#include <algorithm>
#include <cctype>
#include <vector>

#include "command_context.h"
#include "mmc/mmc_opcodes.h"
#include "mmc/mmc_profiles.h"
#include "mmc/mmc_sense.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

// True for the four dual-layer DVD profiles. This offers the layer boundary structure, sets the
// two-layer bits in physical format byte 6 and fills the layer 0 end address.
bool DualLayer(uint16_t p) {
  return p == kProfileDvdRDlSequential || p == kProfileDvdRDlLayerJump || p == kProfileDvdPlusRDl ||
         p == kProfileDvdPlusRwDl;
}

// Profiles on which the write protection structure (and, on BD, the PAC list) is offered, and only
// when the drive model can also write them.
bool HasPwp(uint16_t p) {
  return p == kProfileDvdRam || p == kProfileDvdRwRestrictedOverwrite || p == kProfileDvdRwSequential ||
         p == kProfileDvdPlusRw || p == kProfileDvdPlusRwDl || p == kProfileBdRSrm || p == kProfileBdRRrm ||
         p == kProfileBdRe;
}

// The book type of the physical format information.
uint8_t DvdBookType(uint16_t p) {
  // The result goes into the high nibble of physical format byte 4. Any profile not listed,
  // including DVD-ROM, gives 0.
  switch (p) {
    case kProfileDvdRam: return 1;
    case kProfileDvdR: case kProfileDvdRDlSequential: case kProfileDvdRDlLayerJump: return 2;
    case kProfileDvdRwRestrictedOverwrite: case kProfileDvdRwSequential: return 3;
    case kProfileDvdPlusRw: return 9;
    case kProfileDvdPlusR: return 10;
    case kProfileDvdPlusRwDl: return 13;
    case kProfileDvdPlusRDl: return 14;
    default: return 0;  // DVD-ROM
  }
}

// Goes into the low bits of physical format byte 6; any profile not listed counts as embossed.
uint8_t DvdLayerType(uint16_t p) {
  switch (p) {
    case kProfileDvdR: case kProfileDvdRDlSequential: case kProfileDvdRDlLayerJump: case kProfileDvdPlusR:
    case kProfileDvdPlusRDl:
      return 0x02;
    case kProfileDvdRam: case kProfileDvdRwRestrictedOverwrite: case kProfileDvdRwSequential: case kProfileDvdPlusRw:
    case kProfileDvdPlusRwDl:
      return 0x04;
    default:
      return 0x01;
  }
}

// The spare area a BD format set aside, in blocks (0: none): on BD-RE what
// lies past the formatted blocks, on BD-R in pseudo-overwrite the area that
// takes the overwrites.
uint32_t SpareArea(const DiscState* d) {
  // No disc, or an unformatted one, has none. A formatted DVD, or a BD-R not in pseudo-overwrite,
  // also reports 0, and a zero result keeps the spare area structure out of the list.
  if (!d || !d->Formatted) return 0;
  if (d->Profile == kProfileBdRe) return d->Capacity - d->FormattedBlocks;
  return d->Pow ? d->SpareBlocks : 0;
}

// One structure the current medium offers. Send and Read say which command accepts it. Length is
// the whole response including the 4-byte header, or 0 for the list, whose size is computed when
// it is built.
struct Entry {
  uint8_t Format;
  bool Send;
  bool Read;
  uint16_t Length;
};

// Both commands build their accepted formats from this one list, so READ, SEND and the list
// structure always agree. The list is empty when the requested media type does not match the
// loaded profile's family; with no medium the profile is 0, which is neither DVD nor BD. The list
// entry always comes last.
std::vector<Entry> Structures(const CommandContext& c, uint8_t mediaType) {
  std::vector<Entry> e;
  uint16_t p = c.Profile;
  bool writer = c.Model.CanWrite(p);
  if (mediaType == kMediaTypeDvd && c.Dvd()) {
    e.push_back({kStructPhysical, false, true, 2052});
    if (p == kProfileDvdRam) e.push_back({kStructDvdRamMediumStatus, false, true, 8});
    // The timestamp can only be sent. DVD-RAM never offers it.
    if (writer && p != kProfileDvdRam) e.push_back({kStructTimestamp, true, false, 22});
    if (DualLayer(p)) e.push_back({kStructLayerBoundary, false, true, 12});
    if (p == kProfileDvdRDlLayerJump) {
      e.push_back({kStructLayerJumpAddress, true, true, 12});
      e.push_back({kStructRemappedAnchorPoint, true, true, 12});
    }
    // On DVD+RW the DCB is read-only and 32840 bytes long.
    if (p == kProfileDvdPlusRw || p == kProfileDvdPlusRwDl) e.push_back({kStructDcb, false, true, 32840});
    if (writer && HasPwp(p)) e.push_back({kStructWriteProtection, true, true, 8});
    e.push_back({kStructList, false, true, 0});
  } else if (mediaType == kMediaTypeBd && c.Bd()) {
    e.push_back({kStructPhysical, false, true, 4100});
    if (SpareArea(c.Disc)) e.push_back({kStructBdSpareAreaInformation, false, true, 16});
    if (writer) e.push_back({kStructTimestamp, true, false, 22});
    if (writer && HasPwp(p)) {
      e.push_back({kStructDcb, true, true, 8});  // the list of PACs
      e.push_back({kStructWriteProtection, true, true, 8});
    }
    e.push_back({kStructList, false, true, 0});
  }
  return e;
}

// Returns the first entry of that format, or null when the medium does not offer it; both callers
// turn null into an invalid CDB field.
const Entry* Find(const std::vector<Entry>& list, uint8_t format) {
  for (auto& e : list)
    if (e.Format == format) return &e;
  return nullptr;
}

}  // namespace

// The CDB gives the media type (low nibble of byte 1), an address (bytes 2-5), the format (byte 7)
// and the allocation length (bytes 8-9). The whole structure is built in `out`, its length header
// is written last, and Reply cuts the response to the allocation.
void CmdReadDiscStructure(CommandContext& c) {
  DiscState& d = *c.Disc;
  uint8_t mediaType = c.Cdb[1] & 0x0F;
  uint32_t address = Be32(c.Cdb + 2);
  uint8_t format = c.Cdb[7];
  uint32_t allocation = Be16(c.Cdb + 8);
  auto list = Structures(c, mediaType);
  if (list.empty()) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  const Entry* e = Find(list, format);
  // A format the medium offers only for SEND, such as the timestamp, is refused here.
  if (!e || !e->Read) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  std::vector<uint8_t> out;
  switch (format) {
    case kStructPhysical: {
      // Sized from the entry: 2052 bytes on DVD, 4100 on BD. Only the bytes set below are nonzero.
      out.assign(e->Length, 0);
      if (mediaType == kMediaTypeDvd) {
        // DVD+R: book type 10 gives 0xA5.
        out[4] = static_cast<uint8_t>(DvdBookType(c.Profile) << 4 | 5);
        out[5] = 0x0F;
        // Layers (bits 6-5: one less than their number), opposite track path
        // on the dual-layer recordables, and the layer type: embossed 1,
        // recordable 2, rewritable 4.
        const bool dual = DualLayer(c.Profile);
        // DVD+R DL gives 0x30 | 0x02 = 0x32; single-layer DVD-RW gives 0x04.
        out[6] = static_cast<uint8_t>((dual ? 0x20 | 0x10 : 0) | DvdLayerType(c.Profile));
        Put32(out.data() + 8, 0x030000);
        // Capacity rounded down to a multiple of 16, minus one. A 4100-block disc gives 4096, so
        // the end is 0x030000 + 4095.
        Put32(out.data() + 12, 0x030000 + d.Capacity / 16 * 16 - 1);
        if (DualLayer(c.Profile)) Put32(out.data() + 16, 0x030000 + d.Layer0Capacity - 1);
      } else {
        // The BD case fills only bytes 4-5, 12-13 and 14. Byte 14 tells BD-RE, BD-ROM and every
        // other BD profile apart.
        out[4] = 'D', out[5] = 'I';
        out[12] = 'B', out[13] = 'D';
        out[14] = c.Profile == kProfileBdRe ? 'W' : c.Profile == kProfileBdRom ? 'O' : 'R';
      }
      break;
    }
    case kStructBdSpareAreaInformation: {
      // Free spare blocks, then those the format allocated; no defect of a
      // BD-RE is emulated, so all of its spare area stays free.
      out.assign(16, 0);
      const uint32_t allocated = SpareArea(&d);
      // In pseudo-overwrite, free equals allocated minus used, clamped at zero. For example,
      // 393216 allocated with 10 used reports 393206. Any other disc reports all of it free.
      Put32(out.data() + 8, d.Pow ? allocated - std::min(d.SpareUsed, allocated) : allocated);
      Put32(out.data() + 12, allocated);
      break;
    }
    case kStructDvdRamMediumStatus:
      out.assign(8, 0);
      out[4] = static_cast<uint8_t>(d.PersistentWriteProtect ? 0x02 : 0);
      out[5] = 0x10;
      break;
    case kStructLayerBoundary:
      out.assign(12, 0);
      // The top bit of byte 4 is set once anything is on the disc.
      out[4] = d.Status == DiscStatus::Empty ? 0 : 0x80;
      Put32(out.data() + 8, d.Layer0Capacity);
      break;
    case kStructLayerJumpAddress:
      out.assign(12, 0);
      Put32(out.data() + 8, d.LayerJumpAddress);
      break;
    case kStructRemappedAnchorPoint:
      out.assign(12, 0);
      // Echoes the requested anchor point. Only points 3 and 4 have stored addresses; any other
      // point reads 0.
      Put16(out.data() + 4, address);
      Put32(out.data() + 8, address == 3 ? d.RemappedAnchor3 : address == 4 ? d.RemappedAnchor4 : 0);
      break;
    case kStructDcb:
      if (mediaType == kMediaTypeBd) {
        // The disc carries one PAC, the disc write protection PAC "DWP".
        out = {0, 0, 0, 0, 'D', 'W', 'P', 0};
        break;
      }
      // Only a DVD medium reaches this branch: the 32840-byte DCB with its tag at byte 4 and the
      // persistent protection bit at byte 48.
      out.assign(e->Length, 0);
      Put32(out.data() + 4, 0x46444300);  // "FDC": format DCB
      if (d.PersistentWriteProtect) out[48] = 0x02;
      break;
    case kStructWriteProtection:
      out.assign(8, 0);
      // Bit 1 reflects the disc's persistent protection and bit 0 the drive's own Swpp flag.
      out[4] = static_cast<uint8_t>((d.PersistentWriteProtect ? 0x02 : 0) | (c.Drive.Swpp ? 0x01 : 0));
      break;
    case kStructList:
      out.assign(4, 0);
      for (auto& x : list) {
        // Each descriptor holds the format, 0x80 if it can be sent, 0x40 if it can be read, and
        // its length. The list's own length counts every descriptor: a DVD-ROM offers physical and
        // list, giving 4 + 4 * 2 = 12, the size of `out`.
        uint8_t b[4] = {x.Format, static_cast<uint8_t>((x.Send ? 0x80 : 0) | (x.Read ? 0x40 : 0)), 0, 0};
        Put16(b + 2, x.Format == kStructList ? static_cast<uint32_t>(4 + 4 * list.size()) : x.Length);
        out.insert(out.end(), b, b + 4);
      }
      break;
    default:
      return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  }
  // The length field excludes its own two bytes; a DVD physical structure of 2052 bytes reports
  // 2050.
  Put16(out.data(), static_cast<uint32_t>(out.size() - 2));
  c.Reply(out.data(), static_cast<uint32_t>(out.size()), allocation);
}

// Only formats whose entry has Send are accepted. The parameter list comes from the data-out
// buffer, and each case checks its minimum length before reading. Every failure returns before the
// disc is marked dirty, so a rejected SEND changes nothing persistent.
void CmdSendDiscStructure(CommandContext& c) {
  DiscState& d = *c.Disc;
  uint8_t mediaType = c.Cdb[1] & 0x0F;
  uint8_t format = c.Cdb[7];
  uint32_t length = Be16(c.Cdb + 8);
  auto list = Structures(c, mediaType);
  const Entry* e = Find(list, format);
  if (!e || !e->Send) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  // A zero length passes here whenever a buffer exists; each case's minimum length then rejects
  // it.
  const uint8_t* p = c.Params(length);
  if (!p) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
  switch (format) {
    case kStructTimestamp: {
      // Bytes 0-1 hold the data length, which must reach 20, so that the 14 characters starting at
      // byte 8 are present.
      if (length < 22 || Be16(p) < 20) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
      std::string digits(reinterpret_cast<const char*>(p + 8), 14);
      for (char ch : digits)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInParameterList);
      d.Timestamp = digits;
      break;
    }
    case kStructLayerJumpAddress: {
      if (length < 12) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
      uint32_t addr = Be32(p + 8);
      Track* t = nullptr;
      // Among open tracks where the address lies between the next writable address and the end,
      // the last match in track order wins.
      for (auto& x : d.Tracks)
        if (!x.Closed && x.Nwa <= addr && addr < x.End()) t = &x;
      // A jump address lies in an open track at or after its next writable
      // address and ends an ECC block.
      if (!t || (addr + 1) % 16 != 0) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInParameterList);
      t->NextLayerJump = addr;
      // Both the track and the disc keep the address; READ reports the disc's copy.
      d.LayerJumpAddress = addr;
      break;
    }
    case kStructRemappedAnchorPoint: {
      if (length < 12) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
      uint32_t point = Be16(p + 4), addr = Be32(p + 8);
      // Only anchor points 3 and 4 exist, and the address must lie inside the disc's capacity.
      if ((point != 3 && point != 4) || addr >= d.Capacity) return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInParameterList);
      (point == 3 ? d.RemappedAnchor3 : d.RemappedAnchor4) = addr;
      break;
    }
    case kStructWriteProtection:
      if (length < 8) return c.Fail(kSenseIllegalRequest, kAscParameterListLengthError);
      // Only bit 1 of byte 4 is taken. The drive's Swpp flag is left to other commands.
      d.PersistentWriteProtect = (p[4] & 0x02) != 0;
      break;
    default:
      return c.Fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  }
  c.Session.MarkDiscDirty();
}

}  // namespace ostrel::mmc
