#pragma once
// The overlay's cryptographic primitives, all on OpenSSL 3 except HChaCha20,
// which OpenSSL does not expose and which is a few lines of ChaCha rounds.
//
// Every function is safe to call from any thread: the OpenSSL contexts they
// reuse are per thread. Secret material lives in Secret<N>, which wipes
// itself when dropped; comparisons of secret-derived bytes go through
// ctEqual. Failures (a bad tag, an all-zero shared secret) come back as
// false, never as exceptions, because they are the ordinary answer to
// forged or broken packets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_pkey_st EVP_PKEY;

namespace yarvo::overlay {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;

constexpr std::size_t kTagLen = 16;

void wipe(void* p, std::size_t n);

template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> b{};
  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(b.data(), N); }
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  static constexpr std::size_t size() { return N; }
  operator Bytes() const { return Bytes(b.data(), N); }
  operator MutBytes() { return MutBytes(b.data(), N); }
};
using SecretKey = Secret<32>;

bool ctEqual(Bytes a, Bytes b);
bool isZero(Bytes a);
void randomBytes(MutBytes out);

// An X25519 private key held inside OpenSSL, with its public half computed
// once: importing a raw private key costs a scalar multiplication, so a key
// that takes part in several exchanges is imported once.
class PrivateKey {
 public:
  PrivateKey() = default;
  ~PrivateKey();
  PrivateKey(PrivateKey&& o) noexcept;
  PrivateKey& operator=(PrivateKey&& o) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  static PrivateKey generate();
  // Clamps as X25519 does; false only when OpenSSL refuses the key.
  static bool fromBytes(Bytes raw32, PrivateKey& out);
  // The public key of a stored private key (a peer's configuration needs
  // only that); all zeros when OpenSSL refuses the key.
  static Key32 publicOf(Bytes raw32);

  bool valid() const { return pkey_ != nullptr; }
  const Key32& publicKey() const { return pub_; }
  // The 32 raw bytes, for storing the node's key.
  SecretKey rawBytes() const;
  // Shared secret with a peer's public key; false when the result would be
  // all zeros (a low-order point), which the handshake must reject.
  bool dh(const Key32& peerPublic, SecretKey& out) const;

 private:
  EVP_PKEY* pkey_ = nullptr;
  Key32 pub_{};
};

// ChaCha20-Poly1305 (RFC 8439) with WireGuard's nonce: 32 zero bits and a
// little-endian 64-bit counter. out must hold plain.size() + kTagLen bytes;
// it may start where plain does (sealing in place).
void aeadSeal(Bytes key, std::uint64_t counter, Bytes plain, Bytes ad, MutBytes out);
// out must hold sealed.size() - kTagLen bytes; may alias sealed's start.
bool aeadOpen(Bytes key, std::uint64_t counter, Bytes sealed, Bytes ad, MutBytes out);
// The same with a raw 12-byte nonce, for the RFC's vectors.
void aeadSeal12(Bytes key, Bytes nonce12, Bytes plain, Bytes ad, MutBytes out);
bool aeadOpen12(Bytes key, Bytes nonce12, Bytes sealed, Bytes ad, MutBytes out);

// XChaCha20-Poly1305: HChaCha20 makes a subkey from the first 16 nonce bytes.
void hchacha20(Bytes key32, Bytes nonce16, MutBytes out32);
void xaeadSeal(Bytes key, Bytes nonce24, Bytes plain, Bytes ad, MutBytes out);
bool xaeadOpen(Bytes key, Bytes nonce24, Bytes sealed, Bytes ad, MutBytes out);

// BLAKE2s-256 of the concatenation of the parts.
Key32 hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (WireGuard's MAC).
Mac16 mac(Bytes key, Bytes data);
// Keyed BLAKE2s with a 32-byte output, for the RFC 7693 vectors.
Key32 keyedHash32(Bytes key, Bytes data);
SecretKey hmac(Bytes key, std::initializer_list<Bytes> parts);

// The HKDF of the protocol: n outputs chained from HMAC-BLAKE2s.
void kdf(Bytes chainingKey, Bytes input, std::span<SecretKey* const> outs);

// TAI64N of the wall clock: 8 bytes big-endian seconds, 4 bytes nanoseconds.
std::array<std::uint8_t, 12> tai64nNow();

}  // namespace yarvo::overlay
