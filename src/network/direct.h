#pragma once
// The direct test mode: plain TCP on the local machine instead of the
// overlay network. A peer's "ID" is its port, or a host:port.
#include <memory>
#include <string>

#include "network/network.h"
#include "task/iopool.h"

namespace yarvo {

class directNet : public network {
 public:
  // port: the "-direct" value as typed, e.g. "7001" or "0.0.0.0:7001".
  // place: where new connections live (default: ex).
  directNet(Executor ex, std::string port, ExecutorPicker place = {});

  awaitable<Result<StreamPtr>> Dial(std::string id, Clock::time_point deadline, Signal* cancel) override;
  Result<ListenerPtr> Listen() override;
  std::string Path(const std::string& id) override;
  NetStatus Status() override;

 private:
  Executor ex_;
  const std::string port_;
  ExecutorPicker place_;
};

std::shared_ptr<network> newDirectNet(Executor ex, std::string port, ExecutorPicker place = {});

// A bare port means the loopback interface; anything with a ':' is taken
// as a full address.
std::string directAddr(const std::string& portOrAddr);

}  // namespace yarvo
