#include "app/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "log/utf8.h"

namespace yarvo {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("yarvo: the system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

namespace {
// Draws n characters uniformly from alphabet by rejecting the bytes that
// would bias the lower letters.
std::string randFrom(std::string_view alphabet, std::size_t n) {
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (unsigned char b : randomBytes(n * 2)) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}
}  // namespace

std::string randDigits(std::size_t n) {
  auto s = randFrom("0123456789", n);
  if (!s.empty() && s[0] == '0') s[0] = '7';
  return s;
}

std::string randPass() { return randFrom("abcdefghjkmnpqrstuvwxyz23456789", 6); }

std::string newRoomName() { return base32Lower(randomBytes(16)); }

std::string newToken() { return hexEncode(randomBytes(16)); }

std::string base32Lower(std::string_view bytes) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(buf << (5 - bits)) & 31]);
  return out;
}

Result<std::string> deriveKey(std::string_view pass, std::string_view salt, int iterations) {
  std::string key(kKeyLen, '\0');
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return {"", Error::of("key derivation failed")};
  }
  return {std::move(key), Error::none()};
}

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha256(), nullptr) != 1 ||
      n != out.size())
    std::abort();  // a hash that silently came out empty would make every cookie match
  return out;
}

bool constEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += utf8At(s, i).len) ++n;
  return n;
}

}  // namespace yarvo
