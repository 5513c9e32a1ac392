#include "app/app.h"
#include "files/transfers.h"
#include "host/host.h"
#include "proto/conn.h"
#include "routes/routes.h"
#include "viewer/viewer.h"

#include <charconv>

namespace yarvo {

namespace {

using bodyParser = http::request_parser<http::buffer_body>;

// The upload's read side, shared by the chunk source and the route.
struct upload {
  beast::tcp_stream* s;
  beast::flat_buffer* buf;
  bodyParser parser;
  explicit upload(beast::tcp_stream* s_, beast::flat_buffer* b, headerParser& p)
      : s(s_), buf(b), parser(std::move(p)) {
    // Files have no size limit; memory stays at one chunk however big they are.
    parser.body_limit(boost::none);
  }
};

// The next piece of the body, at most one chunk; empty at its end. A client
// that goes away before the announced length has arrived is an error, so the
// transfer fails instead of leaving a short file that looks complete.
awaitable<Result<Bytes>> nextChunk(std::shared_ptr<upload> u) {
  Bytes chunk(kChunkSize);
  std::size_t have = 0;
  while (have == 0 && !u->parser.is_done()) {
    auto& body = u->parser.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    // No limit on how long the whole upload takes, only on a silence.
    auto ec = co_await readBodySome(*u->s, *u->buf, u->parser, uiTiming{}.body);
    have = chunk.size() - body.size;
    if (ec && ec != http::error::need_buffer) co_return Result<Bytes>{{}, Error::of("upload: " + ec.message())};
  }
  chunk.resize(have);
  co_return Result<Bytes>{std::move(chunk), Error::none()};
}

std::int64_t parseSize(const std::string& s) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return 0;
  return v;
}

awaitable<void> sendContinue(beast::tcp_stream& s, const http::request_header<>& req) {
  // Clients that ask before sending a large body (curl does) would otherwise
  // wait a second for us.
  if (!beast::iequals(req[http::field::expect], "100-continue")) co_return;
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  (void)co_await asio::async_write(s, asio::buffer(kContinue, sizeof kContinue - 1), useAwait);
}

}  // namespace

awaitable<bool> router::sendFile(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p,
                                 const http::request_header<>& req, const reqTarget& t) {
  bool keep = p.get().keep_alive();
  std::string name = t.get("name");
  std::int64_t size = parseSize(t.get("size"));

  std::shared_ptr<conn> k;
  std::shared_ptr<transfers> files;
  if (t.get("side") == "host") {
    if (auto hs = parts_.host ? parts_.host->current() : nullptr) k = hs->k, files = hs->files;
  } else {
    if (auto vs = parts_.view ? parts_.view->current() : nullptr) k = vs->k, files = vs->files;
  }
  co_await sendContinue(s, req);
  if (!k || !files) {
    keep = co_await discardBody(s, buf, p) && keep;
    co_return co_await sendReply(s, jsonReply(errJSON("not connected"), req), keep);
  }

  auto u = std::make_shared<upload>(&s, &buf, p);
  ChunkSource src = [u] { return nextChunk(u); };
  Error err = co_await files->Send(*k, std::move(name), size, std::move(src));
  if (!u->parser.is_done()) {
    // The session went away mid-upload: the rest of the body is unread, so
    // the connection cannot carry another request.
    keep = false;
  }
  co_return co_await sendReply(s, jsonReply(err ? errJSON(err.message()) : okJSON(), req), keep);
}

}  // namespace yarvo
