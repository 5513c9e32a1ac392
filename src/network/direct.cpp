#include "network/direct.h"

#include "codec/fmtid.h"
#include "stream/tcp.h"

namespace yarvo {

namespace {

using asio::ip::tcp;

// The port part of "7001", "0.0.0.0:7001" or "[::]:7001".
std::string portPart(const std::string& portOrAddr) {
  auto colon = portOrAddr.rfind(':');
  return colon == std::string::npos ? portOrAddr : portOrAddr.substr(colon + 1);
}

// tcpListen reports its failure as text only; a second bind tells a taken
// port from the other failures by its code. Only run after a failed listen.
bool portTaken(Executor ex, const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostPort.substr(0, colon);
  // The resolver wants an IPv6 address without its brackets: "[::]" becomes "::".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::resolver res(ex);
  auto eps = res.resolve(host, hostPort.substr(colon + 1), tcp::resolver::passive, ec);
  if (ec || eps.empty()) return false;
  tcp::acceptor acc(ex);
  auto ep = eps.begin()->endpoint();
  // Same option and same order as in tcpListen, so this bind meets the same conditions. acc closes
  // on return, so the probe does not keep the port.
  if (acc.open(ep.protocol(), ec); !ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  return ec == asio::error::address_in_use;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string hostPart(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = trimmed(addr.substr(0, colon == std::string::npos ? 0 : colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// 0 when the text is not a port.
int portNumber(const std::string& text) {
  std::string t = trimmed(text);
  if (t.empty() || t.size() > 5) return 0;
  int n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : 0;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

std::string directAddr(const std::string& portOrAddr) {
  if (portOrAddr.find(':') != std::string::npos) return portOrAddr;
  return "127.0.0.1:" + portOrAddr;
}

directNet::directNet(Executor ex, std::string port, ExecutorPicker place)
    : ex_(std::move(ex)), port_(std::move(port)), place_(std::move(place)) {}

awaitable<Result<StreamPtr>> directNet::Dial(std::string id, Clock::time_point deadline, Signal* cancel) {
  const std::string addr = directAddr(id);
  auto r = co_await tcpDial(addr, deadline, cancel, place_);
  // A cancelled or timed-out dial keeps tcpDial's own text; other failures are reworded below with
  // their kind kept.
  if (r.ok() || r.err.is(errKind::cancelled) || r.err.is(errKind::timeout)) co_return r;
  if (r.err.is(errKind::refused))
    r.err = Error::of("Nobody answers at " + addr + ". Is Yarvo running there?", errKind::refused);
  else
    r.err = Error::of("Cannot reach " + addr + ". Check the address and the network.", r.err.kind());
  co_return r;
}

Result<ListenerPtr> directNet::Listen() {
  auto r = tcpListen(ex_, directAddr(port_), place_);
  if (r.err) {
    std::string port = portPart(port_);
    std::string text = portTaken(ex_, directAddr(port_))
                           ? "Port " + port + " is in use by another program: nobody can connect to this PC (direct test mode)."
                           : "Port " + port + " could not be opened: nobody can connect to this PC (direct test mode).";
    // Locked only after the probe, whose resolve and bind may take time, so that Status does not
    // wait for them.
    std::lock_guard lk(mu_);
    listenFail_ = std::move(text);
  }
  return r;
}

std::string directNet::Refusal(const std::string& target) {
  if (target.empty()) return "Type the other PC's address: its port (such as 7001) or host:port.";
  const bool bare = target.find(':') == std::string::npos;
  if (bare && target.size() == 9)
    return fmtID(target) + " is an ID; the direct test mode connects by address: type the other PC's port "
                           "(such as 7001) or host:port.";
  std::string port = trimmed(portPart(target));
  if (portNumber(port) == 0)
    return (bare ? target + " is not a port" : target + " has no usable port") +
           ": a port is a number from 1 to 65535.";
  if (portNumber(port) == portNumber(portPart(port_))) {
    std::string host = bare ? "127.0.0.1" : hostPart(target);
    std::string mine = port_.find(':') == std::string::npos ? "127.0.0.1" : hostPart(port_);
    // Listening on every interface, this PC answers to its loopback too.
    bool any = mine == "0.0.0.0" || mine == "::" || mine.empty();
    if (host == mine || (isLoopback(host) && (any || isLoopback(mine)))) return "That is this PC's own address.";
  }
  return "";
}

std::string directNet::Path(const std::string&) { return "direct"; }

network::NetStatus directNet::Status() {
  std::lock_guard lk(mu_);
  if (!listenFail_.empty()) return {false, listenFail_};
  return {true, "Online (direct test mode, port " + port_ + ")"};
}

std::string directNet::Address() { return directAddr(port_); }

std::shared_ptr<network> newDirectNet(Executor ex, std::string port, ExecutorPicker place) {
  return std::make_shared<directNet>(std::move(ex), std::move(port), std::move(place));
}

}  // namespace yarvo
