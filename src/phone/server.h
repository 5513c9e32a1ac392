#pragma once
// The phone port's HTTP server: one listener on every interface (IPv6 with
// IPv4 mapped in, or IPv4 alone where the system has no IPv6), one task per
// connection that reads each request's header under a time-out and hands
// the rest to phone mode's handler.
//
// Unlike the UI server it can stop gracefully: stop() closes the listener
// and every connection waiting for its next request, waits (blocking the
// calling thread, so never call it on an I/O thread) for requests in
// progress up to a limit, then closes what is left. Connections taken over
// by a WebSocket are not waited for; their session ends them.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "phone/phone.h"

namespace yarvo {

class phoneServer : public std::enable_shared_from_this<phoneServer> {
 public:
  using handler = std::function<awaitable<bool>(phoneReq)>;

  static Result<std::shared_ptr<phoneServer>> listen(Executor ex, int port);
  ~phoneServer();

  void serve(ExecutorPicker pick, handler h, Clock::duration header);
  void stop(Clock::duration limit);

  struct conn;

 private:
  explicit phoneServer(Executor ex);
  static awaitable<void> acceptLoop(std::shared_ptr<phoneServer> self, ExecutorPicker pick,
                                    std::shared_ptr<const handler> h, Clock::duration header);
  static awaitable<void> serveConn(std::shared_ptr<phoneServer> self, asio::ip::tcp::socket sock,
                                   std::shared_ptr<const handler> h, Clock::duration header);
  // Closes c's socket on its own thread, if c is still served by then.
  void closeConn(std::uint64_t id);

  Executor ex_;
  asio::ip::tcp::acceptor acc_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool accClosed_ = false;
  std::uint64_t nextID_ = 0;
  std::map<std::uint64_t, std::shared_ptr<conn>> conns_;
};

}  // namespace yarvo
