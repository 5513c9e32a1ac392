#pragma once
// The one seam between the session code and the transport that carries it.
// The host listens through it, the viewer dials through it, and the local UI
// asks it for the status line and a peer's path. One instance lives for the
// whole run and is shared by many tasks: every implementation must be safe
// for concurrent use.
#include <memory>
#include <string>

#include "stream/stream.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo {

class network {
 public:
  virtual ~network() = default;

  // Opens a stream to the PC known by id. Gives up when the deadline passes
  // or cancel (may be null) fires. The error text is shown to the user as is.
  virtual awaitable<Result<StreamPtr>> Dial(std::string id, Clock::time_point deadline, Signal* cancel) = 0;

  // The listener the host accepts sessions on; called once per transport.
  virtual Result<ListenerPtr> Listen() = 0;

  // "direct", "relay" or "" (unknown). Runs inside a UI state request, so it
  // answers within a couple of seconds at most.
  virtual std::string Path(const std::string& id) = 0;

  struct NetStatus {
    bool ok = false;
    std::string text;
  };
  // Cheap and never blocks on the network: called on every state request.
  virtual NetStatus Status() = 0;

  // What another PC types to reach this one when that is not the ID (the
  // direct test mode's host:port); empty otherwise. Cheap, like Status.
  virtual std::string Address() { return ""; }

  // Why a typed target (an ID already stripped of spaces and dashes) can
  // never be dialled, as the sentence the user reads; empty when it may be.
  // Answered at once, so an impossible target costs no lookup.
  virtual std::string Refusal(const std::string& target) {
    (void)target;
    return "";
  }
};

inline constexpr const char* kTypeIDHint = "Type the 9-digit ID of the other PC";

// The network mode's rule: an ID is nine digits, anything else gets the hint.
inline std::string idRefusal(const std::string& id) {
  bool nine = id.size() == 9;
  for (char c : id) nine = nine && c >= '0' && c <= '9';
  return nine ? "" : kTypeIDHint;
}

using networkPtr = std::shared_ptr<network>;

}  // namespace yarvo
