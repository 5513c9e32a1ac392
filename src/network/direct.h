#pragma once
// The direct test mode: plain TCP on the local machine instead of the
// overlay network. A peer's "ID" is its port, or a host:port.
#include <memory>
#include <mutex>
#include <string>

#include "network/network.h"
#include "task/iopool.h"

namespace yarvo {

class directNet : public network {
 public:
  // port: the "-direct" value as typed, e.g. "7001" or "0.0.0.0:7001".
  // place: where new connections live (default: ex).
  directNet(Executor ex, std::string port, ExecutorPicker place = {});

  // Errors the user reads are sentences: nobody listening names the
  // address, a time-out says so; the kinds stay those of the dial.
  awaitable<Result<StreamPtr>> Dial(std::string id, Clock::time_point deadline, Signal* cancel) override;
  // A failure also turns Status offline with a sentence naming the port,
  // since nobody can reach this PC then.
  Result<ListenerPtr> Listen() override;
  std::string Path(const std::string& id) override;
  NetStatus Status() override;
  std::string Address() override;
  // A port outside 1-65535, an ID (nine digits) or this PC's own address.
  std::string Refusal(const std::string& target) override;

 private:
  Executor ex_;
  const std::string port_;
  ExecutorPicker place_;
  std::mutex mu_;
  std::string listenFail_;  // mu_; the status sentence once Listen failed
};

std::shared_ptr<network> newDirectNet(Executor ex, std::string port, ExecutorPicker place = {});

// A bare port means the loopback interface; anything with a ':' is taken
// as a full address.
std::string directAddr(const std::string& portOrAddr);

}  // namespace yarvo
