#include <fmt/format.h>

#include "files/disk.h"
#include "files/transfers.h"

namespace yarvo {

namespace {
bool isSlash(char c) { return c == '/'; }

bool isReserved(unsigned char c) {
  if (c < 32) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

bool isTrimmed(char c) { return c == '.' || c == ' '; }

// After this many numbered candidates we stop probing and hand back the last
// one; creating it fails and the transfer shows "failed" instead of the
// receiver spinning on a folder full of copies.
constexpr int kMaxCandidates = 10000;
}  // namespace

std::string safeName(std::string_view in) {
  // Names come from the other PC, which may be Windows: treat both slashes
  // as separators and keep only the last element.
  std::string all(in);
  for (auto& c : all)
    if (c == '\\') c = '/';
  std::string_view v(all);
  std::string_view base = ".";
  if (!v.empty()) {
    while (!v.empty() && isSlash(v.back())) v.remove_suffix(1);
    if (v.size() >= 2 && v[1] == ':' &&
        ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')))
      v.remove_prefix(2);
    if (auto i = v.rfind('/'); i != std::string_view::npos) v.remove_prefix(i + 1);
    base = v.empty() ? std::string_view("\\") : v;
  }
  std::string s(base);
  for (auto& c : s)
    if (isReserved(static_cast<unsigned char>(c))) c = '_';
  std::size_t b = 0, e = s.size();
  while (b < e && isTrimmed(s[b])) ++b;
  while (e > b && isTrimmed(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (s.empty()) s = "file";
  return s;
}

std::string uniquePath(const std::string& dir, const std::string& name) {
  std::string stem = name, ext;
  if (auto i = name.rfind('.'); i != std::string::npos) {
    stem = name.substr(0, i);
    ext = name.substr(i);
  }
  std::string base = dir;
  if (!base.empty() && base.back() != disk::kSep) base += disk::kSep;
  std::string cand = base + name;
  for (int n = 1; n <= kMaxCandidates; ++n) {
    // Anything but a clear "nothing there" ends the search: the create that
    // follows then fails on its own and the transfer is marked failed.
    if (disk::probe(cand) != disk::Probe::present) return cand;
    cand = base + fmt::format("{} ({}){}", stem, n, ext);
  }
  return cand;
}

}  // namespace yarvo
