// The addresses a phone can reach this PC at, and their QR codes.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "phone/phone.h"
#include "qr/qr.h"

namespace yarvo {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Interfaces of our own overlay and of other mesh or tunnel clients: a phone
// on the local network cannot reach the PC through them.
bool tunnelName(const std::string& name) {
  std::string n = lower(name);
  if (n.find("yarvo") != std::string::npos) return true;
  for (const char* p : {"wg", "tun", "utun"})
    if (n.rfind(p, 0) == 0) return true;
  return false;
}

std::string dotted(std::uint32_t netOrder) {
  const auto* b = reinterpret_cast<const unsigned char*>(&netOrder);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

std::vector<std::string> phoneURLsOf(const std::vector<ifaceAddr>& addrs, int port) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (!a.up || a.loopback || tunnelName(a.name) || !a.hasV4) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(&a.v4);
    std::uint32_t h = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    if ((h >> 24) == 127) continue;                       // loopback
    if ((h >> 16) == 0xA9FE) continue;                    // 169.254.0.0/16, link-local
    if ((h & 0xFFC00000u) == 0x64400000u) continue;       // 100.64.0.0/10, the shared range overlays use
    out.push_back("http://" + dotted(a.v4) + ":" + std::to_string(port));
  }
  return out;
}

std::string phoneQRText(std::string_view link, std::string_view pin) {
  std::string t(link);
  if (!t.empty() && t.back() == '/') t.pop_back();
  return t + "/#p=" + std::string(pin);
}

namespace {

struct qrCache {
  std::mutex mu;
  std::map<std::string, std::string> byText;
};

qrCache& cache() {
  static qrCache c;
  return c;
}

}  // namespace

std::string phoneQR(std::string_view link, std::string_view pin) {
  std::string text = phoneQRText(link, pin);
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (auto it = c.byText.find(text); it != c.byText.end()) return it->second;
  std::string url = qrDataURL(text);
  if (url.empty()) return {};
  // Every new PIN and link makes new entries: clear them all at once
  // rather than keep a use order for sixteen pictures.
  if (c.byText.size() > 16) c.byText.clear();
  c.byText.emplace(std::move(text), url);
  return url;
}

std::size_t qrCacheSize() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return c.byText.size();
}

}  // namespace yarvo
