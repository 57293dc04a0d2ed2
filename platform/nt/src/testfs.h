// Test support: a small file system over a CD-ROM device that uses the
// run-time library as a driver does (share access, oplocks, change
// notification), and counts what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "nt/fsrtl.h"
#include "nt/harness.h"
#include "nt/idle.h"

namespace testfs {

// One file of the test file system, by name.
struct File {
  SHARE_ACCESS Share{};
  OPLOCK Oplock = nullptr;
  ULONG Handles = 0;
};

struct State {
  std::map<std::u16string, File> Files;
  PNOTIFY_SYNC NotifySync = nullptr;
  LIST_ENTRY NotifyList;
  std::atomic<int> Requests[IRP_MJ_MAXIMUM_FUNCTION + 1];
  ACCESS_STATE LastAccessState{};
  std::atomic<int> CreatesWaitingForOplock{0};
  PDEVICE_OBJECT Storage = nullptr;
  PDEVICE_OBJECT Control = nullptr;
  PDEVICE_OBJECT Volume = nullptr;
  PDRIVER_OBJECT StorageDriver = nullptr;
  PDRIVER_OBJECT FsDriver = nullptr;
};
State& Fs();

// The file a file object opened.
File& FileOf(PFILE_OBJECT fo);

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens `name` (the file system answers any name); asserts success.
  PFILE_OBJECT Open(const char16_t* name, ACCESS_MASK access, USHORT share, ULONG options);
  NTSTATUS TryOpen(const char16_t* name, ACCESS_MASK access, USHORT share, ULONG options, PFILE_OBJECT* fo);
  // Closes a handle Open made.
  NTSTATUS Close(PFILE_OBJECT fo);
  // Reports a change to a full name whose last component starts at `finalAt` characters.
  void Report(const std::u16string& fullName, size_t finalAt, ULONG filter, ULONG action);
  std::vector<PFILE_OBJECT> open_;
};

}  // namespace testfs
