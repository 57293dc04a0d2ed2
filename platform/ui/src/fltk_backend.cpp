// The real backend: every dialog and frame as an FLTK window on the
// interface thread, message boxes as small modal windows, popup menus.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Multiline_Input.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Round_Button.H>
#include <FL/fl_draw.H>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <list>

#include "ostrel/clock.h"
#include "ostrel/ui/cwnd.h"
#include "ostrel/ui/testing.h"
#include "ui_core.h"
#include "ui_input.h"

namespace ostrel::ui {
namespace {

// FLTK draws "@..." as symbols and "&x" as a shortcut; Windows texts use "&"
// the same way, so only "@" needs escaping.
std::string Label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '@') out += '@';
    out += c;
  }
  return out;
}

HWND HwndOf(Fl_Widget* w) { return static_cast<HWND>(w->user_data()); }

void OnWidget(Fl_Widget* w, void*) {
  HWND hwnd = HwndOf(w);
  if (!UserCanReach(hwnd)) return;
  Kind kind;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (!rec) return;
    kind = rec->kind;
  }
  switch (kind) {
    case Kind::Button:
      ClickButton(hwnd);
      break;
    case Kind::ComboBox:
      SelectComboItem(hwnd, static_cast<Fl_Choice*>(w)->value());
      break;
    case Kind::Edit:
      TypeIntoEdit(hwnd, static_cast<Fl_Input*>(w)->value());
      break;
    default:
      break;
  }
  NotifyChanged(hwnd);  // a widget that changed itself follows the record again
}

void OnWindowClose(Fl_Widget* w, void*) {
  HWND hwnd = HwndOf(w);
  if (UserCanReach(hwnd)) SendToWindow(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
}

struct BoxWindow {
  Fl_Double_Window* window = nullptr;
};

class FltkBackend : public Backend {
 public:
  const char* Name() const override { return "fltk"; }

  void Created(HWND hwnd) override {
    Adopt();
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (!rec) return;
    const int x = rec->rect.left, y = rec->rect.top;
    const int w = std::max<int>(rec->rect.right - rec->rect.left, 1), h = std::max<int>(rec->rect.bottom - rec->rect.top, 1);
    Fl_Widget* widget = nullptr;
    if (!(rec->style & WS_CHILD)) {
      auto* win = new Fl_Double_Window(w, h);
      win->end();
      win->callback(OnWindowClose);
      widget = win;
    } else {
      WindowRecord* parent = FindRecord(rec->parent);
      auto* group = parent ? static_cast<Fl_Group*>(parent->backendData) : nullptr;
      if (!group) return;
      group->begin();
      switch (rec->kind) {
        case Kind::Button: {
          DWORD type = rec->style & BS_TYPEMASK;
          if (type == BS_GROUPBOX) {
            auto* box = new Fl_Box(FL_ENGRAVED_FRAME, x, y, w, h, nullptr);
            box->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
            widget = box;
          } else if (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) {
            widget = new Fl_Check_Button(x, y, w, h);
          } else if (type == BS_AUTORADIOBUTTON || type == BS_RADIOBUTTON) {
            widget = new Fl_Round_Button(x, y, w, h);
          } else {
            widget = new Fl_Button(x, y, w, h);
          }
          break;
        }
        case Kind::ComboBox:
          widget = new Fl_Choice(x, y, w, std::min(h, 24));
          break;
        case Kind::Edit:
          widget = (rec->style & ES_MULTILINE) ? new Fl_Multiline_Input(x, y, w, h) : new Fl_Input(x, y, w, h);
          widget->when(FL_WHEN_CHANGED);
          break;
        case Kind::Progress: {
          auto* p = new Fl_Progress(x, y, w, h);
          p->selection_color(FL_BLUE);
          widget = p;
          break;
        }
        default: {
          auto* box = new Fl_Box(x, y, w, h);
          box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
          widget = box;
          break;
        }
      }
      group->end();
      if (rec->kind != Kind::Static && rec->kind != Kind::Window) widget->callback(OnWidget);
    }
    widget->user_data(hwnd);
    rec->backendData = widget;
    Sync(rec, widget);
  }

  void Changed(HWND hwnd) override {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (rec && rec->backendData) Sync(rec, static_cast<Fl_Widget*>(rec->backendData));
  }

  void Destroying(HWND hwnd) override {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (!rec || !rec->backendData) return;
    auto* widget = static_cast<Fl_Widget*>(rec->backendData);
    rec->backendData = nullptr;
    for (HWND c : rec->children)
      if (WindowRecord* child = FindRecord(c)) child->backendData = nullptr;  // deleted with their window
    widget->hide();
    Fl_Group* parent = widget->parent();
    if (parent) parent->remove(widget);
    Fl::delete_widget(widget);
    // A window that goes away leaves the screen now, even when no event loop
    // of this thread runs again to send the request to the server.
    if (!parent) Fl::flush();
  }

  void Wait(MessageQueue& queue, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
            const std::function<bool()>& ready) override {
    if (queue.threadId != gui_) {
      Clock::Instance().WaitUntil(lock, queue.cv, deadlineMs, ready);
      return;
    }
    while (!ready()) {
      uint64_t now = Clock::Instance().NowMs();
      if (deadlineMs != Clock::kForever && now >= deadlineMs) return;
      double seconds = deadlineMs == Clock::kForever ? 0.05 : std::min(0.05, (deadlineMs - now) / 1000.0);
      lock.unlock();
      Fl::wait(seconds);
      lock.lock();
    }
  }

  void Wake(MessageQueue& queue) override {
    if (queue.threadId == gui_) Fl::awake();
  }

  void ShowMessageBox(const std::shared_ptr<MessageBoxState>& box) override {
    OnGui([this, box] { BuildBox(box); });
  }

  void CloseMessageBox(const std::shared_ptr<MessageBoxState>& box) override {
    OnGui([this, box] {
      answers_.remove_if([&](const auto& a) { return a.first == box; });
      auto* w = static_cast<Fl_Double_Window*>(box->backendData);
      box->backendData = nullptr;
      if (w) {
        w->hide();
        Fl::delete_widget(w);
      }
    });
  }

  UINT TrackPopupMenu(HMENU menu, HWND owner) override {
    std::vector<Fl_Menu_Item> items;
    std::vector<std::string> labels;
    auto all = testing::MenuItems(menu);
    labels.reserve(64);
    std::function<void(const std::vector<testing::MenuItemState>&)> add = [&](const auto& list) {
      for (const auto& it : list) {
        if (it.separator) {
          if (!items.empty()) items.back().flags |= FL_MENU_DIVIDER;
          continue;
        }
        labels.push_back(Label(it.text));
        Fl_Menu_Item m{};
        m.text = labels.back().c_str();
        m.user_data_ = reinterpret_cast<void*>(static_cast<uintptr_t>(it.id));
        m.flags = (it.enabled ? 0 : FL_MENU_INACTIVE) | (it.popup ? FL_SUBMENU : 0);
        items.push_back(m);
        if (it.popup) {
          add(it.children);
          items.push_back(Fl_Menu_Item{});
        }
      }
    };
    add(all);
    items.push_back(Fl_Menu_Item{});
    const Fl_Menu_Item* chosen = items.front().popup(Fl::event_x(), Fl::event_y());
    return chosen ? static_cast<UINT>(reinterpret_cast<uintptr_t>(chosen->user_data_)) : 0;
  }

  bool ClickWidget(HWND control) override {
    Fl_Widget* w;
    Fl_Window* win;
    {
      std::lock_guard<std::recursive_mutex> g(WindowLock());
      WindowRecord* rec = FindRecord(control);
      if (!rec || !rec->backendData) return false;
      w = static_cast<Fl_Widget*>(rec->backendData);
      win = w->window();
    }
    if (!win || !w->visible_r()) return false;
    Fl::e_x = w->x() + w->w() / 2;
    Fl::e_y = w->y() + w->h() / 2;
    Fl::e_x_root = win->x() + Fl::e_x;
    Fl::e_y_root = win->y() + Fl::e_y;
    Fl::e_keysym = FL_Button + FL_LEFT_MOUSE;
    Fl::e_state = FL_BUTTON1;
    Fl::e_clicks = 0;
    Fl::e_is_click = 1;
    Fl::handle(FL_PUSH, win);
    Fl::e_state = 0;
    Fl::handle(FL_RELEASE, win);
    return true;
  }

  bool ChooseFromShownMenu(int index, const std::string& imagePath) override {
    // The menu runs its own loop on the toolkit's thread; the work is handed
    // to that loop, which runs it between events.
    struct Job {
      int index;
      std::string path;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false, ok = false;
    };
    auto job = std::make_shared<Job>();
    job->index = index;
    job->path = imagePath;
    auto* held = new std::shared_ptr<Job>(job);
    Fl::awake([](void* data) {
      std::unique_ptr<std::shared_ptr<Job>> held(static_cast<std::shared_ptr<Job>*>(data));
      Job& j = **held;
      Fl_Window* menu = Fl::grab();
      bool ok = menu && menu->shown();
      if (ok && !j.path.empty()) {
        menu->redraw();
        Fl::flush();
        ok = SaveShownWindow(menu, j.path);
      }
      if (ok && j.index >= 0) {
        Fl::e_state = 0;
        Fl::e_text = const_cast<char*>("");
        Fl::e_length = 0;
        for (int i = 0; i <= j.index; ++i) {
          Fl::e_keysym = FL_Down;
          Fl::handle(FL_KEYBOARD, menu);
        }
        Fl::e_keysym = FL_Enter;
        Fl::handle(FL_KEYBOARD, menu);
      }
      std::lock_guard<std::mutex> g(j.mu);
      j.ok = ok;
      j.done = true;
      j.cv.notify_all();
    }, held);
    std::unique_lock<std::mutex> l(job->mu);
    job->cv.wait_for(l, std::chrono::seconds(5), [&] { return job->done; });
    return job->done && job->ok;
  }

  bool SaveImage(HWND window, const std::string& path) override {
    Fl_Window* win;
    {
      std::lock_guard<std::recursive_mutex> g(WindowLock());
      WindowRecord* rec = FindRecord(window);
      if (!rec || !rec->backendData) return false;
      win = static_cast<Fl_Widget*>(rec->backendData)->as_window();
    }
    if (!win || !win->shown()) return false;
    win->redraw();
    Fl::flush();
    return SaveShownWindow(win, path);
  }

 private:
  // The window's pixels as the server holds them, as a binary PPM.
  static bool SaveShownWindow(Fl_Window* win, const std::string& path) {
    win->make_current();
    const int w = win->w(), h = win->h();
    uchar* pixels = fl_read_image(nullptr, 0, 0, w, h);
    if (!pixels) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fprintf(f, "P6\n%d %d\n255\n", w, h) > 0 &&
              std::fwrite(pixels, 3, static_cast<size_t>(w) * h, f) == static_cast<size_t>(w) * h;
    if (f) ok = std::fclose(f) == 0 && ok;
    delete[] pixels;
    return ok;
  }

  // The first interface thread is the toolkit's thread.
  void Adopt() {
    if (gui_) return;
    gui_ = GetCurrentThreadId();
    guiQueue_ = CurrentQueue();
    Fl::lock();  // lets other threads wake the toolkit's wait
  }

  void OnGui(std::function<void()> fn) {
    if (!gui_ || GetCurrentThreadId() == gui_) {
      Adopt();
      fn();
      return;
    }
    QueuedItem item;
    item.task = [fn]() -> LRESULT {
      fn();
      return 0;
    };
    guiQueue_->Push(std::move(item));
  }

  static void Sync(WindowRecord* rec, Fl_Widget* w) {
    if (!(rec->style & WS_CHILD)) {
      auto* win = static_cast<Fl_Window*>(w);
      win->copy_label(rec->text.c_str());
      win->size(std::max<int>(rec->rect.right - rec->rect.left, 1), std::max<int>(rec->rect.bottom - rec->rect.top, 1));
      if (rec->visible && !win->shown()) win->show();
      if (!rec->visible && win->shown()) win->hide();
      return;
    }
    // A drop-down's rectangle includes its list on Windows; the closed
    // control is one line high.
    int height = std::max<int>(rec->rect.bottom - rec->rect.top, 1);
    if (rec->kind == Kind::ComboBox) height = std::min(height, 24);
    w->resize(rec->rect.left, rec->rect.top, std::max<int>(rec->rect.right - rec->rect.left, 1), height);
    if (rec->enabled) w->activate(); else w->deactivate();
    if (rec->visible) w->show(); else w->hide();
    switch (rec->kind) {
      case Kind::Button:
        w->copy_label(Label(rec->text).c_str());
        if (auto* b = dynamic_cast<Fl_Button*>(w)) b->value(rec->check == BST_CHECKED);
        break;
      case Kind::ComboBox: {
        auto* c = static_cast<Fl_Choice*>(w);
        c->clear();
        for (const auto& item : rec->items) c->add(Label(item).c_str(), 0, nullptr, nullptr, 0);
        c->value(rec->curSel);
        break;
      }
      case Kind::Edit: {
        auto* in = static_cast<Fl_Input*>(w);
        if (rec->text != in->value()) in->value(rec->text.c_str());
        in->maximum_size(rec->textLimit > 0 ? rec->textLimit : 30000);
        in->readonly(rec->readOnly);
        break;
      }
      case Kind::Progress: {
        auto* p = static_cast<Fl_Progress*>(w);
        p->minimum(static_cast<float>(rec->rangeLow));
        p->maximum(static_cast<float>(rec->rangeHigh));
        p->value(static_cast<float>(rec->pos));
        break;
      }
      default:
        w->copy_label(Label(rec->text).c_str());
        break;
    }
    w->redraw();
  }

  void BuildBox(const std::shared_ptr<MessageBoxState>& box) {
    const int w = 360, h = 140;
    auto* win = new Fl_Double_Window(w, h);
    win->copy_label(box->caption.c_str());
    const char* icon = (box->type & MB_ICONMASK) == MB_ICONHAND          ? "X"
                       : (box->type & MB_ICONMASK) == MB_ICONEXCLAMATION ? "!"
                       : (box->type & MB_ICONMASK) == MB_ICONQUESTION    ? "?"
                       : (box->type & MB_ICONMASK) == MB_ICONASTERISK    ? "i"
                                                                         : nullptr;
    if (icon) {
      auto* sign = new Fl_Box(FL_OVAL_BOX, 12, 16, 36, 36, icon);
      sign->labelsize(22);
      sign->labelfont(FL_BOLD);
    }
    auto* text = new Fl_Box(60, 10, w - 70, h - 60);
    text->copy_label(Label(box->text).c_str());
    text->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    std::vector<std::pair<int, const char*>> buttons;
    switch (box->type & MB_TYPEMASK) {
      case MB_OKCANCEL: buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}; break;
      case MB_YESNO: buttons = {{IDYES, "Yes"}, {IDNO, "No"}}; break;
      case MB_YESNOCANCEL: buttons = {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}}; break;
      case MB_RETRYCANCEL: buttons = {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}}; break;
      case MB_ABORTRETRYIGNORE: buttons = {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}}; break;
      default: buttons = {{IDOK, "OK"}}; break;
    }
    const int def = static_cast<int>((box->type & MB_DEFMASK) >> 8);
    int x = w - 10 - static_cast<int>(buttons.size()) * 90;
    for (size_t i = 0; i < buttons.size(); ++i, x += 90) {
      auto* b = new Fl_Button(x, h - 40, 80, 28, buttons[i].second);
      answers_.push_back({box, buttons[i].first});
      b->callback([](Fl_Widget*, void* data) {
        auto* a = static_cast<std::pair<std::shared_ptr<MessageBoxState>, int>*>(data);
        AnswerBox(a->first, a->second);
      }, &answers_.back());
      if (static_cast<int>(i) == def) Fl::focus(b);
    }
    win->end();
    win->set_modal();
    win->callback([](Fl_Widget*, void*) {});  // the close box does nothing, as for Yes/No boxes
    box->backendData = win;
    win->show();
  }

  DWORD gui_ = 0;
  std::shared_ptr<MessageQueue> guiQueue_;
  std::list<std::pair<std::shared_ptr<MessageBoxState>, int>> answers_;
};

}  // namespace

Backend* MakeFltkBackend() {
  // The toolkit ends the program when it cannot reach the display: look first.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  XCloseDisplay(display);
  return new FltkBackend();
}

}  // namespace ostrel::ui
