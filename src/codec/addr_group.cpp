#include "codec/addr_group.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace yarvo {

namespace {

std::optional<std::array<unsigned char, 4>> parse4(std::string_view s) {
  std::array<unsigned char, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    // No leading zeros: "010" reads as octal in some parsers and decimal in others.
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[part] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of up to four hex digits separated by ':' (no "::" inside); the
// last may be a dotted IPv4 when allowV4 is set.
bool parseGroups(std::string_view s, bool allowV4, std::vector<std::uint16_t>& out) {
  if (s.empty()) return true;
  while (true) {
    auto colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    if (colon == std::string_view::npos && allowV4 && g.find('.') != std::string_view::npos) {
      auto v4 = parse4(g);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    unsigned v = 0;
    for (char c : g) {
      int h = hexVal(c);
      if (h < 0) return false;
      v = v << 4 | static_cast<unsigned>(h);
    }
    out.push_back(static_cast<std::uint16_t>(v));
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

std::optional<std::array<unsigned char, 16>> parse6(std::string_view s) {
  std::vector<std::uint16_t> head, tail;
  auto dbl = s.find("::");
  if (dbl == std::string_view::npos) {
    if (!parseGroups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    if (s.find("::", dbl + 1) != std::string_view::npos) return std::nullopt;
    if (!parseGroups(s.substr(0, dbl), false, head) || !parseGroups(s.substr(dbl + 2), true, tail)) return std::nullopt;
    if (head.size() + tail.size() > 7) return std::nullopt;
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
  }
  std::array<unsigned char, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<unsigned char>(head[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(head[i] & 0xff);
  }
  return out;
}

std::string hex16(const std::array<unsigned char, 16>& b, int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", b[2 * i] << 8 | b[2 * i + 1]);
  return buf;
}

std::string v6Prefix(const std::array<unsigned char, 16>& b, int groups) {
  std::string out;
  for (int i = 0; i < groups; ++i) out += hex16(b, i) + ":";
  return out + ":/" + std::to_string(groups * 16);
}

std::string v4Text(const std::array<unsigned char, 16>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

bool overlay(const ipBytes& a, std::string_view overlay48) {
  if (!a.v6) return a.b[0] == 100 && (a.b[1] & 0xC0) == 64;
  if (overlay48.empty()) return false;
  auto p = parse6(std::string(overlay48) + "::");
  return p && std::equal(p->begin(), p->begin() + 6, a.b.begin());
}

std::string fullText(const ipBytes& a) {
  if (!a.v6) return v4Text(a.b);
  std::string out;
  for (int i = 0; i < 8; ++i) out += (i ? ":" : "") + hex16(a.b, i);
  return out;
}

}  // namespace

std::optional<ipBytes> parseIP(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  ipBytes out;
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parse4(s);
    if (!v4) return std::nullopt;
    std::copy(v4->begin(), v4->end(), out.b.begin());
    return out;
  }
  auto v6 = parse6(s);
  if (!v6) return std::nullopt;
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(mapped), std::end(mapped), v6->begin())) {
    std::copy(v6->begin() + 12, v6->end(), out.b.begin());
    return out;
  }
  out.v6 = true;
  out.b = *v6;
  return out;
}

std::string addressGroup(std::string_view ip, std::string_view overlay48) {
  auto a = parseIP(ip);
  if (!a) return std::string(ip);
  if (overlay(*a, overlay48)) return fullText(*a);
  return a->v6 ? v6Prefix(a->b, 4) : v4Text(a->b);
}

std::string addressBlock(std::string_view ip, std::string_view overlay48) {
  auto a = parseIP(ip);
  if (!a) return std::string(ip);
  if (overlay(*a, overlay48)) return fullText(*a);
  return a->v6 ? v6Prefix(a->b, 3) : std::to_string(a->b[0]) + "." + std::to_string(a->b[1]) + ".0.0/16";
}

}  // namespace yarvo
