#pragma once
// The viewer: the side that looks at another PC. One per process, at most
// one session at a time. The session's read loop turns the host's messages
// into events for the viewer page; the page's input and acknowledgements go
// straight into the session's connection from the UI's socket handler.
//
// Locks: the viewer's `mu` guards sess, busy, dial and the last ending; a
// session's `mu` guards ended. They are never held together, nor across I/O.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "platform/platform.h"
#include "proto/messages.h"
#include "proto/pinger.h"
#include "task/error.h"
#include "task/task.h"
#include "viewer/event_queue.h"
#include "viewer/pc.h"

namespace yarvo {

class conn;
class clipSync;
class transfers;
class network;
class Stream;
using StreamPtr = std::shared_ptr<Stream>;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct viewerTiming {
  Clock::duration dial = 25s;
  Clock::duration answer = 60s;
  Clock::duration read = 45s;
  Clock::duration ping = 15s;
  // With a host that lists "pong" these replace read and ping.
  liveTiming live;
  Clock::duration byeLinger = 150ms;
  Clock::duration clipPoll = 400ms;
  // No page showing the session for this long ends it.
  Clock::duration pageGone = 60s;
  // What this viewer speaks; a test turns features off to play an older viewer.
  peerFeatures features;
};

// What the user reads when the session ended by itself.
inline constexpr const char* kLost = "The connection to the other PC was lost.";
// What an automatic or asked-for retry after a lost session says when it
// did not get through; a refusal with a text of its own says that instead.
inline constexpr const char* kRetryOffline = "Reconnecting did not work: the other PC is offline.";
inline constexpr const char* kRetryNoAnswer = "Reconnecting did not work: the other PC did not answer.";
inline constexpr const char* kRetryRefused = "Reconnecting did not work: the other PC refused the connection.";
inline constexpr const char* kPageGone = "The session ended because no window showed it for a minute.";

// " The transfer of a.txt was cut off." for the names given; empty for none.
std::string cutOffSentence(const std::vector<std::string>& names);

class viewSession {
 public:
  static constexpr std::size_t kEventCapacity = eventQueue::kCapacity;

  viewSession(std::shared_ptr<conn> k, Executor ex);
  ~viewSession();

  std::shared_ptr<conn> k;
  std::string id;
  std::string peerName;
  std::string peerOS;  // the host's system as its hello said; empty when unknown
  std::atomic<int> w{0}, h{0}, displays{0}, display{0};
  std::shared_ptr<clipSync> clip;
  std::shared_ptr<transfers> files;
  eventQueue events;
  chatLog chat;
  std::atomic<int> mode{0};  // the qualityMode last asked for

  // Never waits: a full queue is emptied to a frame boundary, so a slow or
  // absent page cannot stall the read loop; the host then repaints in full
  // for an attached page.
  void push(pageEvent item, bool mustStay = false);
  void pushJSON(const std::string& json, bool mustStay = false);
  // A page's socket takes over the events; the host is asked for a full
  // update, since whatever the page showed before is gone.
  std::shared_ptr<eventQueue::page> attachPage(Executor ex);
  void detachPage(const std::shared_ptr<eventQueue::page>& p);

  std::string ended() const;
  // "user" (this side ended it), "peer" (the host did) or "lost".
  std::string endKind() const;
  // Stores the reason and its kind unless one is already there.
  void setEnded(std::string reason, std::string kind = "user");
  void addToEnded(const std::string& more);

 private:
  mutable std::mutex mu_;
  std::string ended_;
  std::string endKind_;
};

class viewer {
 public:
  viewer(viewerPC& pc, Platform plat, viewerTiming t = {});
  ~viewer();

  // Dials the ID and logs in; the error's text is shown to the user as it
  // is. Fails with errKind::cancelled after cancelConnect.
  awaitable<Error> connect(std::string id, std::string pass);
  // Ends a dial or the wait for the host's answer; nothing when neither runs.
  void cancelConnect();
  std::shared_ptr<viewSession> current();
  awaitable<void> disconnect();
  // Dials the last ID again with the password it was given; the password is
  // kept in memory only, from a connect with one until the session ends
  // other than by a lost link.
  awaitable<Error> reconnect();
  // Whether reconnect() has a password to offer.
  bool canReconnect();
  awaitable<Error> sendChat(std::string text);
  // Asks the host for a qualityMode (0 Auto, 1 Sharp, 2 Fast).
  awaitable<Error> setQuality(int mode);

  // Why the last session ended, kept until endSeen or the next connect.
  struct ending {
    std::string reason;
    int seq = 0;
    std::string kind;
    bool retry = false;  // reconnect() can try again by itself
  };
  std::optional<ending> lastEnded();
  void endSeen();

  // Where received files land; start-up sets the user's folder, tests their own.
  void setDownloads(std::string dir);

 private:
  struct dialState;
  // Where a connect stopped, for the retry's sentence.
  enum class failAt { none, dial, answer, refused };
  awaitable<Error> open(std::string id, std::string pass, failAt& at);
  static awaitable<void> dialInto(std::shared_ptr<network> net, std::string id, Clock::time_point deadline,
                                  std::shared_ptr<Result<StreamPtr>> out, std::shared_ptr<Signal> done,
                                  std::shared_ptr<dialState> d);
  // live: null with a host from before "pong".
  awaitable<void> readLoop(std::shared_ptr<viewSession> s, std::shared_ptr<keepAlive> live);
  void endSteps(const std::shared_ptr<viewSession>& s);

  viewerPC& pc_;
  Platform plat_;
  viewerTiming t_;
  std::mutex mu_;
  std::shared_ptr<viewSession> sess_;
  bool busy_ = false;
  std::shared_ptr<dialState> dial_;
  std::optional<ending> ended_;
  int endSeq_ = 0;
  std::string downloads_;
  std::string lastID_, lastPass_;
};

}  // namespace yarvo
