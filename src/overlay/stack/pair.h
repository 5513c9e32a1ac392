#pragma once
// Two stacks joined back to back in memory, for tests, the fuzzer and the
// benchmarks: what one sends, the other receives, unless the link is cut or
// set to lose packets. Never linked into the program.
#include <atomic>
#include <mutex>

#include "overlay/stack/stack.h"

namespace yarvo {

class stackPair {
 public:
  explicit stackPair(stackTiming t = {}) {
    stackConfig ca, cb;
    ca.addr4 = asio::ip::make_address_v4("100.64.0.1");
    ca.addr6 = asio::ip::make_address_v6("fd7a:115c:a1e0::1");
    cb.addr4 = asio::ip::make_address_v4("100.64.0.2");
    cb.addr6 = asio::ip::make_address_v6("fd7a:115c:a1e0::2");
    ca.timing = cb.timing = t;
    auto ra = stack::start(ca, [this](std::span<const std::uint8_t> p) { carry(p, b); });
    auto rb = stack::start(cb, [this](std::span<const std::uint8_t> p) { carry(p, a); });
    if (!ra.ok() || !rb.ok()) throw std::runtime_error("stack start failed");
    std::lock_guard lk(mu);
    a = ra.value;
    b = rb.value;
  }
  ~stackPair() { closeBoth(); }

  void closeBoth() {
    stackPtr x, y;
    {
      std::lock_guard lk(mu);
      x = a;
      y = b;
    }
    if (x) x->close();
    if (y) y->close();
  }

  static asio::ip::address addrB(bool v6) {
    if (v6) return asio::ip::make_address("fd7a:115c:a1e0::2");
    return asio::ip::make_address("100.64.0.2");
  }

  // A cut link drops everything; dropEvery = n drops every n-th packet.
  std::atomic<bool> cut{false};
  std::atomic<int> dropEvery{0};
  std::atomic<std::uint64_t> carried{0};

  std::mutex mu;
  stackPtr a, b;

 private:
  void carry(std::span<const std::uint8_t> p, stackPtr& to) {
    stackPtr dst;
    {
      std::lock_guard lk(mu);
      dst = to;
    }
    if (!dst) return;
    if (cut.load()) return;
    auto n = carried.fetch_add(1) + 1;
    int every = dropEvery.load();
    if (every > 0 && n % static_cast<std::uint64_t>(every) == 0) return;
    dst->deliver(std::vector<std::uint8_t>(p.begin(), p.end()));
  }
};

}  // namespace yarvo
