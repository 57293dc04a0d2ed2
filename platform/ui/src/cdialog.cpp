/*
 * Builds dialogs from template resources and runs them either modally or modeless. A template is
 * parsed into a dialog window record with one child record per control, and WM_INITDIALOG is sent
 * to it synchronously. A modal dialog then runs a nested message loop until EndDialog, working on
 * the window's own thread, sets m_ended. While that loop runs, the owner's top-level record counts
 * one more modal blocker. DoDataExchange runs inside UpdateData, where CDataExchange::Fail throws
 * a private exception that UpdateData turns into FALSE, so OnOK keeps the dialog open when
 * exchange fails.
 */
#include "ostrel/ui/cdialog.h"

#include "ostrel/ui/cwinapp.h"
#include "ui_core.h"

using namespace ostrel::ui;

namespace {
struct DataExchangeFailure {};

// Counts a modal window in front of `owner`'s top-level window.
void Block(HWND owner, int delta) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  if (WindowRecord* rec = FindRecord(TopLevelOf(owner))) rec->modalBlockers += delta;
}
}  // namespace

BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, &CDialog::OnOK)
  ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_pParentWnd(parent), m_nIDTemplate(templateId) {}

CDialog::~CDialog() {
  if (m_hWnd) DestroyWindow();
}

BOOL CDialog::CreateFromTemplate(UINT templateId, CWnd* parent, bool modal) {
  std::string text, error;
  DialogTemplate t;
  if (!LoadResourceText("DIALOG", templateId, &text) || !ParseDialogTemplate(text, &t, &error)) return FALSE;
  m_nIDTemplate = templateId;
  return CreateFromParsedTemplate(t, parent, modal);
}

// Resets the end state so one dialog object can be shown again. Without a parent, the main window
// owns the dialog unless it is the dialog itself. WS_VISIBLE is stripped so nothing shows before
// WM_INITDIALOG; the dialog is shown afterwards only if OnInitDialog did not end it.
BOOL CDialog::CreateFromParsedTemplate(const DialogTemplate& t, CWnd* parent, bool modal) {
  m_modal = modal;
  m_ended = false;
  m_nModalResult = -1;
  if (parent) m_pParentWnd = parent;
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  if (!owner && AfxGetMainWnd() && AfxGetMainWnd() != this) owner = AfxGetMainWnd()->m_hWnd;
  RECT size = MapDialogUnits(0, 0, t.cx, t.cy);
  HWND hwnd = CreateWindowRecord(Kind::Dialog, t.caption, t.style & ~WS_VISIBLE, size, owner, 0, this);
  if (!hwnd) return FALSE;
  for (const auto& c : t.controls) {
    RECT r = MapDialogUnits(c.x, c.y, c.cx, c.cy);
    CreateWindowRecord(KindFromClassName(c.className, c.style), c.text, c.style | WS_CHILD, r, hwnd, c.id, nullptr);
  }
  SendToWindow(hwnd, WM_INITDIALOG, 0, 0);
  if (m_hWnd && !m_ended && (modal || (t.style & WS_VISIBLE))) ShowWindow(SW_SHOW);
  return m_hWnd != nullptr;
}

// The owner is blocked before creation, so it already counts as behind a modal window while
// OnInitDialog runs; a failed load undoes the block.
INT_PTR CDialog::DoModal() {
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : (AfxGetMainWnd() && AfxGetMainWnd() != this ? AfxGetMainWnd()->m_hWnd : nullptr);
  if (owner) Block(owner, +1);
  if (!CreateFromTemplate(m_nIDTemplate, m_pParentWnd, true)) {
    if (owner) Block(owner, -1);
    return -1;
  }
  // Returns once EndDialog has run or the window was destroyed some other way; in the second case
  // the result stays -1.
  RunNestedLoop([this] { return m_ended || !m_hWnd; });
  if (m_hWnd) {
    ShowWindow(SW_HIDE);
    DestroyWindow();
  }
  if (owner) Block(owner, -1);
  return m_nModalResult;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) { return CreateFromTemplate(templateId, parent, false); }

// Runs on the thread that owns the window and wakes that thread's queue, so a nested loop in
// DoModal rechecks m_ended.
void CDialog::EndDialog(int result) {
  if (!m_hWnd) return;
  CallOnOwner(m_hWnd, [this, result]() -> LRESULT {
    m_nModalResult = result;
    m_ended = true;
    ShowWindow(SW_HIDE);
    CurrentQueue()->Wake();
    return 0;
  });
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  try {
    DoDataExchange(&dx);
  } catch (const DataExchangeFailure&) {
    return FALSE;
  }
  return TRUE;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// Only command and update-UI codes go on to the application; any other unhandled code gives FALSE.
BOOL CDialog::OnCmdMsg(UINT id, int code, CCmdUI* cmdUI) {
  if (CWnd::OnCmdMsg(id, code, cmdUI)) return TRUE;
  // Commands the dialog does not handle go to the application object.
  CWinApp* app = AfxGetApp();
  return app && (code == CN_COMMAND || code == static_cast<int>(CN_UPDATE_COMMAND_UI)) ? app->OnCmdMsg(id, code, cmdUI)
                                                                                       : FALSE;
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return TRUE;
  }
  return CWnd::OnWndMsg(message, wParam, lParam, result);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return DefaultProc(m_hWnd, message, wParam, lParam);
}

// ---- data exchange ----

void CDataExchange::Fail() { throw DataExchangeFailure{}; }

HWND CDataExchange::PrepareCtrl(int id) {
  HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
  m_hWndLastControl = control;
  m_bEditLastControl = FALSE;
  return control;
}

HWND CDataExchange::PrepareEditCtrl(int id) {
  HWND control = PrepareCtrl(id);
  m_bEditLastControl = TRUE;
  return control;
}
