#pragma once
// Every service of yarvo-server under one prefix ("/r"): "PREFIX/acct/...",
// "PREFIX/coord/..." beside it. "PREFIX/health"
// is a bare answer for load balancers (and the benchmark's baseline), with
// counts for the operator (server/health.h).
#include <memory>
#include <string>

#include "server/acct.h"
#include "server/coord.h"
#include "server/front.h"
#include "server/health.h"

namespace yarvo::server {

httpHandler newRouter(std::shared_ptr<acctService> acct, std::string prefix = "/r",
                      std::shared_ptr<coordService> coord = nullptr, healthSource health = {});

}  // namespace yarvo::server
