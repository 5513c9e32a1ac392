// The overlay's node behind tsNet's narrow view of it.
#include <memory>

#include "network/tsnet.h"
#include "overlay/node.h"

namespace yarvo {

namespace {

template <class N>
class nodeAdapter final : public tsNode {
 public:
  explicit nodeAdapter(std::shared_ptr<N> n) : n_(std::move(n)) {}

  awaitable<Error> Up(Clock::time_point deadline) override { co_return co_await n_->Up(deadline); }
  Error Start() override { return n_->Start(); }
  awaitable<Result<nodeStatus>> Status(Clock::time_point deadline) override {
    co_return co_await n_->Status(deadline);
  }
  awaitable<void> Lookup(std::string hostName) override {
    if constexpr (requires(N& n) { n.Lookup(hostName); }) {
      (void)co_await n_->Lookup(std::move(hostName));
    } else {
      co_return;
    }
  }
  Result<ListenerPtr> Listen(std::uint16_t port) override { return n_->Listen(port); }
  awaitable<Result<StreamPtr>> Dial(std::string addrPort, Clock::time_point deadline, Signal* cancel) override {
    co_return co_await n_->Dial(std::move(addrPort), deadline, cancel);
  }
  awaitable<void> Deregister() override {
    if constexpr (requires(N& n) { n.Deregister(); }) {
      (void)co_await n_->Deregister();
    } else {
      co_return;
    }
  }
  void Close() override { n_->Close(); }

 private:
  std::shared_ptr<N> n_;
};

}  // namespace

std::shared_ptr<tsNode> wrapNode(std::shared_ptr<node> n) { return std::make_shared<nodeAdapter<node>>(std::move(n)); }

}  // namespace yarvo
