#include "server/router.h"

namespace yarvo::server {

namespace {

awaitable<httpReply> route(std::shared_ptr<acctService> acct, std::shared_ptr<coordService> coord, std::string prefix,
                           std::shared_ptr<const healthSource> health, const httpRequest& req, std::string peer) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path == prefix + "/health") co_return healthAnswer(*health, req, peer);
  if (auto r = co_await acct->handle(req, peer)) co_return std::move(*r);
  if (coord) {
    if (auto r = co_await coord->handle(req, peer)) co_return std::move(*r);
  }
  co_return errorAnswer(http::status::not_found, "There is nothing at this address.", req);
}

}  // namespace

httpHandler newRouter(std::shared_ptr<acctService> acct, std::string prefix, std::shared_ptr<coordService> coord,
                      healthSource health) {
  return [acct = std::move(acct), coord = std::move(coord), prefix = std::move(prefix),
          health = std::make_shared<const healthSource>(std::move(health))](const httpRequest& req, std::string peer) {
    // Not a coroutine itself: the coroutine gets its own copies.
    return route(acct, coord, prefix, health, req, std::move(peer));
  };
}

}  // namespace yarvo::server
