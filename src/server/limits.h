#pragma once
// Per-address request limits and the client's address behind TLS fronts.
//
// A fixed one-minute window per (call, address): cheap, and enough to stop
// a script from trying codes or flooding the provider. The counts live in
// this instance's memory; several instances behind one balancer each count
// their own share. Safe to use from any thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "task/error.h"

namespace yarvo::server {

// How often each of the server's limits fired since start, by name ("pin",
// "relay-queue", ...): /r/health shows them and the log summarises them once
// a minute. One set per process; safe from any thread.
class limitHits {
 public:
  static limitHits& global();
  void fired(std::string_view name, std::uint64_t n = 1);
  std::uint64_t count(std::string_view name) const;
  std::map<std::string, std::uint64_t> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> n_;
};

class rateLimiter {
 public:
  explicit rateLimiter(std::chrono::milliseconds window = std::chrono::minutes(1)) : window_(window.count()) {}
  // Counts the request; false when this address is over `limit` for `call`.
  bool allow(const std::string& call, const std::string& addr, int limit, std::int64_t nowMs);

 private:
  std::int64_t window_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, int>> seen_;  // start, count
  std::int64_t lastSweep_ = 0;
};

struct cidr {
  std::vector<unsigned char> net;  // 4 or 16 bytes
  int bits = 0;
  bool contains(const std::string& addr) const;
};
Result<cidr> parseCIDR(const std::string& s);

// The address a request really came from: the peer, unless the peer is a
// trusted front, in which case the X-Forwarded-For list is read from the
// right, skipping trusted fronts, and the first other address is the client.
std::string clientAddress(const std::string& peer, const std::string& forwardedFor, const std::vector<cidr>& trusted);

}  // namespace yarvo::server
