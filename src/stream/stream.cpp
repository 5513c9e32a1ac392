#include "stream/stream.h"

#include <vector>

namespace yarvo {

awaitable<Error> Stream::writeAllv(std::span<const asio::const_buffer> bufs) {
  if (bufs.size() == 1) co_return co_await writeAll(bufs[0]);
  std::vector<std::uint8_t> joined(asio::buffer_size(bufs));
  asio::buffer_copy(asio::buffer(joined), bufs);
  co_return co_await writeAll(asio::buffer(joined));
}

awaitable<Error> readFull(Stream& s, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.readSome(buf + got);
    got += r.value;
    if (!r.ok()) {
      if (got >= buf.size()) break;
      if (r.err.is(errKind::eof) && got > 0) co_return Error::of("unexpected EOF", errKind::cutShort);
      co_return r.err;
    }
  }
  co_return Error::none();
}

}  // namespace yarvo
