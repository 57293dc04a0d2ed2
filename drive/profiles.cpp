// ProfileSet bits and the profile display names.
#include "drive/profiles.h"
#include "mmc/mmc_profiles.h"

namespace {

// One entry per profile code that ProfileSet can hold. Byte indexes ProfileSet::Data and Bit is a
// position within that byte, so each profile owns two adjacent bits.
struct ProfileBits {
  uint8_t Profile;
  uint8_t Byte;
  uint8_t Bit;  // the "listed" bit; the "current" bit is the next one up
};

// A profile code absent here cannot be marked or queried: FindBits returns null, and Lists,
// IsCurrent and Mark all report false for it.
constexpr ProfileBits kProfileBits[] = {
    {0x08, 4, 2}, {0x09, 4, 4}, {0x0A, 4, 6}, {0x10, 5, 0}, {0x11, 5, 2}, {0x12, 5, 4}, {0x13, 5, 6},
    {0x14, 6, 0}, {0x1A, 6, 2}, {0x1B, 6, 4}, {0x20, 6, 6}, {0x21, 7, 0}, {0x22, 7, 2},
};

const ProfileBits* FindBits(uint8_t profile) {
  for (const auto& b : kProfileBits)
    if (b.Profile == profile) return &b;
  return nullptr;
}

}  // namespace

bool ProfileSet::Lists(uint8_t profile) const {
  const ProfileBits* b = FindBits(profile);
  // Example: profile 0x11 maps to byte 5 bit 2, so Lists tests bit 2 of Data[5] and IsCurrent
  // tests bit 3.
  return b && (Data[b->Byte] >> b->Bit & 1) != 0;
}

bool ProfileSet::IsCurrent(uint8_t profile) const {
  const ProfileBits* b = FindBits(profile);
  return b && (Data[b->Byte] >> (b->Bit + 1) & 1) != 0;
}

bool ProfileSet::Mark(uint8_t profile, bool current) {
  const ProfileBits* b = FindBits(profile);
  if (!b) return false;
  // Mark only ever sets a bit and nothing here clears one, so marks from an earlier fill remain
  // unless Data is cleared first.
  Data[b->Byte] |= static_cast<uint8_t>(1u << (b->Bit + (current ? 1 : 0)));
  return true;
}

bool ProfileSet::IsWritableProfile(uint8_t profile) {
  switch (profile) {
    case mmc::kProfileCdR: case mmc::kProfileCdRw: case mmc::kProfileDvdR: case mmc::kProfileDvdRam: case mmc::kProfileDvdRwRestrictedOverwrite: case mmc::kProfileDvdRwSequential: case mmc::kProfileDvdRDlSequential: case mmc::kProfileDvdRDlLayerJump:
    case mmc::kProfileDvdPlusRw: case mmc::kProfileDvdPlusR: case mmc::kProfileDvdPlusRDl: case mmc::kProfileDdcdR: case mmc::kProfileDdcdRw: case mmc::kProfileBdRSrm: case mmc::kProfileBdRRrm: case mmc::kProfileBdRe:
      return true;
    default:
      return false;
  }
}

const ProfileName ProfileNameTable[kProfileNameCount] = {
    {0x08, "CD-ROM"},    {0x09, "CD-R"},       {0x0A, "CD-RW"},     {0x10, "DVD-ROM"},     {0x11, "DVD-R"},
    {0x12, "DVD-RAM"},   {0x13, "DVD-RW"},     {0x14, "DVD-RW"},    {0x15, "DVD-R DL"},    {0x16, "DVD-R DL"},
    {0x1A, "DVD+RW"},    {0x1B, "DVD+R"},      {0x2A, "DVD+RW DL"}, {0x2B, "DVD+R DL"},    {0x40, "BD-ROM"},
    {0x41, "BD-R"},      {0x42, "BD-R"},       {0x43, "BD-RE"},     {0x50, "HD DVD-ROM"},  {0x51, "HD DVD-R"},
    {0x52, "HD DVD-RAM"},
};

// A linear search of ProfileNameTable; an unknown code gives an empty string, never null.
const char* GetProfileName(uint8_t profile) {
  for (const auto& e : ProfileNameTable)
    if (e.Profile == profile) return e.Name;
  return "";
}
