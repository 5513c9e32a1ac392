// The login guards' address tables when a crowd fills them: the time one
// attempt from a fresh address takes once the table is full of locked-out
// groups (none may go) and once it is full of free ones (the least recently
// used goes), at a small table and at the program's 65,536. Both are taken
// under the host's or phone mode's lock, so they must not grow with the
// table: the large table costs a few times the small one (its entries no
// longer fit the caches), where a scan for room made it 200-500 times
// (about 1-4 ms an attempt at 65,536).
#include <chrono>
#include <cstdio>
#include <string>

#include "host/guard.h"
#include "phone/login.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

std::string addr(int set, int i) {
  return std::to_string(set) + "." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// Microseconds per attempt from a fresh address with the table full.
template <class Fill, class Try>
double perFresh(Fill fill, Try attempt) {
  fill();
  constexpr int n = 20000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) attempt(i);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

double phone(std::size_t size, bool locked) {
  loginRules r;
  r.maxAddrs = size;
  r.lockoutAfter = locked ? 1 : 5;
  loginGuard g(r);
  auto t = Clock::time_point{} + 1h;
  return perFresh([&] { for (int i = 0; i < static_cast<int>(size); ++i) g.begin(addr(10, i), t); },
                  [&](int i) { g.begin(addr(11, i), t + 1s); });
}

double host(std::size_t size, bool locked) {
  guardRules r;
  r.maxAddrs = size;
  r.lockoutAfter = locked ? 1 : 5;
  r.pcAfter = 1 << 30;  // the PC-wide limit would stop the crowd before the table does
  passGuard g(r);
  auto t = Clock::time_point{} + 1h;
  return perFresh(
      [&] {
        for (int i = 0; i < static_cast<int>(size); ++i) {
          g.begin(addr(10, i), t);
          g.end(addr(10, i), false, t);
        }
      },
      [&](int i) {
        if (g.begin(addr(11, i), t + 1s) == passGate::check) g.end(addr(11, i), false, t + 1s);
      });
}

}  // namespace

int main() {
  for (bool locked : {true, false}) {
    const char* what = locked ? "full of lock-outs" : "full, none locked";
    double p1 = phone(1024, locked), p2 = phone(65536, locked);
    std::printf("phone login table %s: %.2f us per fresh address at 1,024, %.2f us at 65,536 (%.2fx)\n", what, p1, p2,
                p2 / p1);
    double h1 = host(1024, locked), h2 = host(65536, locked);
    std::printf("session password table %s: %.2f us per fresh address at 1,024, %.2f us at 65,536 (%.2fx)\n", what,
                h1, h2, h2 / h1);
  }
}
