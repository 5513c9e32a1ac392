#pragma once
// One phone's screen session on "/pws": the request's task sends the hello
// and runs the stream, a reader task takes acknowledgements and input.
//
// The capturer belongs to the stream alone. The reader hands a display
// request over through wantDisp and reads the bounds (and the number of
// displays) that the stream publishes whenever they change; input goes to
// an inputWorker, which lets go of whatever the phone still holds when the
// session ends. stop() may be called from any thread, any number of times.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "capture/capturer.h"
#include "platform/geometry.h"
#include "task/task.h"

namespace yarvo {

class inputWorker;

class phoneSess {
 public:
  phoneSess(Executor ex, std::string ip) : ip(std::move(ip)), since(Clock::now()), ack(ex, 1), done(ex) {}

  const std::string ip;
  const Clock::time_point since;
  std::unique_ptr<capturer> cap;
  Channel<char> ack;  // capacity 1; the reader never waits on it
  Signal done;
  std::shared_ptr<inputWorker> input;
  // The display the phone asked for, -1 while no switch is pending.
  std::atomic<int> wantDisp{-1};

  void stop() {
    std::call_once(once_, [this] { done.fire(); });
  }

  struct view {
    Rect bounds;
    int displays = 1;
  };
  view published() const {
    std::lock_guard lk(mu_);
    return view_;
  }
  void publish(const Rect& r, int displays) {
    std::lock_guard lk(mu_);
    view_ = {r, displays};
  }
  // The stream's wake-up: rung by the screen's change signal and by a
  // display request. Null while no stream waits on it.
  void setBell(std::shared_ptr<Channel<char>> b) {
    std::lock_guard lk(mu_);
    bell_ = std::move(b);
  }
  void ring() {
    std::shared_ptr<Channel<char>> b;
    {
      std::lock_guard lk(mu_);
      b = bell_;
    }
    if (b) b->trySend(1);
  }

 private:
  std::once_flag once_;
  mutable std::mutex mu_;  // guards view_ and bell_
  view view_;
  std::shared_ptr<Channel<char>> bell_;
};

// The JPEG quality after an acknowledged update of `bytes` that took `rtt`
// from its first record to the phone's "ack". Small updates say nothing
// about the link and leave it alone.
inline int phoneQuality(int q, std::size_t bytes, Clock::duration rtt) {
  using namespace std::chrono_literals;
  if (bytes <= 40960) return q;
  if (rtt > 400ms) return q - 10 < 30 ? 30 : q - 10;
  if (rtt < 150ms) return q + 5 > 70 ? 70 : q + 5;
  return q;
}

}  // namespace yarvo
