#include "overlay/key/node_key_text.h"

#include <filesystem>

#include "overlay/key/node_key.h"

namespace yarvo {

std::string nodeStateDir(const std::string& dataDir) { return (std::filesystem::path(dataDir) / "net").string(); }

namespace nodekey {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string keyPath(const std::string& stateDir) { return (std::filesystem::path(stateDir) / "node.key").string(); }

std::string tokenPath(const std::string& stateDir) {
  return (std::filesystem::path(stateDir) / "node.token").string();
}

overlay::SecretKey makeKey(char (&text)[kKeyText + 1]) {
  overlay::SecretKey k;
  overlay::randomBytes(k);
  k.b[0] &= 248;  // X25519's clamping, as WireGuard's own tools store keys
  k.b[31] = static_cast<std::uint8_t>((k.b[31] & 127) | 64);
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = digits[k.b[i] >> 4];
    text[2 * i + 1] = digits[k.b[i] & 15];
  }
  text[kKeyText] = '\n';
  return k;
}

Result<overlay::SecretKey> parseKey(char* text, std::size_t size, long n, const std::string& path) {
  Result<overlay::SecretKey> r;
  bool ok = n == static_cast<long>(kKeyText + 1) && size > kKeyText && text[kKeyText] == '\n';
  for (std::size_t i = 0; ok && i < 32; ++i) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    r.value.b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  overlay::wipe(text, size);
  if (!ok) {
    r.value = overlay::SecretKey{};
    r.err = Error::of("the node key " + path + " is damaged; move it away to make a new identity");
  }
  return r;
}

bool tokenText(const std::string& t) {
  if (t.empty() || t.size() > kMaxToken) return false;
  for (char c : t)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

std::string parseToken(char* text, std::size_t size, long n) {
  std::string t = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  overlay::wipe(text, size);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  if (!tokenText(t)) t.clear();
  return t;
}

}  // namespace nodekey
}  // namespace yarvo
