#include "server/relay_answer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "server/head_text.h"

namespace yarvo::server {

namespace {

using headText::control;
using headText::iequals;
using headText::tokenChar;
using headText::trim;

constexpr std::string_view kFrameCSP = "frame-ancestors 'none'";
constexpr std::size_t kSizeLineMax = 4096;
constexpr std::size_t kTrailersMax = 16 * 1024;

}  // namespace

std::string hostOnlyCookie(std::string_view value, std::string_view pathPrefix) {
  std::string out;
  bool first = true;
  while (true) {
    auto semi = value.find(';');
    std::string_view part = trim(value.substr(0, semi));
    auto eq = part.find('=');
    std::string_view name = trim(part.substr(0, eq));
    if (!first && iequals(name, "path") && !pathPrefix.empty()) {
      // A path that is none makes the browser use the default one, which
      // is below the room already.
      std::string_view path = eq == std::string_view::npos ? std::string_view() : trim(part.substr(eq + 1));
      if (!path.empty() && path.front() == '/') out.append("; Path=").append(pathPrefix).append(path);
    } else if (first || !iequals(name, "domain")) {
      if (!first) out += "; ";
      out += part;
    }
    first = false;
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return out;
}

void pcAnswers::asked(std::string_view method, bool upgrade) {
  asked_.push_back({method == "HEAD", method == "CONNECT", upgrade});
}

bool pcAnswers::fail(std::string why) {
  st_ = state::failed;
  why_ = std::move(why);
  part_.clear();
  return false;
}

bool pcAnswers::answerHead(std::string_view raw, std::string& out) {
  raw.remove_suffix(2);  // the blank line's CRLF; every line keeps its own
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < raw.size();) {
    auto end = raw.find("\r\n", at);
    lines.push_back(raw.substr(at, end - at));
    at = end + 2;
  }
  for (auto l : lines)
    if (std::any_of(l.begin(), l.end(), control)) return fail("a control character in an answer head");
  std::string_view sl = lines[0];
  if (sl.size() < 12 || (sl.substr(0, 9) != "HTTP/1.1 " && sl.substr(0, 9) != "HTTP/1.0 ") ||
      !std::all_of(sl.begin() + 9, sl.begin() + 12, ::isdigit) || (sl.size() > 12 && sl[12] != ' '))
    return fail("no status line");
  int status = (sl[9] - '0') * 100 + (sl[10] - '0') * 10 + (sl[11] - '0');
  if (status < 100) return fail("no status line");
  if (asked_.empty()) return fail("an answer nobody asked for");
  request rq = asked_.front();
  bool interim = status < 200 && status != 101;

  std::string head;
  head.reserve(raw.size() + 128);
  head.append(sl).append("\r\n");
  int lengths = 0, encodings = 0;
  bool chunked = false, ourCSP = false;
  std::uint64_t length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    auto colon = l.find(':');
    // A folded line or a space before the colon is read one way by one
    // parser and another way by the next.
    if (colon == 0 || colon == std::string_view::npos) return fail("a malformed header line");
    std::string_view name = l.substr(0, colon), value = trim(l.substr(colon + 1));
    if (!std::all_of(name.begin(), name.end(), tokenChar)) return fail("a malformed header name");
    if (iequals(name, "Content-Length")) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (++lengths > 1 || value.empty() || value.size() > 15 || ec != std::errc() ||
          p != value.data() + value.size() || !std::all_of(value.begin(), value.end(), ::isdigit))
        return fail("a Content-Length we cannot read");
    } else if (iequals(name, "Transfer-Encoding")) {
      if (++encodings > 1 || !iequals(value, "chunked")) return fail("a Transfer-Encoding we cannot frame");
      chunked = true;
    } else if (iequals(name, "Service-Worker-Allowed") || iequals(name, "X-Frame-Options")) {
      continue;  // X-Frame-Options comes back as DENY below
    } else if (iequals(name, "Set-Cookie")) {
      head.append(name).append(": ").append(hostOnlyCookie(value, cookiePrefix_)).append("\r\n");
      continue;
    } else if (iequals(name, "Content-Security-Policy") && value == kFrameCSP) {
      ourCSP = true;
    }
    head.append(l).append("\r\n");
  }
  if (lengths && encodings) return fail("both Content-Length and Transfer-Encoding");
  if (status >= 200) {
    head.append("X-Frame-Options: DENY\r\n");
    // Policies add up: another one of the PC's cannot undo this one.
    if (!ourCSP) head.append("Content-Security-Policy: ").append(kFrameCSP).append("\r\n");
  }
  head.append("\r\n");

  if (interim) {
    out += head;
    return true;
  }
  asked_.pop_front();
  if (rq.upgrade) upgradeAnswer_ = status;
  if (status == 101) {
    if (!rq.upgrade) return fail("a 101 to a request that asked for no upgrade");
    st_ = state::through;
  } else if (rq.connect && status < 300) {
    return fail("a tunnel for CONNECT");
  } else if (rq.head || status == 204 || status == 304) {
    st_ = state::head;
  } else if (chunked) {
    st_ = state::sizeLine;
  } else if (lengths) {
    left_ = length;
    st_ = length ? state::length : state::head;
  } else {
    st_ = state::toClose;
  }
  out += head;
  return true;
}

bool pcAnswers::sizeLine(std::string_view line, std::string& out) {
  if (std::any_of(line.begin(), line.end(), control)) return fail("a control character in a chunk-size line");
  std::string_view size = line.substr(0, line.find(';'));
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
  if (size.empty() || size.size() > 16 || ec != std::errc() || p != size.data() + size.size())
    return fail("a chunk size we cannot read");
  char hex[20];
  auto [e, hec] = std::to_chars(hex, hex + sizeof hex, n, 16);
  out.append(hex, e).append("\r\n");
  left_ = n;
  st_ = n ? state::data : state::trailers;
  return true;
}

bool pcAnswers::feed(std::string_view in, std::string& out) {
  while (!in.empty()) {
    switch (st_) {
      case state::failed:
        return false;
      case state::through:
      case state::toClose:
        out += in;
        return true;
      case state::length:
      case state::data: {
        auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
        out += in.substr(0, k);
        in.remove_prefix(k);
        left_ -= k;
        if (left_ == 0) st_ = st_ == state::length ? state::head : state::dataEnd;
        break;
      }
      case state::dataEnd: {
        auto k = std::min<std::size_t>(2 - part_.size(), in.size());
        part_.append(in.substr(0, k));
        in.remove_prefix(k);
        if (part_.size() < 2) break;
        if (part_ != "\r\n") return fail("no CRLF after a chunk");
        part_.clear();
        out += "\r\n";
        st_ = state::sizeLine;
        break;
      }
      case state::head:
      case state::sizeLine:
      case state::trailers: {
        std::string_view end = st_ == state::sizeLine ? "\r\n" : "\r\n\r\n";
        std::size_t most = st_ == state::head ? kHeadMax : st_ == state::sizeLine ? kSizeLineMax : kTrailersMax;
        // Searched for where it is, without copying: a PC's many small
        // answers in one read cost no more than one large one. Only the
        // unfinished part of a head is kept, and searched from where its
        // end could start.
        std::string joined;
        std::string_view have = in;
        std::size_t kept = part_.size();
        if (kept) {
          joined = part_ + std::string(in);
          have = joined;
        }
        std::size_t at;
        if (st_ == state::trailers && have.substr(0, 2) == "\r\n") {
          at = 0;
          end = "\r\n";
        } else {
          at = have.find(end, kept < 3 ? 0 : kept - 3);
        }
        if (at == std::string_view::npos) {
          if (have.size() > most) return fail(st_ == state::head ? "an answer head over 64 KiB" : "a chunk line too long");
          part_.assign(have);
          return true;
        }
        std::string_view piece = have.substr(0, at + end.size());
        if (piece.size() > most) return fail(st_ == state::head ? "an answer head over 64 KiB" : "a chunk line too long");
        in.remove_prefix(piece.size() - kept);
        part_.clear();
        if (st_ == state::head) {
          if (!answerHead(piece, out)) return false;
        } else if (st_ == state::sizeLine) {
          if (!sizeLine(piece.substr(0, piece.size() - 2), out)) return false;
        } else {
          out += "\r\n";  // trailers dropped: a browser reads nothing in them we would want
          st_ = state::head;
        }
        break;
      }
    }
  }
  return st_ != state::failed;
}

}  // namespace yarvo::server
