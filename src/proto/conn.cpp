#include "proto/conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "proto/json.h"

namespace yarvo {

namespace {
constexpr std::size_t kReadBuf = 262144;
constexpr std::size_t kWriteBuf = 262144;  // a batch is written once it holds this much
// Before Admit: enough for a hello and its answer, little enough that
// thousands of silent callers cost a few MB.
constexpr std::size_t kSmallBuf = 4096;
// A body's first buffer once admitted; it doubles from there as the bytes
// come in. Most frames (file chunks, input, small tiles) fit the first one.
constexpr std::size_t kBodyStart = 65536;
constexpr std::size_t kMaxBatchFrames = 256;  // pieces of one gathered write
constexpr std::size_t kHighCap = 256;
constexpr std::size_t kLowCap = 8;

// A frame ready for the wire, header included, in one uninitialised
// allocation: its length is in its own header. Shared so that a sender can
// offer it to a queue without waiting and still hold it if the queue is full.
using wirePtr = std::shared_ptr<std::uint8_t[]>;

std::uint32_t bodyLen(const std::uint8_t* h) {
  return (std::uint32_t(h[1]) << 24) | (std::uint32_t(h[2]) << 16) | (std::uint32_t(h[3]) << 8) | h[4];
}

void putHeader(std::uint8_t* f, std::uint8_t kind, std::size_t size) {
  auto n = static_cast<std::uint32_t>(size);
  f[0] = kind;
  f[1] = static_cast<std::uint8_t>(n >> 24);
  f[2] = static_cast<std::uint8_t>(n >> 16);
  f[3] = static_cast<std::uint8_t>(n >> 8);
  f[4] = static_cast<std::uint8_t>(n);
}

wirePtr wireFrame(std::uint8_t kind, std::span<const std::uint8_t> body) {
  auto f = std::make_shared_for_overwrite<std::uint8_t[]>(kFrameHeader + body.size());
  putHeader(f.get(), kind, body.size());
  if (!body.empty()) std::memcpy(f.get() + kFrameHeader, body.data(), body.size());
  return f;
}

// The buffer itself as the frame: the queue's pointer shares ownership of
// the vector, so the body is never copied.
wirePtr wireFramed(std::uint8_t kind, Bytes framed) {
  putHeader(framed.data(), kind, framed.size() - kFrameHeader);
  auto owner = std::make_shared<Bytes>(std::move(framed));
  return wirePtr(owner, owner->data());
}
}  // namespace

struct conn::core {
  core(StreamPtr s, connTiming tm, connSize size)
      : c(std::move(s)),
        t(tm),
        high(c->executor(), kHighCap),
        low(c->executor(), kLowCap),
        wake(c->executor(), 1),
        closed(c->executor()),
        admitted(size == connSize::full) {}

  void close(Error reason) {
    {
      std::lock_guard lk(mu);
      if (once) return;
      once = true;
      err = std::move(reason);
    }
    closed.fire();
    high.close();
    low.close();
    wake.close();
    c->close();
  }

  StreamPtr c;
  connTiming t;
  // Reader state, touched only by the one reading task. The buffers are
  // left uninitialised: pages nobody wrote to cost no memory.
  std::unique_ptr<std::uint8_t[]> rbuf;
  std::size_t rcap = 0, rpos = 0, rend = 0;
  Bytes body;  // the body being read, as far as it has come
  // The queues hold shared frames so that a sender can offer one without
  // waiting and, when the queue is full, still have it to wait with.
  Channel<wirePtr> high, low;
  // One slot is enough: it only says "look at the queues again".
  Channel<char> wake;
  // Set by the writer just before it waits, so senders poke `wake` only
  // when someone is there to wake: the writer re-checks the queues after
  // setting it, and a sender clears it after queueing, so one of the two
  // always sees the other.
  std::atomic<bool> idle{false};
  Signal closed;
  // Set by Admit; the writer looks at it when it starts a batch.
  std::atomic<bool> admitted;
  std::atomic<std::size_t> staged{0};  // the writer's staging area, for heldBytes
  // When bytes last came in (any bytes, also inside a frame), as a count of
  // Clock ticks; the conn's birth until then.
  std::atomic<Clock::rep> lastIn{Clock::now().time_since_epoch().count()};
  mutable std::mutex mu;  // guards once and err
  bool once = false;
  Error err;
};

Bytes frame(std::uint8_t kind, std::span<const std::uint8_t> body) {
  Bytes f(kFrameHeader + body.size());
  putHeader(f.data(), kind, body.size());
  if (!body.empty()) std::memcpy(f.data() + kFrameHeader, body.data(), body.size());
  return f;
}

namespace {

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

awaitable<Error> failNow(const char* why, errKind kind = errKind::tooBig) { co_return Error::of(why, kind); }

awaitable<Error> push(std::shared_ptr<conn::core> k, bool toLow, wirePtr p) {
  if (k->closed.fired()) co_return Error::of(kConnClosed, errKind::closed);
  auto& ch = toLow ? k->low : k->high;
  // The common case, room in the queue, must not cost a suspension: a burst
  // of small frames would otherwise trickle out one write at a time.
  if (ch.trySend(p)) {
    if (k->idle.load() && k->idle.exchange(false)) k->wake.trySend(0);
    co_return Error::none();
  }
  bool queued = co_await ch.send(std::move(p));
  if (!queued) co_return Error::of(kConnClosed, errKind::closed);
  if (k->idle.load() && k->idle.exchange(false)) k->wake.trySend(0);
  co_return Error::none();
}

// Builds the frame before returning, so the caller's body may go away as
// soon as the call returns, even if the awaitable is awaited later.
awaitable<Error> enqueue(const std::shared_ptr<conn::core>& k, bool toLow, std::uint8_t kind,
                         std::span<const std::uint8_t> body) {
  if (body.size() > kMaxBody) return failNow(kTooBig);
  return push(k, toLow, wireFrame(kind, body));
}

// One write's worth of frames. Small frames are copied into a staging area
// (many tiny pieces cost the kernel more than the copy); large ones are
// referenced where they are, so a 64 KiB frame is never copied again. The
// staging area is taken when the first frame comes, at the size the conn
// has earned by then, and grows after Admit at the next empty batch.
struct batch {
  static constexpr std::size_t kCopyBelow = 4096;

  explicit batch(conn::core& k) : k(k) {}
  bool empty() const { return bufs.empty(); }
  bool full() const { return bytes >= kWriteBuf || bufs.size() >= kMaxBatchFrames; }

  void add(wirePtr f) {
    if (empty()) prepare();
    std::size_t len = kFrameHeader + bodyLen(f.get());
    bytes += len;
    if (len < kCopyBelow && used + len <= cap) {
      std::uint8_t* dst = staging.get() + used;
      std::memcpy(dst, f.get(), len);
      used += len;
      // Extend the previous piece when it ends right here in the staging area.
      if (!bufs.empty() && static_cast<const std::uint8_t*>(bufs.back().data()) + bufs.back().size() == dst)
        bufs.back() = asio::const_buffer(bufs.back().data(), bufs.back().size() + len);
      else
        bufs.emplace_back(dst, len);
      return;
    }
    bufs.emplace_back(f.get(), len);
    held.push_back(std::move(f));
  }
  void clear() {
    bufs.clear();
    held.clear();
    used = bytes = 0;
  }

  // Only on an empty batch: its pieces point into the staging area.
  void prepare() {
    bool big = k.admitted.load(std::memory_order_relaxed);
    std::size_t want = big ? kWriteBuf : kSmallBuf;
    if (cap >= want) return;
    staging = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    cap = want;
    k.staged.store(cap, std::memory_order_relaxed);
    if (big) {
      bufs.reserve(kMaxBatchFrames);
      held.reserve(kMaxBatchFrames);
    }
  }

  conn::core& k;
  std::unique_ptr<std::uint8_t[]> staging;
  std::size_t cap = 0, used = 0, bytes = 0;
  std::vector<asio::const_buffer> bufs;
  std::vector<wirePtr> held;  // keeps referenced frames alive until written
};

// Writes the batch as one; the write deadline covers the batch.
awaitable<Error> flush(conn::core& k, batch& b) {
  k.c->setWriteDeadline(Clock::now() + k.t.writeTimeout);
  auto e = co_await k.c->writeAllv(b.bufs);
  b.clear();
  co_return e;
}

// Returns the error that ends the connection, or none when it was closed.
// Frames collect in a batch that is written whenever it is full or both
// queues are empty.
awaitable<Error> writeLoop(conn::core& k) {
  batch b(k);
  for (;;) {
    // high first, so a waiting control message passes queued file data.
    auto f = k.high.tryReceive();
    if (!f) f = k.low.tryReceive();
    if (!f) {
      if (!b.empty()) {
        if (auto e = co_await flush(k, b)) co_return e;
      }
      k.idle.store(true);
      if (k.high.ready() || k.low.ready()) {
        k.idle.store(false);
        continue;
      }
      auto r = co_await receiveOr(k.wake, k.closed);
      k.idle.store(false);
      if (r.why != Wake::item) co_return Error::none();
      continue;
    }
    if (k.closed.fired()) co_return Error::none();
    b.add(std::move(*f));
    if (b.full()) {
      if (auto e = co_await flush(k, b)) co_return e;
    }
  }
}

awaitable<void> writerTask(std::shared_ptr<conn::core> k) {
  Error e;
  try {
    e = co_await writeLoop(*k);
  } catch (const std::exception& x) {
    // Without its writer the conn would take frames forever; end it instead.
    e = Error::of(std::string("writer: ") + x.what());
  }
  if (e) k->close(std::move(e));
}

// Reads exactly n bytes through the buffer. atFrameStart says whether an end
// of stream before the first byte is a clean end ("EOF") rather than a cut.
awaitable<Error> readBuffered(conn::core& k, std::uint8_t* dst, std::size_t n, bool atFrameStart) {
  if (!k.rbuf) {
    k.rcap = k.admitted.load(std::memory_order_relaxed) ? kReadBuf : kSmallBuf;
    k.rbuf = std::make_unique_for_overwrite<std::uint8_t[]>(k.rcap);
  }
  std::size_t got = 0;
  while (got < n) {
    if (k.rpos < k.rend) {
      std::size_t m = std::min(n - got, k.rend - k.rpos);
      std::memcpy(dst + got, k.rbuf.get() + k.rpos, m);
      got += m;
      k.rpos += m;
      continue;
    }
    Result<std::size_t> r;
    if (n - got >= k.rcap) {
      // A large body goes straight into its own buffer.
      r = co_await k.c->readSome(asio::mutable_buffer(dst + got, n - got));
      got += r.value;
    } else {
      k.rpos = 0;
      r = co_await k.c->readSome(asio::mutable_buffer(k.rbuf.get(), k.rcap));
      k.rend = r.value;
    }
    if (r.value > 0) k.lastIn.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (!r.ok() && got + (k.rend - k.rpos) < n) {
      // Keep whatever arrived with the error for the copy above, but fail.
      if (r.err.is(errKind::eof) && (got > 0 || k.rend > k.rpos || !atFrameStart))
        co_return Error::of("unexpected EOF", errKind::cutShort);
      co_return r.err;
    }
  }
  co_return Error::none();
}

// Reads a body of len bytes into k.body. The announced length is only a
// promise: the buffer starts at what is surely coming (what is buffered, or
// a first step) and doubles as the bytes arrive, each step reserved exactly
// so that the frame ends up sized to its body.
awaitable<Error> readBody(conn::core& k, std::size_t len) {
  Bytes& b = k.body;
  std::size_t first = k.admitted.load(std::memory_order_relaxed) ? kBodyStart : kSmallBuf;
  std::size_t size = std::min(len, std::max(first, k.rend - k.rpos));
  b.reserve(size);
  b.resize(size);
  std::size_t got = 0;
  while (got < len) {
    if (got == b.size()) {
      std::size_t next = std::min(len, b.size() * 2);
      b.reserve(next);
      b.resize(next);
    }
    std::size_t step = b.size() - got;
    if (auto e = co_await readBuffered(k, b.data() + got, step, false)) co_return e;
    got += step;
  }
  co_return Error::none();
}

awaitable<Result<Frame>> readFrame(std::shared_ptr<conn::core> k, std::size_t maxBody, int wantKind) {
  using R = Result<Frame>;
  if (k->closed.fired()) co_return R{{}, Error::of(kConnClosed, errKind::closed)};
  std::uint8_t h[kFrameHeader];
  if (auto e = co_await readBuffered(*k, h, kFrameHeader, true)) co_return R{{}, e};
  std::uint32_t len = bodyLen(h);
  // Refused before reading on: the body may never come, and we must not
  // wait for it or buffer it.
  if (wantKind >= 0 && h[0] != wantKind) co_return R{{}, Error::of(kUnexpected, errKind::refused)};
  if (len > std::min(maxBody, kMaxBody)) co_return R{{}, Error::of(kTooBig, errKind::tooBig)};
  Frame f;
  f.kind = h[0];
  if (len > 0) {
    Error e = co_await readBody(*k, len);
    Bytes body = std::move(k->body);
    k->body = Bytes();
    if (e) co_return R{{}, e};
    f.body = std::move(body);
  }
  co_return R{std::move(f), Error::none()};
}

}  // namespace

conn::conn(StreamPtr c, connTiming t, connSize size) : k_(std::make_shared<core>(std::move(c), t, size)) {}

conn::~conn() { k_->close(Error::none()); }

awaitable<Error> conn::Send(std::uint8_t kind, std::span<const std::uint8_t> body) {
  return enqueue(k_, false, kind, body);
}
awaitable<Error> conn::Send(std::uint8_t kind, std::string_view body) { return enqueue(k_, false, kind, asBytes(body)); }
awaitable<Error> conn::SendFramed(std::uint8_t kind, Bytes framed) {
  if (framed.size() < kFrameHeader) return failNow("no room for the frame header", errKind::other);
  if (framed.size() - kFrameHeader > kMaxBody) return failNow(kTooBig);
  return push(k_, false, wireFramed(kind, std::move(framed)));
}
awaitable<Error> conn::SendLow(std::uint8_t kind, std::span<const std::uint8_t> body) {
  return enqueue(k_, true, kind, body);
}
awaitable<Error> conn::SendLow(std::uint8_t kind, std::string_view body) {
  return enqueue(k_, true, kind, asBytes(body));
}
awaitable<Error> conn::SendJSON(std::uint8_t kind, const nlohmann::json& rec) {
  auto text = compactJSON(rec);
  return enqueue(k_, false, kind, asBytes(text));
}

awaitable<Result<Frame>> conn::Read() { return readFrame(k_, kMaxBody, -1); }
awaitable<Result<Frame>> conn::Read(std::size_t maxBody, int wantKind) { return readFrame(k_, maxBody, wantKind); }

void conn::Admit() {
  core& k = *k_;
  if (k.admitted.exchange(true)) return;
  if (!k.rbuf) return;  // the first read takes the full buffer itself
  // Whatever the small buffer still holds belongs to the next frames.
  auto big = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuf);
  std::size_t left = k.rend - k.rpos;
  if (left > 0) std::memcpy(big.get(), k.rbuf.get() + k.rpos, left);
  k.rbuf = std::move(big);
  k.rcap = kReadBuf;
  k.rpos = 0;
  k.rend = left;
}

std::size_t conn::heldBytes() const {
  return k_->rcap + k_->body.capacity() + k_->staged.load(std::memory_order_relaxed);
}

Clock::time_point conn::lastArrival() const {
  return Clock::time_point(Clock::duration(k_->lastIn.load(std::memory_order_relaxed)));
}

void conn::Close(Error reason) { k_->close(std::move(reason)); }
Signal& conn::Done() { return k_->closed; }
Error conn::Err() const {
  std::lock_guard lk(k_->mu);
  return k_->err;
}
Stream& conn::stream() { return *k_->c; }

std::shared_ptr<conn> newConn(StreamPtr c, connTiming t, connSize size) {
  auto ex = c->executor();
  auto cn = std::make_shared<conn>(std::move(c), t, size);
  spawnDetached(ex, writerTask(cn->k_));
  return cn;
}

}  // namespace yarvo
