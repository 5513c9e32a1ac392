#pragma once
// Small pieces every part of yarvo-server shares: random hex, SHA-256 as hex,
// constant-time comparison, Base64url, HTML escaping, UTF-8 checks and the
// wall clock. Everything here takes outside bytes and never throws on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::server {

// n random bytes from the system's secure source, as 2n lowercase hex digits.
std::string randomHex(std::size_t n);
std::string sha256Hex(std::string_view s);
// Raw 32-byte digest.
std::string sha256Raw(std::string_view s);
std::string toHex(std::string_view bytes);
bool isLowerHex(std::string_view s, std::size_t len);
bool sameSecret(std::string_view a, std::string_view b);

std::optional<std::string> base64urlDecode(std::string_view s);
std::string base64urlEncode(std::string_view s);
std::string base64Encode(std::string_view s);

std::string htmlEscape(std::string_view s);
// Escapes everything but RFC 3986's unreserved characters.
std::string urlEncode(std::string_view s);
std::string urlDecode(std::string_view s, bool plusIsSpace);

// Code points of valid UTF-8 without control characters; nullopt otherwise.
std::optional<std::size_t> printableCodePoints(std::string_view s);

// Milliseconds since the Unix epoch.
std::int64_t wallMillis();

}  // namespace yarvo::server
