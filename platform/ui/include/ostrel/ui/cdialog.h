// Dialogs built from dialog templates, and data exchange with their controls.
//
// A dialog template is the resource "DIALOG <id>" of the program's catalog,
// close to a resource-script dialog (coordinates in dialog units):
//   CAPTION "Format Disc"
//   SIZE 260, 180
//   STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
//   COMBOBOX 1000, 10, 10, 150, 80, CBS_DROPDOWNLIST | WS_TABSTOP
//   GROUPBOX "Format Types", 1008, 10, 30, 120, 40
//   AUTORADIOBUTTON "Quick format", 1012, 16, 42, 80, 10, WS_GROUP
//   AUTOCHECKBOX "Verify after format", 1021, 16, 60, 100, 10
//   EDITTEXT 1015, 60, 80, 100, 12, ES_AUTOHSCROLL
//   LTEXT "Label:", 1014, 10, 82, 40, 10        (also CTEXT, RTEXT)
//   PUSHBUTTON "Begin", 1041, 10, 150, 50, 14   (also DEFPUSHBUTTON)
//   CONTROL "", 1001, "msctls_progress32", WS_BORDER, 10, 130, 240, 10
// Flags are the style names of the Win32 headers joined with "|"; "NOT X"
// removes X. Controls are visible unless "NOT WS_VISIBLE" is given.
#pragma once

#include <string>
#include <vector>

#include "ostrel/ui/cwnd.h"

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  HWND PrepareCtrl(int id);
  HWND PrepareEditCtrl(int id);
  // Ends the exchange as failed: UpdateData returns FALSE.
  [[noreturn]] void Fail();

  HWND m_hWndLastControl = nullptr;
  BOOL m_bEditLastControl = FALSE;
};

// Radio group starting at `firstId` (up to the next control with WS_GROUP):
// index of the checked button, -1 when none.
void DDX_Radio(CDataExchange* dx, int firstId, int& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, CString& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_CBString(CDataExchange* dx, int id, CString& value);
// Binds `control` to the dialog's control `id`: its messages then go to it.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// Loading: limits what the user can type; saving: refuses a longer text.
void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars);

namespace ostrel::ui {
struct DialogTemplate;
}

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId = 0, CWnd* parent = nullptr);
  ~CDialog() override;

  // Runs the dialog modally; the value passed to EndDialog, -1 when the
  // template cannot be found or the dialog cannot be made.
  virtual INT_PTR DoModal();
  // Creates the dialog modeless; shown when its template has WS_VISIBLE.
  virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
  void EndDialog(int result);
  BOOL UpdateData(BOOL saveAndValidate = TRUE);
  void NextDlgCtrl() {}
  void GotoDlgCtrl(CWnd* control) {}

  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  BOOL OnCmdMsg(UINT id, int code, CCmdUI* cmdUI) override;

  UINT m_nIDHelp = 0;
  CWnd* m_pParentWnd = nullptr;

  // Builds the dialog window and its controls from the template.
  BOOL CreateFromTemplate(UINT templateId, CWnd* parent, bool modal);
  // The same from a template already parsed (a template held as data rather
  // than found by id, as a property page's may be).
  BOOL CreateFromParsedTemplate(const ostrel::ui::DialogTemplate& t, CWnd* parent, bool modal);

 protected:
  virtual void DoDataExchange(CDataExchange* dx) {}
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

  UINT m_nIDTemplate = 0;
  bool m_modal = false;
  bool m_ended = false;
  int m_nModalResult = -1;

  DECLARE_MESSAGE_MAP()
};

namespace ostrel::ui {

struct DialogControlTemplate {
  std::string className;  // "BUTTON", "STATIC", "EDIT", "COMBOBOX", "msctls_progress32"
  std::string text;
  int id = 0;
  DWORD style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
};

struct DialogTemplate {
  std::string caption;
  DWORD style = 0;
  int cx = 0, cy = 0;
  std::vector<DialogControlTemplate> controls;
};

// Parses a dialog template; false with a reason for a malformed one.
bool ParseDialogTemplate(const std::string& text, DialogTemplate* out, std::string* error);
// Dialog units to pixels (a 6 x 13 pixel character cell).
RECT MapDialogUnits(int x, int y, int cx, int cy);

}  // namespace ostrel::ui
