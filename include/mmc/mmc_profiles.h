// MMC profile numbers and feature codes.
#pragma once

#include <cstdint>

namespace mmc {

// Every profile listed here is below 0x100, so the low byte alone tells them apart, and ProfileSet
// byte 0 and ProfileName keep them in a uint8_t: kProfileBdRe 0x0043 is held as 0x43. Zero,
// kProfileNone, is also the byte ProfileSet uses for no current profile.
inline constexpr uint16_t kProfileNone = 0x0000;
inline constexpr uint16_t kProfileRemovableDisk = 0x0002;
inline constexpr uint16_t kProfileCdRom = 0x0008;
inline constexpr uint16_t kProfileCdR = 0x0009;
inline constexpr uint16_t kProfileCdRw = 0x000A;
inline constexpr uint16_t kProfileDvdRom = 0x0010;
inline constexpr uint16_t kProfileDvdR = 0x0011;
inline constexpr uint16_t kProfileDvdRam = 0x0012;
// 0x0013-0x0016 form one range that TakesWriteParametersPage tests as a whole, so any profile
// numbered inside it would be counted too.
inline constexpr uint16_t kProfileDvdRwRestrictedOverwrite = 0x0013;
inline constexpr uint16_t kProfileDvdRwSequential = 0x0014;
inline constexpr uint16_t kProfileDvdRDlSequential = 0x0015;
inline constexpr uint16_t kProfileDvdRDlLayerJump = 0x0016;
inline constexpr uint16_t kProfileDvdPlusRw = 0x001A;
inline constexpr uint16_t kProfileDvdPlusR = 0x001B;
inline constexpr uint16_t kProfileDdcdRom = 0x0020;
inline constexpr uint16_t kProfileDdcdR = 0x0021;
inline constexpr uint16_t kProfileDdcdRw = 0x0022;
inline constexpr uint16_t kProfileDvdPlusRwDl = 0x002A;
inline constexpr uint16_t kProfileDvdPlusRDl = 0x002B;
inline constexpr uint16_t kProfileBdRom = 0x0040;
// 0x0041-0x0043 is the range IsBdWritableProfile tests, which leaves BD-ROM 0x0040 outside it.
inline constexpr uint16_t kProfileBdRSrm = 0x0041;
inline constexpr uint16_t kProfileBdRRrm = 0x0042;
inline constexpr uint16_t kProfileBdRe = 0x0043;
inline constexpr uint16_t kProfileHdDvdRom = 0x0050;
inline constexpr uint16_t kProfileHdDvdR = 0x0051;
inline constexpr uint16_t kProfileHdDvdRam = 0x0052;

// CD-R and CD-RW.
inline constexpr bool IsCdWritableProfile(uint16_t p) { return p == kProfileCdR || p == kProfileCdRw; }
// BD-R (either recording mode) and BD-RE.
inline constexpr bool IsBdWritableProfile(uint16_t p) { return p >= kProfileBdRSrm && p <= kProfileBdRe; }
// The media written in tracks whose writing the Write Parameters mode page
// sets: CD-R, CD-RW, DVD-R, DVD-RW and DVD-R DL.
inline constexpr bool TakesWriteParametersPage(uint16_t p) {
  // DVD-RAM 0x0012 lies between DVD-R and the range and is excluded, as are the DVD+ profiles. For
  // example, 0x0014 gives true and 0x001A gives false.
  return IsCdWritableProfile(p) || p == kProfileDvdR || (p >= kProfileDvdRwRestrictedOverwrite && p <= kProfileDvdRDlLayerJump);
}

// Feature codes.
inline constexpr uint16_t kFeatureProfileList = 0x0000;
// Feature codes are two-byte big-endian numbers in GET CONFIGURATION data, so GetBE16 reads them
// and EqualBE16 can compare them in place.
inline constexpr uint16_t kFeatureCore = 0x0001;
inline constexpr uint16_t kFeatureMorphing = 0x0002;
inline constexpr uint16_t kFeatureRemovableMedium = 0x0003;
inline constexpr uint16_t kFeatureWriteProtect = 0x0004;
inline constexpr uint16_t kFeatureRandomReadable = 0x0010;
inline constexpr uint16_t kFeatureMultiRead = 0x001D;
inline constexpr uint16_t kFeatureCdRead = 0x001E;
inline constexpr uint16_t kFeatureDvdRead = 0x001F;
inline constexpr uint16_t kFeatureRandomWritable = 0x0020;
inline constexpr uint16_t kFeatureIncrementalStreamingWritable = 0x0021;
inline constexpr uint16_t kFeatureFormattable = 0x0023;
inline constexpr uint16_t kFeatureHardwareDefectManagement = 0x0024;
inline constexpr uint16_t kFeatureWriteOnce = 0x0025;
inline constexpr uint16_t kFeatureRestrictedOverwrite = 0x0026;
inline constexpr uint16_t kFeatureCdRwCavWrite = 0x0027;
inline constexpr uint16_t kFeatureMrw = 0x0028;
inline constexpr uint16_t kFeatureEnhancedDefectReporting = 0x0029;
// Feature 0x002A has the same number as kProfileDvdPlusRwDl, and feature 0x002B the same as
// kProfileDvdPlusRDl. A feature code and a profile number are unrelated even when equal, so the
// two sets must not be compared with each other.
inline constexpr uint16_t kFeatureDvdPlusRw = 0x002A;
inline constexpr uint16_t kFeatureDvdPlusR = 0x002B;
inline constexpr uint16_t kFeatureRigidRestrictedOverwrite = 0x002C;
inline constexpr uint16_t kFeatureCdTrackAtOnce = 0x002D;
inline constexpr uint16_t kFeatureCdMastering = 0x002E;
inline constexpr uint16_t kFeatureDvdRRwWrite = 0x002F;
inline constexpr uint16_t kFeatureLayerJumpRecording = 0x0033;
inline constexpr uint16_t kFeatureCdRwMediaWriteSupport = 0x0037;
inline constexpr uint16_t kFeatureBdRPseudoOverwrite = 0x0038;
inline constexpr uint16_t kFeatureDvdPlusRwDl = 0x003A;
inline constexpr uint16_t kFeatureDvdPlusRDl = 0x003B;
inline constexpr uint16_t kFeatureBdRead = 0x0040;
inline constexpr uint16_t kFeatureBdWrite = 0x0041;
// From here on the codes need more than one byte, so feature codes, unlike profiles, cannot be
// narrowed to uint8_t.
inline constexpr uint16_t kFeaturePowerManagement = 0x0100;
inline constexpr uint16_t kFeatureTimeout = 0x0105;
inline constexpr uint16_t kFeatureRealTimeStreaming = 0x0107;

}  // namespace mmc
