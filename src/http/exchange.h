#pragma once
// How every call writes its request and reads the answer, on any connected
// stream whose lowest layer expires at the call's deadline. Apart from
// client.cpp so the fuzz target can read answers from memory.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/client.h"

namespace yarvo {

// Headers past this are no answer we want; the body's limit is the caller's.
constexpr std::size_t kMaxAnswerHeader = 16 * 1024;

template <class Stream>
awaitable<httpAnswer> httpExchange(Stream& s, const httpRequest& req, std::size_t maxBody) {
  namespace http = boost::beast::http;
  httpAnswer x;
  auto [we, wn] = co_await http::async_write(s, req, useAwait);
  (void)wn;
  if (we) {
    x.why = "send: " + we.message();
    co_return x;
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.header_limit(kMaxAnswerHeader);
  p.body_limit(maxBody);
  auto [re, rn] = co_await http::async_read(s, buf, p, useAwait);
  (void)rn;
  if (re) x.why = "read: " + re.message();
  if (!p.is_header_done()) co_return x;
  x.answered = true;
  x.whole = !re;
  x.res = p.release();
  co_return x;
}

// The status, headers and body of a whole answer, as httpFetch gives them.
fetchReply fetchReplyOf(httpResponse&& res);

}  // namespace yarvo
