// One hive file under the state root and this process's cached copy of it.
//
// Readers take no lock: files are only ever replaced whole, so one open file
// is always one complete version. Writers hold an exclusive flock on the
// hive's lock file across read-modify-write, so concurrent writers in other
// processes lose no update. A file that fails its checks is reported once on
// stderr and left exactly as it is; every call on it returns ERROR_BADDB.
#pragma once

#include <functional>
#include <string>

#include "hive_tree.h"

namespace ostrel::reg {

class HiveStore {
 public:
  // `fileStem` names the files in the registry folder; `hiveName` is the name
  // a new hive is created with.
  HiveStore(std::string folder, std::string fileStem, std::string hiveName);

  // Runs `fn` on the current tree.
  LONG Read(const std::function<LONG(HiveTree&)>& fn);
  // Runs `fn` on the current tree under the write lock; when it succeeds and
  // sets `changed`, the tree is written back atomically.
  LONG Write(const std::function<LONG(HiveTree&, bool& changed)>& fn);

  // Whether the hive file exists on disk.
  bool Exists() const;
  const std::string& path() const { return path_; }
  const std::string& stem() const { return stem_; }
  const std::string& hiveName() const { return hiveName_; }

 private:
  // Brings the cached tree up to date with the file. `full` checks every byte
  // of the file even when the header shows the cached version.
  LONG Refresh(bool full);
  LONG Damaged(const std::string& why);
  void SweepStaleTemps();

  std::string folder_;
  std::string stem_;
  std::string hiveName_;
  std::string path_;
  std::string lockPath_;
  bool loaded_ = false;
  bool onDisk_ = false;
  bool reportedDamage_ = false;
  bool swept_ = false;
  HiveTree tree_;
};

// The boot id volatile keys belong to (the machine's, unless a test set one).
const std::string& CurrentBootId();
void SetBootIdOverride(const std::string& bootId);

}  // namespace ostrel::reg
