#include <fmt/format.h>

#include "files/disk.h"
#include "files/transfers.h"
#include "log/utf8.h"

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

// Marks that reorder how text is shown: "evil\u202etxt.exe" would read as
// "evilexe.txt" in a file list.
bool isBidi(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

std::string withoutBidi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto ch = utf8At(s, i);
    if (!(ch.ok && isBidi(ch.c))) out.append(s.substr(i, ch.len));
    i += ch.len;
  }
  return out;
}

// The longest name most file systems take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
// A longer "extension" is just a dot inside a long name.
constexpr std::size_t kMaxExtBytes = 32;

// stem + tail, with stem cut (on a character boundary) so the whole fits.
std::string fitName(std::string_view stem, std::string_view tail) {
  if (stem.size() + tail.size() <= kMaxNameBytes) return std::string(stem).append(tail);
  auto room = tail.size() < kMaxNameBytes ? kMaxNameBytes - tail.size() : 0;
  return std::string(utf8Cut(stem, room)).append(tail);
}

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
  s = withoutBidi(s);
  auto trim = [](std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isTrimmed(s[b])) ++b;
    while (e > b && isTrimmed(s[e - 1])) --e;
    s = s.substr(b, e - b);
  };
  trim(s);
  if (s.size() > kMaxNameBytes) {
    // Shortened from the middle so the type of the file survives.
    std::string_view v(s), ext;
    if (auto i = v.rfind('.'); i != std::string_view::npos && v.size() - i <= kMaxExtBytes) ext = v.substr(i);
    s = fitName(v.substr(0, v.size() - ext.size()), ext);
    trim(s);
  }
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
    // A name already at the limit gives up some of its stem to the number.
    cand = base + fitName(stem, fmt::format(" ({}){}", n, ext));
  }
  return cand;
}

}  // namespace yarvo
