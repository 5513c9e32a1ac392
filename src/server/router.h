#pragma once
// Every service of yarvo-server under one prefix ("/r"): "PREFIX/acct/..."
// now, the relay and coordination services beside it later. "PREFIX/health"
// is a bare answer for load balancers (and the benchmark's baseline).
#include <memory>
#include <string>

#include "server/acct.h"
#include "server/front.h"

namespace yarvo::server {

httpHandler newRouter(std::shared_ptr<acctService> acct, std::string prefix = "/r");

}  // namespace yarvo::server
