#include "proto/pinger.h"

#include "proto/conn.h"
#include "proto/messages.h"

namespace yarvo {

awaitable<void> pinger(std::shared_ptr<conn> k, Clock::duration every) {
  while (!co_await sleepOr(every, k->Done())) {
    if (co_await k->Send(msgPing, std::string_view{})) break;
  }
}

}  // namespace yarvo
