// Drive types and volume information for the shell's view of drives, and the
// shell's change notice.
#include <atomic>
#include <cctype>
#include <mutex>

#include "drive/drive_letter.h"
#include "ostrel/mmc/drive_store.h"
#include "shlobj.h"

namespace {

char RootLetter(LPCSTR root) {
  // Accepts "E:", "E:\\" or "E:/" with a letter of either case. Anything else gives 0, for example
  // "E:\\x" or "1:".
  if (!root || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':') return 0;
  if (root[2] != 0 && !((root[2] == '\\' || root[2] == '/') && root[3] == 0)) return 0;
  return CDriveLetter::From(root[0]).Char();
}

std::mutex g_noticeMu;
std::vector<ostrel::com::ChangeNotice> g_notices;
std::atomic<UINT> g_errorMode{0};

}  // namespace

UINT GetDriveTypeA(LPCSTR root) {
  const char letter = RootLetter(root);
  if (letter == 0) return DRIVE_NO_ROOT_DIR;
  // Only a letter the drive store finds counts as a drive, and it is always an optical one.
  return ostrel::mmc::FindDrive(letter) ? DRIVE_CDROM : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD, LPDWORD, LPDWORD,
                           LPSTR fileSystemName, DWORD fileSystemNameSize) {
  if (volumeName && volumeNameSize) volumeName[0] = 0;
  if (fileSystemName && fileSystemNameSize) fileSystemName[0] = 0;
  const char letter = RootLetter(root);
  if (letter == 0 || !ostrel::mmc::FindDrive(letter)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  ostrel::mmc::CDriveSession session(letter);
  // Both outcomes fail. A session that does not open counts as having no disc, giving
  // ERROR_NOT_READY.
  SetLastError(session.Valid() && session.Disc() ? ERROR_UNRECOGNIZED_VOLUME : ERROR_NOT_READY);
  return FALSE;
}

// Stores the mode atomically and returns the previous one.
UINT SetErrorMode(UINT mode) { return g_errorMode.exchange(mode); }

void SHChangeNotify(LONG event, UINT flags, const void*, const void*) {
  std::lock_guard<std::mutex> g(g_noticeMu);
  // Only the event and flags are kept; both items are ignored.
  g_notices.push_back({event, flags});
}

std::vector<ostrel::com::ChangeNotice> ostrel::com::ChangeNotices() {
  std::lock_guard<std::mutex> g(g_noticeMu);
  // Returns a copy taken under the lock, so the caller can read it while new notices arrive.
  return g_notices;
}
