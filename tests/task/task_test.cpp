#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "task/iopool.h"
#include "task/task.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;

// Coroutine lambdas here never capture: a capturing lambda's closure dies at
// the end of the full expression while the coroutine still runs. Arguments
// are copied into the coroutine frame, so state goes in as pointers.

namespace {
awaitable<void> sendThenMark(Channel<int>* ch, int v, std::atomic<bool>* sentFlag, std::atomic<int>* done,
                             bool* ok) {
  bool r = co_await ch->send(v);
  if (ok) *ok = r;
  if (sentFlag) *sentFlag = true;
  if (done) (*done)++;
}
awaitable<void> receiveThenMark(Channel<int>* ch, bool* got, std::atomic<int>* done) {
  *got = (co_await ch->receive()).has_value();
  (*done)++;
}
awaitable<void> waitThenCount(Signal* s, std::atomic<int>* woke) {
  co_await s->wait();
  (*woke)++;
}
awaitable<void> fireAfter(Signal* s, Clock::duration d) {
  co_await sleepFor(d);
  s->fire();
}
awaitable<void> sendRange(Channel<int>* ch, int n) {
  for (int i = 0; i < n; ++i) co_await ch->send(i);
}
}  // namespace

TEST(Channel, SendWaitsForRoomTrySendDrops) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    Channel<int> ch(co_await asio::this_coro::executor, 2);
    EXPECT_TRUE(ch.trySend(1));
    EXPECT_TRUE(ch.trySend(2));
    EXPECT_FALSE(ch.trySend(3));  // full: dropped, not queued
    std::atomic<bool> sent{false};
    spawnDetached(co_await asio::this_coro::executor, sendThenMark(&ch, 4, &sent, nullptr, nullptr));
    co_await sleepFor(30ms);
    EXPECT_FALSE(sent.load());  // still waiting for room
    EXPECT_EQ(*co_await ch.receive(), 1);
    co_await test::becomesTrue([&] { return sent.load(); });
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(*co_await ch.receive(), 2);
    EXPECT_EQ(*co_await ch.receive(), 4);
  }());
}

TEST(Channel, CloseWakesWaitingSenderAndReceiver) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> full(ex, 1), empty(ex, 1);
    full.trySend(1);
    std::atomic<int> done{0};
    bool sendOk = true, gotItem = true;
    spawnDetached(ex, sendThenMark(&full, 2, nullptr, &done, &sendOk));
    spawnDetached(ex, receiveThenMark(&empty, &gotItem, &done));
    co_await sleepFor(20ms);
    full.close();
    empty.close();
    co_await test::becomesTrue([&] { return done >= 2; });
    EXPECT_EQ(done.load(), 2);
    EXPECT_FALSE(sendOk);
    EXPECT_FALSE(gotItem);
    EXPECT_FALSE(co_await full.send(3));  // never waits once closed
    EXPECT_FALSE(full.trySend(3));
  }());
}

TEST(Signal, WakesEveryWaiterAndStaysFired) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Signal s(ex);
    std::atomic<int> woke{0};
    for (int i = 0; i < 5; ++i) spawnDetached(ex, waitThenCount(&s, &woke));
    co_await sleepFor(20ms);
    EXPECT_EQ(woke.load(), 0);
    s.fire();
    s.fire();
    co_await test::becomesTrue([&] { return woke >= 5; });
    EXPECT_EQ(woke.load(), 5);
    co_await s.wait();  // a late waiter returns at once
    EXPECT_TRUE(co_await sleepOr(10s, s));
    Signal other(ex);
    EXPECT_FALSE(co_await sleepOr(5ms, other));
  }());
}

TEST(Select, ReceiveForAndReceiveOr) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(ex, 4);
    Signal stop(ex);
    auto r = co_await receiveFor(ch, 20ms);
    EXPECT_EQ(r.why, Wake::timeout);
    ch.trySend(7);
    r = co_await receiveFor(ch, 10s);
    EXPECT_EQ(r.why, Wake::item);
    EXPECT_EQ(*r.item, 7);
    spawnDetached(ex, fireAfter(&stop, 20ms));
    r = co_await receiveOr(ch, stop);
    EXPECT_EQ(r.why, Wake::stopped);
    ch.trySend(8);
    r = co_await receiveOr(ch, stop);  // an item beats an already fired stop
    EXPECT_EQ(r.why, Wake::item);
    Signal idle(ex);
    EXPECT_EQ((co_await receiveOrFor(ch, idle, 10ms)).why, Wake::timeout);
    ch.trySend(9);
    EXPECT_EQ(*(co_await receiveOrFor(ch, stop, 10s)).item, 9);
    EXPECT_EQ((co_await receiveOrFor(ch, stop, 10s)).why, Wake::stopped);
    ch.close();
    r = co_await receiveFor(ch, 10s);
    EXPECT_EQ(r.why, Wake::closed);
  }());
}

TEST(Select, NoItemLostUnderRacingTimeouts) {
  // A producer on another I/O thread and many short time-outs racing: every
  // item arrives once, in order.
  ioPool producer(1);
  test::IoFixture f;
  f.run([](Executor other) -> awaitable<void> {
    Channel<int> ch(co_await asio::this_coro::executor, 8);
    constexpr int N = 3000;
    spawnDetached(other, sendRange(&ch, N));
    int next = 0;
    while (next < N) {
      auto r = co_await receiveFor(ch, std::chrono::microseconds(50));
      if (r.why == Wake::item) {
        EXPECT_EQ(*r.item, next);
        next++;
      }
    }
  }(producer.next()));
}

TEST(Offload, RunsElsewhereAndReturnsValue) {
  test::IoFixture f(1);
  f.run([]() -> awaitable<void> {
    auto io = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await offload([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, io);
    EXPECT_EQ(std::this_thread::get_id(), io);
  }());
}

TEST(FirstOf, ReturnsIndexOfFirst) {
  test::IoFixture f;
  f.run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Signal s(ex);
    spawnDetached(ex, fireAfter(&s, 10ms));
    auto i = co_await firstOf(sleepFor(10s), s.wait());
    EXPECT_EQ(i, 1u);
  }());
}

TEST(Offload, KeepsCapturedValuesIntact) {
  test::IoFixture f(1);
  f.run([]() -> awaitable<void> {
    auto p = std::make_shared<std::string>("kept");
    std::weak_ptr<std::string> w = p;
    auto v = co_await offload([p] { return *p + "!"; });
    EXPECT_EQ(v, "kept!");
    EXPECT_EQ(p.use_count(), 1);
    co_await offload([p] { (void)p->size(); });
    p.reset();
    EXPECT_TRUE(w.expired());
  }());
}

TEST(IoPool, IdleContextsStillRunLaterWorkAndWaitEndsAtStop) {
  ioPool pool(3);
  std::this_thread::sleep_for(50ms);  // every context idle for a while
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) asio::post(pool.next(), [&] { ran++; });
  test::eventually([&] { return ran >= 6; });
  EXPECT_EQ(ran.load(), 6);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    pool.stop();
  });
  pool.wait();
  stopper.join();
}

namespace {

// Waits (up to 5 s) until n handlers posted now to ex have run.
bool allRun(std::vector<Executor> exs) {
  auto ran = std::make_shared<std::atomic<std::size_t>>(0);
  for (auto& ex : exs) asio::post(ex, [ran] { (*ran)++; });
  test::eventually([&] { return *ran >= exs.size(); });
  return *ran == exs.size();
}

}  // namespace

TEST(IoPool, ThreadsOutliveAThrowingHandler) {
  ioPool pool(2);
  std::vector<Executor> every = {pool.next(), pool.next()};
  for (int i = 0; i < 4; ++i) asio::post(pool.next(), [] { throw std::runtime_error("handler bug"); });
  EXPECT_TRUE(allRun(every));

  // The blocking pool too: more throwers than it has threads, then real work.
  for (int i = 0; i < 16; ++i) asio::post(blockingPool(), [] { throw std::runtime_error("job bug"); });
  std::vector<Executor> jobs(16, blockingPool().get_executor());
  EXPECT_TRUE(allRun(jobs));
  test::IoFixture f;
  EXPECT_EQ(f.run([]() -> awaitable<int> { co_return co_await offload([] { return 7; }); }()), 7);
}

namespace {

// Uses up every descriptor the process may open, under a lowered soft
// limit, and gives them back (and the limit) when it goes.
struct noDescriptors {
  rlimit old{};
  std::vector<int> held;
  noDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      held.push_back(fd);
    }
  }
  ~noDescriptors() {
    for (int fd : held) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
  }
};

awaitable<void> sleepAndCount(std::atomic<int>* n) {
  co_await sleepFor(1ms);
  (*n)++;
}

}  // namespace

TEST(IoPool, TimersAndSocketsFailCleanlyWhenDescriptorsRunOut) {
  // The same calls once on a context of their own first: with no
  // descriptor left, the sanitizers' own checks of a type seen for the first
  // time fail (they probe memory through a pipe).
  {
    asio::io_context scratch;
    std::atomic<int> n{0};
    Executor ex = scratch.get_executor();
    asio::steady_timer t(ex);
    spawnDetached(ex, sleepAndCount(&n));
    asio::ip::tcp::socket s(ex);
    scratch.run();
  }
  ioPool pool(2);
  std::vector<Executor> every = {pool.next(), pool.next()};
  std::atomic<int> slept{0};
  // Both threads must be running before the descriptors go: a thread that
  // first starts while none are left has the same check of its own type fail
  // ("invalid vptr" on the thread's state).
  ASSERT_TRUE(allRun(every));
  {
    noDescriptors none;
    ASSERT_EQ(errno, EMFILE);
    // A context that had to make its reactor now would throw here.
    for (auto& ex : every) {
      EXPECT_NO_THROW(asio::steady_timer t(ex));
      spawnDetached(ex, sleepAndCount(&slept));
      asio::ip::tcp::socket s(ex);
      error_code ec;
      s.open(asio::ip::tcp::v4(), ec);
      EXPECT_EQ(ec, asio::error::no_descriptors);
    }
    test::eventually([&] { return slept >= 2; });
  }
  EXPECT_EQ(slept.load(), 2);
  EXPECT_TRUE(allRun(every));
}
