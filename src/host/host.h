#pragma once
// The host: the side others connect to. One per process. It accepts
// connections, guards against password guessing per caller address and for
// the whole PC, admits at most one session (or one waiting request) at a
// time and runs that session: the screen stream, the viewer's input,
// clipboard and files. Admission lives in admit.cpp, its bookkeeping in guard.h.
//
// Locks: `mu` guards sess, pending, the guard and the waiting connections,
// control and clipboard; it is held only for short reads and writes, never
// across I/O, a password check or a wait for the user, and no other lock is
// taken while it is held.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "chat/chat.h"
#include "host/guard.h"
#include "host/pc.h"
#include "host/pacing.h"
#include "stream/stream.h"
#include "platform/geometry.h"
#include "platform/platform.h"
#include "proto/messages.h"
#include "proto/pinger.h"
#include "task/task.h"

#include <nlohmann/json.hpp>

namespace yarvo {

class conn;
class capturer;
class clipSync;
class transfers;
class inputWorker;
struct promptRead;

using namespace std::chrono_literals;

struct hostTiming {
  Clock::duration hello = 15s;         // first message from a new caller
  Clock::duration read = 45s;          // silence that ends a session
  Clock::duration ask = 45s;           // the local user's answer
  Clock::duration refuseLinger = 300ms;
  Clock::duration byeLinger = 150ms;
  Clock::duration ping = 15s;
  // With a viewer that lists "pong" these replace read and ping.
  liveTiming live;
  Clock::duration lockout = 5min;
  Clock::duration acceptRetry = 1s;
  // screen stream
  Clock::duration pace = 66ms;
  Clock::duration grabRetry = 500ms;
  Clock::duration ackWait = 10s;
  // While the stream follows the screen's change signal it still looks at
  // every tile this often, for changes the platform does not report.
  Clock::duration screenCheck = 1s;
  // Grab at the pace whether or not the screen said anything changed, as
  // before the change signal; kept for benchmarks to compare against.
  bool pollScreen = false;
  Clock::duration clipPoll = 400ms;
  // A chat message raises at most one desktop notification per chatNotice,
  // and only when no home page has been seen for pageHidden.
  Clock::duration chatNotice = 5s;
  Clock::duration pageHidden = 3s;
  // How long a reconnecting viewer waits for its old session to let go.
  Clock::duration replaceWait = 5s;
  int lockoutAfter = 5;
  // The whole PC: after pcAfter wrong passwords within pcWindow from any
  // addresses, one check per pcEvery until pcWindow passes without one.
  int pcAfter = 20;
  Clock::duration pcWindow = 5min;
  Clock::duration pcEvery = 3s;
  std::size_t maxFails = 65536;        // addresses remembered in failInfo
  // Unanswered or denied prompts from one address before it is no longer asked.
  int promptsPerAddr = 3;
  Clock::duration promptWindow = 5min;
  // Connections not yet in a session: per address (more are closed at once)
  // and in all (a new one then pushes out the most crowded address's oldest).
  std::size_t waitingPerAddr = 64;
  std::size_t waitingTotal = 512;
  streamRules rules;
  // What this host speaks; a test turns features off to play an older host.
  peerFeatures features;
};

// Where a listener's callers come from. Every per-address rule (lock-out,
// prompts, waiting connections) counts per address group
// (codec/addr_group.h); on the overlay every caller is a node WireGuard has
// already proven, so there the node is the group, whatever its address.
enum class callers { anywhere, overlay };

// The group addr (as callerAddr gives it) counts in.
std::string callerGroup(const std::string& addr, callers from);

struct pendingReq {
  std::string Name;
  std::string ID;
  std::string Addr;  // as callerAddr gives it
  std::shared_ptr<Channel<bool>> answer;  // capacity 1
};

class hostSession {
 public:
  std::shared_ptr<conn> k;
  std::string peerName;
  std::string peerID;
  std::string addr;
  Clock::time_point since;
  // What this host and the viewer both speak (proto/caps.h).
  peerFeatures both;
  std::shared_ptr<transfers> files;
  std::unique_ptr<capturer> cap;
  std::unique_ptr<Channel<char>> ack;  // capacity 1
  std::shared_ptr<clipSync> clip;
  // The viewer's requests; set them through askDisplay and askRefresh, which
  // wake an idle screen stream.
  std::atomic<int> wantDisp{0};
  std::atomic<int> quality{70};
  // The viewer's qualityMode (msgQuality); Auto until it says otherwise.
  std::atomic<int> mode{0};
  chatLog chat;
  // Fired once the session has cleaned up, for a reconnect that replaces it.
  std::shared_ptr<Signal> over;
  // Set by disconnect(): the viewer closes at once on our bye, so the read
  // error that follows must not replace the reason we ended with.
  std::atomic<bool> endedHere{false};
  // Set by the viewer's msgRefresh; the screen stream takes it at its next
  // cycle and sends a full update.
  std::atomic<bool> refresh{false};

  // Store the request and ring the screen stream's bell, so that a stream
  // waiting for a change serves it as soon as the pace allows. From any thread.
  void askDisplay(int d);
  void askRefresh();
  // The screen stream hangs its bell here while it runs (null to take it down).
  void setBell(std::shared_ptr<Channel<char>> b);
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
  void ring();

  mutable std::mutex rectMu_;  // guards rect_ and bell_
  Rect rect_;
  std::shared_ptr<Channel<char>> bell_;
};

class host {
 public:
  host(hostPC& pc, Platform plat, hostTiming t = {});
  ~host();

  // The accept loop; ends on an accept error once `stop` has fired (none:
  // runs for the life of the process).
  awaitable<void> serve(ListenerPtr l, Signal* stop, callers from = callers::anywhere);
  // The whole life of one incoming connection.
  awaitable<void> handle(StreamPtr c, callers from = callers::anywhere);

  void answer(bool on);
  awaitable<void> disconnect();
  bool clipOn();

  // UI side.
  void setControl(bool on);
  void setClipboard(bool on);
  bool control();
  // Where received files land; start-up leaves the user's folder, tests set their own.
  void setDownloads(std::string dir);
  // Sends a chat message to the viewer and keeps it in the session's chat.
  awaitable<Error> sendChat(std::string text);
  // A home page that the user can see polled the state: while none does,
  // chat messages raise desktop notifications.
  void pageSeen();
  // The system this host answers for ("linux", "windows"); tests play a
  // Windows host on Linux. Set before serving.
  void setOS(std::string os) { os_ = std::move(os); }
  struct sessionView {
    std::string peer, id, addr;
    std::int64_t secs = 0;
    nlohmann::json files;
    nlohmann::json chat;
  };
  // How the last session ended when this PC's user did not end it, kept
  // until they dismiss it.
  struct endNotice {
    std::string text;
    int seq = 0;
  };
  struct stateView {
    bool control = true, clipboard = true;
    std::optional<sessionView> sess;
    std::optional<pendingReq> pending;
    std::optional<guessView> guesses;  // empty while no wrong password is recent
    std::optional<endNotice> ended;
  };
  stateView state();
  // The user dismissed notice seq; a newer one stays.
  void endSeen(int seq);

  // The running session, for routes that act on it (sending files).
  std::shared_ptr<hostSession> current();

  const hostTiming& timing() const { return t_; }

  // The ID of the overlay node an overlay address belongs to (empty when
  // unknown), so a wrong password from the overlay names the node
  // WireGuard proved it came from. Set by whoever serves an overlay listener.
  using nodeIDs = std::function<awaitable<std::string>(std::string addr)>;
  void setNodeIDs(nodeIDs f);

  // Replaces the PC's CheckPass, for tests that count or slow the checks. Set
  // before serving.
  void setPassCheck(std::function<bool(const std::string&)> check);

 private:
  enum class passVerdict { right, wrong, lockedOut, busy, gone };
  // group is the caller's address group, addr its address as it is.
  // replacing: the session this caller may take over (the same viewer ID
  // from the same address), not counted as busy.
  // who: the caller as the home page names it, should the password be wrong.
  awaitable<passVerdict> tryPass(conn& k, const std::string& group, std::string pass,
                                 const hostSession* replacing, const std::string& who);
  awaitable<void> run(std::shared_ptr<conn> k, std::string addr, std::string group, std::uint64_t id,
                      callers from);
  // The caller as the wrong-password warning names it.
  awaitable<std::string> callerWho(const std::string& addr, const std::string& group, callers from,
                                   const std::string& name);
  awaitable<bool> ask(std::shared_ptr<conn> k, const std::string& group, std::string name, std::string id,
                      std::shared_ptr<promptRead>& first);
  awaitable<void> refuse(conn& k, std::string_view text);
  void leaveWaitingLocked(const std::string& group, std::uint64_t id);
  // first: a read the prompt left running, which the session loop takes over.
  awaitable<void> session(std::shared_ptr<hostSession> s, std::shared_ptr<promptRead> first = nullptr);
  awaitable<void> dispatch(hostSession& s, std::uint8_t kind, std::span<const std::uint8_t> body);
  void onChat(hostSession& s, std::span<const std::uint8_t> body);
  awaitable<void> onSas(hostSession& s);
  // Ends old so the same viewer can come back at once; returns once it has
  // cleaned up (or replaceWait passed).
  awaitable<void> replace(std::shared_ptr<hostSession> old);

  hostPC& pc_;
  Platform plat_;
  hostTiming t_;

  std::mutex mu_;
  std::shared_ptr<hostSession> sess_;
  std::shared_ptr<pendingReq> pending_;
  passGuard guard_;
  std::map<std::string, std::shared_ptr<Signal>> checks_;  // fired when that group's check ends
  waitingConns waiting_;
  std::map<std::uint64_t, std::weak_ptr<conn>> waitingK_;
  std::uint64_t nextConn_ = 0;
  std::function<bool(const std::string&)> passCheck_;
  nodeIDs nodeIDs_;
  bool control_ = true;
  bool clipboard_ = true;
  std::string downloads_;
  std::string os_;
  Clock::time_point chatNoticeAt_{};
  std::atomic<Clock::rep> pageSeenAt_{0};
  std::optional<endNotice> ended_;
  int endSeq_ = 0;
};

// The host part of "ip:port" ("[v6]:port" without the brackets); a text
// without a port stays as it is.
std::string callerAddr(const std::string& remote);

// The screen stream of one session. Exposed for tests.
awaitable<void> screenLoop(std::shared_ptr<hostSession> s, hostTiming t);

}  // namespace yarvo
