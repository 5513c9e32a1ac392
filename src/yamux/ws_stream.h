#pragma once
// A yarvo::Stream over an open WebSocket: the byte stream a yamux session
// runs on between the PC and the relay. Binary messages; every writeAll is
// one message, and received payloads are read back to back, so message
// boundaries mean nothing. maxMessage limits one received message (0 = no
// limit). close() closes the socket below, at once; the stream keeps the
// WebSocket alive while it is in use.
#include <memory>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "stream/stream.h"

namespace yarvo {

namespace beast = boost::beast;

using wsOwnPlain = beast::websocket::stream<beast::tcp_stream>;
using wsOwnTLS = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
// What yarvo-server's front hands over (it owns the socket below).
using wsRefPlain = beast::websocket::stream<beast::tcp_stream&>;
using wsRefTLS = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>&>;

StreamPtr wsByteStream(std::shared_ptr<wsOwnPlain> ws, std::string remoteAddr, std::size_t maxMessage);
StreamPtr wsByteStream(std::shared_ptr<wsOwnTLS> ws, std::string remoteAddr, std::size_t maxMessage);
// For a WebSocket that lives elsewhere (the front's, for as long as its
// handler runs): pass a shared_ptr whose owner keeps it alive, e.g. one with
// a no-op deleter and a handler that waits for the session's end.
StreamPtr wsByteStream(std::shared_ptr<wsRefPlain> ws, std::string remoteAddr, std::size_t maxMessage);
StreamPtr wsByteStream(std::shared_ptr<wsRefTLS> ws, std::string remoteAddr, std::size_t maxMessage);

}  // namespace yarvo
