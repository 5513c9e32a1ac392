#include "network/direct.h"

#include "network/tcp.h"

namespace yarvo {

std::string directAddr(const std::string& portOrAddr) {
  if (portOrAddr.find(':') != std::string::npos) return portOrAddr;
  return "127.0.0.1:" + portOrAddr;
}

directNet::directNet(Executor ex, std::string port, ExecutorPicker place)
    : ex_(std::move(ex)), port_(std::move(port)), place_(std::move(place)) {}

awaitable<Result<StreamPtr>> directNet::Dial(std::string id, Clock::time_point deadline, Signal* cancel) {
  co_return co_await tcpDial(directAddr(id), deadline, cancel, place_);
}

Result<ListenerPtr> directNet::Listen() { return tcpListen(ex_, directAddr(port_), place_); }

std::string directNet::Path(const std::string&) { return "direct"; }

network::NetStatus directNet::Status() { return {true, "Online (direct test mode, port " + port_ + ")"}; }

std::shared_ptr<network> newDirectNet(Executor ex, std::string port, ExecutorPicker place) {
  return std::make_shared<directNet>(std::move(ex), std::move(port), std::move(place));
}

}  // namespace yarvo
