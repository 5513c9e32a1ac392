#pragma once
// inputWorker: applies one remote user's input on a thread of its own, in
// arrival order, so the task that reads the user's connection never waits
// for the injector (XTest calls block while the X server does not read, and
// that must not stall a session's I/O thread or the pool that grabs the
// screen).
//
// The queue between them is bounded. When it is full, what can be lost
// safely is lost and what cannot is kept:
// - a cursor move replaces a move still waiting at the tail, or is dropped;
//   the next move or click carries its own position anyway;
// - presses (key-down, button-down) and wheel turns are dropped: a press
//   that never happens needs no release, and a late one would surprise more
//   than a missing one;
// - a release of a key or button whose press is queued or done is always
//   taken, beyond the bound if need be. There are at most 259 such releases
//   (one per key and button), so the queue stays bounded.
//
// Everything pressed through the worker is tracked (heldInput) and let go
// when the user is gone (finish()), when releaseHeld() asks, and whenever
// the control switch is found off: before each event and, while anything is
// held, every controlPoll, so a switch turned off mid-hold lets go within
// that time even if the user sends nothing more.
//
// post(), releaseHeld() and finish() may be called from any thread; the
// owner calls them from its reading task, in the events' order.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/geometry.h"
#include "platform/input.h"
#include "task/task.h"

namespace yarvo {

using namespace std::chrono_literals;

struct inputEvent {
  std::string t;
  double x = 0, y = 0;
  int b = 0, d = 0;
  std::string code;
  Rect bounds;  // the captured display as published when the event arrived
};

struct inputTiming {
  std::size_t queue = 256;              // events waiting before moves and presses are dropped
  Clock::duration controlPoll = 100ms;  // how often held input looks at the control switch
  Clock::duration finishWait = 2s;      // how long finish() waits for a stuck injector
};

class inputWorker {
 public:
  // allowed: the control switch, asked on the worker thread (empty: always on).
  // The sink must outlive the worker's thread.
  inputWorker(InputSink& sink, std::function<bool()> allowed, inputTiming t = {});
  ~inputWorker();
  inputWorker(const inputWorker&) = delete;
  inputWorker& operator=(const inputWorker&) = delete;

  // Never waits. False when the event was dropped (queue full, nothing it
  // could do, or the worker is finishing).
  bool post(inputEvent ev);
  // After the events posted so far, lets go of whatever is held.
  void releaseHeld();
  // After the events posted so far, lets go of whatever is held and ends the
  // thread. Waits for that without blocking the caller's thread, at most
  // finishWait: a worker stuck in the injector is left to finish alone.
  // Later posts are dropped.
  awaitable<void> finish();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace yarvo
