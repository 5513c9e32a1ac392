#pragma once
// clipSync keeps the clipboard text of the two sides of a session in step.
//
// One per session and side. run() is the watcher task: it polls the local
// clipboard's change counter and sends changed text to the peer. recv() puts
// text from the peer on the local clipboard. Two marks keep a text from
// bouncing back: the change counter taken right after our own write (the
// watcher sees no change), and the last text sent or received (a change to
// that same text is never sent, even when another program sets it again or
// the watcher raced with the write).
//
// Hold it in a shared_ptr (newClipSync) for at least as long as it takes
// run() to start; from then on run() and recv() keep it alive themselves.
// Both may run at the same time on any threads; reads and writes of the
// clipboard happen on the blocking pool. A session wires it up as
//   auto clip = newClipSync(board, clipSenderFor(c, msgClip));
//   spawnDetached(ex, clip->run(c->Done(), clipOn));
// and its read task awaits clip->recv(frame.body) for each msgClip.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/clipboard.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo {

// The largest clipboard text either side sends or accepts, in UTF-8 bytes.
inline constexpr std::size_t maxClipBytes = 1048576;

struct clipTiming {
  Clock::duration poll = std::chrono::milliseconds(400);
};

// Queues one clipboard message for the peer; waits for room or for the close
// of the connection, and fails once it is closed.
using clipSender = std::function<awaitable<Error>(std::string)>;

class clipSync : public std::enable_shared_from_this<clipSync> {
 public:
  clipSync(std::shared_ptr<localClipboard> cb, clipSender send, clipTiming timing = {});

  // The watcher; ends at the first wait after done fired, or when a send
  // fails. enabled answers whether sharing is allowed right now (the host's
  // switch); a change seen while it says no is consumed, never sent later.
  awaitable<void> run(Signal& done, std::function<bool()> enabled);

  // Text received from the peer. Empty or oversized bodies are ignored; a
  // failed write is not retried.
  awaitable<void> recv(std::string body);
  awaitable<void> recv(std::span<const std::uint8_t> body);

 private:
  void writeFromPeer(const std::string& body);

  std::shared_ptr<localClipboard> cb_;
  clipSender send_;
  clipTiming timing_;

  std::mutex mu_;  // guards seq_ and text_; held across a write from the peer
  std::uint32_t seq_ = 0;
  std::string text_;
};

std::shared_ptr<clipSync> newClipSync(std::shared_ptr<localClipboard> cb, clipSender send, clipTiming timing = {});

// The sender for a session's message connection (anything with
// Send(kind, string_view) -> awaitable<Error>, i.e. conn). It keeps the
// connection alive for as long as the clipSync holds it.
template <class Conn>
awaitable<Error> sendClipOn(std::shared_ptr<Conn> c, std::uint8_t kind, std::string text) {
  co_return co_await c->Send(kind, std::string_view(text));
}
template <class Conn>
clipSender clipSenderFor(std::shared_ptr<Conn> c, std::uint8_t kind) {
  return [c, kind](std::string text) { return sendClipOn(c, kind, std::move(text)); };
}

// Runs a session's clipboard watcher until the connection closes, keeping
// the connection (and so its done signal) alive for as long as it runs.
template <class Conn>
awaitable<void> runClip(std::shared_ptr<clipSync> clip, std::shared_ptr<Conn> k, std::function<bool()> enabled) {
  co_await clip->run(k->Done(), std::move(enabled));
}

}  // namespace yarvo
