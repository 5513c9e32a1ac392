#pragma once
// The pieces of the relay link that stand on their own: where the relay
// is, the room names, the public link, and how a relayed request's
// "X-Yarvo-Client" becomes the remote address the handler sees.
#include <string>
#include <string_view>

namespace yarvo {

// The relay base URL is the account's relayURL() (account/account.h), and
// a fresh room is newRoomName() (app/secret.h): 16 random bytes in
// lower-case Base32, 26 characters of a-z and 2-7.
// base with "wss://" made "https://" (or "ws://" "http://") + "/p/" + room + "/".
std::string relayPublicURL(std::string base, std::string_view room);
// The remote address for the handler: "ip:0" for IPv4, "[ip]:0" for IPv6,
// else "relay:0", from the header's text trimmed of white space.
std::string relayRemote(std::string_view clientHeader);

}  // namespace yarvo
