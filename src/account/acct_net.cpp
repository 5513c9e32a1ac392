#include "account/acct_net.h"

namespace yarvo {

std::shared_ptr<acctNet> newAcctNet() { return std::make_shared<acctNet>(); }

awaitable<Result<StreamPtr>> acctNet::Dial(std::string id, Clock::time_point deadline, Signal* cancel) {
  auto n = get();
  if (!n) co_return Result<StreamPtr>{nullptr, Error::of(kDialSignedOut)};
  co_return co_await n->Dial(std::move(id), deadline, cancel);
}

Result<ListenerPtr> acctNet::Listen() { return {nullptr, Error::of("not signed in")}; }

std::string acctNet::Path(const std::string& id) {
  auto n = get();
  return n ? n->Path(id) : std::string();
}

network::NetStatus acctNet::Status() {
  std::shared_ptr<overlayNode> n;
  std::string t;
  {
    std::lock_guard lk(mu_);
    n = inner_;
    t = text_;
  }
  if (n) return n->Status();
  return {false, t};
}

std::shared_ptr<overlayNode> acctNet::get() {
  std::lock_guard lk(mu_);
  return inner_;
}

bool acctNet::setText(std::uint64_t gen, std::string t) {
  std::lock_guard lk(mu_);
  if (gen_ != gen) return false;
  text_ = std::move(t);
  return true;
}

void acctNet::detach(std::string text) {
  auto n = take(std::move(text));
  if (n && !n->stopped()) n->close();
}

std::shared_ptr<overlayNode> acctNet::take(std::string text) {
  std::lock_guard lk(mu_);
  auto n = std::move(inner_);
  inner_.reset();
  ++gen_;
  text_ = std::move(text);
  return n;
}

std::optional<std::uint64_t> acctNet::begin() {
  std::lock_guard lk(mu_);
  if (inner_) return std::nullopt;
  return ++gen_;
}

bool acctNet::current(std::uint64_t gen) {
  std::lock_guard lk(mu_);
  return gen_ == gen;
}

bool acctNet::install(std::uint64_t gen, std::shared_ptr<overlayNode> node) {
  {
    std::lock_guard lk(mu_);
    if (gen_ == gen) {
      inner_ = std::move(node);
      return true;
    }
  }
  if (node && !node->stopped()) node->close();
  return false;
}

}  // namespace yarvo
