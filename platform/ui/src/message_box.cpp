// Message boxes: recorded, answered by the user (the real toolkit) or by a
// test's script, from the interface thread or any worker thread.
#include <deque>

#include "ostrel/ui/testing.h"
#include "ostrel/ui/win_api.h"
#include "ui_core.h"

namespace ostrel::ui {
namespace {

// State shared by every box and guarded by mu. all holds each box shown since the last reset,
// oldest first. scripted answers are used front first, before policy is asked. serial numbers
// boxes from 1 in the order they open. cv is notified when a box is added or answered, which wakes
// worker threads and WaitForMessageBox.
struct Boxes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<MessageBoxState>> all;
  std::deque<int> scripted;
  std::function<int(const testing::MessageBoxRecord&)> policy;
  uint64_t serial = 0;
};

// Allocated once and never deleted, so it is never destroyed at exit.
Boxes& TheBoxes() {
  static auto* boxes = new Boxes();
  return *boxes;
}

testing::MessageBoxRecord ToRecord(const MessageBoxState& b) {
  return testing::MessageBoxRecord{b.serial, b.owner, b.text, b.caption, b.type, b.helpId, b.threadId, b.answer};
}

// An interface thread waits for its box inside its message loop, not on cv, so its queue has to be
// woken for it to recheck answered().
void WakeThread(DWORD threadId) {
  for (auto& q : AllQueues())
    if (q->threadId == threadId) q->Wake();
}

// ShowMessageBox calls this with +1 before the box is shown and with -1 after it closes. The count
// goes on the owner's top-level window. Nothing happens if that window has no record.
void BlockOwner(HWND owner, int delta) {
  std::lock_guard<std::recursive_mutex> g(WindowLock());
  if (WindowRecord* rec = FindRecord(TopLevelOf(owner))) rec->modalBlockers += delta;
}

// What a box gives back when its thread's loop is ended by WM_QUIT.
int DismissAnswer(UINT type) {
  // Only the button bits count. For example, MB_YESNO | MB_ICONERROR gives IDNO, and
  // MB_RETRYCANCEL falls to the default, IDCANCEL.
  switch (type & MB_TYPEMASK) {
    case MB_OK:
      return IDOK;
    case MB_YESNO:
      return IDNO;
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    default:
      return IDCANCEL;
  }
}

}  // namespace

// Icon and default-button flags are masked off first. A button type not listed here accepts no
// answer at all.
bool ValidAnswer(UINT type, int answer) {
  switch (type & MB_TYPEMASK) {
    case MB_OK:
      return answer == IDOK;
    case MB_OKCANCEL:
      return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE:
      return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL:
      return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO:
      return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL:
      return answer == IDRETRY || answer == IDCANCEL;
  }
  return false;
}

// The first answer wins: a box that already has a nonzero answer keeps it. Both kinds of waiter
// are woken after the lock is released: cv for worker threads and the owner thread's queue for an
// interface thread.
void AnswerBox(const std::shared_ptr<MessageBoxState>& box, int answer) {
  Boxes& b = TheBoxes();
  {
    std::lock_guard<std::mutex> g(b.mu);
    if (box->answer) return;
    box->answer = answer;
  }
  b.cv.notify_all();
  WakeThread(box->threadId);
}

// The answer comes from the next scripted answer if one is queued, else from the policy, else from
// the backend (the user) once one arrives.
int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type, UINT helpId) {
  Boxes& b = TheBoxes();
  auto box = std::make_shared<MessageBoxState>();
  // An owner that is not a live window is dropped, so no window is blocked for this box.
  box->owner = IsWindow(owner) ? owner : nullptr;
  box->text = text;
  box->caption = caption;
  box->type = type;
  box->helpId = helpId;
  box->threadId = GetCurrentThreadId();
  std::function<int(const testing::MessageBoxRecord&)> policy;
  {
    std::lock_guard<std::mutex> g(b.mu);
    box->serial = ++b.serial;
    b.all.push_back(box);
    // A scripted answer is used up even when it is not a button of this box. In that case the box
    // gets no answer here, and since the policy is only copied in the else branch, it goes on to
    // the backend.
    if (!b.scripted.empty()) {
      int answer = b.scripted.front();
      b.scripted.pop_front();
      if (ValidAnswer(type, answer)) box->answer = answer;
    } else {
      policy = b.policy;
    }
  }
  // The policy runs without holding mu, so it can call functions that take mu. A policy result of
  // 0, or an answer that is not a button of the box, leaves the box open.
  if (policy && !box->answer) {
    int answer = policy(ToRecord(*box));
    if (answer && ValidAnswer(type, answer)) {
      std::lock_guard<std::mutex> g(b.mu);
      box->answer = answer;
    }
  }
  // Wakes WaitForMessageBox, which waits for a box to be added and still open.
  b.cv.notify_all();
  auto answered = [&] {
    std::lock_guard<std::mutex> g(b.mu);
    return box->answer != 0;
  };
  if (!answered()) {
    if (box->owner) BlockOwner(box->owner, +1);
    CurrentBackend().ShowMessageBox(box);
    if (CurrentQueueIfAny()) {
      // An interface thread keeps handling its messages behind the box.
      if (!RunNestedLoop(answered)) AnswerBox(box, DismissAnswer(type));
    } else {
      // A thread with no message queue just blocks until AnswerBox, or the answer set above, gives
      // the box an answer.
      std::unique_lock<std::mutex> l(b.mu);
      b.cv.wait(l, [&] { return box->answer != 0; });
    }
    // These run only after an answer exists. They undo what was done before the box was shown, so
    // the owner is unblocked even when the box was dismissed by WM_QUIT.
    CurrentBackend().CloseMessageBox(box);
    if (box->owner) BlockOwner(box->owner, -1);
  }
  std::lock_guard<std::mutex> g(b.mu);
  return box->answer;
}

}  // namespace ostrel::ui

// A null text becomes empty and a null caption becomes "Error". The help id is always 0.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  return ostrel::ui::ShowMessageBox(owner, text ? text : "", caption ? caption : "Error", type, 0);
}

namespace ostrel::ui::testing {

// Answers are appended, so a second call queues its answers behind any that are not yet used.
void ScriptAnswers(const std::vector<int>& answers) {
  Boxes& b = TheBoxes();
  std::lock_guard<std::mutex> g(b.mu);
  b.scripted.insert(b.scripted.end(), answers.begin(), answers.end());
}

// The new policy replaces the old one, and nullptr removes it. It is only asked when no scripted
// answer is left.
void SetAnswerPolicy(std::function<int(const MessageBoxRecord&)> policy) {
  Boxes& b = TheBoxes();
  std::lock_guard<std::mutex> g(b.mu);
  b.policy = std::move(policy);
}

std::vector<MessageBoxRecord> MessageBoxes() {
  Boxes& b = TheBoxes();
  std::lock_guard<std::mutex> g(b.mu);
  std::vector<MessageBoxRecord> out;
  for (auto& box : b.all) out.push_back(ToRecord(*box));
  return out;
}

// An answer of 0 marks a box as still open.
std::vector<MessageBoxRecord> OpenMessageBoxes() {
  std::vector<MessageBoxRecord> out;
  for (auto& r : MessageBoxes())
    if (!r.answer) out.push_back(r);
  return out;
}

bool WaitForMessageBox(MessageBoxRecord* box, int timeoutMs) {
  Boxes& b = TheBoxes();
  std::unique_lock<std::mutex> l(b.mu);
  // Returns at once if any box is already open. Otherwise it sleeps on cv until one is added, or
  // until timeoutMs runs out.
  bool found = b.cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
    for (auto& x : b.all)
      if (!x->answer) return true;
    return false;
  });
  if (!found) return false;
  // Reports the oldest open box, which is the first one in all.
  for (auto& x : b.all)
    if (!x->answer) {
      if (box) *box = ToRecord(*x);
      break;
    }
  return true;
}

// Returns false when no box is open, or when answer is not one of the oldest open box's buttons.
// If another source answers the box first, AnswerBox keeps that answer.
bool AnswerMessageBox(int answer) {
  Boxes& b = TheBoxes();
  std::shared_ptr<MessageBoxState> open;
  {
    std::lock_guard<std::mutex> g(b.mu);
    for (auto& x : b.all)
      if (!x->answer) {
        open = x;
        break;
      }
  }
  if (!open || !ValidAnswer(open->type, answer)) return false;
  AnswerBox(open, answer);
  return true;
}

// Boxes still open stay in the list, so the threads waiting on them can still be answered. Serials
// are not reset, so new boxes keep counting up.
void ResetMessageBoxes() {
  Boxes& b = TheBoxes();
  std::lock_guard<std::mutex> g(b.mu);
  std::vector<std::shared_ptr<MessageBoxState>> open;
  for (auto& x : b.all)
    if (!x->answer) open.push_back(x);
  b.all = open;
  b.scripted.clear();
  b.policy = nullptr;
}

}  // namespace ostrel::ui::testing
