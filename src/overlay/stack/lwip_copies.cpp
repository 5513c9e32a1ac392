#include "lwip_copies.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#define YARVO_COPY(n) extern const struct ylOps yl_ops_##n;
YARVO_COPY(0)
#if YARVO_LWIP_COPIES > 1
YARVO_COPY(1)
#endif
#if YARVO_LWIP_COPIES > 2
YARVO_COPY(2)
#endif
#if YARVO_LWIP_COPIES > 3
YARVO_COPY(3)
#endif
#if YARVO_LWIP_COPIES > 4
#error "lwip_copies.cpp names at most four copies"
#endif
#undef YARVO_COPY
}

namespace yarvo {

namespace {

std::mutex copiesMu;
bool copyTaken[YARVO_LWIP_COPIES];

lwipCopy& copyAt(int i) {
  static std::array<lwipCopy, YARVO_LWIP_COPIES> all = [] {
    std::array<lwipCopy, YARVO_LWIP_COPIES> a;
    const ylOps* tables[] = {
        &yl_ops_0,
#if YARVO_LWIP_COPIES > 1
        &yl_ops_1,
#endif
#if YARVO_LWIP_COPIES > 2
        &yl_ops_2,
#endif
#if YARVO_LWIP_COPIES > 3
        &yl_ops_3,
#endif
    };
    for (int k = 0; k < YARVO_LWIP_COPIES; ++k) a[k] = lwipCopy{tables[k], k, false};
    return a;
  }();
  return all[i];
}

// The RFC 6528 secret, made once per process.
struct isnKey {
  unsigned char k[32];
  isnKey() {
    if (RAND_bytes(k, sizeof k) != 1) std::abort();
  }
};

}  // namespace

lwipCopy* takeLwipCopy() {
  std::lock_guard lk(copiesMu);
  for (int i = 0; i < YARVO_LWIP_COPIES; ++i) {
    if (copyTaken[i]) continue;
    copyTaken[i] = true;
    return &copyAt(i);
  }
  return nullptr;
}

void giveBackLwipCopy(lwipCopy* c) {
  if (!c) return;
  std::lock_guard lk(copiesMu);
  copyTaken[c->index] = false;
}

}  // namespace yarvo

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t yarvo_lwip_rand(void) {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v;
}

u32_t yarvo_lwip_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port) {
#ifdef YARVO_FIXED_ISN
  // The fuzzer's build: a number it can learn, so it gets past the handshake.
  (void)local_ip, (void)local_port, (void)remote_ip, (void)remote_port;
  return YARVO_FIXED_ISN;
#endif
  static const yarvo::isnKey key;
  // Only the address bytes of each side's family: the rest of an
  // ip_addr_t is padding nobody set.
  unsigned char in[2 * 16 + 4 + sizeof key.k];
  std::size_t n = 0;
  auto put = [&](const ip_addr_t* a) {
    if (IP_IS_V6(a)) {
      std::memcpy(in + n, ip_2_ip6(a)->addr, 16);
      n += 16;
    } else {
      std::memcpy(in + n, &ip_2_ip4(a)->addr, 4);
      n += 4;
    }
  };
  put(local_ip);
  put(remote_ip);
  std::memcpy(in + n, &local_port, 2);
  std::memcpy(in + n + 2, &remote_port, 2);
  n += 4;
  std::memcpy(in + n, key.k, sizeof key.k);
  n += sizeof key.k;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(in, n, md, &mdLen, EVP_sha256(), nullptr) != 1) std::abort();
  u32_t f;
  std::memcpy(&f, md, sizeof f);
  // The RFC's clock: one tick every 4 microseconds.
  using namespace std::chrono;
  auto ticks = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 4;
  return f + static_cast<u32_t>(ticks);
}

void yarvo_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip: assertion \"%s\" failed at %s:%d\n", msg, file, line);
  std::abort();
}

void yarvo_lwip_diag(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // extern "C"
