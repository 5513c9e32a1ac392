#pragma once
// The account's PCs on the home page: the list the coordination service
// gives this PC's node of the account's other PCs, and the removal of one
// of them. Both calls go to the service with the node's own token (from the
// data folder's "net"), so they work once the node has registered and show
// only this account's PCs. Nothing here lets anyone into a PC: a click on
// a row fills the connect box, and the password or the accept prompt rule.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "account/account.h"
#include "overlay/coord/api.h"

namespace yarvo {

// The coordination service's address and this node's token (empty while
// the node has not registered yet); err is a sentence when the saved
// address is not one.
struct nodeCreds {
  overlay::coordURL url;
  std::string token;
  std::string err;
};
awaitable<nodeCreds> nodeCredsOf(App& app);

// "/api/mypcs" (the list) and "/api/mypcremove" ({"id": nine digits}).
std::vector<std::pair<std::string, acctRoute>> myPCsRoutes(std::shared_ptr<account> a);

// The account removed this PC on another PC: it signs out with the
// sentence and forgets its node key, which the server refuses from now
// on, so a later sign-in here comes back as a new node under the same ID.
void removedFromAccount(const std::shared_ptr<account>& a, std::uint64_t gen, std::string sentence);

}  // namespace yarvo
