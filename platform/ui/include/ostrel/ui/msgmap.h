// Command targets and message maps.
//
// A class that handles messages declares DECLARE_MESSAGE_MAP() and lists its
// handlers between BEGIN_MESSAGE_MAP(CThis, CBase) and END_MESSAGE_MAP().
// Handlers are named as member pointers, e.g. ON_BN_CLICKED(1041, &CDlg::OnBegin).
// A message goes to the first entry that matches, searching the class's own
// map and then its bases' maps.
#pragma once

#include "ostrel/ui/ui_defs.h"

#define afx_msg

class CCmdTarget;
class CCmdUI;

// Special notification codes of command routing.
#define CN_COMMAND 0
#define CN_UPDATE_COMMAND_UI 0xFFFFFFFFu

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  UINT nCode;
  UINT nID;
  UINT nLastID;
  // Calls the handler; true when it handled the message (*result its value).
  BOOL (*pfn)(CCmdTarget* target, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

class CObject {
 public:
  virtual ~CObject() = default;
};

class CCmdTarget : public CObject {
 public:
  // Routes a command (or its update pass, code CN_UPDATE_COMMAND_UI with
  // `cmdUI`) to this object's map. True when a handler took it.
  virtual BOOL OnCmdMsg(UINT id, int code, CCmdUI* cmdUI);

  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

 protected:
  // The first entry of this object's maps that matches.
  const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
};

// The state of one command's user-interface element during an update pass.
class CCmdUI {
 public:
  UINT m_nID = 0;
  UINT m_nIndex = 0;
  HMENU m_hMenu = nullptr;
  CCmdTarget* m_pOther = nullptr;
  BOOL m_bEnableChanged = FALSE;
  virtual ~CCmdUI() = default;
  virtual void Enable(BOOL on = TRUE);
  virtual void SetCheck(int check = 1);
  virtual void SetText(LPCSTR text);
};

#define DECLARE_MESSAGE_MAP()                     \
 protected:                                       \
  static const AFX_MSGMAP* GetThisMessageMap();   \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                   \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                \
    [[maybe_unused]] typedef theClass ThisClass;                                   \
    typedef baseClass TheBaseClass;                                                \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                          \
  {0, 0, 0, 0, nullptr}                                                            \
  }                                                                                \
  ;                                                                                \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                              \
  }

#define OSTREL_SELF static_cast<ThisClass*>(target)
#define OSTREL_ENTRY(msg, code, first, last, body)                                    \
  {msg, static_cast<UINT>(code), static_cast<UINT>(first), static_cast<UINT>(last),   \
   [](CCmdTarget * target, WPARAM wParam, LPARAM lParam, LRESULT * result) -> BOOL { \
     (void)target; (void)wParam; (void)lParam; (void)result;                          \
     body;                                                                            \
     return TRUE;                                                                     \
   }},

// Commands and control notifications.
#define ON_COMMAND(id, fn) OSTREL_ENTRY(WM_COMMAND, CN_COMMAND, id, id, (OSTREL_SELF->*(fn))())
#define ON_COMMAND_RANGE(first, last, fn) \
  OSTREL_ENTRY(WM_COMMAND, CN_COMMAND, first, last, (OSTREL_SELF->*(fn))(LOWORD(wParam)))
#define ON_CONTROL(code, id, fn) OSTREL_ENTRY(WM_COMMAND, code, id, id, (OSTREL_SELF->*(fn))())
#define ON_CONTROL_RANGE(code, first, last, fn) \
  OSTREL_ENTRY(WM_COMMAND, code, first, last, (OSTREL_SELF->*(fn))(LOWORD(wParam)))
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_CBN_SELCHANGE(id, fn) ON_CONTROL(CBN_SELCHANGE, id, fn)
#define ON_CBN_SELENDOK(id, fn) ON_CONTROL(CBN_SELENDOK, id, fn)
#define ON_CBN_DROPDOWN(id, fn) ON_CONTROL(CBN_DROPDOWN, id, fn)
#define ON_EN_CHANGE(id, fn) ON_CONTROL(EN_CHANGE, id, fn)
#define ON_UPDATE_COMMAND_UI(id, fn) \
  OSTREL_ENTRY(WM_COMMAND, CN_UPDATE_COMMAND_UI, id, id, (OSTREL_SELF->*(fn))(reinterpret_cast<CCmdUI*>(lParam)))
#define ON_UPDATE_COMMAND_UI_RANGE(first, last, fn)        \
  OSTREL_ENTRY(WM_COMMAND, CN_UPDATE_COMMAND_UI, first, last, \
               (OSTREL_SELF->*(fn))(reinterpret_cast<CCmdUI*>(lParam)))

// Window messages.
#define ON_MESSAGE(msg, fn) OSTREL_ENTRY(msg, 0, 0, 0, *result = (OSTREL_SELF->*(fn))(wParam, lParam))
#define ON_WM_CREATE() \
  OSTREL_ENTRY(WM_CREATE, 0, 0, 0, *result = OSTREL_SELF->OnCreate(reinterpret_cast<LPCREATESTRUCT>(lParam)))
#define ON_WM_DESTROY() OSTREL_ENTRY(WM_DESTROY, 0, 0, 0, OSTREL_SELF->OnDestroy())
#define ON_WM_CLOSE() OSTREL_ENTRY(WM_CLOSE, 0, 0, 0, OSTREL_SELF->OnClose())
#define ON_WM_PAINT() OSTREL_ENTRY(WM_PAINT, 0, 0, 0, OSTREL_SELF->OnPaint())
#define ON_WM_TIMER() OSTREL_ENTRY(WM_TIMER, 0, 0, 0, OSTREL_SELF->OnTimer(static_cast<UINT_PTR>(wParam)))
#define ON_WM_QUERYDRAGICON() \
  OSTREL_ENTRY(WM_QUERYDRAGICON, 0, 0, 0, *result = reinterpret_cast<LRESULT>(OSTREL_SELF->OnQueryDragIcon()))
#define ON_WM_SYSCOMMAND() \
  OSTREL_ENTRY(WM_SYSCOMMAND, 0, 0, 0, OSTREL_SELF->OnSysCommand(static_cast<UINT>(wParam), lParam))
#define ON_WM_DEVICECHANGE()                                                                  \
  OSTREL_ENTRY(WM_DEVICECHANGE, 0, 0, 0,                                                     \
               *result = OSTREL_SELF->OnDeviceChange(static_cast<UINT>(wParam), static_cast<DWORD_PTR>(lParam)))
#define ON_WM_SHOWWINDOW() \
  OSTREL_ENTRY(WM_SHOWWINDOW, 0, 0, 0, OSTREL_SELF->OnShowWindow(static_cast<BOOL>(wParam), static_cast<UINT>(lParam)))
