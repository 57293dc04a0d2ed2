// CDriveNoticeDialog: a dialog that shows one drive and refreshes what it
// shows when another program of the suite takes or releases that drive (the
// drive-lock notice that comes with WM_DEVICECHANGE). While this dialog's own
// run holds the drive, notices are ignored.
#pragma once

#include <afxwin.h>

#include <string>

// The drive letter the program's command-line arguments ask the dialog to
// show (the first character of the trimmed arguments, upper case), 0 for none.
char RequestedDriveLetter(const std::string& arguments);

class CDriveNoticeDialog : public CDialog {
 public:
  using CDialog::CDialog;

 protected:
  afx_msg BOOL OnDeviceChange(UINT eventType, DWORD_PTR data);

  // The letter of the drive shown, 0 for none.
  virtual char SelectedLetter() const = 0;
  // Whether this dialog's own run holds the drive.
  virtual bool OwnRunHoldsDrive() const = 0;
  // Another program took or released the drive shown.
  virtual void OnDriveNotice() = 0;

  DECLARE_MESSAGE_MAP()
};
