// The default behaviour of each kind of window: text, buttons, combo boxes,
// edit fields, progress bars and the dialog manager's keys and close box.
#include <algorithm>
#include <strings.h>

#include <cstring>

#include "ostrel/ui/cwnd.h"
#include "ui_core.h"
#include "ui_input.h"

namespace ostrel::ui {
namespace {

// Reported by EM_GETLIMITTEXT while the field's own textLimit is zero or negative, that is, until
// an EM_LIMITTEXT with a positive value is handled.
constexpr int kDefaultEditLimit = 30000;

// Handles the three text messages that every window kind shares. It sets *handled so DefaultProc
// knows whether to go on to the per-kind procedures; any other message leaves *handled false and
// returns 0.
LRESULT TextMessage(WindowRecord* rec, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
  *handled = true;
  switch (message) {
    case WM_SETTEXT:
      // A null lParam empties the text rather than leaving it unchanged.
      rec->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      return TRUE;
    case WM_GETTEXT: {
      // wParam is the buffer size including the terminator, so zero leaves no room even for that
      // and nothing is written.
      if (wParam == 0 || !lParam) return 0;
      // At most wParam-1 characters are copied so the terminator fits. With text "Hello" and
      // wParam 4, n is 3, the buffer gets "Hel" and 3 is returned.
      size_t n = std::min(rec->text.size(), static_cast<size_t>(wParam) - 1);
      std::memcpy(reinterpret_cast<char*>(lParam), rec->text.data(), n);
      reinterpret_cast<char*>(lParam)[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(rec->text.size());
  }
  *handled = false;
  return 0;
}

// Only check and style messages are stored here. BM_CLICK never arrives, because DefaultProc sends
// it to ClickButton after the lock is released.
LRESULT ButtonProc(WindowRecord* rec, UINT message, WPARAM wParam) {
  switch (message) {
    case BM_GETCHECK:
      return rec->check;
    case BM_SETCHECK:
      rec->check = static_cast<int>(wParam);
      return 0;
    case BM_GETSTATE:
      // The state is the stored check value alone.
      return rec->check;
    case BM_SETSTYLE:
      // Only the low 16 bits, the button type and flags, are replaced; upper window style bits
      // such as WS_VISIBLE are kept.
      rec->style = (rec->style & ~0xFFFFu) | (static_cast<DWORD>(wParam) & 0xFFFFu);
      return 0;
  }
  return 0;
}

// items and itemData are parallel vectors kept at equal length. curSel is either -1 or a valid
// index, and syncText copies the selected item into rec->text after each change of selection.
LRESULT ComboProc(WindowRecord* rec, UINT message, WPARAM wParam, LPARAM lParam) {
  // count is taken before any insertion or removal, so the count - 1 returned by CB_DELETESTRING
  // is the new count.
  const int count = static_cast<int>(rec->items.size());
  auto syncText = [rec] {
    rec->text = rec->curSel >= 0 && rec->curSel < static_cast<int>(rec->items.size()) ? rec->items[rec->curSel] : "";
  };
  switch (message) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      std::string s = lParam ? reinterpret_cast<const char*>(lParam) : "";
      int at = count;
      // A negative CB_INSERTSTRING index appends, as does CB_ADDSTRING without CBS_SORT.
      if (message == CB_INSERTSTRING && static_cast<int>(wParam) >= 0) {
        at = static_cast<int>(wParam);
        if (at > count) return CB_ERR;
      } else if (message == CB_ADDSTRING && (rec->style & CBS_SORT)) {
        // upper_bound places the new string after equal ones in case-sensitive std::string order.
        // Adding "B" to {"A","B","C"} gives index 2.
        at = static_cast<int>(std::upper_bound(rec->items.begin(), rec->items.end(), s) - rec->items.begin());
      }
      rec->items.insert(rec->items.begin() + at, s);
      rec->itemData.insert(rec->itemData.begin() + at, 0);
      // The same item stays selected when an insert lands at or before it. With selection 1 and an
      // insert at 1, the selection becomes 2, which is the same string, so the text needs no sync.
      if (rec->curSel >= at) ++rec->curSel;
      return at;
    }
    case CB_DELETESTRING: {
      int at = static_cast<int>(wParam);
      if (at < 0 || at >= count) return CB_ERR;
      rec->items.erase(rec->items.begin() + at);
      rec->itemData.erase(rec->itemData.begin() + at);
      // Deleting the selected item clears the selection, and syncText then clears the text.
      // Deleting an earlier item shifts the index down by one.
      if (rec->curSel == at) rec->curSel = -1;
      else if (rec->curSel > at) --rec->curSel;
      syncText();
      return count - 1;
    }
    case CB_RESETCONTENT:
      rec->items.clear();
      rec->itemData.clear();
      rec->curSel = -1;
      syncText();
      return 0;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return rec->curSel;
    case CB_SETCURSEL: {
      int at = static_cast<int>(static_cast<INT_PTR>(wParam));
      // Any index outside 0..count-1, such as -1, clears the selection and the text and returns
      // CB_ERR.
      rec->curSel = at >= 0 && at < count ? at : -1;
      syncText();
      return rec->curSel >= 0 ? rec->curSel : CB_ERR;
    }
    case CB_GETLBTEXT: {
      int at = static_cast<int>(wParam);
      if (at < 0 || at >= count || !lParam) return CB_ERR;
      // The caller's buffer must hold the item plus its terminator; CB_GETLBTEXTLEN gives the
      // length to size it.
      std::strcpy(reinterpret_cast<char*>(lParam), rec->items[at].c_str());
      return static_cast<LRESULT>(rec->items[at].size());
    }
    case CB_GETLBTEXTLEN: {
      int at = static_cast<int>(wParam);
      return at < 0 || at >= count ? CB_ERR : static_cast<LRESULT>(rec->items[at].size());
    }
    case CB_FINDSTRINGEXACT: {
      const char* s = reinterpret_cast<const char*>(lParam);
      int start = static_cast<int>(static_cast<INT_PTR>(wParam));
      // The search starts at the item after start and wraps round once through all count items,
      // comparing without regard to case. With count 3 and start 1 the order is 2, 0, 1, and any
      // negative start begins at 0. The loop does not run on an empty list or a null string, so
      // there is no modulo by zero.
      for (int k = 1; k <= count && s; ++k) {
        int i = ((start < 0 ? -1 : start) + k) % count;
        if (strcasecmp(rec->items[i].c_str(), s) == 0) return i;
      }
      return CB_ERR;
    }
    case CB_GETITEMDATA: {
      int at = static_cast<int>(wParam);
      return at < 0 || at >= count ? CB_ERR : static_cast<LRESULT>(rec->itemData[at]);
    }
    case CB_SETITEMDATA: {
      int at = static_cast<int>(wParam);
      if (at < 0 || at >= count) return CB_ERR;
      rec->itemData[at] = static_cast<DWORD_PTR>(lParam);
      return 0;
    }
  }
  return 0;
}

// Only the limit, the read-only flag, appended text and the line count are kept. EM_SETSEL and
// EM_LINESCROLL return TRUE and change nothing.
LRESULT EditProc(WindowRecord* rec, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case EM_LIMITTEXT:
      rec->textLimit = static_cast<int>(wParam);
      return 0;
    case EM_GETLIMITTEXT:
      return rec->textLimit > 0 ? rec->textLimit : kDefaultEditLimit;
    case EM_SETREADONLY:
      rec->readOnly = wParam != 0;
      // The flag and the ES_READONLY style bit are set together, so readers of either see the same
      // state.
      if (rec->readOnly) rec->style |= ES_READONLY; else rec->style &= ~ES_READONLY;
      return TRUE;
    case EM_REPLACESEL:
      // The caret stays at the end: the suite only appends.
      rec->text += lParam ? reinterpret_cast<const char*>(lParam) : "";
      return 0;
    case EM_GETLINECOUNT:
      // Lines are counted as newlines plus one, so empty text has one line and "a\nb\n" has three.
      return 1 + std::count(rec->text.begin(), rec->text.end(), '\n');
    case EM_SETSEL:
    case EM_LINESCROLL:
      return TRUE;
  }
  return 0;
}

// pos is kept inside the range whichever bound is larger. Each setter returns the position
// captured in old before the switch.
LRESULT ProgressProc(WindowRecord* rec, UINT message, WPARAM wParam, LPARAM lParam) {
  auto clampPos = [rec](int p) { return std::clamp(p, std::min(rec->rangeLow, rec->rangeHigh), std::max(rec->rangeLow, rec->rangeHigh)); };
  int old = rec->pos;
  switch (message) {
    case PBM_SETRANGE: {
      // The previous range is returned with low in the low word and high in the high word, taken
      // before the new bounds are stored.
      LRESULT prev = MAKELONG(rec->rangeLow, rec->rangeHigh);
      // PBM_SETRANGE carries 16-bit bounds in lParam, and the cast through short sign-extends
      // them, so 0xFFFF becomes -1.
      rec->rangeLow = static_cast<short>(LOWORD(lParam));
      rec->rangeHigh = static_cast<short>(HIWORD(lParam));
      // Narrowing the range pulls the current position into it: pos 80 with a new range of 0..50
      // becomes 50.
      rec->pos = clampPos(rec->pos);
      return prev;
    }
    case PBM_SETRANGE32: {
      LRESULT prev = MAKELONG(rec->rangeLow, rec->rangeHigh);
      rec->rangeLow = static_cast<int>(wParam);
      rec->rangeHigh = static_cast<int>(lParam);
      rec->pos = clampPos(rec->pos);
      return prev;
    }
    case PBM_GETRANGE:
      // A nonzero wParam asks for the low bound and zero asks for the high one.
      return wParam ? rec->rangeLow : rec->rangeHigh;
    case PBM_SETPOS:
      rec->pos = clampPos(static_cast<int>(wParam));
      return old;
    case PBM_DELTAPOS:
      rec->pos = clampPos(rec->pos + static_cast<int>(wParam));
      return old;
    case PBM_SETSTEP: {
      int prev = rec->step;
      rec->step = static_cast<int>(wParam);
      return prev;
    }
    case PBM_STEPIT:
      rec->pos += rec->step;
      // Example: with range 0..100, pos 95 and step 10, pos becomes 105, wraps to 0 + 5 = 5, and
      // the clamp leaves it there.
      if (rec->pos > rec->rangeHigh) rec->pos = rec->rangeLow + (rec->pos - rec->rangeHigh);  // wraps, as the control does
      rec->pos = clampPos(rec->pos);
      return old;
    case PBM_GETPOS:
      return rec->pos;
  }
  return 0;
}

}  // namespace

// The window lock is held only while the record is read and changed. Click, close and
// system-command handling run after the lock is released, because they call other routines or send
// further messages.
LRESULT DefaultProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Kind kind;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    // An unknown handle gets 0 and nothing else, not even the close handling below.
    if (!rec) return 0;
    kind = rec->kind;
    bool handled = false;
    LRESULT r = TextMessage(rec, message, wParam, lParam, &handled);
    // Of the text messages, only a handled WM_SETTEXT changes what is shown; the getters do not
    // notify.
    bool changes = handled && message == WM_SETTEXT;
    if (!handled) {
      // Assumed true for the per-kind messages and cleared below where a message only reads.
      changes = true;
      switch (kind) {
        case Kind::Button:
          if (message == BM_CLICK) {
            changes = false;
            break;
          }
          r = ButtonProc(rec, message, wParam);
          // handled comes from the message range, not from the procedure's return. Button messages
          // outside the range still pass through ButtonProc and then go on to the switch after the
          // lock.
          handled = message >= BM_GETCHECK && message <= BM_SETSTYLE;
          // Only check and style changes notify; reading the check or the state does not.
          changes = message == BM_SETCHECK || message == BM_SETSTYLE;
          break;
        case Kind::ComboBox:
          r = ComboProc(rec, message, wParam, lParam);
          // changes stays true here, so every combo message in the range notifies, reads such as
          // CB_GETCOUNT included.
          handled = message >= CB_ADDSTRING && message <= CB_FINDSTRINGEXACT;
          break;
        case Kind::Edit:
          r = EditProc(rec, message, wParam, lParam);
          handled = message >= EM_GETSEL && message <= EM_GETLIMITTEXT;
          break;
        case Kind::Progress:
          r = ProgressProc(rec, message, wParam, lParam);
          handled = message >= PBM_SETRANGE && message <= PBM_GETPOS;
          break;
        default:
          changes = false;
          break;
      }
    }
    if (handled) {
      // NotifyChanged runs while the lock is still held.
      if (changes) NotifyChanged(hwnd);
      return r;
    }
  }
  // These run without the lock, so they may reenter DefaultProc or take the lock themselves.
  switch (message) {
    case BM_CLICK:
      ClickButton(hwnd);
      return 0;
    case WM_CLOSE:
      // A dialog's close goes through its cancel-key handling instead of being destroyed directly;
      // every other kind is destroyed.
      if (kind == Kind::Dialog) {
        DialogCancelKey(hwnd);
      } else {
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are masked before comparing. A close chosen from the
      // system menu becomes a WM_CLOSE sent to the same window.
      if ((wParam & 0xFFF0) == SC_CLOSE) SendToWindow(hwnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_DEVICECHANGE:
      // Device-change notices are accepted with TRUE.
      return TRUE;
    case WM_QUERYDRAGICON:
    case WM_PAINT:
    case WM_TIMER:
      return 0;
  }
  return 0;
}

}  // namespace ostrel::ui
