#pragma once
// The node's identity: its WireGuard private key in the state folder "net"
// of the data folder. Made once from the secure random source, kept across
// runs, readable by the owner only. A PC keeps its node identity (and so its
// place in other nodes' peer lists) for as long as this file lives.
#include <string>

#include "overlay/wg/crypto.h"
#include "task/error.h"

namespace yarvo {

// "<data>/net"
std::string nodeStateDir(const std::string& dataDir);

// Loads the key from stateDir/node.key, making the folder (owner-only) and
// the key first when there is none. A file that is there but is not a key
// is an error and is left as it is: a damaged identity is never replaced
// silently, since replacing it would make this PC a stranger to its peers.
// Permissions wider than the owner's are narrowed. Safe against another
// process making the key at the same moment: both end up with the same key.
Result<overlay::SecretKey> loadOrMakeNodeKey(const std::string& stateDir);

// The node token the coordination service handed out at the first
// registration, in stateDir/node.token (owner-only, like the key). Loading
// gives "" when there is none; a file that is not a token is dropped, since
// the service gives a new one for the network key.
Result<std::string> loadNodeToken(const std::string& stateDir);
Error saveNodeToken(const std::string& stateDir, const std::string& token);
Error dropNodeToken(const std::string& stateDir);
// Forgets the identity on purpose: the account removed this PC from its
// list and refuses this key, so a later sign-in here makes a new one.
Error dropNodeKey(const std::string& stateDir);

}  // namespace yarvo
