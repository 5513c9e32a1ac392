#pragma once
// The Options page's "This PC's name": the new name takes effect at once
// (App::Name() answers it to every use from then on) and, while the node
// is registered, the coordination service hears of it, so the account's
// other PCs list it at their next refresh. Offline, or when the service
// cannot be reached, it goes with the next registration, which reads the
// name anew.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account/account.h"

namespace yarvo {

// "/api/pcname" ({"name": typed}): {"ok": true, "name": as saved} or
// {"error": a sentence}.
std::vector<std::pair<std::string, acctRoute>> pcNameRoutes(std::shared_ptr<account> a);

}  // namespace yarvo
