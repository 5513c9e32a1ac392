#include "server/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "server/util.h"

namespace yarvo::server {

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string totpSeed() {
  std::string seed(kTotpSeedBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1)
    throw std::runtime_error("no secure random bytes");
  return seed;
}

std::string base32Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  if (pad)
    while (out.size() % 8 != 0) out += '=';
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  std::size_t padding = text.size() - end;
  // Only these remainders come from whole bytes (1 to 4 bytes past a block
  // of 5 give 2, 4, 5 or 7 symbols).
  std::size_t rest = end % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  if (padding > 0 && (text.size() % 8 != 0 || rest == 0)) return std::nullopt;
  std::string out;
  out.reserve(end * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = base32Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits left over must be zero, or two texts would read as one seed.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::int64_t totpStep(std::int64_t unixSeconds) {
  std::int64_t s = unixSeconds / kTotpStepSeconds;
  if (unixSeconds % kTotpStepSeconds < 0) --s;
  return s;
}

std::string totpCode(std::string_view seed, std::int64_t step, int digits) {
  if (digits < 6) digits = 6;
  if (digits > 8) digits = 8;
  unsigned char counter[8];
  auto c = static_cast<std::uint64_t>(step);
  for (int i = 7; i >= 0; --i, c >>= 8) counter[i] = static_cast<unsigned char>(c & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), seed.data(), static_cast<int>(seed.size()), counter, sizeof counter, mac, &macLen);
  // RFC 4226's dynamic truncation: the low nibble of the last byte picks
  // four bytes, the top bit dropped so signedness cannot matter.
  int at = mac[macLen - 1] & 0x0f;
  std::uint32_t bin = (std::uint32_t(mac[at] & 0x7f) << 24) | (std::uint32_t(mac[at + 1]) << 16) |
                      (std::uint32_t(mac[at + 2]) << 8) | std::uint32_t(mac[at + 3]);
  std::uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string out = std::to_string(bin % mod);
  return std::string(static_cast<std::size_t>(digits) - out.size(), '0') + out;
}

std::optional<std::int64_t> totpVerify(std::string_view seed, std::string_view typed, std::int64_t unixSeconds,
                                       std::int64_t lastStep) {
  std::string code;
  for (char ch : typed) {
    if (ch == ' ') continue;
    if (ch < '0' || ch > '9') return std::nullopt;
    code += ch;
  }
  if (code.size() != static_cast<std::size_t>(kTotpDigits)) return std::nullopt;
  std::int64_t now = totpStep(unixSeconds);
  std::optional<std::int64_t> matched;
  // Every step of the window is computed and compared in constant time, so
  // the time taken does not tell which step (or digit) came close.
  for (std::int64_t s = now - kTotpWindow; s <= now + kTotpWindow; ++s) {
    if (s < 0) continue;
    std::string want = totpCode(seed, s, kTotpDigits);
    bool same = CRYPTO_memcmp(want.data(), code.data(), code.size()) == 0;
    if (same && s > lastStep && !matched) matched = s;
  }
  return matched;
}

std::string otpauthURI(std::string_view issuer, std::string_view account, std::string_view seed) {
  std::string is = urlEncode(issuer);
  return "otpauth://totp/" + is + ":" + urlEncode(account) + "?secret=" + base32Encode(seed, false) +
         "&issuer=" + is;
}

}  // namespace yarvo::server
