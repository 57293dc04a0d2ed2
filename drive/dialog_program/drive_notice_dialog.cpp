#include "drive_notice_dialog.h"

#include "drive/drive_letter.h"
#include "drive/drive_lock.h"

char RequestedDriveLetter(const std::string& arguments) {
  // Only the arguments count. Without any, no drive is asked for: the text of
  // the program's own path (which may hold blanks) never picks a drive.
  CString text(arguments.c_str());
  text.Trim();
  if (text.IsEmpty()) return 0;
  return CDriveLetter::From(text[0]).Char();
}

BEGIN_MESSAGE_MAP(CDriveNoticeDialog, CDialog)
  ON_WM_DEVICECHANGE()
END_MESSAGE_MAP()

BOOL CDriveNoticeDialog::OnDeviceChange(UINT eventType, DWORD_PTR data) {
  char letter = 0;
  bool taken = false;
  if (data != 0 &&
      ReadDriveLockNotice(eventType, reinterpret_cast<const void*>(data), sizeof(DriveLockBroadcast), &letter,
                          &taken) &&
      !OwnRunHoldsDrive() && SameDrive(SelectedLetter(), letter))
    OnDriveNotice();
  return CDialog::OnDeviceChange(eventType, data);
}
