/*
 * Asks an optical drive over SCSI which media it reads and writes and whether it has three extra
 * features, turns the current disc into the property page's disc-type text and button states, and
 * reads the BD write-protection state. ReadDriveCapabilities combines one mode page with a series
 * of GET CONFIGURATION answers, each narrowed to one feature by AskFeature, and ORs media bits
 * into Read and Write. Bits are only ever added, so a medium reported by any source stays set.
 * DecideDiscRow then works from the profile found there and the disc's status. MediaNames prints
 * bit i of a set as kMediaNames[i].
 */
#include "drive_capabilities.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disc_rules.h"
#include "mmc/mmc_profiles.h"
#include "provane_module.h"

namespace provane {
namespace {

// GET CONFIGURATION for one feature. `Listed` when the answer's first
// descriptor is that feature.
struct FeatureAnswer {
  // The whole answer: the 8-byte header, then the feature descriptor, which is why Byte(n) reads
  // Data[8 + n]. It is all zero after a failed command.
  std::vector<uint8_t> Data;
  bool Listed = false;
  uint16_t Profile = 0;  // from the header
  // Byte `n` of the feature descriptor.
  uint8_t Byte(size_t n) const { return Data[8 + n]; }
  // True when any descriptor byte from `first` to `last`, both included, is nonzero; AnyByte(8,
  // 15) reads Data[16] through Data[23].
  bool AnyByte(size_t first, size_t last) const {
    for (size_t n = first; n <= last; ++n)
      if (Byte(n)) return true;
    return false;
  }
};

// Byte 1 set to 2 asks for the one feature code in bytes 2-3 only, and bytes 7-8 carry the
// allocation length big-endian. The default 16 bytes hold the header plus 8 descriptor bytes,
// which covers every Byte(n) used with the default.
FeatureAnswer AskFeature(CScsiDrv& drive, uint16_t feature, uint16_t length = 16) {
  FeatureAnswer a;
  // Zero-filled first, so bytes the drive does not send read as 0.
  a.Data.assign(length, 0);
  uint8_t cdb[10] = {0x46, 2};
  SetBE16(cdb + 2, feature);
  SetBE16(cdb + 7, length);
  // On failure the buffer is cleared again, so Listed stays false and Profile 0, and the feature
  // counts as absent.
  if (drive.SendCommand(cdb, 10, a.Data.data(), length, SRB_DIR_IN) != 0) {
    std::fill(a.Data.begin(), a.Data.end(), 0);
    return a;
  }
  a.Profile = GetBE16(a.Data.data() + 6);
  // The length at bytes 0-3 must be at least 8, and the first descriptor's code at bytes 8-9 must
  // equal `feature`. An answer naming another feature, or no feature, counts as not listed.
  a.Listed = GetBE32(a.Data.data()) >= 8 && GetBE16(a.Data.data() + 8) == feature;
  return a;
}

// Bit 0 is the lowest; Bit(0x12, 4) is 1.
bool Bit(uint8_t byte, int bit) { return (byte >> bit) & 1; }

// Entry i names bit 1u << i of Medium and ends in a blank so the names can be joined. The 18
// entries must stay in the enum's order.
constexpr const char* kMediaNames[] = {
    "CD-ROM ", "DVD-ROM ", "CD-R ", "CD-RW ", "DVD-RAM ", "DVD-R ", "DVD-R DL ", "DVD-RW ", "DVD+R ",
    "DVD+R DL ", "DVD+RW ", "DVD+RW DL ", "BD-ROM ", "BD-R ", "BD-RE ", "HD DVD-ROM ", "HD DVD-R ", "HD DVD-RW ",
};

}  // namespace

// Each query stands alone: a failed command only leaves its own bits unset.
DriveCapabilities ReadDriveCapabilities(CScsiDrv& drive) {
  DriveCapabilities c;
  // Each lambda ORs `m` into Read or Write only when `on` is true; no step clears a bit.
  auto read = [&](bool on, uint32_t m) { c.Read |= on ? m : 0; };
  auto write = [&](bool on, uint32_t m) { c.Write |= on ? m : 0; };

  // The first answer's header gives the first guess at the current profile, which stays 0 if this
  // command fails.
  const FeatureAnswer cd = AskFeature(drive, 0x1E);
  read(cd.Listed, kCdRom);
  c.Profile = cd.Profile;

  ModePageBuffer page;
  // Only bytes 2 (read) and 3 (write) of this page are used. If the mode sense fails, these bits
  // are skipped.
  if (drive.ModeSense(0x2A, page) == 0) {
    const uint8_t r = page.Page()[2], w = page.Page()[3];
    read(Bit(r, 0), kCdR);
    read(Bit(r, 1), kCdRw);
    read(Bit(r, 3), kDvdRom);
    read(Bit(r, 4), kDvdR);
    read(Bit(r, 5), kDvdRam);
    write(Bit(w, 0), kCdR);
    write(Bit(w, 1), kCdRw);
    write(Bit(w, 4), kDvdR);
    write(Bit(w, 5), kDvdRam);
  }

  const FeatureAnswer dvd = AskFeature(drive, 0x1F);
  read(dvd.Listed, kDvdRom);
  read(dvd.Listed && Bit(dvd.Byte(6), 0), kDvdR);

  // When listed, this feature always adds DVD-R write and DVD-R and DVD-RW read. Byte 4 bit 3 adds
  // DVD-R DL both ways, and bit 1 adds DVD-RW write.
  const FeatureAnswer dash = AskFeature(drive, 0x2F);
  if (dash.Listed) {
    write(true, kDvdR);
    read(true, kDvdR | kDvdRw);
    read(Bit(dash.Byte(4), 3), kDvdRDl);
    write(Bit(dash.Byte(4), 3), kDvdRDl);
    write(Bit(dash.Byte(4), 1), kDvdRw);
  }
  struct PlusFeature {
    uint16_t Code;
    uint32_t Medium;
  };
  // Each of the four features reads its medium when listed, and writes it only if byte 4 bit 0 is
  // also set. The answers are kept for the profile fallback below.
  FeatureAnswer plus[4];
  const PlusFeature plusFeatures[] = {{0x2B, kDvdPlusR}, {0x2A, kDvdPlusRw}, {0x3A, kDvdPlusRwDl}, {0x3B, kDvdPlusRDl}};
  for (size_t i = 0; i < 4; ++i) {
    plus[i] = AskFeature(drive, plusFeatures[i].Code);
    read(plus[i].Listed, plusFeatures[i].Medium);
    write(plus[i].Listed && Bit(plus[i].Byte(4), 0), plusFeatures[i].Medium);
  }

  // 40 bytes reach descriptor byte 31. Each 8-byte range (8-15, 16-23, 24-31) stands for one BD
  // medium, and any nonzero byte in a range counts.
  const FeatureAnswer bdRead = AskFeature(drive, 0x40, 40);
  if (bdRead.Listed) {
    read(bdRead.AnyByte(8, 15), kBdRe);
    read(bdRead.AnyByte(16, 23), kBdR);
    read(bdRead.AnyByte(24, 31), kBdRom);
  }
  const FeatureAnswer bdWrite = AskFeature(drive, 0x41, 40);
  if (bdWrite.Listed) {
    write(bdWrite.AnyByte(8, 15), kBdRe);
    write(bdWrite.AnyByte(16, 23), kBdR);
  }
  const FeatureAnswer hdRead = AskFeature(drive, 0x50);
  if (hdRead.Listed) {
    read(true, kHdDvdRom);
    read(Bit(hdRead.Byte(4), 0), kHdDvdR);
    read(Bit(hdRead.Byte(6), 0), kHdDvdRw);
  }
  const FeatureAnswer hdWrite = AskFeature(drive, 0x51);
  if (hdWrite.Listed) {
    write(Bit(hdWrite.Byte(4), 0), kHdDvdR);
    write(Bit(hdWrite.Byte(6), 0), kHdDvdRw);
  }
  // The current profile from the first answer that knows it.
  for (const FeatureAnswer* a : std::initializer_list<const FeatureAnswer*>{&dash, &plus[0], &plus[1], &plus[2], &hdWrite})
    if (c.Profile == 0) c.Profile = a->Profile;

  const FeatureAnswer mrw = AskFeature(drive, 0x28);
  c.MountRainier = mrw.Listed && Bit(mrw.Byte(4), 0);
  c.LayerJump = AskFeature(drive, 0x33).Listed;
  FeatureResponse16 pow;
  // Uses its own query, which must succeed, carry at least 8 bytes of data and name feature 0x38.
  c.PseudoOverwrite = drive.GetFeaturePow(pow) == 0 && pow.DataLength() >= 8 && pow.FeatureCode() == 0x38;
  return c;
}

// Walks bits 0-17 in order; higher bits are ignored and an empty set gives "". For example, kCdRom
// | kCdR (value 5) gives "CD-ROM CD-R ".
std::string MediaNames(uint32_t set) {
  std::string text;
  for (size_t i = 0; i < std::size(kMediaNames); ++i)
    if (set & (1u << i)) text += kMediaNames[i];
  return text;
}

// The text comes from the profile alone; the buttons also depend on caps.Write and the disc
// status. Most write-once profiles allow only Format, and only on a blank disc. The rewritable
// ones set Format and Erase together.
DiscRow DecideDiscRow(CScsiDrv& drive, const DriveCapabilities& caps, const DiscInfo& disc) {
  const bool blank = disc.DiscStatus() == kDiscStatusEmpty;
  auto writes = [&](uint32_t m) { return (caps.Write & m) != 0; };
  DiscRow row;
  switch (caps.Profile) {
    case mmc::kProfileNone:
      row.Text = LoadText(kStrNoDisc);
      break;
    case mmc::kProfileCdRom: row.Text = "CD-ROM"; break;
    case mmc::kProfileDvdRom: row.Text = "DVD-ROM"; break;
    case mmc::kProfileBdRom: row.Text = "BD-ROM"; break;
    case mmc::kProfileBdRRrm: row.Text = "BD-R"; break;
    case mmc::kProfileHdDvdRom: row.Text = "HD DVD-ROM"; break;
    case mmc::kProfileHdDvdR: row.Text = "HD DVD-R"; break;
    case mmc::kProfileHdDvdRam: row.Text = "HD DVD-Rewritable"; break;
    case mmc::kProfileCdR: row.Text = "CD-R"; row.Format = writes(kCdR) && blank; break;
    case mmc::kProfileDvdR: row.Text = "DVD-R"; row.Format = writes(kDvdR) && blank; break;
    case mmc::kProfileDvdPlusR: row.Text = "DVD+R"; row.Format = writes(kDvdPlusR) && blank; break;
    case mmc::kProfileDvdPlusRDl: row.Text = "DVD+R DL"; row.Format = writes(kDvdPlusRDl) && blank; break;
    case mmc::kProfileDvdRDlSequential: row.Text = "DVD-R DL"; row.Format = writes(kDvdRDl) && blank; break;
    // Here Format stays on for an appendable disc too; only a complete disc turns it off.
    case mmc::kProfileDvdRDlLayerJump:
      row.Text = "DVD-R DL";
      row.Format = writes(kDvdRDl) && disc.DiscStatus() != kDiscStatusComplete;
      break;
    case mmc::kProfileCdRw:
      row.Text = "CD-RW";
      row.Format = row.Erase = writes(kCdRw);
      break;
    case mmc::kProfileDvdRam:
      row.Text = "DVD-RAM";
      // Format and Erase go off while the drive reports its protection set, but the write-protect
      // button depends only on CanUsePwp.
      row.Format = row.Erase = writes(kDvdRam) && !drive.IsDvdRamPwpSet();
      row.WriteProtect = drive.CanUsePwp();
      break;
    case mmc::kProfileDvdRwRestrictedOverwrite:
    case mmc::kProfileDvdRwSequential:
      row.Text = "DVD-RW";
      row.Format = row.Erase = writes(kDvdRw) && !drive.IsSwppSet();
      row.WriteProtect = ReadPwpStateDvdRw(drive) != 0;
      break;
    case mmc::kProfileDvdPlusRw:
    case mmc::kProfileDvdPlusRwDl:
      // Profile 0x1A picks the single-layer text and medium; the case's other profile picks the DL
      // ones.
      row.Text = caps.Profile == 0x1A ? "DVD+RW" : "DVD+RW DL";
      row.Format = row.Erase = writes(caps.Profile == 0x1A ? kDvdPlusRw : kDvdPlusRwDl);
      row.WriteProtect = ReadPwpStateDvdPlusRw(drive) != 0;
      break;
    case mmc::kProfileBdRSrm:
      row.Text = "BD-R";
      row.Format = shell_rules::BdRFormatable(drive, disc);
      row.WriteProtect = ReadPwpStateBdPac(drive) != 0;
      break;
    case mmc::kProfileBdRe:
      row.Text = "BD-RE";
      // BD-RE enables both buttons without consulting caps.Write.
      row.Format = row.Erase = true;
      row.WriteProtect = ReadPwpStateBdPac(drive) != 0;
      break;
    default:
      row.Text = LoadText(kStrUnknownDisc);
      break;
  }
  return row;
}

// Returns the drive's status, 0 on success. `allocation` goes big-endian into bytes 8-9 and caps
// how much the drive may write.
DWORD ReadPacList(CScsiDrv& drive, uint8_t* buffer65540, WORD allocation) {
  uint8_t cdb[12] = {0xAD, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x30};
  SetBE16(cdb + 8, allocation);
  return drive.SendCommand(cdb, 12, buffer65540, allocation, SRB_DIR_IN);
}

// Returns 0 unless the protect feature answers as feature 0x04 with bit 1 or bit 3 of its first
// byte set. Structure 0xC0, when the drive can send it, gives 2 or 1 from byte 4 bit 1. Only
// without it is the PAC list searched, and that path gives 1 or 0, never 2.
int ReadPwpStateBdPac(CScsiDrv& drive) {
  FeatureResponse16 feature;
  if (drive.GetProtectFeature(feature) != 0 || feature.FeatureCode() != 0x04 ||
      (feature.FirstFeatureByte() & 0x0A) == 0)
    return 0;
  DiscStructureList list;
  list.Read(drive, true);
  if (list.Empty()) return 0;
  const DiscStructureEntry* c0 = list.FindDiscStructureEntry(0xC0);
  if (c0 && c0->SendSupported()) {
    uint8_t status[8] = {};
    // Capped at 8 bytes whatever the entry's Length; only byte 4 is used.
    const WORD length = static_cast<WORD>(std::min<size_t>(c0->Length, sizeof status));
    if (drive.ReadDiscStructure(status, length, 0xC0, 1) != 0) return 0;
    return (status[4] & 0x02) ? 2 : 1;
  }
  const DiscStructureEntry* pac = list.FindDiscStructureEntry(0x30);
  if (!pac || !pac->SendSupported()) return 0;
  std::vector<uint8_t> buffer(kPacListBufferSize, 0);
  if (ReadPacList(drive, buffer.data(), pac->Length) != 0) return 0;
  // The header's length counts the 2 bytes after it; the entries follow the
  // 4-byte header. Only what was read is walked, whatever the length says.
  const size_t listed = GetBE16(buffer.data()) >= 2 ? GetBE16(buffer.data()) - 2u : 0;
  // For example, a header length of 14 gives listed = 12. With pac->Length 12, min(12, 8) = 8, so
  // end is 12 and only the entries at 4 and 8 are checked.
  const size_t end = 4 + std::min<size_t>(listed, pac->Length >= 4 ? pac->Length - 4u : 0);
  // Entries are 4 bytes each, and only their first three bytes are compared.
  for (size_t at = 4; at + 4 <= end; at += 4)
    if (std::memcmp(buffer.data() + at, "DWP", 3) == 0) return 1;
  return 0;
}

}  // namespace provane
