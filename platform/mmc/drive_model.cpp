/*
 * Builds once the fixed table of emulated drive models. Each model has identity strings, the MMC
 * profiles it reports and a set of flags, and the file answers name lookups and per-profile
 * questions against that table. AllDriveModels keeps the table in a function-local static, so
 * pointers from FindDriveModel stay valid for the whole run.
 */
#include "ostrel/mmc/drive_model.h"

#include <algorithm>

#include "mmc/mmc_profiles.h"

namespace ostrel::mmc {

using namespace ::mmc;

namespace {

std::vector<DriveModel> MakeModels() {
  // Each richer profile list extends a poorer one: DVD drives also list every CD profile, the
  // layer-jump list adds one DVD-R DL profile, and BD drives add theirs to that whole list.
  const std::vector<uint16_t> cd = {kProfileCdRw, kProfileCdR, kProfileCdRom};
  std::vector<uint16_t> dvd = {kProfileDvdPlusRDl, kProfileDvdPlusRwDl, kProfileDvdPlusR, kProfileDvdPlusRw,
                               kProfileDvdRDlSequential, kProfileDvdRwSequential,
                               kProfileDvdRwRestrictedOverwrite, kProfileDvdRam, kProfileDvdR, kProfileDvdRom};
  dvd.insert(dvd.end(), cd.begin(), cd.end());
  std::vector<uint16_t> dvdLj = dvd;
  dvdLj.insert(dvdLj.begin() + 4, kProfileDvdRDlLayerJump);
  std::vector<uint16_t> bd = {kProfileBdRe, kProfileBdRRrm, kProfileBdRSrm, kProfileBdRom};
  bd.insert(bd.end(), dvdLj.begin(), dvdLj.end());
  // Sorting through reverse iterators leaves each list in descending profile number, whatever
  // order it was built in.
  std::sort(bd.rbegin(), bd.rend());
  std::sort(dvdLj.rbegin(), dvdLj.rend());
  std::sort(dvd.rbegin(), dvd.rend());

  std::vector<DriveModel> m;
  m.push_back({"cd-rw", "OSTREL  ", "CD-RW CRW-4832  ", "1.00", cd, true, true, false, false,
               "CD-RW writer with Mount Rainier"});
  m.push_back({"cd-rw-nomrw", "OSTREL  ", "CD-RW CRW-2410  ", "1.00", cd, true, false, false, false,
               "CD-RW writer without Mount Rainier (reads MRW discs in their raw layout)"});
  m.push_back({"dvd-rw", "OSTREL  ", "DVD+-RW DRW-1680", "1.00", dvd, true, true, false, false,
               "DVD+/-RW writer with Mount Rainier"});
  m.push_back({"dvd-rw-nomrw", "OSTREL  ", "DVD+-RW DRW-1240", "1.00", dvd, true, false, false, false,
               "DVD+/-RW writer without Mount Rainier"});
  m.push_back({"dvd-slot", "OSTREL  ", "DVD+-RW DRW-S160", "1.00", dvd, true, false, false, false,
               "slot-loading DVD+/-RW writer without Mount Rainier"});
  m.back().Slot = true;
  m.push_back({"dvd-r-dl", "OSTREL  ", "DVD-R DL DRW2080", "1.00", dvdLj, true, true, true, false,
               "DVD writer with DVD-R DL layer-jump recording"});
  m.push_back({"bd", "OSTREL  ", "BD-RE BDR-1200  ", "1.00", bd, true, true, true, false,
               "BD writer without BD-R pseudo-overwrite"});
  m.push_back({"bd-pow", "OSTREL  ", "BD-RE BDR-2400  ", "1.00", bd, true, true, true, true,
               "BD writer with BD-R pseudo-overwrite"});
  m.push_back({"rom", "OSTREL  ", "BD-ROM BDC-100  ", "1.00",
               {kProfileBdRom, kProfileDvdRom, kProfileCdRom}, false, false, false, false,
               "read-only drive (CD, DVD and BD)"});
  // Vendor and product are padded with spaces, or cut, to exactly 8 and 16 characters, so a
  // shorter literal still fills the fixed width.
  for (auto& d : m) {
    d.Vendor.resize(8, ' ');
    d.Product.resize(16, ' ');
  }
  return m;
}

}  // namespace

bool DriveModel::Lists(uint16_t profile) const {
  return std::find(Profiles.begin(), Profiles.end(), profile) != Profiles.end();
}

// A profile is writable only if the model is a writer, lists the profile, and the profile is not
// one of the three ROM profiles.
bool DriveModel::CanWrite(uint16_t profile) const {
  if (!Writer || !Lists(profile)) return false;
  return profile != kProfileCdRom && profile != kProfileDvdRom && profile != kProfileBdRom;
}

const std::vector<DriveModel>& AllDriveModels() {
  // Built on the first call; C++ runs a static's initialisation once even with concurrent callers.
  static const std::vector<DriveModel> models = MakeModels();
  return models;
}

// Linear search by exact name; returns a pointer into the static table, or nullptr when nothing
// matches.
const DriveModel* FindDriveModel(const std::string& name) {
  for (auto& m : AllDriveModels())
    if (m.Name == name) return &m;
  return nullptr;
}

}  // namespace ostrel::mmc
