#include "network/stream.h"

namespace yarvo {

awaitable<Error> readFull(Stream& s, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.readSome(buf + got);
    got += r.value;
    if (!r.ok()) {
      if (got >= buf.size()) break;
      if (r.err.message() == kEOF && got > 0) co_return Error::of("unexpected EOF");
      co_return r.err;
    }
  }
  co_return Error::none();
}

}  // namespace yarvo
