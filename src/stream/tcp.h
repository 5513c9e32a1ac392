#pragma once
// Plain TCP behind the Stream and Listener interfaces.
#include <string>

#include "stream/stream.h"
#include "task/iopool.h"

namespace yarvo {

// Splits "host:port" (IPv6 in brackets) and listens there. Each accepted
// stream lives on place() (default: the listener's own executor).
Result<ListenerPtr> tcpListen(Executor ex, const std::string& hostPort, ExecutorPicker place = {});

// Connects to "host:port", giving up when `cancel` fires or the deadline
// passes. Errors carry the operating system's text. The stream lives on
// place() (default: the caller's executor).
awaitable<Result<StreamPtr>> tcpDial(const std::string& hostPort, Clock::time_point deadline,
                                     Signal* cancel = nullptr, ExecutorPicker place = {});

// Wraps an already connected socket (used by tests and by the listener).
StreamPtr tcpStreamFromSocket(asio::ip::tcp::socket sock);

}  // namespace yarvo
