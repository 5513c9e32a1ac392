#pragma once
// Passwords of the server's own accounts: Argon2id (RFC 9106) through
// Debian's libargon2, in its encoded form ("$argon2id$v=19$m=...,t=...,p=...
// $salt$hash"), which carries its own parameters, so stronger ones later
// still check the older hashes.
//
// One hash takes memKiB of memory for its whole run. A flood of sign-in
// posts must not turn into a flood of those: hashGate admits a fixed number
// at once and turns the rest away at once (the caller answers 503), rather
// than queueing work nobody bounded.
#include <atomic>
#include <cstdint>
#include <string>

#include "task/error.h"

namespace yarvo::server {

struct argonParams {
  // Measured on the development machine (AMD EPYC, Debian libargon2
  // 0~20171227, one thread, 10 runs each): m=19 MiB t=2 0.024 s, m=46 MiB
  // t=1 0.058 s, m=64 MiB t=2 0.123 s, m=64 MiB t=3 0.166 s (0.164-0.169),
  // m=128 MiB t=3 0.342 s. m=64 MiB t=3 p=1 is well past the usual minimum
  // and keeps a 2-core server answering: the gate lets two run at once,
  // so sign-ins take at most 128 MiB and both cores for a sixth of a
  // second each, and nothing beyond. The encoded hash carries these, so
  // raising them later only affects new hashes. bench_local measures a
  // hash again, and a flood of 400 posts at once staying at two hashes'
  // memory (about +140 MiB).
  std::uint32_t memKiB = 64 * 1024;
  std::uint32_t passes = 3;
  std::uint32_t lanes = 1;
};

// A fresh random salt each time. Fails only when libargon2 does (memory).
Result<std::string> hashPassword(const std::string& password, const argonParams& p = {});
// True when password matches; false on a mismatch or an encoded text that
// is not an Argon2id hash of ours. Constant time in the password.
bool checkPassword(const std::string& password, const std::string& encoded);

// A hash of no password, made once with p, to check against when the user
// name is unknown: the answer then takes as long as for a real account.
const std::string& decoyHash(const argonParams& p);

class hashGate {
 public:
  explicit hashGate(int most) : most_(most) {}
  // A pass while there was room; an empty one otherwise.
  class pass {
   public:
    pass() = default;
    explicit pass(hashGate* g) : g_(g) {}
    pass(pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    pass& operator=(pass&&) = delete;
    ~pass() {
      if (g_) g_->busy_.fetch_sub(1);
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    hashGate* g_ = nullptr;
  };
  pass enter();
  int busy() const { return busy_.load(); }

 private:
  int most_;
  std::atomic<int> busy_{0};
};

}  // namespace yarvo::server
