#pragma once
// The host: the side others connect to. One per process. It accepts
// connections, guards against password guessing per caller address, admits
// at most one session (or one waiting request) at a time and runs that
// session: the screen stream, the viewer's input, clipboard and files.
//
// Locks: `mu` guards sess, pending, fails, control and clipboard; it is held
// only for short reads and writes, never across I/O, a password check or a
// wait for the user, and no other lock is taken while it is held.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/pacing.h"
#include "network/stream.h"
#include "platform/geometry.h"
#include "platform/platform.h"
#include "task/task.h"

#include <nlohmann/json.hpp>

namespace yarvo {

class App;
class conn;
class capturer;
class clipSync;
class transfers;
class inputWorker;

using namespace std::chrono_literals;

struct hostTiming {
  Clock::duration hello = 15s;         // first message from a new caller
  Clock::duration read = 45s;          // silence that ends a session
  Clock::duration ask = 45s;           // the local user's answer
  Clock::duration refuseLinger = 300ms;
  Clock::duration byeLinger = 150ms;
  Clock::duration ping = 15s;
  Clock::duration lockout = 5min;
  Clock::duration acceptRetry = 1s;
  // screen stream
  Clock::duration pace = 66ms;
  Clock::duration grabRetry = 500ms;
  Clock::duration ackWait = 10s;
  Clock::duration clipPoll = 400ms;
  int lockoutAfter = 5;
  streamRules rules;
};

struct failInfo {
  int n = 0;
  Clock::time_point until{};
};

struct pendingReq {
  std::string Name;
  std::string ID;
  std::shared_ptr<Channel<bool>> answer;  // capacity 1
};

class hostSession {
 public:
  std::shared_ptr<conn> k;
  std::string peerName;
  std::string peerID;
  std::string addr;
  Clock::time_point since;
  std::shared_ptr<transfers> files;
  std::unique_ptr<capturer> cap;
  std::unique_ptr<Channel<char>> ack;  // capacity 1
  std::shared_ptr<clipSync> clip;
  std::atomic<int> wantDisp{0};
  std::atomic<int> quality{70};
  // Set by disconnect(): the viewer closes at once on our bye, so the read
  // error that follows must not replace the reason we ended with.
  std::atomic<bool> endedHere{false};
  // Set by the viewer's msgRefresh; the screen stream takes it at its next
  // cycle and sends a full update.
  std::atomic<bool> refresh{false};
  // Injects the viewer's input off the I/O thread and lets go of whatever
  // the viewer still holds when the session ends. Empty without an injector.
  std::shared_ptr<inputWorker> input;

  // The captured display's rectangle as the stream last published it; the
  // session task reads it for input and never touches the capturer.
  Rect published() const {
    std::lock_guard lk(rectMu_);
    return rect_;
  }
  void publish(const Rect& r) {
    std::lock_guard lk(rectMu_);
    rect_ = r;
  }

  ~hostSession();

 private:
  mutable std::mutex rectMu_;
  Rect rect_;
};

class host {
 public:
  host(App& app, Platform plat, hostTiming t = {});
  ~host();

  // The accept loop; ends on an accept error once `stop` has fired (none:
  // runs for the life of the process).
  awaitable<void> serve(ListenerPtr l, Signal* stop);
  // The whole life of one incoming connection.
  awaitable<void> handle(StreamPtr c);

  void answer(bool on);
  awaitable<void> disconnect();
  bool clipOn();

  // UI side.
  void setControl(bool on);
  void setClipboard(bool on);
  bool control();
  // Where received files land; start-up leaves the user's folder, tests set their own.
  void setDownloads(std::string dir);
  struct sessionView {
    std::string peer, id, addr;
    std::int64_t secs = 0;
    nlohmann::json files;
  };
  struct stateView {
    bool control = true, clipboard = true;
    std::optional<sessionView> sess;
    std::optional<pendingReq> pending;
  };
  stateView state();

  // The running session, for routes that act on it (sending files).
  std::shared_ptr<hostSession> current();

  const hostTiming& timing() const { return t_; }

 private:
  awaitable<void> run(std::shared_ptr<conn> k, std::string addr);
  awaitable<void> refuse(conn& k, std::string_view text);
  awaitable<void> session(std::shared_ptr<hostSession> s);
  awaitable<void> dispatch(hostSession& s, std::uint8_t kind, std::span<const std::uint8_t> body);

  App& app_;
  Platform plat_;
  hostTiming t_;

  std::mutex mu_;
  std::shared_ptr<hostSession> sess_;
  std::shared_ptr<pendingReq> pending_;
  std::map<std::string, failInfo> fails_;
  bool control_ = true;
  bool clipboard_ = true;
  std::string downloads_;
};

// The host part of "ip:port" ("[v6]:port" without the brackets); a text
// without a port stays as it is.
std::string callerAddr(const std::string& remote);

// The screen stream of one session. Exposed for tests.
awaitable<void> screenLoop(std::shared_ptr<hostSession> s, hostTiming t);
// Queues a ping every `every` until the connection closes. Shared with the viewer.
awaitable<void> pinger(std::shared_ptr<conn> k, Clock::duration every);
// Runs a session's clipboard watcher until the connection closes. Shared with the viewer.
awaitable<void> runClip(std::shared_ptr<clipSync> clip, std::shared_ptr<conn> k, std::function<bool()> enabled);

// The first n code points of a UTF-8 text.
std::string cutCodePoints(std::string_view s, std::size_t n);

}  // namespace yarvo
