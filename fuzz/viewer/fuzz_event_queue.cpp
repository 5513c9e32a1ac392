// The viewer's event queue under any sequence of pushes, page changes and
// takes, on bounds small enough for the input to hit them. After every step
// the queue must stay within its bounds (past them only by the items that
// must stay), and what comes out must be in the order it went in, keep every
// stored "J", and never hold a later tile of an update without the earlier
// ones: the page either has an update's first tiles or none of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "viewer/event_queue.h"

using namespace yarvo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct sent {
  std::uint8_t tag;
  std::uint32_t update, index;  // tiles: which update, which tile of it
  bool stay, stored;
};

// Nothing here waits, so the context never runs; one serves every input.
boost::asio::io_context& ioc() {
  static boost::asio::io_context io;
  return io;
}

struct run {
  explicit run(std::size_t cap, std::size_t maxBytes) : q(ioc().get_executor(), cap, maxBytes), cap(cap), max(maxBytes) {}
  eventQueue q;
  std::size_t cap, max;
  std::map<std::uint32_t, sent> items;
  std::map<std::uint32_t, std::uint32_t> tilesSeen;  // per update
  std::uint32_t nextID = 1, update = 0, tileInUpdate = 0, lastSeen = 0;
  std::size_t stayCount = 0, stayBytes = 0;
  std::shared_ptr<eventQueue::page> page, old;

  void push(std::uint8_t tag, std::size_t extra, bool stay) {
    std::uint32_t id = nextID++;
    pageEvent e{tag, Bytes(4 + extra, 'x')};
    for (int k = 0; k < 4; ++k) e.body[k] = static_cast<std::uint8_t>(id >> (8 * k));
    sent s{tag, update, tag == 'T' ? tileInUpdate++ : 0, stay, false};
    if (tag == 'E') ++update, tileInUpdate = 0;
    auto r = q.push(std::move(e), stay);
    s.stored = r.stored;
    if (stay) check(r.stored);
    if (stay && r.stored) ++stayCount, stayBytes += 5 + extra;
    items[id] = s;
  }

  void got(const pageEvent& e) {
    if (e.body.empty()) {
      check(e.tag == 'E');  // the bare end that stands for the dropped ones
      return;
    }
    check(e.body.size() >= 4);
    std::uint32_t id = 0;
    for (int k = 0; k < 4; ++k) id |= static_cast<std::uint32_t>(e.body[k]) << (8 * k);
    auto it = items.find(id);
    check(it != items.end() && it->second.stored && it->second.tag == e.tag);
    check(id > lastSeen);
    lastSeen = id;
    const sent& s = it->second;
    if (s.tag == 'T') check(tilesSeen[s.update]++ == s.index);
    if (s.stay) --stayCount, stayBytes -= e.weight();
    if (s.tag == 'J') items.erase(it);
  }

  void bounds() {
    check(q.size() <= cap + stayCount);
    check(q.bytes() <= max + stayBytes);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  run r(1 + data[0] % 16, 1 + data[1]);
  for (std::size_t i = 2; i < size; ++i) {
    unsigned op = data[i] >> 5, arg = data[i] & 31;
    switch (op) {
      case 0:
      case 1: r.push('T', arg * 3, false); break;
      case 2: r.push('E', arg % 4, false); break;
      case 3: r.push('J', arg, false); break;
      case 4: r.push('J', arg, true); break;
      case 5: {
        auto p = std::make_shared<eventQueue::page>(ioc().get_executor());
        auto prev = r.q.attach(p);
        check(prev == r.page);
        if (prev) check(prev->stop.fired());
        if (prev) r.old = prev;
        r.page = p;
        break;
      }
      case 6:
        if (arg & 1) {
          if (r.old) r.q.detach(r.old);
          check(r.q.state().attached == (r.page != nullptr));
        } else if (r.page) {
          r.q.detach(r.page);
          r.page.reset();
          check(!r.q.state().attached);
        }
        break;
      case 7:
        if (r.old) check(!r.q.take(*r.old));
        for (unsigned n = 0; n < (arg % 8) + 1; ++n) {
          auto v = (arg & 8) && r.page ? r.q.take(*r.page) : r.q.tryReceive();
          if (!v) break;
          r.got(*v);
        }
        break;
    }
    r.bounds();
  }
  while (auto v = r.q.tryReceive()) r.got(*v);
  check(r.q.size() == 0 && r.q.bytes() == 0);
  for (const auto& [id, s] : r.items) check(!(s.tag == 'J' && s.stored));
  return 0;
}
