// Data exchange between dialog members and controls.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "ostrel/ui/cdialog.h"
#include "ostrel/ui/cwinapp.h"
#include "ui_core.h"
#include "ui_input.h"

using namespace ostrel::ui;

namespace {

// Reads the length first and builds the string from the count actually copied.
CString ControlText(HWND control) {
  int n = static_cast<int>(::SendMessageA(control, WM_GETTEXTLENGTH, 0, 0));
  std::string buffer(static_cast<size_t>(n) + 1, '\0');
  int got = ::GetWindowTextA(control, buffer.data(), n + 1);
  return CString(buffer.data(), got);
}

// Uses the resource prompt, or the English fallback if that fails to load. A non-negative value is
// inserted into the text, which is then shown in a message box before dx->Fail().
void FailWithMessage(CDataExchange* dx, UINT stringId, const char* fallback, int value = -1) {
  CString format;
  if (!format.LoadString(stringId)) format = fallback;
  CString text;
  if (value >= 0) {
    // The class library's prompts take their number as "%1".
    format.Replace("%1", "%d");
    // For example, "Please enter no more than %1 characters." with 40 becomes "Please enter no
    // more than 40 characters."
    text.Format(format, value);
  } else {
    text = format;
  }
  AfxMessageBox(text, MB_ICONEXCLAMATION);
  dx->Fail();
}

template <typename T>
void ExchangeNumber(CDataExchange* dx, int id, T& value, bool isSigned) {
  HWND control = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate) {
    CString text = ControlText(control);
    text.Trim();
    // errno is cleared so that an out-of-range number, reported through ERANGE, can be detected.
    errno = 0;
    char* end = nullptr;
    long long v = isSigned ? std::strtoll(text, &end, 10) : static_cast<long long>(std::strtoull(text, &end, 10));
    // A leading minus is refused in unsigned mode because strtoull would otherwise accept "-1" and
    // wrap it to the largest value.
    if (text.IsEmpty() || *end || errno || (!isSigned && text[0] == '-'))
      FailWithMessage(dx, 0xF113u, isSigned ? "Please enter an integer." : "Please enter a positive integer.");
    value = static_cast<T>(v);
  } else {
    // In the loading direction, the member's value is written into the control as decimal text.
    std::string s = std::to_string(value);
    ::SetWindowTextA(control, s.c_str());
  }
}

}  // namespace

void DDX_Radio(CDataExchange* dx, int firstId, int& value) {
  HWND first = dx->PrepareCtrl(firstId);
  if (!first) return;
  auto group = GroupOf(first);
  // The group runs from the first button to the next control with WS_GROUP.
  auto at = std::find(group.begin(), group.end(), first);
  // The buttons from the first one to the end of its group take part.
  std::vector<HWND> buttons(at, group.end());
  // When saving, -1 remains if no radio button is checked.
  if (dx->m_bSaveAndValidate) value = -1;
  int index = 0;
  for (HWND b : buttons) {
    {
      std::lock_guard<std::recursive_mutex> g(WindowLock());
      WindowRecord* rec = FindRecord(b);
      DWORD type = rec ? rec->style & BS_TYPEMASK : 0;
      // Controls other than radio buttons are skipped and take no index. For a radio, a checkbox
      // and another radio, the radios get indexes 0 and 1.
      if (!rec || rec->kind != Kind::Button || (type != BS_AUTORADIOBUTTON && type != BS_RADIOBUTTON)) continue;
    }
    if (dx->m_bSaveAndValidate) {
      if (::SendMessageA(b, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
    } else {
      ::SendMessageA(b, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    ++index;
  }
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
  HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = static_cast<int>(::SendMessageA(control, BM_GETCHECK, 0, 0));
  else
    ::SendMessageA(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
  HWND control = dx->PrepareEditCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = ControlText(control);
  else
    ::SetWindowTextA(control, value);
}

void DDX_Text(CDataExchange* dx, int id, int& value) { ExchangeNumber(dx, id, value, true); }
void DDX_Text(CDataExchange* dx, int id, UINT& value) { ExchangeNumber(dx, id, value, false); }

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
  HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    index = static_cast<int>(::SendMessageA(control, CB_GETCURSEL, 0, 0));
  else
    ::SendMessageA(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDX_CBString(CDataExchange* dx, int id, CString& value) {
  HWND control = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) {
    value = ControlText(control);
  } else {
    // If no item matches, CB_ERR (-1) is passed to CB_SETCURSEL, which clears the selection.
    LRESULT at = ::SendMessageA(control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(value.GetString()));
    ::SendMessageA(control, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
  }
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // A control that already has a handle is left as it is; a failed lookup leaves it unbound.
  if (control.m_hWnd) return;  // bound already
  HWND hwnd = dx->PrepareCtrl(id);
  if (hwnd) control.Attach(hwnd);
}

void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars) {
  if (dx->m_bSaveAndValidate) {
    // When saving, text that is too long fails with the limit shown in the prompt. When loading,
    // the limit is applied to the last prepared control if that control is an edit control.
    if (value.GetLength() > maxChars)
      FailWithMessage(dx, AFX_IDP_PARSE_STRING_SIZE, "Please enter no more than %1 characters.", maxChars);
  } else if (dx->m_hWndLastControl && dx->m_bEditLastControl) {
    ::SendMessageA(dx->m_hWndLastControl, EM_LIMITTEXT, static_cast<WPARAM>(maxChars), 0);
  }
}
