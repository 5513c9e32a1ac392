#pragma once
// The viewer: the side that looks at another PC. One per process, at most
// one session at a time. The session's read loop turns the host's messages
// into events for the viewer page; the page's input and acknowledgements go
// straight into the session's connection from the UI's socket handler.
//
// Locks: the viewer's `mu` guards sess and busy; a session's `mu` guards
// ended. They are never held together, nor across I/O.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "task/error.h"
#include "task/task.h"
#include "viewer/fmtid.h"

namespace yarvo {

class App;
class conn;
class clipSync;
class transfers;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct viewerTiming {
  Clock::duration dial = 25s;
  Clock::duration answer = 60s;
  Clock::duration read = 45s;
  Clock::duration ping = 15s;
  Clock::duration byeLinger = 150ms;
  Clock::duration clipPoll = 400ms;
};

class viewSession {
 public:
  static constexpr std::size_t kEventCapacity = 4096;

  viewSession(std::shared_ptr<conn> k, Executor ex);
  ~viewSession();

  std::shared_ptr<conn> k;
  std::string id;
  std::string peerName;
  std::atomic<int> w{0}, h{0}, displays{0}, display{0};
  std::shared_ptr<clipSync> clip;
  std::shared_ptr<transfers> files;
  Channel<Bytes> events;

  // Never waits: a full queue drops the item, so a slow page cannot stall
  // the read loop.
  void push(Bytes item);
  void pushJSON(const std::string& json);

  std::string ended() const;
  // Stores the reason unless one is already there.
  void setEnded(std::string reason);

 private:
  mutable std::mutex mu_;
  std::string ended_;
};

class viewer {
 public:
  viewer(App& app, Platform plat, viewerTiming t = {});
  ~viewer();

  // Dials the ID and logs in; the error's text is shown to the user as it is.
  awaitable<Error> connect(std::string id, std::string pass);
  std::shared_ptr<viewSession> current();
  awaitable<void> disconnect();

  // Where received files land; start-up sets the user's folder, tests their own.
  void setDownloads(std::string dir);

 private:
  awaitable<void> readLoop(std::shared_ptr<viewSession> s);
  void endSteps(const std::shared_ptr<viewSession>& s);

  App& app_;
  Platform plat_;
  viewerTiming t_;
  std::mutex mu_;
  std::shared_ptr<viewSession> sess_;
  bool busy_ = false;
  std::string downloads_;
};

}  // namespace yarvo
