#pragma once
// Time-based one-time passwords (RFC 6238: HMAC-SHA1 over 30-second steps,
// six digits), the form every authenticator app reads from an otpauth://
// link. A seed is raw bytes; it is shown to the user only as base32 inside
// that link or beside its QR code, and kept at rest sealed (server/seal.h).
//
// A code must be accepted once only: totpVerify takes the last step the
// account used and matches only later steps, and the caller stores the step
// it returns (conditionally, so two sign-ins racing with one code cannot
// both win). Everything here takes outside bytes and never throws on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::server {

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;
// Steps either side of the current one that still count: a phone's clock a
// little off, or a code typed just as it turned over.
inline constexpr std::int64_t kTotpWindow = 1;
inline constexpr std::size_t kTotpSeedBytes = 20;

// 20 bytes from the system's secure source (160 bits, the size RFC 4226
// recommends for HMAC-SHA1). Throws when there are none, like randomHex.
std::string totpSeed();

// RFC 4648 base32, upper case, with '=' padding when pad is set.
std::string base32Encode(std::string_view bytes, bool pad = true);
// Either case, padding optional (but then correct); blanks are not skipped.
std::optional<std::string> base32Decode(std::string_view text);

// The step a Unix time falls in; negative times give negative steps.
std::int64_t totpStep(std::int64_t unixSeconds);
// The code of one step, zero-padded to `digits` (6 to 8).
std::string totpCode(std::string_view seed, std::int64_t step, int digits = kTotpDigits);

// The step of the window around `unixSeconds` whose code is `typed` and which
// is later than `lastStep` (pass -1 for an account that never used one);
// nullopt for a wrong, reused or malformed code. Blanks in what was typed are
// ignored ("123 456" as apps show it).
std::optional<std::int64_t> totpVerify(std::string_view seed, std::string_view typed, std::int64_t unixSeconds,
                                       std::int64_t lastStep);

// otpauth://totp/ISSUER:ACCOUNT?secret=BASE32&issuer=ISSUER, each part
// percent-encoded (a colon in either name cannot split the label), the
// secret without padding as the apps expect it.
std::string otpauthURI(std::string_view issuer, std::string_view account, std::string_view seed);

}  // namespace yarvo::server
