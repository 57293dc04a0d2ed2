// The real backend: every dialog and frame as an FLTK window, message boxes
// as small modal windows, popup menus. The toolkit runs on one thread of its
// own, the toolkit thread, which is the only one that calls it: windows of
// any interface thread (a program's main thread, a worker with its own
// dialog) hand their changes to it, and the toolkit hands what the user does
// back to the window's owner thread as a posted task. The toolkit thread
// never waits for an interface thread, so neither can lock the other up.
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
#include <FL/x.H>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "ostrel/clock.h"
#include "ostrel/ui/cwnd.h"
#include "ostrel/ui/testing.h"
#include "ui_core.h"
#include "ui_input.h"
#include "x_errors.h"

namespace ostrel::ui {
namespace {

// The text size of every control; the dialog units follow from it.
constexpr int kTextSize = 12;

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

// --- The toolkit thread ------------------------------------------------------

class ToolkitThread;
ToolkitThread& Toolkit();

class ToolkitThread {
 public:
  // Starts the thread on a display it could open; false without one.
  bool Start() {
    std::unique_lock<std::mutex> l(mu_);
    if (started_) return true;
    // The connection is opened here: the toolkit ends the program when it
    // cannot open one itself.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    std::thread([this, display] { Run(display); }).detach();  // lives as long as the process
    cv_.wait(l, [this] { return started_; });
    std::atexit(&ToolkitThread::ParkAtExit);
    return true;
  }

  bool OnIt() const { return std::this_thread::get_id() == id_.load(); }

  // Every toolkit call goes through here: one made on another thread is
  // counted and told.
  void Check(const char* what) {
    if (OnIt()) return;
    offThread_.fetch_add(1);
    std::fprintf(stderr, "ostrel ui: toolkit call (%s) off the toolkit thread\n", what);
  }
  uint64_t OffThreadCalls() const { return offThread_.load(); }

  void Post(std::function<void()> fn) {
    bool wake;
    {
      std::lock_guard<std::mutex> g(mu_);
      tasks_.push_back(std::move(fn));
      wake = !wakePending_;
      wakePending_ = true;
    }
    // Handled by every wait of the toolkit, also those of a popup menu's own
    // loop inside a task.
    if (wake) Fl::awake(&ToolkitThread::Drain, this);
  }

  // Runs `fn` on the toolkit thread and waits for its result (inline there).
  template <class R>
  R Call(std::function<R()> fn) {
    if (OnIt()) return fn();
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      R result{};
    };
    auto slot = std::make_shared<Slot>();
    Post([slot, fn] {
      R r = fn();
      std::lock_guard<std::mutex> g(slot->mu);
      slot->result = r;
      slot->done = true;
      slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(slot->mu);
    while (!slot->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return slot->done || lost_.load(); })) {
    }
    return slot->result;
  }

  bool Idle() {
    std::lock_guard<std::mutex> g(mu_);
    return (tasks_.empty() && running_ == 0) || lost_.load();
  }

  // At the process's exit the thread is parked inside a task of its own
  // before the statics it may touch are destroyed: left running, it went on
  // handling what the server still sent (the last window's end) among
  // destroyed objects, or wrote to a server already gone. Not from the
  // thread itself (a program ended from one of its handlers), nor once the
  // display is lost; bounded, for a thread held inside a long task.
  static void ParkAtExit() {
    ToolkitThread& t = Toolkit();
    if (t.OnIt() || t.lost_.load()) return;
    auto parked = std::make_shared<std::atomic<bool>>(false);
    t.Post([parked] {
      parked->store(true);
      for (;;) pause();
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!parked->load() && !t.lost_.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // A program ends when its display goes away; a test's toolkit only stops.
  void SurviveDisplayLoss() { exitOnLoss_ = false; }

 private:
  void Run(Display* display) {
    // Windows tell the program's name as their class, not the toolkit's.
    Fl_Window::default_xclass(program_invocation_short_name);
    FL_NORMAL_SIZE = kTextSize;
    fl_open_display(display);
    LogXErrorsAndGoOn();
    XSetIOErrorHandler(&ToolkitThread::DisplayLost);
    Fl::lock();  // sets up the wake-up of Fl::awake; held except inside Fl::wait
    {
      std::lock_guard<std::mutex> g(mu_);
      id_ = std::this_thread::get_id();
      started_ = true;
    }
    cv_.notify_all();
    for (;;) Fl::wait(1e20);
  }

  // Runs the first task handed over. A task may run a loop of the toolkit
  // (a popup menu) for long: the wake-up for the tasks behind it is armed
  // before it runs, so that loop runs them.
  static void Drain(void* self) {
    auto* t = static_cast<ToolkitThread*>(self);
    std::function<void()> fn;
    bool more;
    {
      std::lock_guard<std::mutex> g(t->mu_);
      if (t->tasks_.empty()) {
        t->wakePending_ = false;
        return;
      }
      fn = std::move(t->tasks_.front());
      t->tasks_.pop_front();
      ++t->running_;
      more = !t->tasks_.empty();
      t->wakePending_ = more;
    }
    if (more) Fl::awake(&ToolkitThread::Drain, self);
    fn();
    std::lock_guard<std::mutex> g(t->mu_);
    --t->running_;
  }

  // The server went away (Xlib's handler must not return).
  // Xlib has one such handler for every connection of the process: another
  // thread's connection ends the process as Xlib's own handler would.
  static int DisplayLost(Display*) {
    ToolkitThread& t = Toolkit();
    if (t.exitOnLoss_.load() || !t.OnIt()) {
      std::fprintf(stderr, "%s: the X display went away.\n", program_invocation_short_name);
      std::_Exit(3);
    }
    t.lost_ = true;
    for (;;) pause();
  }

  std::atomic<bool> exitOnLoss_{true};
  std::atomic<bool> lost_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::atomic<std::thread::id> id_{};
  std::deque<std::function<void()>> tasks_;
  bool wakePending_ = false;
  int running_ = 0;
  std::atomic<uint64_t> offThread_{0};
};


ToolkitThread& Toolkit() {
  static auto* toolkit = new ToolkitThread();
  return *toolkit;
}

// --- What the user does, handed to the window's owner thread -------------------------

// Runs `input` on the owner thread of `hwnd` when the user can still reach
// it there; the widget follows the record again afterwards.
void HandToOwner(HWND hwnd, std::function<void()> input) {
  if (!UserCanReach(hwnd)) {
    NotifyChanged(hwnd);
    return;
  }
  PostTaskToOwner(hwnd, [hwnd, input]() -> LRESULT {
    if (UserCanReach(hwnd)) input();
    NotifyChanged(hwnd);
    return 0;
  });
}

void OnWidget(Fl_Widget* w, void*) {
  HWND hwnd = HwndOf(w);
  Kind kind;
  {
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (!rec) return;
    kind = rec->kind;
  }
  switch (kind) {
    case Kind::Button:
      HandToOwner(hwnd, [hwnd] { ClickButton(hwnd); });
      break;
    case Kind::ComboBox: {
      const int index = static_cast<Fl_Choice*>(w)->value();
      HandToOwner(hwnd, [hwnd, index] { SelectComboItem(hwnd, index); });
      break;
    }
    case Kind::Edit: {
      const std::string text = static_cast<Fl_Input*>(w)->value();
      HandToOwner(hwnd, [hwnd, text] { TypeIntoEdit(hwnd, text); });
      break;
    }
    default:
      break;
  }
}

bool IsPushButton(Fl_Widget* w) {
  auto* b = dynamic_cast<Fl_Button*>(w);
  return b && !dynamic_cast<Fl_Check_Button*>(w) && !dynamic_cast<Fl_Round_Button*>(w) && b->type() == 0;
}

// A top-level window of ours: the dialog manager's keys, the system menu
// (Alt+Space) and the close box.
class TopWindow : public Fl_Double_Window {
 public:
  TopWindow(int w, int h) : Fl_Double_Window(w, h) {
    callback([](Fl_Widget* w, void*) {
      // The close box; Escape is the dialog's own key (below).
      if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
      HWND hwnd = HwndOf(w);
      if (UserCanReach(hwnd)) PostTaskToOwner(hwnd, [hwnd]() -> LRESULT {
        CloseBoxPressed(hwnd);
        return 0;
      });
    });
  }

  int handle(int event) override {
    if (event == FL_SHORTCUT || event == FL_KEYBOARD) {
      const int key = Fl::event_key();
      HWND hwnd = HwndOf(this);
      const bool alt = (Fl::event_state() & FL_ALT) != 0;
      if (alt && key == ' ') {
        HandToOwner(hwnd, [hwnd] { SystemMenuKey(hwnd); });
        return 1;
      }
      if (!alt && (key == FL_Enter || key == FL_KP_Enter)) {
        // A push button with the focus is the default one (as on Windows).
        Fl_Widget* focus = Fl::focus();
        if (focus && focus->window() == this && IsPushButton(focus)) {
          HWND button = HwndOf(focus);
          HandToOwner(button, [button] { ClickButton(button); });
        } else {
          HandToOwner(hwnd, [hwnd] { DialogEnterKey(hwnd); });
        }
        return 1;
      }
      if (key == FL_Escape) {
        HandToOwner(hwnd, [hwnd] { DialogCancelKey(hwnd); });
        return 1;
      }
    }
    return Fl_Double_Window::handle(event);
  }
};

// The buttons of a message box by its type.
std::vector<std::pair<int, const char*>> BoxButtons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO: return {{IDYES, "Yes"}, {IDNO, "No"}};
    case MB_YESNOCANCEL: return {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
    case MB_RETRYCANCEL: return {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
    default: return {{IDOK, "OK"}};
  }
}

// What Escape and the close box give on a box: Cancel where it has one, OK
// on a lone OK; a Yes/No or Abort/Retry/Ignore box must be answered.
int EscapeAnswer(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OK: return IDOK;
    case MB_OKCANCEL: case MB_YESNOCANCEL: case MB_RETRYCANCEL: return IDCANCEL;
    default: return 0;
  }
}

class BoxWindow : public Fl_Double_Window {
 public:
  BoxWindow(int w, int h, std::shared_ptr<MessageBoxState> box) : Fl_Double_Window(w, h), box_(std::move(box)) {
    callback([](Fl_Widget* w, void*) {
      if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
      static_cast<BoxWindow*>(w)->Escape();  // the close box
    });
  }
  std::map<Fl_Widget*, int> answers;
  int defaultAnswer = 0;

  int handle(int event) override {
    if (event == FL_SHORTCUT || event == FL_KEYBOARD) {
      const int key = Fl::event_key();
      if (key == FL_Escape) {
        Escape();
        return 1;
      }
      if (key == FL_Enter || key == FL_KP_Enter) {
        auto focused = answers.find(Fl::focus());
        AnswerBox(box_, focused != answers.end() ? focused->second : defaultAnswer);
        return 1;
      }
    }
    return Fl_Double_Window::handle(event);
  }

 private:
  void Escape() {
    if (int answer = EscapeAnswer(box_->type)) AnswerBox(box_, answer);
  }
  std::shared_ptr<MessageBoxState> box_;
};

// A notification-area icon: a small window that the desktop's system tray
// embeds (the freedesktop system tray protocol). Mouse input on it goes to
// the owner window as the icon's callback message, as the shell sends it.
class IconWindow : public Fl_Double_Window {
 public:
  IconWindow(int size, const testing::TrayIconState& icon) : Fl_Double_Window(size, size), icon_(icon) {
    // The close box of the stand-alone icon window: the icon stays, as only
    // its program removes it.
    callback([](Fl_Widget*, void*) {});
  }
  Window manager = None;  // the tray that was asked to embed it
  const std::string& Tip() const { return icon_.tip; }

  void Update(const testing::TrayIconState& icon) {
    icon_ = icon;
    tooltip_ = icon.tip;
    tooltip(tooltip_.c_str());
    redraw();
  }

  int handle(int event) override {
    const int button = Fl::event_button();
    switch (event) {
      case FL_PUSH:
        if (button == FL_LEFT_MOUSE) Send(Fl::event_clicks() ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN);
        else if (button == FL_RIGHT_MOUSE) Send(Fl::event_clicks() ? WM_RBUTTONDBLCLK : WM_RBUTTONDOWN);
        else Send(Fl::event_clicks() ? WM_MBUTTONDBLCLK : WM_MBUTTONDOWN);
        return 1;
      case FL_RELEASE:
        Send(button == FL_LEFT_MOUSE ? WM_LBUTTONUP : button == FL_RIGHT_MOUSE ? WM_RBUTTONUP : WM_MBUTTONUP);
        return 1;
      case FL_ENTER:
      case FL_MOVE:
        Send(WM_MOUSEMOVE);
        Fl_Double_Window::handle(event);  // the tip
        return 1;
    }
    return Fl_Double_Window::handle(event);
  }

  // The suite's one icon: a disc.
  void draw() override {
    fl_color(FL_BACKGROUND_COLOR);
    fl_rectf(0, 0, w(), h());
    const int d = std::min(w(), h()) - 4;
    const int x = (w() - d) / 2, y = (h() - d) / 2;
    fl_color(fl_rgb_color(176, 190, 214));
    fl_pie(x, y, d, d, 0, 360);
    fl_color(fl_rgb_color(70, 90, 150));
    fl_arc(x, y, d, d, 0, 360);
    fl_color(fl_rgb_color(120, 200, 230));
    fl_pie(x + d / 5, y + d / 5, d * 3 / 5, d * 3 / 5, 20, 110);
    const int hole = std::max(4, d / 4);
    fl_color(FL_BACKGROUND_COLOR);
    fl_pie(x + (d - hole) / 2, y + (d - hole) / 2, hole, hole, 0, 360);
    fl_color(fl_rgb_color(70, 90, 150));
    fl_arc(x + (d - hole) / 2, y + (d - hole) / 2, hole, hole, 0, 360);
  }

 private:
  void Send(UINT mouseMessage) {
    if (icon_.callbackMessage)
      PostToWindow(icon_.window, icon_.callbackMessage, icon_.id, static_cast<LPARAM>(mouseMessage));
  }
  testing::TrayIconState icon_;
  std::string tooltip_;
};

class FltkBackend : public Backend {
 public:
  const char* Name() const override { return "fltk"; }

  void Created(HWND hwnd) override {
    Toolkit().Post([this, hwnd] { Build(hwnd); });
  }

  void Changed(HWND hwnd) override {
    Toolkit().Post([this, hwnd] { SyncWidget(hwnd); });
  }

  void Destroying(HWND hwnd) override {
    Toolkit().Post([this, hwnd] { Drop(hwnd); });
  }

  void Wait(MessageQueue& queue, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
            const std::function<bool()>& ready) override {
    Clock::Instance().WaitUntil(lock, queue.cv, deadlineMs, ready);
  }

  void ShowMessageBox(const std::shared_ptr<MessageBoxState>& box) override {
    Toolkit().Post([this, box] { BuildBox(box); });
  }

  void CloseMessageBox(const std::shared_ptr<MessageBoxState>& box) override {
    Toolkit().Post([this, box] {
      Toolkit().Check("close a message box");
      auto it = boxes_.find(box->serial);
      if (it == boxes_.end()) return;
      it->second->hide();
      Fl::delete_widget(it->second);
      boxes_.erase(it);
      box_refs_.erase(box->serial);
    });
  }

  UINT TrackPopupMenu(HMENU menu, HWND owner) override {
    auto all = testing::MenuItems(menu);
    return Toolkit().Call<UINT>([this, all, owner] { return Popup(all, owner); });
  }

  bool ClickWidget(HWND control) override {
    return Toolkit().Call<bool>([this, control] {
      Toolkit().Check("click");
      Fl_Widget* w = WidgetOf(control);
      Fl_Window* win = w ? w->window() : nullptr;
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
    });
  }

  bool ChooseFromShownMenu(int index, const std::string& imagePath) override {
    // The menu runs its own loop on the toolkit thread, which takes the
    // work between events.
    struct Job {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false, ok = false;
    };
    auto job = std::make_shared<Job>();
    Toolkit().Post([job, index, imagePath] {
      Toolkit().Check("choose from a menu");
      Fl_Window* menu = Fl::grab();
      bool ok = menu && menu->shown();
      if (ok && !imagePath.empty()) {
        menu->redraw();
        Fl::flush();
        ok = SaveShownWindow(menu, imagePath);
      }
      if (ok && index >= 0) {
        Fl::e_state = 0;
        Fl::e_text = const_cast<char*>("");
        Fl::e_length = 0;
        for (int i = 0; i <= index; ++i) {
          Fl::e_keysym = FL_Down;
          Fl::handle(FL_KEYBOARD, menu);
        }
        Fl::e_keysym = FL_Enter;
        Fl::handle(FL_KEYBOARD, menu);
      }
      std::lock_guard<std::mutex> g(job->mu);
      job->ok = ok;
      job->done = true;
      job->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(job->mu);
    job->cv.wait_for(l, std::chrono::seconds(5), [&] { return job->done; });
    return job->done && job->ok;
  }

  bool SaveImage(HWND window, const std::string& path) override {
    return Toolkit().Call<bool>([this, window, path] {
      Toolkit().Check("save an image");
      Fl_Widget* w = WidgetOf(window);
      Fl_Window* win = w ? w->as_window() : nullptr;
      if (!win || !win->shown()) return false;
      win->redraw();
      Fl::flush();
      return SaveShownWindow(win, path);
    });
  }

  void DialogBaseUnits(int* x, int* y) override {
    // Measured once: the average width of the alphabet and the line height
    // of the text the controls show, as Windows takes them from its font.
    static const std::pair<int, int> units = Toolkit().Call<std::pair<int, int>>([] {
      Toolkit().Check("measure the font");
      fl_font(FL_HELVETICA, kTextSize);
      const double width = fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
      return std::make_pair(static_cast<int>((width / 26 + 1) / 2), fl_height());
    });
    *x = units.first;
    *y = units.second;
  }

  bool Idle() override { return Toolkit().Idle(); }

  unsigned long ScreenWindow(HWND window) override {
    return Toolkit().Call<unsigned long>([this, window] {
      Fl_Widget* w = WidgetOf(window);
      return MappedId(w ? w->as_window() : nullptr);
    });
  }

  unsigned long BoxScreenWindow(uint64_t serial) override {
    return Toolkit().Call<unsigned long>([this, serial] {
      auto it = boxes_.find(serial);
      return MappedId(it == boxes_.end() ? nullptr : it->second);
    });
  }

  unsigned long MenuScreenWindow() override {
    return Toolkit().Call<unsigned long>([] { return MappedId(Fl::grab()); });
  }

  bool WidgetCentre(HWND control, int* x, int* y) override {
    auto at = Toolkit().Call<std::pair<int, int>>([this, control] {
      Fl_Widget* w = WidgetOf(control);
      if (!w || !w->visible_r()) return std::make_pair(-1, -1);
      return std::make_pair(w->x() + w->w() / 2, w->y() + w->h() / 2);
    });
    *x = at.first;
    *y = at.second;
    return at.first >= 0;
  }

  bool BoxButtonCentre(uint64_t serial, int answer, int* x, int* y) override {
    auto at = Toolkit().Call<std::pair<int, int>>([this, serial, answer] {
      auto it = boxes_.find(serial);
      if (it == boxes_.end()) return std::make_pair(-1, -1);
      for (auto& [button, a] : it->second->answers)
        if (a == answer && button->visible_r()) return std::make_pair(button->x() + button->w() / 2, button->y() + button->h() / 2);
      return std::make_pair(-1, -1);
    });
    *x = at.first;
    *y = at.second;
    return at.first >= 0;
  }

  std::vector<testing::TextOverflow> Overflows(HWND window) override {
    return Toolkit().Call<std::vector<testing::TextOverflow>>([this, window] { return MeasureTexts(window); });
  }

  std::vector<testing::TextOverflow> BoxOverflows(uint64_t serial) override {
    return Toolkit().Call<std::vector<testing::TextOverflow>>([this, serial] { return MeasureBox(serial); });
  }

  uint64_t OffThreadCalls() override { return Toolkit().OffThreadCalls(); }

 private:
  Fl_Widget* WidgetOf(HWND hwnd) {
    auto it = widgets_.find(hwnd);
    return it == widgets_.end() ? nullptr : it->second;
  }

  // The X window of a shown window once the server has mapped it.
  static unsigned long MappedId(Fl_Window* win) {
    Toolkit().Check("look at a window");
    if (!win || !win->shown()) return 0;
    Window id = fl_xid(win);
    XWindowAttributes a;
    if (!id || !XGetWindowAttributes(fl_display, id, &a) || a.map_state != IsViewable) return 0;
    return id;
  }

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

  void Build(HWND hwnd) {
    Toolkit().Check("create a widget");
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    WindowRecord* rec = FindRecord(hwnd);
    if (!rec) return;  // gone before the toolkit saw it
    const int x = rec->rect.left, y = rec->rect.top;
    const int w = std::max<int>(rec->rect.right - rec->rect.left, 1), h = std::max<int>(rec->rect.bottom - rec->rect.top, 1);
    Fl_Widget* widget = nullptr;
    if (!(rec->style & WS_CHILD)) {
      auto* win = new TopWindow(w, h);
      win->end();
      widget = win;
    } else {
      auto* group = dynamic_cast<Fl_Group*>(WidgetOf(rec->parent));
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
        {
          auto* choice = new Fl_Choice(x, y, w, std::min(h, ComboHeight()));
          choice->textsize(kTextSize);
          widget = choice;
        }
          break;
        case Kind::Edit:
          widget = (rec->style & ES_MULTILINE) ? new Fl_Multiline_Input(x, y, w, h) : new Fl_Input(x, y, w, h);
          widget->when(FL_WHEN_CHANGED);
          static_cast<Fl_Input*>(widget)->textsize(kTextSize);
          break;
        case Kind::Progress: {
          auto* p = new Fl_Progress(x, y, w, h);
          p->selection_color(FL_BLUE);
          widget = p;
          break;
        }
        default: {
          auto* box = new Fl_Box(x, y, w, h);
          box->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
          widget = box;
          break;
        }
      }
      group->end();
      widget->labelsize(kTextSize);
      if (rec->kind != Kind::Static && rec->kind != Kind::Window) widget->callback(OnWidget);
    }
    widget->user_data(hwnd);
    widgets_[hwnd] = widget;
    Sync(rec, widget);
  }

  // A drop-down's rectangle includes its list on Windows; the closed
  // control is one line high.
  static int ComboHeight() {
    fl_font(FL_HELVETICA, kTextSize);
    return fl_height() + 8;
  }

  void SyncWidget(HWND hwnd) {
    Toolkit().Check("change a widget");
    Fl_Widget* w = WidgetOf(hwnd);
    if (!w) return;
    std::lock_guard<std::recursive_mutex> g(WindowLock());
    if (WindowRecord* rec = FindRecord(hwnd)) Sync(rec, w);
  }

  void Drop(HWND hwnd) {
    Toolkit().Check("destroy a widget");
    Fl_Widget* widget = WidgetOf(hwnd);
    if (!widget) return;
    widgets_.erase(hwnd);
    widget->hide();
    Fl_Group* parent = widget->parent();
    if (parent) parent->remove(widget);
    Fl::delete_widget(widget);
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
    int height = std::max<int>(rec->rect.bottom - rec->rect.top, 1);
    if (rec->kind == Kind::ComboBox) height = std::min(height, ComboHeight());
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

  // The controls of a window whose text does not fit them.
  std::vector<testing::TextOverflow> MeasureTexts(HWND window) {
    Toolkit().Check("measure texts");
    std::vector<testing::TextOverflow> out;
    std::vector<std::pair<HWND, int>> children;
    {
      std::lock_guard<std::recursive_mutex> g(WindowLock());
      WindowRecord* rec = FindRecord(window);
      if (!rec) return out;
      for (HWND c : rec->children)
        if (WindowRecord* r = FindRecord(c)) children.push_back({c, r->id});
    }
    for (auto [hwnd, id] : children)
      if (Fl_Widget* w = WidgetOf(hwnd)) Measure(w, id, &out);
    return out;
  }

  std::vector<testing::TextOverflow> MeasureBox(uint64_t serial) {
    Toolkit().Check("measure a box");
    std::vector<testing::TextOverflow> out;
    auto it = boxes_.find(serial);
    if (it == boxes_.end()) return out;
    for (int i = 0; i < it->second->children(); ++i) Measure(it->second->child(i), 0, &out);
    return out;
  }

  // Where a widget's text goes and how much of it shows, as the toolkit's
  // widgets draw it.
  static void Measure(Fl_Widget* w, int id, std::vector<testing::TextOverflow>* out) {
    if (!w->visible()) return;
    std::vector<std::string> texts;
    int roomW = w->w(), roomH = w->h();
    bool wrap = false;
    if (auto* choice = dynamic_cast<Fl_Choice*>(w)) {
      for (int i = 0; i < choice->size() - 1; ++i)
        if (const char* t = choice->text(i)) texts.push_back(t);
      roomW -= 20 + 2 * Fl::box_dx(choice->box());  // the arrow and the frame
      roomH -= 2 * Fl::box_dy(choice->box());
      fl_font(choice->textfont(), choice->textsize());
    } else if (dynamic_cast<Fl_Input*>(w) || dynamic_cast<Fl_Progress*>(w)) {
      return;  // a field scrolls its text; a bar has none
    } else if (w->label() && *w->label()) {
      texts.push_back(w->label());
      fl_font(w->labelfont(), w->labelsize());
      if (dynamic_cast<Fl_Check_Button*>(w) || dynamic_cast<Fl_Round_Button*>(w)) {
        // The mark and its gaps, as Fl_Light_Button draws them.
        const int mark = std::min<int>(w->labelsize(), w->h() - 2 * Fl::box_dy(w->box())) - 2;
        roomW -= mark + 2 * Fl::box_dx(w->box()) + 2 + 6;
      } else if (dynamic_cast<Fl_Button*>(w)) {
        roomW -= 2 * Fl::box_dx(w->box()) + 6;
        roomH -= 2 * Fl::box_dy(w->box());
      } else if (w->box() == FL_ENGRAVED_FRAME) {
        roomW -= 2 * Fl::box_dx(w->box()) + 6;  // a group box's caption
      } else if (w->box() == FL_OVAL_BOX) {
        return;  // a box's sign
      } else {
        wrap = (w->align() & FL_ALIGN_WRAP) != 0;
      }
    }
    for (const std::string& text : texts) {
      int tw = wrap ? roomW : 0, th = 0;
      fl_measure(text.c_str(), tw, th, 0);
      if (tw > roomW || th > roomH) out->push_back(testing::TextOverflow{id, text, tw, th, roomW, roomH});
    }
  }

  void NotifyIcon(DWORD message, const testing::TrayIconState& icon) override {
    Toolkit().Post([this, message, icon] {
      Toolkit().Check("show a notification-area icon");
      const auto key = std::make_pair(icon.window, icon.id);
      auto it = icons_.find(key);
      if (message == NIM_DELETE) {
        if (it == icons_.end()) return;
        it->second->hide();
        Fl::delete_widget(it->second);
        icons_.erase(it);
        return;
      }
      if (it != icons_.end()) {
        it->second->Update(icon);
        return;
      }
      auto* win = new IconWindow(kIconSize, icon);
      win->end();
      win->Update(icon);
      icons_[key] = win;
      ShowIcon(win, icon.tip);
    });
  }

  // Docks the icon in the system tray of the screen. Without one (no
  // desktop panel runs a tray), the icon is shown as a small window of its
  // own, titled with its tip, so that its menu can still be reached.
  void ShowIcon(IconWindow* win, const std::string& tip) {
    WatchTrayManagers();
    // The tray sizes the icon as it sees fit (its panel's height, its own
    // icon size): the icon takes that size and is drawn at any size.
    win->resizable(win);
    win->size_range(kIconSize, kIconSize);
    const Window manager = TrayManager();
    if (manager == None) {
      ShowOnItsOwn(win, tip);
      return;
    }
    Dock(win, manager);
  }

  static void ShowOnItsOwn(IconWindow* win, const std::string& tip) {
    if (win->shown()) win->hide();
    win->manager = None;
    win->copy_label(tip.c_str());
    win->border(1);
    win->size(kFallbackIconSize, kFallbackIconSize);
    win->show();
  }

  // The screen's system tray ("None" when no panel runs one).
  static Window TrayManager() {
    Display* d = fl_display;
    return XGetSelectionOwner(d, XInternAtom(d, TraySelection().c_str(), False));
  }
  static std::string TraySelection() { return "_NET_SYSTEM_TRAY_S" + std::to_string(fl_screen); }

  // Asks `manager` to embed the icon (the system tray protocol, XEmbed).
  // The tray takes a window that was never mapped: a top-level window that
  // the program maps is the window manager's to frame, and a tray that
  // embeds it meanwhile races the manager for it. So each dock gets a new X
  // window, never mapped by the program: the window an earlier tray held
  // (or that the server handed back to the root when that tray ended)
  // goes. The tray maps the new one when it has embedded it, as its XEmbed
  // information asks (the mapped flag).
  void Dock(IconWindow* win, Window manager) {
    Display* d = fl_display;
    if (win->shown()) win->hide();
    win->label(nullptr);
    win->border(0);
    win->resize(0, 0, kIconSize, kIconSize);
    const Window xid = CreateUnmapped(win);
    SetSizeHints(xid);
    XClassHint cls{program_invocation_short_name, program_invocation_short_name};
    XSetClassHint(d, xid, &cls);
    const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
    const long infoData[2] = {0, kXembedMapped};  // protocol version 0
    XChangeProperty(d, xid, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(infoData), 2);
    {
      // The tray's end is heard as the end of its window, which may have
      // ended already.
      XErrorTrap trap(d);
      XSelectInput(d, manager, StructureNotifyMask);
      if (trap.Errors()) {
        ShowOnItsOwn(win, win->Tip());
        return;
      }
    }
    win->manager = manager;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = manager;
    e.xclient.message_type = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    e.xclient.data.l[2] = static_cast<long>(xid);
    XSendEvent(d, manager, False, NoEventMask, &e);
    XFlush(d);
  }

  // The icon's X window, as the toolkit would make it but left unmapped;
  // the toolkit takes it as the window's own and draws it once the tray
  // shows it.
  static Window CreateUnmapped(IconWindow* win) {
    Display* d = fl_display;
    XSetWindowAttributes a{};
    a.border_pixel = 0;
    a.colormap = fl_colormap;
    a.bit_gravity = NorthWestGravity;
    a.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | KeymapStateMask |
                   FocusChangeMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask |
                   PropertyChangeMask | PointerMotionMask;
    const Window xid = XCreateWindow(d, RootWindow(d, fl_screen), 0, 0, win->w(), win->h(), 0, fl_visual->depth,
                                     InputOutput, fl_visual->visual,
                                     CWBorderPixel | CWColormap | CWBitGravity | CWEventMask, &a);
    Fl_X::set_xid(win, xid);
    win->set_visible();
    win->redraw();
    return xid;
  }

  // What the icon asks of a tray: its size (trays that size their icons by
  // the hints take the least size).
  static void SetSizeHints(Window xid) {
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    hints->flags = PMinSize | PBaseSize;
    hints->min_width = hints->min_height = kIconSize;
    hints->base_width = hints->base_height = kIconSize;
    XSetWMNormalHints(fl_display, xid, hints);
    XFree(hints);
  }

  // A tray that starts (a panel started or restarted) announces itself with
  // a MANAGER message on the root window: every icon is docked in it. A
  // tray that ends takes its icons' windows with it (or hands them to the
  // root): they are shown on their own until the next tray comes.
  void WatchTrayManagers() {
    if (watchingManagers_) return;
    watchingManagers_ = true;
    Display* d = fl_display;
    const Window root = RootWindow(d, fl_screen);
    XWindowAttributes a{};
    XGetWindowAttributes(d, root, &a);
    XSelectInput(d, root, a.your_event_mask | StructureNotifyMask);
    Fl::add_system_handler(
        [](void* event, void* self) {
          const auto* e = static_cast<const XEvent*>(event);
          auto* backend = static_cast<FltkBackend*>(self);
          Display* d = fl_display;
          if (e->type == DestroyNotify) {
            for (auto& [key, win] : backend->icons_)
              if (win->manager != None && win->manager == e->xdestroywindow.window) ShowOnItsOwn(win, win->Tip());
            return 0;
          }
          if (e->type != ClientMessage || e->xclient.message_type != XInternAtom(d, "MANAGER", False) ||
              static_cast<Atom>(e->xclient.data.l[1]) != XInternAtom(d, TraySelection().c_str(), False))
            return 0;
          const Window manager = static_cast<Window>(e->xclient.data.l[2]);
          for (auto& [key, win] : backend->icons_)
            if (win->manager != manager) backend->Dock(win, manager);
          return 1;
        },
        this);
  }

  UINT Popup(const std::vector<testing::MenuItemState>& all, HWND owner) {
    Toolkit().Check("show a menu");
    std::vector<Fl_Menu_Item> items;
    std::list<std::string> labels;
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
        m.labelsize_ = kTextSize;
        if (it.isDefault) m.labelfont_ = FL_HELVETICA_BOLD;  // as Windows shows a menu's default item
        items.push_back(m);
        if (it.popup) {
          add(it.children);
          items.push_back(Fl_Menu_Item{});
        }
      }
    };
    add(all);
    if (items.empty()) return 0;
    items.push_back(Fl_Menu_Item{});
    // At the owner's window (a system menu), else where the pointer was.
    int x = Fl::event_x(), y = Fl::event_y();
    if (Fl_Widget* w = WidgetOf(owner); w && w->as_window() && w->as_window()->shown()) {
      x = w->x() - (Fl::event_x_root() - Fl::event_x());
      y = w->y() - (Fl::event_y_root() - Fl::event_y());
    }
    // Submenus open to the right of their menu; at the screen's right edge
    // the toolkit would pull one back over the menu and hide its items, so
    // the menu opens far enough to the left to leave them room (as a menu
    // opened at a taskbar's icon does on Windows).
    const int dx = Fl::event_x_root() - Fl::event_x();
    int sx, sy, sw, sh;
    Fl::screen_xywh(sx, sy, sw, sh, x + dx, y + Fl::event_y_root() - Fl::event_y());
    const int need = MenuWidth(items.data()) + SubmenuRoom(items.data());
    if (x + dx + need > sx + sw) x = std::max(sx, sx + sw - need) - dx;
    const Fl_Menu_Item* chosen = items.front().popup(x, y);
    return chosen ? static_cast<UINT>(reinterpret_cast<uintptr_t>(chosen->user_data_)) : 0;
  }

  // The width of a menu's window as the toolkit lays it out, and the room
  // its submenus take to its right.
  static int MenuWidth(const Fl_Menu_Item* m) {
    int w = 0;
    for (; m && m->text; m = m->next()) {
      int h = 0;
      w = std::max(w, m->measure(&h, nullptr) + ((m->flags & FL_SUBMENU) ? FL_NORMAL_SIZE : 0));
    }
    return w + 2 * Fl::box_dx(FL_UP_BOX) + 7;
  }
  static int SubmenuRoom(const Fl_Menu_Item* m) {
    int room = 0;
    for (; m && m->text; m = m->next())
      if (m->flags & FL_SUBMENU) room = std::max(room, MenuWidth(m + 1) + SubmenuRoom(m + 1));
    return room;
  }

  void BuildBox(const std::shared_ptr<MessageBoxState>& box) {
    Toolkit().Check("show a message box");
    const auto buttons = BoxButtons(box->type);
    const std::string text = Label(box->text);
    const char* icon = (box->type & MB_ICONMASK) == MB_ICONHAND          ? "X"
                       : (box->type & MB_ICONMASK) == MB_ICONEXCLAMATION ? "!"
                       : (box->type & MB_ICONMASK) == MB_ICONQUESTION    ? "?"
                       : (box->type & MB_ICONMASK) == MB_ICONASTERISK    ? "i"
                                                                         : nullptr;
    // Sized by its text: wrapped at a width a screen can show, never
    // narrower than its buttons.
    fl_font(FL_HELVETICA, kTextSize);
    constexpr int kMargin = 12, kIcon = 36, kButtonW = 80, kButtonH = 26, kGap = 10;
    int tw = 0, th = 0;
    fl_measure(text.c_str(), tw, th, 0);
    if (tw > 440) {
      tw = 440;
      th = 0;
      fl_measure(text.c_str(), tw, th, 0);
    }
    const int textX = kMargin + (icon ? kIcon + kMargin : 0);
    const int buttonsW = static_cast<int>(buttons.size()) * (kButtonW + kGap) - kGap;
    const int w = std::max(textX + tw + kMargin, buttonsW + 2 * kMargin);
    const int textH = std::max(th, icon ? kIcon : 0);
    const int h = kMargin + textH + kMargin + kButtonH + kMargin;

    auto* win = new BoxWindow(w, h, box);
    win->copy_label(box->caption.c_str());
    if (icon) {
      auto* sign = new Fl_Box(FL_OVAL_BOX, kMargin, kMargin, kIcon, kIcon, icon);
      sign->labelsize(22);
      sign->labelfont(FL_BOLD);
    }
    auto* label = new Fl_Box(textX, kMargin, tw, textH);
    label->copy_label(text.c_str());
    label->labelsize(kTextSize);
    label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    const int def = static_cast<int>((box->type & MB_DEFMASK) >> 8);
    int x = (w - buttonsW) / 2;
    Fl_Button* focus = nullptr;
    for (size_t i = 0; i < buttons.size(); ++i, x += kButtonW + kGap) {
      auto* b = new Fl_Button(x, h - kMargin - kButtonH, kButtonW, kButtonH, buttons[i].second);
      b->labelsize(kTextSize);
      win->answers[b] = buttons[i].first;
      b->callback([](Fl_Widget* b, void* data) {
        auto* owner = static_cast<BoxWindow*>(b->window());
        AnswerBox(*static_cast<std::shared_ptr<MessageBoxState>*>(data), owner->answers[b]);
      }, &box_refs_[box->serial]);
      if (static_cast<int>(i) == def || !focus) {
        focus = b;
        win->defaultAnswer = buttons[i].first;
      }
    }
    box_refs_[box->serial] = box;
    win->end();  // every button is in, before the focus moves
    win->set_modal();
    boxes_[box->serial] = win;
    win->show();
    if (focus) focus->take_focus();
  }

  static constexpr int kIconSize = 24, kFallbackIconSize = 48;
  static constexpr long kXembedMapped = 1;
  bool watchingManagers_ = false;  // the toolkit thread's alone
  std::map<std::pair<HWND, UINT>, IconWindow*> icons_;  // the toolkit thread's alone
  std::map<HWND, Fl_Widget*> widgets_;        // the toolkit thread's alone
  std::map<uint64_t, BoxWindow*> boxes_;      // open message boxes by serial
  std::map<uint64_t, std::shared_ptr<MessageBoxState>> box_refs_;
};

}  // namespace

Backend* MakeFltkBackend(bool forTest) {
  if (!Toolkit().Start()) return nullptr;
  if (forTest) Toolkit().SurviveDisplayLoss();
  return new FltkBackend();
}

}  // namespace ostrel::ui
