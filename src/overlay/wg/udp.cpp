#include "overlay/wg/udp.h"

#include <array>
#include <vector>

namespace yarvo::overlay {

namespace {

class SocketBind : public UdpBind, public std::enable_shared_from_this<SocketBind> {
 public:
  explicit SocketBind(Executor ex) : sock_(ex) {}

  Error open(const Endpoint& listen) {
    error_code ec;
    sock_.open(listen.protocol(), ec);
    v6_ = listen.address().is_v6();
    if (!ec && v6_) sock_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock_.bind(listen, ec);
    if (!ec) sock_.non_blocking(true, ec);
    if (ec) return errString("udp: " + ec.message());
    // Bursts of handshakes and data must not overflow the default buffers.
    sock_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    sock_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    return {};
  }

  void start(Receiver r) override {
    recv_ = std::move(r);
    readNext();
  }

  void send(const Endpoint& to, std::span<const std::uint8_t> d) override {
    if (closed_) return;
    error_code ec;
    if (v6_ && to.address().is_v4()) {
      // A dual-stack socket reaches IPv4 peers through their mapped form.
      Endpoint mapped(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
      sock_.send_to(asio::buffer(d.data(), d.size()), mapped, 0, ec);
      return;
    }
    sock_.send_to(asio::buffer(d.data(), d.size()), to, 0, ec);
  }

  void close() override {
    closed_ = true;
    error_code ec;
    sock_.close(ec);
  }

  Endpoint localEndpoint() const override {
    error_code ec;
    return sock_.local_endpoint(ec);
  }

 private:
  void readNext() {
    sock_.async_receive_from(asio::buffer(buf_), from_, [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_ || ec == asio::error::operation_aborted) return;
      if (!ec) self->recv_(self->from_, std::span<std::uint8_t>(self->buf_.data(), n));
      self->readNext();
    });
  }

  asio::ip::udp::socket sock_;
  Receiver recv_;
  std::array<std::uint8_t, 65536> buf_{};
  Endpoint from_;
  bool v6_ = false;
  bool closed_ = false;
};

class MemoryBind : public UdpBind {
 public:
  MemoryBind(Executor ex, Endpoint self) : ex_(std::move(ex)), self_(self) {}

  void start(Receiver r) override { recv_ = std::make_shared<Receiver>(std::move(r)); }

  void send(const Endpoint& to, std::span<const std::uint8_t> d) override {
    auto other = other_.lock();
    if (closed_ || !other || to != other->self_) return;
    std::vector<std::uint8_t> bytes(d.begin(), d.end());
    Endpoint from = self_;
    if (tap_ && *tap_ && !(*tap_)(from, to, bytes)) return;
    asio::post(ex_, [w = std::weak_ptr<MemoryBind>(other), from, bytes = std::move(bytes)]() mutable {
      auto o = w.lock();
      if (o && !o->closed_ && o->recv_) (*o->recv_)(from, std::span<std::uint8_t>(bytes));
    });
  }

  void close() override { closed_ = true; }
  Endpoint localEndpoint() const override { return self_; }

  Executor ex_;
  Endpoint self_;
  std::weak_ptr<MemoryBind> other_;
  std::shared_ptr<MemoryLink::Tap> tap_;
  std::shared_ptr<Receiver> recv_;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<UdpBind>> newUdpBind(Executor ex, const Endpoint& listen) {
  auto b = std::make_shared<SocketBind>(std::move(ex));
  if (auto err = b->open(listen)) return {nullptr, err};
  return {b, {}};
}

MemoryLink memoryBindPair(Executor ex, const Endpoint& a, const Endpoint& b) {
  auto x = std::make_shared<MemoryBind>(ex, a);
  auto y = std::make_shared<MemoryBind>(ex, b);
  x->other_ = y;
  y->other_ = x;
  auto tap = std::make_shared<MemoryLink::Tap>();
  x->tap_ = tap;
  y->tap_ = tap;
  return {x, y, tap};
}

}  // namespace yarvo::overlay
