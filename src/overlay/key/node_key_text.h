#pragma once
// What the node's key and token files hold, apart from how each system
// reads and writes files: node_key_posix.cpp (POSIX) and node_key_win32.cpp
// do only the file calls.
#include <cstddef>
#include <string>

#include "overlay/wg/crypto.h"
#include "task/error.h"

namespace yarvo::nodekey {

inline constexpr std::size_t kKeyText = 64;  // hex digits, then one newline
inline constexpr std::size_t kMaxToken = 512;

std::string keyPath(const std::string& stateDir);
std::string tokenPath(const std::string& stateDir);

// A new key from the secure random source, clamped, and its file text.
overlay::SecretKey makeKey(char (&text)[kKeyText + 1]);

// The key in the n bytes read from path (n < 0: nothing could be read
// there, which the caller has already reported). Wipes text.
Result<overlay::SecretKey> parseKey(char* text, std::size_t size, long n, const std::string& path);

// Printable ASCII without spaces, 1 to kMaxToken characters.
bool tokenText(const std::string& t);

// The token in the n bytes read from a token file, "" when it is not one.
// Wipes text.
std::string parseToken(char* text, std::size_t size, long n);

}  // namespace yarvo::nodekey
