// The primitives against their published vectors: RFC 7748 (X25519),
// RFC 8439 (ChaCha20-Poly1305), RFC 7693 and the BLAKE2 keyed vectors, and
// the XChaCha20 draft (HChaCha20 and the AEAD).
#include <gtest/gtest.h>

#include <cstring>

#include "overlay/wg/crypto.h"
#include "wg_testutil.h"

namespace yarvo::overlay {
namespace {

using wgtest::arr;
using wgtest::hex;
using wgtest::unhex;

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

Bytes text(const char* s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); }

TEST(WgCrypto, X25519MatchesRfc7748) {
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's private key with Bob's public key.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (auto& c : cases) {
    PrivateKey k;
    ASSERT_TRUE(PrivateKey::fromBytes(unhex(c.scalar), k));
    SecretKey out;
    ASSERT_TRUE(k.dh(arr<32>(c.u), out)) << c.scalar;
    EXPECT_EQ(hex(out), c.out);
  }
  PrivateKey alice;
  ASSERT_TRUE(PrivateKey::fromBytes(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"), alice));
  EXPECT_EQ(hex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(WgCrypto, X25519RefusesLowOrderPoints) {
  // The zero point and the point of order 8 from the curve's small subgroup
  // give an all-zero secret, which a handshake must never accept.
  PrivateKey k = PrivateKey::generate();
  SecretKey out;
  EXPECT_FALSE(k.dh(Key32{}, out));
  EXPECT_FALSE(k.dh(arr<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), out));
  EXPECT_TRUE(isZero(out));
}

TEST(WgCrypto, ChaCha20Poly1305MatchesRfc8439) {
  auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = unhex("070000004041424344454647");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  Bytes pt = text(kSunscreen);
  std::vector<std::uint8_t> sealed(pt.size() + kTagLen);
  aeadSeal12(key, nonce, pt, ad, sealed);
  EXPECT_EQ(hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
            "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9d"
            "e576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<std::uint8_t> back(pt.size());
  ASSERT_TRUE(aeadOpen12(key, nonce, sealed, ad, back));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), pt.begin()));
  // Any flipped bit, in the text, the tag or the associated data, fails.
  for (std::size_t at : {std::size_t(0), pt.size() - 1, pt.size(), sealed.size() - 1}) {
    auto bad = sealed;
    bad[at] ^= 1;
    EXPECT_FALSE(aeadOpen12(key, nonce, bad, ad, back)) << at;
  }
  auto badAd = ad;
  badAd[0] ^= 1;
  EXPECT_FALSE(aeadOpen12(key, nonce, sealed, badAd, back));
  EXPECT_FALSE(aeadOpen12(key, nonce, Bytes(sealed).first(15), ad, back));
}

TEST(WgCrypto, CounterNonceIsLittleEndianAfterFourZeroBytes) {
  auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::uint8_t a[16], b[16];
  aeadSeal(key, 0x4746454443424140ULL, {}, {}, a);
  aeadSeal12(key, unhex("000000004041424344454647"), {}, {}, b);
  EXPECT_EQ(hex(a), hex(b));
}

TEST(WgCrypto, XChaCha20Poly1305MatchesTheDraft) {
  std::uint8_t sub[32];
  hchacha20(unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
            unhex("000000090000004a0000000031415927"), sub);
  EXPECT_EQ(hex(sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  Bytes pt = text(kSunscreen);
  std::vector<std::uint8_t> sealed(pt.size() + kTagLen);
  xaeadSeal(key, nonce, pt, ad, sealed);
  EXPECT_EQ(hex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c67"
            "08c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637d"
            "a9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> back(pt.size());
  EXPECT_TRUE(xaeadOpen(key, nonce, sealed, ad, back));
  nonce[0] ^= 1;
  EXPECT_FALSE(xaeadOpen(key, nonce, sealed, ad, back));
}

TEST(WgCrypto, Blake2sMatchesRfc7693AndKeyedVectors) {
  EXPECT_EQ(hex(hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation.
  EXPECT_EQ(hex(hash({text("a"), text(""), text("bc")})), hex(hash({text("abc")})));
  auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(hex(keyedHash32(key, {})), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // The 16-byte MAC is its own BLAKE2s instance (the length is in the
  // parameter block), not a cut of the 32-byte one.
  EXPECT_NE(hex(mac(key, {})), hex(keyedHash32(key, {})).substr(0, 32));
}

TEST(WgCrypto, CtEqualComparesLengthAndEveryByte) {
  std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
  EXPECT_TRUE(ctEqual(a, a));
  EXPECT_FALSE(ctEqual(a, b));
  EXPECT_FALSE(ctEqual(Bytes(a, 2), Bytes(a, 3)));
}

}  // namespace
}  // namespace yarvo::overlay
