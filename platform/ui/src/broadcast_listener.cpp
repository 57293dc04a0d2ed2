// Delivery of the WM_DEVICECHANGE broadcast to this process's top-level
// windows: each owns an endpoint; one thread watches them all and posts what
// arrives to the window, with a copy of the record as lParam.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "ui_core.h"

namespace ostrel::ui {
namespace {

struct Listener {
  std::mutex mu;
  std::map<HWND, std::unique_ptr<BroadcastEndpoint>> endpoints;
  std::vector<std::unique_ptr<BroadcastEndpoint>> retired;  // closed by the watcher
  int wakeFd = -1;
  bool started = false;
  // The watcher is between taking messages off an endpoint and posting them.
  std::atomic<int> delivering{0};
};

Listener& TheListener() {
  static auto* listener = new Listener();  // the watcher thread outlives statics
  return *listener;
}

void Watch() {
  Listener& l = TheListener();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<HWND> owners;
    {
      std::lock_guard<std::mutex> g(l.mu);
      l.retired.clear();
      fds.push_back(pollfd{l.wakeFd, POLLIN, 0});
      owners.push_back(nullptr);
      for (auto& [hwnd, ep] : l.endpoints) {
        fds.push_back(pollfd{ep->Fd(), POLLIN, 0});
        owners.push_back(hwnd);
      }
    }
    if (poll(fds.data(), fds.size(), -1) <= 0) continue;
    if (fds[0].revents) {
      uint64_t n;
      if (read(l.wakeFd, &n, sizeof n) < 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      ++l.delivering;
      for (;;) {
        BroadcastMessage msg;
        {
          std::lock_guard<std::mutex> g(l.mu);
          auto it = l.endpoints.find(owners[i]);
          if (it == l.endpoints.end() || !it->second->Receive(&msg, 0)) break;
        }
        auto record = std::make_shared<std::vector<uint8_t>>(std::move(msg.record));
        LPARAM lParam = record->empty() ? 0 : reinterpret_cast<LPARAM>(record->data());
        PostToWindow(owners[i], msg.message, msg.wParam, lParam, record);
      }
      --l.delivering;
    }
  }
}

void Poke(Listener& l) {
  uint64_t one = 1;
  if (write(l.wakeFd, &one, sizeof one) < 0) {
  }
}

}  // namespace

void ListenForBroadcasts(HWND hwnd) {
  Listener& l = TheListener();
  auto ep = std::make_unique<BroadcastEndpoint>(BroadcastEndpoint::Kind::Application);
  if (!ep->IsOpen()) return;
  {
    std::lock_guard<std::mutex> g(l.mu);
    l.endpoints[hwnd] = std::move(ep);
    if (!l.started) {
      l.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      l.started = true;
      std::thread(Watch).detach();
    }
  }
  Poke(l);
}

bool BroadcastDeliveryPending() {
  Listener& l = TheListener();
  std::lock_guard<std::mutex> g(l.mu);
  if (l.delivering > 0) return true;
  for (auto& [hwnd, ep] : l.endpoints) {
    pollfd p{ep->Fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return true;
  }
  return false;
}

void StopListening(HWND hwnd) {
  Listener& l = TheListener();
  {
    std::lock_guard<std::mutex> g(l.mu);
    auto it = l.endpoints.find(hwnd);
    if (it == l.endpoints.end()) return;
    l.retired.push_back(std::move(it->second));
    l.endpoints.erase(it);
  }
  Poke(l);
}

}  // namespace ostrel::ui
