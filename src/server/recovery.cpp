#include "server/recovery.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "server/util.h"

namespace yarvo::server {

namespace {

constexpr char kCrockford[] = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t kSymbols = 16;
constexpr std::size_t kGroup = 4;

// The canonical symbols of a typed code, or empty.
std::string normal(std::string_view typed) {
  std::string s;
  for (char c : typed) {
    if (c == ' ' || c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == 'o') c = '0';
    if (c == 'i' || c == 'l') c = '1';
    if (std::string_view(kCrockford).find(c) == std::string_view::npos) return {};
    s += c;
    if (s.size() > kSymbols) return {};
  }
  return s.size() == kSymbols ? s : std::string();
}

}  // namespace

recoveryCodes newRecoveryCodes(const sealKey& k, std::int64_t accountID, int n) {
  recoveryCodes out;
  for (int i = 0; i < n; ++i) {
    unsigned char raw[kSymbols];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random bytes");
    std::string code;
    for (std::size_t j = 0; j < kSymbols; ++j) {
      if (j > 0 && j % kGroup == 0) code += '-';
      code += kCrockford[raw[j] & 31];  // 256 is a multiple of 32: no bias
    }
    out.hashes.push_back(recoveryHash(k, accountID, code));
    out.codes.push_back(std::move(code));
  }
  return out;
}

std::string recoveryHash(const sealKey& k, std::int64_t accountID, std::string_view typed) {
  std::string s = normal(typed);
  if (s.empty()) return {};
  // A fast keyed hash is enough here, unlike for passwords: a code is 80
  // random bits we chose, not something a person picked, so even a stolen
  // table of hashes with the key cannot be searched, and a slow hash would
  // only make each sign-in dearer. The key (kept outside the database) means
  // a stolen database alone does not even let one test guesses; the account
  // in the hashed text keeps a hash copied onto another account from working.
  return hexEncode(k.mac("yarvo-server recovery code\naccount " + std::to_string(accountID) + "\n" + s));
}

std::optional<std::size_t> matchRecoveryCode(const sealKey& k, std::int64_t accountID, std::string_view typed,
                                             const std::vector<std::string>& hashes) {
  std::string h = recoveryHash(k, accountID, typed);
  if (h.empty()) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < hashes.size(); ++i)
    if (sameSecret(hashes[i], h) && !found) found = i;
  return found;
}

}  // namespace yarvo::server
