#pragma once
// What a page sends on its WebSocket, read one message at a time: the
// viewer's page (/ws) and the phone's page (/pws) speak alike. "ack" says a
// screen update arrived; any other message is an input event's JSON, left
// to the host's or the phone's decoder. A template on the socket's lower
// layer only so the fuzz target can feed it from memory.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string_view>

#include "task/task.h"

namespace yarvo {

// Largest message a page may send; input events are tiny, so anything near
// this is a broken or hostile page.
constexpr std::size_t kMaxPageMessage = 1048576;

template <class Next>
void limitPageSocket(boost::beast::websocket::stream<Next>& ws) {
  ws.read_message_max(kMaxPageMessage);
  ws.auto_fragment(false);
}

struct pageMessage {
  bool ack = false;
  std::string_view text;  // the whole message, valid until the next read
};

template <class Next>
class pageMessages {
 public:
  explicit pageMessages(boost::beast::websocket::stream<Next>& ws) : ws_(ws) {}

  // Nothing once a read fails: the page went, closed its socket or broke
  // the framing or the size limit. Nothing else comes after that.
  awaitable<std::optional<pageMessage>> next() {
    buf_.clear();
    auto [ec, n] = co_await ws_.async_read(buf_, useAwait);
    (void)n;
    if (ec) co_return std::nullopt;
    auto data = buf_.cdata();
    std::string_view msg(static_cast<const char*>(data.data()), data.size());
    co_return pageMessage{msg == "ack", msg};
  }

 private:
  boost::beast::websocket::stream<Next>& ws_;
  boost::beast::flat_buffer buf_;
};

}  // namespace yarvo
