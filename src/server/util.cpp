#include "server/util.h"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "log/utf8.h"

namespace yarvo::server {

std::string randomHex(std::size_t n) {
  std::string raw(n, '\0');
  // A server that cannot get random bytes must not hand out guessable tokens.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no secure random bytes");
  return hexEncode(raw);
}

std::string sha256Raw(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string sha256Hex(std::string_view s) { return hexEncode(sha256Raw(s)); }

bool sameSecret(std::string_view a, std::string_view b) {
  // Compare digests so neither the length nor the first differing byte
  // shows in the time taken.
  std::string da = sha256Raw(a), db = sha256Raw(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::optional<std::size_t> printableCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto ch = utf8At(s, i);
    if (!ch.ok) return std::nullopt;
    char32_t cp = ch.c;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) return std::nullopt;
    i += ch.len;
  }
  return n;
}

bool makeDirs(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string utcText(std::int64_t ms, const char* format) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char b[64];
  std::strftime(b, sizeof b, format, &tm);
  return b;
}

std::int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace yarvo::server
