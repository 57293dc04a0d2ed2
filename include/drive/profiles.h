// ProfileSet (what GET CONFIGURATION says about the profiles) and the display
// names of the MMC profiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Byte 0: current profile (low byte), 0 = none (bytes 1-7 then untouched).
// Byte 1: 0xFF. Byte 2: 1 when the current profile is one the suite writes.
// Bytes 4-7: a pair of bits per known profile, the lower bit "listed", the
// higher "current".
struct ProfileSet {
  uint8_t Data[8];

  ProfileSet() { Clear(); }
  void Clear() { std::memset(Data, 0, sizeof(Data)); }

  uint8_t CurrentProfile() const { return Data[0]; }
  bool WritableCurrent() const { return Data[2] == 1; }
  bool Lists(uint8_t profile) const;
  bool IsCurrent(uint8_t profile) const;
  // Sets the pair bits of `profile`; false when the profile has no pair.
  bool Mark(uint8_t profile, bool current);
  // Whether `profile` is one of the recordable profiles of byte 2.
  static bool IsWritableProfile(uint8_t profile);
};
static_assert(sizeof(ProfileSet) == 8);

struct ProfileName {
  uint8_t Profile;
  const char* Name;
};

// The 21 profiles the programs name, in search order.
inline constexpr size_t kProfileNameCount = 21;
extern const ProfileName ProfileNameTable[kProfileNameCount];

// The name of the first entry with this profile byte; "" when there is none.
const char* GetProfileName(uint8_t profile);
