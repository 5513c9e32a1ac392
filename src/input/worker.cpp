#include "input/worker.h"

#include <bitset>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "input/apply.h"
#include "input/held.h"
#include "input/keys.h"
#include "log/log.h"

namespace yarvo {

namespace {

struct item {
  bool release = false;  // let go of everything held; no event
  inputEvent ev;
};

}  // namespace

struct inputWorker::State {
  State(InputSink& s, std::function<bool()> a, inputTiming tm) : sink(s), allowed(std::move(a)), t(tm) {}

  InputSink& sink;
  const std::function<bool()> allowed;
  const inputTiming t;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<item> q;
  bool stopping = false;
  bool done = false;
  bool abandoned = false;         // finish() gave up waiting: the destructor must not wait again
  std::shared_ptr<Signal> ended;  // fired when the thread has let go and ended
  // What the queue will have pressed once it drains: a release of one of
  // these is never dropped. The worker's own view is heldInput's.
  std::bitset<256> keysQueued;
  std::bitset<3> buttonsQueued;

  bool fullLocked() const { return q.size() >= t.queue; }
  bool postLocked(inputEvent&& ev);
  void run();
};

bool inputWorker::State::postLocked(inputEvent&& ev) {
  const std::string& t = ev.t;
  // Only key events use their code, and only a known one gets this far: a
  // peer's megabyte of text in a move's "code" must not wait in the queue.
  if (t != "kd" && t != "ku") std::string().swap(ev.code);
  auto push = [&] {
    q.push_back(item{false, std::move(ev)});
    return true;
  };
  if (t == "mm") {
    if (!fullLocked()) return push();
    if (!q.empty() && !q.back().release && q.back().ev.t == "mm") {
      q.back().ev = std::move(ev);
      return true;
    }
    return false;
  }
  if (t == "md" || t == "mu") {
    bool known = ev.b >= 0 && ev.b < 3;
    if (t == "mu" && known && buttonsQueued[ev.b]) {
      buttonsQueued[ev.b] = false;
      return push();
    }
    if (fullLocked()) return false;
    if (known) buttonsQueued[ev.b] = t == "md";
    return push();
  }
  if (t == "kd" || t == "ku") {
    auto vk = lookupKey(ev.code);
    if (!vk || *vk >= keysQueued.size()) return false;
    if (t == "ku" && keysQueued[*vk]) {
      keysQueued[*vk] = false;
      return push();
    }
    if (fullLocked()) return false;
    keysQueued[*vk] = t == "kd";
    return push();
  }
  if (t == "wh") return fullLocked() ? false : push();
  return false;
}

void inputWorker::State::run() {
  heldInput held(sink);
  auto on = [this] { return !allowed || allowed(); };
  for (;;) {
    std::optional<item> next;
    {
      std::unique_lock lk(mu);
      auto ready = [this] { return !q.empty() || stopping; };
      if (held.anyHeld() && allowed) {
        cv.wait_for(lk, t.controlPoll, ready);
      } else {
        cv.wait(lk, ready);
      }
      if (!q.empty()) {
        next.emplace(std::move(q.front()));
        q.pop_front();
      } else if (stopping) {
        break;
      }
    }
    // The injector may block on the display server: never under the lock.
    if (!next) {
      if (held.anyHeld() && !on()) held.releaseAll();
    } else if (next->release || !on()) {
      held.releaseAll();
    } else {
      const auto& e = next->ev;
      applyInput(held, e.t, e.x, e.y, e.b, e.d, e.code, e.bounds);
    }
  }
  held.releaseAll();
  std::shared_ptr<Signal> sig;
  {
    std::lock_guard lk(mu);
    done = true;
    sig = ended;
  }
  cv.notify_all();
  if (sig) sig->fire();
}

inputWorker::inputWorker(InputSink& sink, std::function<bool()> allowed, inputTiming t)
    : st_(std::make_shared<State>(sink, std::move(allowed), t)) {
  // The thread keeps the state alive by itself, should it outlive us.
  try {
    thread_ = std::thread([](std::shared_ptr<State> st) { st->run(); }, st_);
  } catch (const std::system_error& e) {
    // Out of threads: this user's input is lost, but the session and the
    // host go on.
    logf("input: no worker thread: {}", e.what());
    st_->stopping = st_->done = true;
  }
}

inputWorker::~inputWorker() {
  bool leave;
  {
    std::unique_lock lk(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
    if (!st_->abandoned) st_->cv.wait_for(lk, st_->t.finishWait, [this] { return st_->done; });
    leave = !st_->done;
  }
  if (!thread_.joinable()) return;
  // A thread stuck in the injector is not waited for on the caller's thread.
  if (leave)
    thread_.detach();
  else
    thread_.join();
}

bool inputWorker::post(inputEvent ev) {
  bool taken;
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopping) return false;
    taken = st_->postLocked(std::move(ev));
  }
  if (taken) st_->cv.notify_one();
  return taken;
}

void inputWorker::releaseHeld() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopping || (!st_->q.empty() && st_->q.back().release)) return;
    st_->q.push_back(item{true, {}});
    // Whatever was queued as pressed is released by this marker.
    st_->keysQueued.reset();
    st_->buttonsQueued.reset();
  }
  st_->cv.notify_one();
}

awaitable<void> inputWorker::finish() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Signal> sig;
  {
    std::lock_guard lk(st_->mu);
    st_->stopping = true;
    if (st_->done) co_return;
    if (!st_->ended) st_->ended = std::make_shared<Signal>(ex);
    sig = st_->ended;
  }
  st_->cv.notify_all();
  bool ended = co_await sleepOr(st_->t.finishWait, *sig);
  if (!ended) {
    std::lock_guard lk(st_->mu);
    st_->abandoned = !st_->done;
  }
}

}  // namespace yarvo
