#include "server/relay_head.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "server/head_text.h"
#include "server/relay_limits.h"

namespace yarvo::server {

namespace {

using headText::control;
using headText::iequals;
using headText::tokenChar;
using headText::trim;

// Whether a comma-separated header value holds the token (any case).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A path that a decoding server would read as climbing out through an
// encoded dot or slash ("%2e%2e", ".%2E", "..%2f"); plain ".." segments are
// left to the PC, which resolves them inside the room.
bool encodedClimb(std::string_view path) {
  std::string dec;
  bool encoded = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hexDigit(path[i + 1]) >= 0 && hexDigit(path[i + 2]) >= 0) {
      dec += static_cast<char>(hexDigit(path[i + 1]) * 16 + hexDigit(path[i + 2]));
      i += 2;
      encoded = true;
    } else {
      dec += path[i];
    }
  }
  if (!encoded) return false;
  std::replace(dec.begin(), dec.end(), '\\', '/');
  std::size_t start = 0;
  for (;;) {
    auto slash = dec.find('/', start);
    if (dec.substr(start, slash - start) == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

phoneHead bad(std::string why) {
  phoneHead h;
  h.status = 400;
  h.error = std::move(why);
  h.keepAlive = false;
  return h;
}

}  // namespace

bool validRoom(std::string_view room) {
  return room.size() == 26 && std::all_of(room.begin(), room.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}

phoneHead readPhoneHead(std::string_view raw, std::string_view prefix, const std::string& peer,
                        const std::vector<cidr>& trusted, const roomDomain& rooms) {
  if (raw.size() < 4 || raw.substr(raw.size() - 4) != "\r\n\r\n") return bad("Bad request.");
  raw.remove_suffix(2);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < raw.size();) {
    auto end = raw.find("\r\n", at);
    lines.push_back(raw.substr(at, end - at));
    at = end + 2;
  }
  for (auto l : lines) {
    // Bare CR or LF, NUL and other controls are read differently by
    // different parsers: none of them belongs in a head.
    for (char c : l)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return bad("Bad request.");
  }
  // Request line: METHOD SP TARGET SP HTTP/1.x, single spaces.
  std::string_view rl = lines[0];
  auto sp1 = rl.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) return bad("Bad request.");
  std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = rl.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), tokenChar)) return bad("Bad request.");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad("Bad request.");
  if (target.find('\t') != std::string_view::npos) return bad("Bad request.");
  phoneHead h;
  std::string_view after;
  // The room's own origin: the Host names the room, the path is the PC's.
  std::optional<std::string> hostRoom;
  if (rooms.on()) {
    for (std::size_t i = 1; i < lines.size() && !hostRoom; ++i) {
      auto colon = lines[i].find(':');
      if (colon != std::string_view::npos && iequals(lines[i].substr(0, colon), "Host"))
        hostRoom = rooms.labelOf(trim(lines[i].substr(colon + 1)));
    }
  }
  if (hostRoom) {
    if (target.empty() || target.front() != '/') return bad("Bad request.");
    h.room = *hostRoom;
    h.hostRoom = true;
    after = target;
  } else {
    if (target.substr(0, prefix.size()) != prefix) return bad("Bad request.");
    std::string_view rest = target.substr(prefix.size());
    auto roomEnd = rest.find_first_of("/?");
    h.room = std::string(rest.substr(0, roomEnd));
    after = roomEnd == std::string_view::npos ? std::string_view() : rest.substr(roomEnd);
    std::string tail = after.empty() || after.front() == '?' ? "/" + std::string(after) : std::string(after);
    if (rooms.on() && validRoom(h.room)) {
      // No room's content on the shared origin; the fragment of an older
      // program's link ("#p=PIN") survives the redirect.
      h.status = 308;
      h.location = rooms.url(h.room) + tail.substr(1);
    } else if (after.empty() || after.front() == '?') {
      h.status = 308;
      h.location = std::string(prefix) + h.room + tail;
    }
  }
  std::string_view path = after.substr(0, after.find('?'));
  if (encodedClimb(path)) return bad("Bad request.");

  bool http10 = version == "HTTP/1.0";
  int lengths = 0, encodings = 0, hosts = 0;
  bool closeAsked = false, keepAsked = false, connUpgrade = false, upgradeHdr = false;
  std::string forwarded, cookies;
  std::string out;
  out.reserve(raw.size() + 64);
  out.append(method).append(" ").append(after).append(" ").append(version).append("\r\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty()) break;
    // Folded lines and a space before the colon are old forms that
    // parsers disagree on.
    auto colon = l.find(':');
    if (colon == 0 || colon == std::string_view::npos) return bad("Bad request.");
    std::string_view name = l.substr(0, colon), value = trim(l.substr(colon + 1));
    if (!std::all_of(name.begin(), name.end(), tokenChar)) return bad("Bad request.");
    if (iequals(name, "X-Yarvo-Client")) continue;  // only ours counts
    if (iequals(name, "Content-Length")) {
      if (++lengths > 1) return bad("Bad request: more than one Content-Length.");
      if (value.empty() || value.size() > 15 || !std::all_of(value.begin(), value.end(), ::isdigit))
        return bad("Bad request.");
      h.contentLength = std::stoull(std::string(value));
    } else if (iequals(name, "Transfer-Encoding")) {
      // We frame chunked bodies ourselves; other codings we could not.
      if (++encodings > 1 || !iequals(value, "chunked")) return bad("Bad request.");
      h.chunked = true;
    } else if (iequals(name, "Host")) {
      if (++hosts > 1) return bad("Bad request.");
    } else if (iequals(name, "Connection")) {
      closeAsked = closeAsked || hasToken(value, "close");
      keepAsked = keepAsked || hasToken(value, "keep-alive");
      connUpgrade = connUpgrade || hasToken(value, "upgrade");
    } else if (iequals(name, "Upgrade")) {
      upgradeHdr = true;
    } else if (iequals(name, "Service-Worker")) {
      // Registered for a room, a worker would answer that room's link
      // later with pages of its own.
      phoneHead no;
      no.status = 403;
      no.error = "This relay does not serve service workers.";
      no.keepAlive = false;
      return no;
    } else if (iequals(name, "X-Forwarded-For")) {
      forwarded += (forwarded.empty() ? "" : ",") + std::string(value);
    } else if (iequals(name, "Cookie")) {
      cookies += (cookies.empty() ? "" : ";") + std::string(value);
    }
    out.append(l).append("\r\n");
  }
  if (lengths && encodings) return bad("Bad request: both Content-Length and Transfer-Encoding.");
  if (!http10 && hosts != 1) return bad("Bad request.");
  h.client = clientAddress(peer, forwarded, trusted);
  out.append("X-Yarvo-Client: ").append(h.client).append("\r\n\r\n");
  h.head = std::move(out);
  h.upgrade = upgradeHdr && connUpgrade;
  h.credential = carriesPhoneCredential(after, cookies);
  h.keepAlive = http10 ? keepAsked && !closeAsked : !closeAsked;
  return h;
}

}  // namespace yarvo::server
