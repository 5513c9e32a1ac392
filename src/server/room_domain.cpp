#include "server/room_domain.h"

#include <algorithm>
#include <cctype>

namespace yarvo::server {

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// "name" and "port" of "name:port"; IPv6 literals are no domain.
std::pair<std::string_view, std::string_view> splitPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {hp, {}};
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

}  // namespace

std::optional<std::string> roomDomain::labelOf(std::string_view host) const {
  if (!on()) return std::nullopt;
  auto [name, port] = splitPort(host);
  auto [dname, dport] = splitPort(domain);
  if (!dport.empty() && port != dport) return std::nullopt;
  std::string h = lower(name);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.size() <= dname.size() + 1 || h.compare(h.size() - dname.size(), dname.size(), dname) != 0 ||
      h[h.size() - dname.size() - 1] != '.')
    return std::nullopt;
  return h.substr(0, h.size() - dname.size() - 1);
}

std::string roomDomain::url(std::string_view room) const { return scheme + "://" + std::string(room) + "." + domain + "/"; }

std::string roomDomainProblem(std::string_view domain, std::string_view serverHost) {
  if (std::count(domain.begin(), domain.end(), ':') > 1 ||
      !std::all_of(domain.begin(), domain.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':'; }))
    return "not a host name";
  auto [name, port] = splitPort(domain);
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
    return "not a host name";
  if (!std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }))
    return "not a host name";
  if (domain.find(':') != std::string_view::npos &&
      (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)))
    return "not a valid port";
  std::string d = lower(name), s = lower(serverHost);
  if (!s.empty() && s.front() == '[') return "";  // an IPv6 literal has no parent domain
  if (s == d || (s.size() > d.size() && s.compare(s.size() - d.size(), d.size(), d) == 0 && s[s.size() - d.size() - 1] == '.'))
    return "it is this server's own host or a parent of it; rooms need a domain of their own, such as p." + s;
  return "";
}

}  // namespace yarvo::server
