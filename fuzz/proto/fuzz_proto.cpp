// Feeds outside bytes to what parses them: the first byte picks the frame
// reader (the rest arrives as a byte stream in uneven pieces) or the JSON
// body decoders (the rest is one body).
#include <cstdint>
#include <cstring>
#include <memory>

#include "proto/conn.h"
#include "proto/json.h"
#include "proto/messages.h"

using namespace yarvo;

namespace {

// Serves a fixed byte string in pieces of a size the input chooses, then
// ends; writes vanish.
class bytesStream final : public Stream {
 public:
  bytesStream(Executor ex, const std::uint8_t* d, std::size_t n, std::size_t piece)
      : ex_(std::move(ex)), d_(d, d + n), piece_(piece) {}
  awaitable<Result<std::size_t>> readSome(asio::mutable_buffer b) override {
    if (closed_) co_return Result<std::size_t>{0, Error::of("use of closed network connection", errKind::closed)};
    if (pos_ >= d_.size()) co_return Result<std::size_t>{0, Error::of(kEOF, errKind::eof)};
    std::size_t n = std::min({b.size(), piece_, d_.size() - pos_});
    std::memcpy(b.data(), d_.data() + pos_, n);
    pos_ += n;
    co_return Result<std::size_t>{n, Error::none()};
  }
  awaitable<Error> writeAll(asio::const_buffer) override { co_return Error::none(); }
  void close() override { closed_ = true; }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  std::string remoteAddr() const override { return "fuzz"; }
  Executor executor() override { return ex_; }

 private:
  Executor ex_;
  Bytes d_;
  std::size_t piece_, pos_ = 0;
  std::atomic<bool> closed_{false};
};

void decodeAll(std::span<const std::uint8_t> body) {
  (void)decode<helloMsg>(body);
  (void)decode<helloOK>(body);
  (void)decode<inputMsg>(body);
  (void)decode<fileStart>(body);
  auto p = parseObject(body);
  if (p.ok()) {
    (void)jint(p.value, "w");
    (void)jnum(p.value, "X");
    (void)jbool(p.value, "ok");
    // What we decoded must encode again without throwing.
    (void)compactJSON(p.value);
  }
}

awaitable<void> readAll(std::shared_ptr<conn> c) {
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await c->Read();
    if (!r.ok()) break;
    if (r.value.body.size() > kMaxBody) __builtin_trap();
    decodeAll(r.value.body);
  }
  c->Close(Error::none());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t mode = data[0];
  data++;
  size--;
  if (mode & 1) {
    decodeAll({data, size});
    return 0;
  }
  asio::io_context io;
  std::size_t piece = 1 + (mode >> 1) % 64;
  auto c = newConn(std::make_shared<bytesStream>(io.get_executor(), data, size, piece));
  asio::co_spawn(io, readAll(c), asio::detached);
  c.reset();
  io.run();
  return 0;
}
