#include "overlay/wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace yarvo::overlay {

namespace {

// Fetched once: fetching by name takes a lock and a lookup every time.
struct Algorithms {
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  Algorithms() {
    if (!chacha || !blake2s || !blake2sMac) throw std::runtime_error("openssl lacks the wireguard primitives");
  }
};
const Algorithms& algs() {
  static const Algorithms a;
  return a;
}

// Per-thread contexts, reset by each init call.
struct ThreadCtx {
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MAC_CTX* mac16 = EVP_MAC_CTX_new(algs().blake2sMac);
  EVP_MAC_CTX* mac32 = EVP_MAC_CTX_new(algs().blake2sMac);
  ThreadCtx() {
    std::size_t s16 = 16, s32 = 32;
    OSSL_PARAM p16[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &s16), OSSL_PARAM_construct_end()};
    OSSL_PARAM p32[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &s32), OSSL_PARAM_construct_end()};
    if (!cipher || !md || !mac16 || !mac32 || !EVP_MAC_CTX_set_params(mac16, p16) ||
        !EVP_MAC_CTX_set_params(mac32, p32))
      throw std::runtime_error("openssl context setup failed");
  }
  ~ThreadCtx() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac16);
    EVP_MAC_CTX_free(mac32);
  }
};
ThreadCtx& tctx() {
  thread_local ThreadCtx c;
  return c;
}

void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

void macInto(EVP_MAC_CTX* c, Bytes key, Bytes data, std::uint8_t* out, std::size_t n) {
  check(EVP_MAC_init(c, key.data(), key.size(), nullptr), "mac init");
  check(EVP_MAC_update(c, data.data(), data.size()), "mac update");
  std::size_t len = 0;
  check(EVP_MAC_final(c, out, &len, n), "mac final");
}

std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
void quarter(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool ctEqual(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

bool isZero(Bytes a) {
  std::uint8_t acc = 0;
  for (auto v : a) acc |= v;
  return acc == 0;
}

void randomBytes(MutBytes out) { check(RAND_bytes(out.data(), static_cast<int>(out.size())), "random bytes"); }

PrivateKey::~PrivateKey() { EVP_PKEY_free(pkey_); }
PrivateKey::PrivateKey(PrivateKey&& o) noexcept : pkey_(o.pkey_), pub_(o.pub_) { o.pkey_ = nullptr; }
PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(pkey_);
    pkey_ = o.pkey_;
    pub_ = o.pub_;
    o.pkey_ = nullptr;
  }
  return *this;
}

PrivateKey PrivateKey::generate() {
  SecretKey raw;
  randomBytes(raw);
  PrivateKey k;
  if (!fromBytes(raw, k)) throw std::runtime_error("x25519 key generation failed");
  return k;
}

Key32 PrivateKey::publicOf(Bytes raw32) {
  PrivateKey k;
  if (!fromBytes(raw32, k)) return Key32{};
  return k.publicKey();
}

bool PrivateKey::fromBytes(Bytes raw32, PrivateKey& out) {
  if (raw32.size() != 32) return false;
  SecretKey c;
  std::memcpy(c.data(), raw32.data(), 32);
  c.b[0] &= 248;
  c.b[31] = (c.b[31] & 127) | 64;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, c.data(), 32);
  if (!k) return false;
  std::size_t len = 32;
  Key32 pub;
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != 32) {
    EVP_PKEY_free(k);
    return false;
  }
  EVP_PKEY_free(out.pkey_);
  out.pkey_ = k;
  out.pub_ = pub;
  return true;
}

SecretKey PrivateKey::rawBytes() const {
  SecretKey s;
  std::size_t len = 32;
  if (pkey_) EVP_PKEY_get_raw_private_key(pkey_, s.data(), &len);
  return s;
}

bool PrivateKey::dh(const Key32& peerPublic, SecretKey& out) const {
  if (!pkey_) return false;
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32);
  if (!peer) return false;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr);
  bool ok = false;
  std::size_t len = 32;
  if (c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer_ex(c, peer, 0) == 1 &&
      EVP_PKEY_derive(c, out.data(), &len) == 1 && len == 32)
    ok = !isZero(out);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(peer);
  if (!ok) wipe(out.data(), 32);
  return ok;
}

void aeadSeal12(Bytes key, Bytes nonce12, Bytes plain, Bytes ad, MutBytes out) {
  if (key.size() != 32 || nonce12.size() != 12 || out.size() < plain.size() + kTagLen)
    throw std::invalid_argument("aead seal sizes");
  auto* c = tctx().cipher;
  check(EVP_EncryptInit_ex2(c, algs().chacha, key.data(), nonce12.data(), nullptr), "seal init");
  int len = 0;
  if (!ad.empty()) check(EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())), "seal ad");
  if (!plain.empty())
    check(EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size())), "seal");
  check(EVP_EncryptFinal_ex(c, out.data() + plain.size(), &len), "seal final");
  check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plain.size()), "seal tag");
}

bool aeadOpen12(Bytes key, Bytes nonce12, Bytes sealed, Bytes ad, MutBytes out) {
  if (key.size() != 32 || nonce12.size() != 12 || sealed.size() < kTagLen || out.size() < sealed.size() - kTagLen)
    return false;
  std::size_t n = sealed.size() - kTagLen;
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + n, kTagLen);
  auto* c = tctx().cipher;
  if (EVP_DecryptInit_ex2(c, algs().chacha, key.data(), nonce12.data(), nullptr) != 1) return false;
  int len = 0;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (n && EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) return false;
  if (EVP_DecryptFinal_ex(c, out.data() + n, &len) != 1) {
    // Plaintext of a forgery never leaves this function.
    wipe(out.data(), n);
    return false;
  }
  return true;
}

void aeadSeal(Bytes key, std::uint64_t counter, Bytes plain, Bytes ad, MutBytes out) {
  auto n = counterNonce(counter);
  aeadSeal12(key, n, plain, ad, out);
}
bool aeadOpen(Bytes key, std::uint64_t counter, Bytes sealed, Bytes ad, MutBytes out) {
  auto n = counterNonce(counter);
  return aeadOpen12(key, n, sealed, ad, out);
}

void hchacha20(Bytes key32, Bytes nonce16, MutBytes out32) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = load32(key32.data() + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32(nonce16.data() + 4 * i);
  for (int r = 0; r < 10; r++) {
    quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13); quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12); quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 4; i++) store32(out32.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) store32(out32.data() + 16 + 4 * i, x[12 + i]);
  wipe(x, sizeof x);
}

void xaeadSeal(Bytes key, Bytes nonce24, Bytes plain, Bytes ad, MutBytes out) {
  SecretKey sub;
  hchacha20(key, nonce24.first(16), sub);
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data() + 4, nonce24.data() + 16, 8);
  aeadSeal12(sub, n, plain, ad, out);
}

bool xaeadOpen(Bytes key, Bytes nonce24, Bytes sealed, Bytes ad, MutBytes out) {
  if (key.size() != 32 || nonce24.size() != 24) return false;
  SecretKey sub;
  hchacha20(key, nonce24.first(16), sub);
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data() + 4, nonce24.data() + 16, 8);
  return aeadOpen12(sub, n, sealed, ad, out);
}

Key32 hash(std::initializer_list<Bytes> parts) {
  auto* c = tctx().md;
  check(EVP_DigestInit_ex2(c, algs().blake2s, nullptr), "hash init");
  for (auto p : parts) check(EVP_DigestUpdate(c, p.data(), p.size()), "hash update");
  Key32 out;
  unsigned len = 0;
  check(EVP_DigestFinal_ex(c, out.data(), &len), "hash final");
  return out;
}

Mac16 mac(Bytes key, Bytes data) {
  Mac16 out;
  macInto(tctx().mac16, key, data, out.data(), out.size());
  return out;
}

Key32 keyedHash32(Bytes key, Bytes data) {
  Key32 out;
  macInto(tctx().mac32, key, data, out.data(), out.size());
  return out;
}

// HMAC written out over BLAKE2s (block 64 bytes): the generic EVP_MAC
// keying costs more than the two hashes themselves, and a handshake makes
// some twenty of these.
SecretKey hmac(Bytes key, std::initializer_list<Bytes> parts) {
  // The protocol's keys are all 32 bytes; longer ones would need hashing first.
  if (key.size() > 64) throw std::invalid_argument("hmac key over one block");
  Secret<64> pad;
  std::memcpy(pad.data(), key.data(), key.size());
  for (auto& v : pad.b) v ^= 0x36;
  auto* c = tctx().md;
  check(EVP_DigestInit_ex2(c, algs().blake2s, nullptr), "hmac init");
  check(EVP_DigestUpdate(c, pad.data(), 64), "hmac update");
  for (auto p : parts) check(EVP_DigestUpdate(c, p.data(), p.size()), "hmac update");
  SecretKey inner;
  unsigned len = 0;
  check(EVP_DigestFinal_ex(c, inner.data(), &len), "hmac final");
  for (auto& v : pad.b) v ^= 0x36 ^ 0x5c;
  check(EVP_DigestInit_ex2(c, algs().blake2s, nullptr), "hmac init");
  check(EVP_DigestUpdate(c, pad.data(), 64), "hmac update");
  check(EVP_DigestUpdate(c, inner.data(), 32), "hmac update");
  SecretKey out;
  check(EVP_DigestFinal_ex(c, out.data(), &len), "hmac final");
  return out;
}

void kdf(Bytes chainingKey, Bytes input, std::span<SecretKey* const> outs) {
  SecretKey prk = hmac(chainingKey, {input});
  for (std::size_t i = 0; i < outs.size(); i++) {
    std::uint8_t idx = static_cast<std::uint8_t>(i + 1);
    if (i == 0)
      *outs[i] = hmac(prk, {Bytes(&idx, 1)});
    else
      *outs[i] = hmac(prk, {Bytes(*outs[i - 1]), Bytes(&idx, 1)});
  }
}

std::array<std::uint8_t, 12> tai64nNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // TAI64's label for the Unix epoch is 2^62 + 10 (the leap seconds of 1970).
  std::uint64_t secs = 0x400000000000000aULL + static_cast<std::uint64_t>(ns / 1000000000);
  std::uint32_t nano = static_cast<std::uint32_t>(ns % 1000000000);
  std::array<std::uint8_t, 12> t{};
  for (int i = 0; i < 8; i++) t[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = static_cast<std::uint8_t>(nano >> (24 - 8 * i));
  return t;
}

}  // namespace yarvo::overlay
