#pragma once
// Plain TCP behind the Stream and Listener interfaces.
#include <string>

#include "network/stream.h"

namespace yarvo {

// Splits "host:port" (IPv6 in brackets) and listens there.
Result<ListenerPtr> tcpListen(Executor ex, const std::string& hostPort);

// Connects to "host:port", giving up when `cancel` fires or the deadline
// passes. Errors carry the operating system's text.
awaitable<Result<StreamPtr>> tcpDial(const std::string& hostPort, Clock::time_point deadline,
                                     Signal* cancel = nullptr);

// Wraps an already connected socket (used by tests and by the listener).
StreamPtr tcpStreamFromSocket(asio::ip::tcp::socket sock);

}  // namespace yarvo
