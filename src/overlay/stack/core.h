#pragma once
// Inside the stack: the state one lwIP copy's thread shares with the tasks
// that use its connections. Only stack.cpp and conn.cpp include this.
//
// Who touches what:
//  - Fields marked "stack thread" are used only on the stack thread, which is
//    also the only thread that calls into lwIP.
//  - A connection's `mu` guards what the stack thread and the stream's tasks
//    share: the bytes received and not yet read, the pending read, write and
//    dial, and how the connection ended. lwIP is never called under it.
//  - A pending operation completes exactly once, by whoever takes its handler
//    out under `mu`: the stack thread (data, sent, reset), a deadline timer,
//    a cancel, or close(). The stack thread reads a pending write's buffers
//    only under `mu`, so once the handler is taken they are never read again.
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/any_completion_handler.hpp>

#include "overlay/stack/lwip_copies.h"
#include "overlay/stack/stack.h"

namespace yarvo {

class stackCore;

// Bytes received and not yet read; append at the end, take from the front.
class byteQueue {
 public:
  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  void append(const struct pbuf* p, std::size_t skip, const ylOps* L);
  std::size_t take(asio::mutable_buffer dst);
  void clear() {
    buf_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
};

// A waiting operation's handler with the executor it must complete on (a
// type-erased handler no longer offers its executor for posting). Boost
// 1.81's any_completion_handler recurses forever when move-assigned, so it
// is only ever move-constructed here, into and out of an optional.
template <class Sig>
struct pendingOp {
  std::optional<asio::any_completion_handler<Sig>> h;
  Executor ex;
  pendingOp() = default;
  pendingOp(pendingOp&& o) noexcept : ex(std::move(o.ex)) { take(o); }
  pendingOp& operator=(pendingOp&& o) noexcept {
    if (this != &o) {
      h.reset();
      take(o);
      ex = std::move(o.ex);
    }
    return *this;
  }
  explicit operator bool() const { return h.has_value(); }
  template <class H>
  static pendingOp of(H handler, const Executor& fallback) {
    pendingOp p;
    p.ex = asio::get_associated_executor(handler, fallback);
    p.h.emplace(std::move(handler));
    return p;
  }

 private:
  void take(pendingOp& o) {
    if (!o.h) return;
    h.emplace(std::move(*o.h));
    o.h.reset();
  }
};
using ioHandler = pendingOp<void(Error, std::size_t)>;
using dialHandler = pendingOp<void(Error)>;

struct connState : std::enable_shared_from_this<connState> {
  std::weak_ptr<stackCore> core;
  const ylOps* L = nullptr;
  std::string remote;  // "ip:port" of the other end

  struct tcp_pcb* pcb = nullptr;  // stack thread; null once lwIP freed it or we let it go

  std::mutex mu;
  byteQueue rx;
  bool rxEof = false;
  Error fault;          // how the connection died (reset, aborted, stack closed)
  bool closed = false;  // close() was called
  bool timedOut = false;
  std::size_t consumed = 0;  // read by the user, not yet given back to lwIP's window
  bool windowPosted = false;

  bool reading = false;
  asio::mutable_buffer rbuf;
  ioHandler rh;

  bool writing = false;
  std::vector<asio::const_buffer> wbufs;
  std::size_t wi = 0;
  std::size_t written = 0;
  ioHandler wh;

  bool dialing = false;
  dialHandler dh;
  asio::cancellation_signal dialStop;  // ends the wait on the caller's cancel signal
};

using connPtr = std::shared_ptr<connState>;

struct listenState {
  std::weak_ptr<stackCore> core;
  const ylOps* L = nullptr;
  ExecutorPicker place;
  struct tcp_pcb* pcb = nullptr;  // stack thread
  Channel<connPtr> q;             // accepted by lwIP, waiting for accept()
  std::atomic<bool> closed{false};
  std::string addr;
  explicit listenState(Executor ex) : q(std::move(ex), TCP_DEFAULT_LISTEN_BACKLOG) {}
};
using listenPtr = std::shared_ptr<listenState>;

class stackCore final : public stack, public std::enable_shared_from_this<stackCore> {
 public:
  stackCore(stackConfig c, packetOut out, lwipCopy* copy);
  ~stackCore() override;
  Error begin();

  void deliver(std::vector<std::uint8_t> packet) override;
  Result<ListenerPtr> listen(std::uint16_t port, ExecutorPicker place) override;
  awaitable<Result<StreamPtr>> dial(asio::ip::address addr, std::uint16_t port, Clock::time_point deadline,
                                    Signal* cancel) override;
  void close() override;
  void settle() override;
  void setAddresses(asio::ip::address_v4 addr4, asio::ip::address_v6 addr6) override;
  std::uint64_t dropped() const override { return dropped_.load(); }

  // Runs f on the stack thread; false (f dropped) once the stack has ended.
  bool post(std::function<void()> f);

  const ylOps* L;
  Executor stackExecutor() { return ioc_.get_executor(); }

  // Stack thread.
  std::unordered_set<connPtr> conns;
  std::vector<listenPtr> listeners;
  bool ending = false;

 private:
  static err_t nifInit(struct netif* n);
  static err_t nifOut4(struct netif* n, struct pbuf* p, const ip4_addr_t*);
  static err_t nifOut6(struct netif* n, struct pbuf* p, const ip6_addr_t*);
  err_t sendOut(struct pbuf* p);
  void drainInput();
  void feed(std::vector<std::uint8_t> pkt);
  void armTick();
  void shutdownOnThread();

  stackConfig cfg_;
  packetOut out_;
  lwipCopy* copy_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::steady_timer tick_;
  std::thread th_;
  struct netif nif_ {};
  bool nifAdded_ = false;
  std::vector<std::uint8_t> scratch_;  // stack thread: a chained packet made whole

  std::mutex addrMu_;  // guards addr4_, the address listeners are named by
  asio::ip::address_v4 addr4_;

  std::mutex postMu_;  // guards dead_
  bool dead_ = false;

  std::mutex inMu_;  // guards the input queue
  std::vector<std::vector<std::uint8_t>> in_;
  bool drainPosted_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

// conn.cpp: lwIP's callbacks and the two user-side objects.
void attachConn(const connPtr& c, struct tcp_pcb* pcb);  // stack thread
void startConnect(const connPtr& c, ip_addr_t addr, std::uint16_t port);  // stack thread
void failDial(const connPtr& c, Error e);
void endConnOnThread(const connPtr& c, Error why);  // stack thread: the stack is ending
StreamPtr newStackStream(connPtr c, Executor ex);
ListenerPtr newStackListener(listenPtr l);
listenPtr newListenState(std::weak_ptr<stackCore> core, ExecutorPicker place);
void openListenerOnThread(const listenPtr& l, std::uint16_t port, Error* err);  // stack thread
void endListenerOnThread(const listenPtr& l);  // stack thread

}  // namespace yarvo
