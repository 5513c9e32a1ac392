#include "network/tsnet.h"

#include <cctype>
#include <future>

#include "codec/addr_group.h"
#include "log/log.h"
#include "codec/fmtid.h"

namespace yarvo {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string target(const std::string& addr) {
  return (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + std::to_string(kSessionPort);
}

// Kept apart from Dial so the rounds never wait for the service's answer.
awaitable<void> lookupTask(std::shared_ptr<tsNode> n, std::string name) { co_await n->Lookup(std::move(name)); }

awaitable<Result<nodeStatus>> statusTask(std::shared_ptr<tsNode> n, Clock::time_point deadline) {
  co_return co_await n->Status(deadline);
}

}  // namespace

std::string dialOfflineText(const std::string& id) {
  return "ID " + fmtID(id) + " is offline (Yarvo is not open on that PC)";
}
std::string dialNotFoundText(const std::string& id) { return "ID " + fmtID(id) + " not found - check the number"; }

tsNet::tsNet(Executor ex, tsConfig c, std::shared_ptr<tsNode> n)
    : ex_(ex), c_(std::move(c)), hostName_(kNamePrefix + c_.id), node_(std::move(n)), done_(ex) {}

tsNet::~tsNet() { close(); }

void tsNet::setLocked(bool ok, std::string text) {
  ok_ = ok;
  text_ = std::move(text);
}

void tsNet::set(bool ok, std::string text) {
  std::lock_guard lk(mu_);
  setLocked(ok, std::move(text));
}

awaitable<void> tsNet::up(std::shared_ptr<tsNet> self) {
  for (;;) {
    if (self->done_.fired()) co_return;
    auto err = co_await self->node_->Up(Clock::now() + self->c_.t.up);
    if (!err) {
      if (self->done_.fired()) co_return;
      self->set(true, kNetOnline);
      logLine("network: online as " + self->hostName_);
      co_await watch(self);
      co_return;
    }
    if (self->done_.fired()) co_return;
    logf("network: {}", err.message());
    if (err.is(errKind::exists)) {
      // Another account owns the name: retrying cannot help, so the reason
      // stays in the status line unless a new ID is drawn in its place.
      if (self->nameTaken && self->nameTaken(err)) co_return;
      self->set(false, err.message());
    } else if (err.is(errKind::removed)) {
      self->set(false, err.message());
      if (self->removed) self->removed(err.message());
      co_return;
    } else if (err.is(errKind::limited)) {
      // Too many PCs on the account: the server's sentence says what to do.
      self->set(false, err.message());
    } else {
      self->set(false, kNetRetrying);
    }
    if (co_await sleepOr(self->c_.t.retry, self->done_)) co_return;
  }
}

awaitable<void> tsNet::watch(std::shared_ptr<tsNet> self) {
  for (;;) {
    if (co_await sleepOr(self->c_.t.watch, self->done_)) co_return;
    if (self->node_->Start()) continue;
    auto st = co_await self->node_->Status(Clock::now() + self->c_.t.watchQuery);
    if (self->done_.fired()) co_return;
    if (!st.ok()) continue;
    if (st.value.backendState == "Running") {
      self->set(true, kNetOnline);
    } else if (st.value.backendState == "Removed") {
      self->set(false, kNetRemoved);
      if (self->removed) self->removed(kNetRemoved);
      co_return;
    } else {
      self->set(false, kNetReconnecting);
    }
  }
}

network::NetStatus tsNet::Status() {
  std::lock_guard lk(mu_);
  return {ok_, text_};
}

awaitable<Result<StreamPtr>> tsNet::Dial(std::string id, Clock::time_point deadline, Signal* cancel) {
  using R = Result<StreamPtr>;
  if (!Status().ok) co_return R{nullptr, Error::of(kDialOffline)};
  if (auto err = node_->Start()) co_return R{nullptr, err};
  const std::string want = kNamePrefix + id;
  spawnDetached(ex_, lookupTask(node_, want));
  for (int round = 0; round < 3; ++round) {
    auto st = co_await node_->Status(deadline);
    if (!st.ok()) co_return R{nullptr, st.err};
    for (const auto& p : st.value.peers) {
      if (!sameName(p.hostName, want) || p.addrs.empty()) continue;
      if (!p.online) co_return R{nullptr, Error::of(dialOfflineText(id))};
      co_return co_await node_->Dial(target(p.addrs.front()), deadline, cancel);
    }
    // The viewer's cancel ends the waits too; its deadline bounds only the queries.
    if (cancel) {
      if (co_await sleepOr(c_.t.round, *cancel)) co_return R{nullptr, Error::of("cancelled", errKind::cancelled)};
    } else {
      co_await sleepFor(c_.t.round);
    }
  }
  co_return R{nullptr, Error::of(dialNotFoundText(id))};
}

Result<ListenerPtr> tsNet::Listen() {
  auto l = node_->Listen(kSessionPort);
  if (l.ok()) {
    std::lock_guard lk(mu_);
    listener_ = l.value;
  }
  return l;
}

std::string tsNet::Path(const std::string& id) {
  if (node_->Start()) return "";
  auto deadline = Clock::now() + c_.t.pathQuery;
  auto done = std::make_shared<std::promise<Result<nodeStatus>>>();
  auto f = done->get_future();
  asio::co_spawn(ex_, statusTask(node_, deadline), [done](std::exception_ptr e, Result<nodeStatus> r) {
    if (e) r.err = Error::of("status failed");
    done->set_value(std::move(r));
  });
  // A little past the query's own deadline, so an answer at the edge counts.
  if (f.wait_until(deadline + std::chrono::milliseconds(250)) != std::future_status::ready) return "";
  auto st = f.get();
  if (!st.ok()) return "";
  const std::string want = kNamePrefix + id;
  for (const auto& p : st.value.peers) {
    if (!sameName(p.hostName, want)) continue;
    if (!p.direct.empty()) return "direct";
    if (!p.relay.empty()) return "relay";
  }
  return "";
}

awaitable<std::string> tsNet::idAt(std::weak_ptr<tsNet> w, std::string addr) {
  auto self = w.lock();
  auto want = parseIP(addr);
  if (!self || !want || self->done_.fired()) co_return "";
  auto st = co_await self->node_->Status(Clock::now() + self->c_.t.pathQuery);
  if (!st.ok()) co_return "";
  const std::string prefix = kNamePrefix;
  for (const auto& p : st.value.peers) {
    bool has = false;
    for (const auto& a : p.addrs) {
      auto ip = parseIP(a);
      has = has || (ip && ip->v6 == want->v6 && ip->b == want->b);
    }
    if (!has) continue;
    if (p.hostName.size() <= prefix.size() || !sameName(p.hostName.substr(0, prefix.size()), prefix)) co_return "";
    co_return p.hostName.substr(prefix.size());
  }
  co_return "";
}

bool tsNet::stopped() { return done_.fired(); }

void tsNet::close() {
  if (closing_.exchange(true)) return;
  done_.fire();
  node_->Close();
}

awaitable<void> tsNet::leave() {
  // Nobody may start a session while the name is being given back.
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lk(mu_);
    l = listener_.lock();
  }
  if (l) l->close();
  co_await node_->Deregister();
}

std::shared_ptr<tsNet> newTSNet(Executor ex, tsConfig c, const tsNodeMaker& make,
                                std::function<bool(const Error&)> nameTaken,
                                std::function<void(const std::string&)> removed) {
  std::string stateDir = c.dataDir + "/net";
  std::string hostName = kNamePrefix + c.id;
  auto n = make(ex, c, stateDir, hostName);
  logLine("network: joining " + c.controlURL + " as " + hostName);
  auto t = std::make_shared<tsNet>(ex, std::move(c), std::move(n));
  t->nameTaken = std::move(nameTaken);
  t->removed = std::move(removed);
  spawnDetached(ex, tsNet::up(t));
  return t;
}

}  // namespace yarvo
