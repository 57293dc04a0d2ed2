// Upkeep of the helper filter's registration below every CD-ROM class
// device, and the switch-off of the system's own disc burning on Windows XP.
#pragma once

#include <windows.h>

inline constexpr const char kCdromClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E965-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char kLowerFiltersValue[] = "LowerFilters";
inline constexpr const char kHelperFilterName[] = "OstrelHLP";
inline constexpr const char kXpCdBurningKey[] = "SoftWare\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CD Burning";

// Puts "OstrelHLP" back at the end of the CD-ROM class's "LowerFilters" when
// it is missing. Service names compare without regard to letter case; a
// value that is not a name list (such as binary data) is left alone.
void EnsureLowerFilter();

// In the logged-on user's hive: removes "DriveIndex" and empties
// "CD Recorder Drive" under the XP disc-burning key, when "DriveIndex" exists.
void DisableXpCdBurning();
