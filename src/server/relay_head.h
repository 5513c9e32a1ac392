#pragma once
// The relay's reading of a phone's request head, before it goes to the PC.
//
// Parsed strictly, because the PC's own parser may read an odd head another
// way than we do, and a head we let through carries our word on who sent it
// ("X-Yarvo-Client"): anything we cannot frame for certain is refused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/limits.h"
#include "server/room_domain.h"

namespace yarvo::server {

struct phoneHead {
  int status = 0;          // 0: forward `head`; otherwise answer with this status
  std::string error;       // the sentence for a 400 or 403
  std::string location;    // for a redirect
  std::string room;        // as the path names it (not checked here)
  std::string head;        // the rewritten head, ending in the blank line
  std::string client;      // the address put into X-Yarvo-Client
  std::uint64_t contentLength = 0;
  bool chunked = false;
  bool upgrade = false;
  bool keepAlive = true;
  bool hostRoom = false;   // the Host named the room (its own origin), not the path
  bool credential = false;  // carries the phone's token or device cookie (unchecked)
};

// A 26-character lower-case base32 name (a-z, 2-7).
bool validRoom(std::string_view room);

// raw: one whole head, request line to the blank line. prefix: the public
// side's path up to the room ("/r/p/"). The client's address is the peer's,
// or, from a trusted front, what its X-Forwarded-For says. With a room
// domain, a Host under it names the room and the target passes as it is;
// a path link is answered with a redirect to the room's origin (308), and
// so is a path link without its final slash in either mode. A service
// worker's script is refused (403): a worker would outlive the page.
phoneHead readPhoneHead(std::string_view raw, std::string_view prefix, const std::string& peer,
                        const std::vector<cidr>& trusted, const roomDomain& rooms = {});

}  // namespace yarvo::server
