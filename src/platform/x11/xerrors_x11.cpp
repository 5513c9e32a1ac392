#include "platform/x11/xerrors.h"

#include <map>
#include <mutex>

namespace yarvo {
namespace {

struct registry {
  std::mutex mu;
  std::map<Display*, xErrorClient> clients;
  XErrorHandler prevError = nullptr;
  XIOErrorHandler prevIO = nullptr;
};

registry& reg() {
  static registry r;
  return r;
}

// The connection this thread is closing: it has left, but the close still
// talks to the server, and a server dying just then must not end the process.
thread_local Display* closing = nullptr;

int onError(Display* d, XErrorEvent* ev) {
  if (d == closing) return 0;
  auto& r = reg();
  XErrorHandler prev;
  {
    std::lock_guard lk(r.mu);
    auto it = r.clients.find(d);
    if (it != r.clients.end() && it->second.onError && it->second.onError(*ev)) return 0;
    prev = r.prevError;
  }
  return prev ? prev(d, ev) : 0;
}

// Returning makes Xlib call the connection's exit handler instead of exiting.
int onIOError(Display* d) {
  if (d == closing) return 0;
  auto& r = reg();
  XIOErrorHandler prev;
  {
    std::lock_guard lk(r.mu);
    if (r.clients.count(d)) return 0;
    prev = r.prevIO;
  }
  return prev ? prev(d) : 0;
}

// Set on every connection that joined and left on it afterwards: a
// connection that has left is told nothing, and Xlib carries on failing its
// calls. Leaving never touches the Display itself, since one that broke may
// hold its lock for good.
void onExit(Display* d, void*) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  auto it = r.clients.find(d);
  if (it != r.clients.end() && it->second.onLost) it->second.onLost();
}

}  // namespace

void joinXErrors(Display* d, xErrorClient c) {
  auto& r = reg();
  static std::once_flag once;
  std::call_once(once, [&r] {
    std::lock_guard lk(r.mu);
    // xErrorsToFront may have put ours in place already: never chain to ourselves.
    if (auto prev = XSetErrorHandler(onError); prev != onError) r.prevError = prev;
    if (auto prev = XSetIOErrorHandler(onIOError); prev != onIOError) r.prevIO = prev;
  });
  {
    std::lock_guard lk(r.mu);
    r.clients[d] = std::move(c);
  }
  XSetIOErrorExitHandler(d, onExit, nullptr);
}

void xErrorsToFront() {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  if (auto prev = XSetErrorHandler(onError); prev != onError) r.prevError = prev;
  if (auto prev = XSetIOErrorHandler(onIOError); prev != onIOError) r.prevIO = prev;
}

void leaveXErrors(Display* d) {
  auto& r = reg();
  {
    std::lock_guard lk(r.mu);
    r.clients.erase(d);
  }
}

void closeXDisplay(Display* d) {
  leaveXErrors(d);
  closing = d;
  XCloseDisplay(d);
  closing = nullptr;
}

}  // namespace yarvo
