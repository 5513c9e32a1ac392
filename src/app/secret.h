#pragma once
// Random values that protect something, password-derived keys and
// constant-time comparison. Randomness always comes from the system's
// cryptographic source; if that ever fails the process aborts rather than
// hand out a guessable ID, password or token.
#include <cstddef>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "task/error.h"

namespace yarvo {

inline constexpr int kPassIterations = 200000;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kSaltLen = 16;

std::string randomBytes(std::size_t n);

// n uniformly drawn decimal digits; a leading "0" becomes "7" so the ID
// never loses a digit when someone treats it as a number.
std::string randDigits(std::size_t n);

// The session password: 6 characters from a 31-letter alphabet without the
// look-alikes i, l, o, 0 and 1.
std::string randPass();

// A relay room name: 16 random bytes in lower-case base32, no padding.
std::string newRoomName();

// The UI token: 16 random bytes as 32 lower-case hex characters.
std::string newToken();

std::string base32Lower(std::string_view bytes);

// PBKDF2-HMAC-SHA-256 over the password's bytes exactly as given.
Result<std::string> deriveKey(std::string_view pass, std::string_view salt, int iterations = kPassIterations);

// The 32 bytes of SHA-256 of data.
std::string sha256(std::string_view data);

// Equal length and equal bytes, without an early exit on the first
// difference.
bool constEq(std::string_view a, std::string_view b);

// Unicode code points; a byte that is not valid UTF-8 counts as one.
std::size_t codePoints(std::string_view s);

}  // namespace yarvo
