#pragma once
// Small pieces every part of yarvo-server shares: random hex, SHA-256 as hex,
// constant-time comparison, UTF-8 checks and the wall clock, plus the text
// encodings it takes from the codec library under its own names. Everything
// here takes outside bytes and never throws on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.h"

namespace yarvo::server {

// n random bytes from the system's secure source, as 2n lowercase hex digits.
std::string randomHex(std::size_t n);
std::string sha256Hex(std::string_view s);
// Raw 32-byte digest.
std::string sha256Raw(std::string_view s);
bool sameSecret(std::string_view a, std::string_view b);

using yarvo::base64Encode;
using yarvo::base64urlDecode;
using yarvo::base64urlEncode;
using yarvo::hexEncode;
using yarvo::htmlEscape;
using yarvo::isLowerHex;
using yarvo::urlDecode;
using yarvo::urlEncode;

// Code points of valid UTF-8 without control characters; nullopt otherwise.
std::optional<std::size_t> printableCodePoints(std::string_view s);

// Milliseconds since the Unix epoch.
std::int64_t wallMillis();
// ms since the epoch as UTC in strftime's format.
std::string utcText(std::int64_t ms, const char* format);

// dir and the folders above it, made private (0700) where missing; false
// with errno set when one cannot be made.
bool makeDirs(const std::string& dir);

}  // namespace yarvo::server
