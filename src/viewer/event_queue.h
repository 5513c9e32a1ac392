#pragma once
// The events of one viewer session on their way to the viewer page: "T"
// tile records, "E" update ends and "J" JSON events (size, file, end), in
// the order the host's messages came.
//
// The queue is bounded by count and by bytes. When an item does not fit, or
// when a page attaches, the queue is emptied up to a frame boundary:
//  - every queued "T" and "E" goes; every "J" stays, in order, so a "size"
//    still comes before any tile of the new size;
//  - when the update in progress lost tiles, its later tiles are dropped
//    too and only its "E" passes, so a page never takes the rest of an
//    update for a whole one;
//  - when an "E" went and no update is in progress, one bare "E" takes its
//    place: the host waits for that update's acknowledgement, and the page
//    gives it once it has drawn what came before.
// Whoever empties the queue while a page is attached asks the host for a
// full update, which repairs whatever went.
//
// One page at a time: attaching a page replaces the one before it (its
// `stop` fires), and only the attached page takes items.
//
// Everything here is safe from any thread; `mu` guards all fields and is
// never held while waking anyone.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "task/task.h"

namespace yarvo {

using Bytes = std::vector<std::uint8_t>;

// One event: its tag ('T', 'E' or 'J') beside its body, so that a tile's
// record is never copied behind a tag byte on its way to the page. It
// weighs what it did as one piece: the tag byte and the body.
struct pageEvent {
  std::uint8_t tag = 0;
  Bytes body;
  std::size_t weight() const { return 1 + body.size(); }
};

class eventQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kMaxBytes = 16u << 20;

  // The link between the queue and one page's socket.
  struct page {
    explicit page(Executor ex) : bell(ex, 1), stop(ex) {}
    Channel<char> bell;  // rung when an item may be waiting
    Signal stop;         // replaced by a newer page, or the page's socket ended
  };

  struct pushed {
    bool stored = false;
    bool flushed = false;  // the queue was emptied to make room
  };

  eventQueue(Executor ex, std::size_t capacity = kCapacity, std::size_t maxBytes = kMaxBytes);

  // Never waits. An item that must stay (the session's end) is stored even
  // past the bounds.
  pushed push(pageEvent item, bool mustStay = false);

  // For a consumer without a page (tests, benchmarks): the next item.
  std::optional<pageEvent> tryReceive();
  Channel<char>& bell() { return bell_; }

  // Makes p the page and empties the queue to a frame boundary. Returns the
  // page that p replaced, if any (its stop has fired).
  std::shared_ptr<page> attach(std::shared_ptr<page> p);
  // Ends p's turn; the page-gone clock starts when p was the page.
  void detach(const std::shared_ptr<page>& p);
  // The next item for p; none when the queue is empty or p is not the page.
  std::optional<pageEvent> take(const page& p);

  struct pageState {
    bool attached = false;
    Clock::time_point since;  // last detach, or when the queue was made
  };
  pageState state() const;

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  bool fitsLocked(const pageEvent& item) const;
  // `incoming` is the tag of the item that did not fit, 0 for an attach.
  void flushLocked(std::uint8_t incoming);
  std::optional<pageEvent> popLocked();
  void ring(const std::shared_ptr<page>& p);

  const std::size_t cap_, maxBytes_;
  Channel<char> bell_;
  mutable std::mutex mu_;
  std::deque<pageEvent> items_;
  std::size_t bytes_ = 0;
  bool midFrame_ = false;  // tiles of an unfinished update were accepted
  bool skipping_ = false;  // dropping tiles until the update's end
  std::shared_ptr<page> page_;
  Clock::time_point since_;
};

// Waits up to d for the next item, as receiveFor does for a Channel.
awaitable<Received<pageEvent>> receiveFor(eventQueue& q, Clock::duration d);

}  // namespace yarvo
