// Drive models: what an emulated drive can read and write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::mmc {

struct DriveModel {
  std::string Name;
  std::string Vendor;    // 8 characters of INQUIRY
  std::string Product;   // 16 characters
  std::string Revision;  // 4 characters
  std::vector<uint16_t> Profiles;  // listed by GET CONFIGURATION, in descending order
  bool Writer = true;
  bool Mrw = false;        // Mount Rainier feature
  bool LayerJump = false;  // DVD-R DL layer-jump recording
  bool Pow = false;        // BD-R pseudo-overwrite
  std::string Description;
  bool Slot = false;  // slot loading: no tray, so no medium is reported without a tray state

  bool Lists(uint16_t profile) const;
  bool CanWrite(uint16_t profile) const;
};

// Null for an unknown name.
const DriveModel* FindDriveModel(const std::string& name);
const std::vector<DriveModel>& AllDriveModels();

}  // namespace ostrel::mmc
