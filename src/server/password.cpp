#include "server/password.h"

#include <argon2.h>

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "server/util.h"

namespace yarvo::server {

namespace {
constexpr std::size_t kSaltBytes = 16, kHashBytes = 32;
}

Result<std::string> hashPassword(const std::string& password, const argonParams& p) {
  std::string saltHex = randomHex(kSaltBytes);
  std::string salt;
  for (std::size_t i = 0; i < saltHex.size(); i += 2) salt.push_back(static_cast<char>(std::stoi(saltHex.substr(i, 2), nullptr, 16)));
  std::size_t len = argon2_encodedlen(p.passes, p.memKiB, p.lanes, kSaltBytes, kHashBytes, Argon2_id);
  std::vector<char> out(len);
  int rc = argon2id_hash_encoded(p.passes, p.memKiB, p.lanes, password.data(), password.size(), salt.data(),
                                 salt.size(), kHashBytes, out.data(), out.size());
  if (rc != ARGON2_OK) return {"", Error::of(std::string("argon2id: ") + argon2_error_message(rc))};
  return {std::string(out.data()), Error::none()};
}

bool checkPassword(const std::string& password, const std::string& encoded) {
  if (encoded.rfind("$argon2id$", 0) != 0) return false;
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

const std::string& decoyHash(const argonParams& p) {
  static std::mutex mu;
  static std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::string> made;
  std::lock_guard lk(mu);
  auto& h = made[{p.memKiB, p.passes, p.lanes}];
  if (h.empty()) h = hashPassword(randomHex(16), p).value;
  return h;
}

hashGate::pass hashGate::enter() {
  int n = busy_.load();
  while (n < most_)
    if (busy_.compare_exchange_weak(n, n + 1)) return pass(this);
  return pass();
}

}  // namespace yarvo::server
