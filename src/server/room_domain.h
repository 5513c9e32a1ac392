#pragma once
// Rooms on origins of their own: with a room domain, room ROOM is served at
// SCHEME://ROOM.DOMAIN/. Pages of one origin can reach each other whatever
// their headers say (window.open, fetch, storage, service workers), so only
// a host per room keeps one room's page out of another's.
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::server {

struct roomDomain {
  std::string domain;  // lower case, "p.example.net" or "localhost:7480"; empty: rooms under /r/p/ROOM/
  std::string scheme = "https";

  bool on() const { return !domain.empty(); }
  // The label in front of the domain when the Host header is
  // LABEL.DOMAIN (any case; without a port of its own the domain takes any
  // port), not yet checked to be a room name.
  std::optional<std::string> labelOf(std::string_view host) const;
  // "https://ROOM.DOMAIN/"
  std::string url(std::string_view room) const;
};

// Why `domain` cannot be a room domain for a server reached at serverHost
// (the host of its public URL), or "" when it can: it must be a host name
// with an optional port, and neither the server's own host nor a parent of
// it, whose pages would share the rooms' cookies or origin.
std::string roomDomainProblem(std::string_view domain, std::string_view serverHost);

}  // namespace yarvo::server
