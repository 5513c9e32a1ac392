#pragma once
// Bytes as text and back: hex, Base64 in both alphabets, percent-encoding
// and HTML escaping. Every function takes outside bytes and never throws on
// them; the decoders say when the text is not theirs.
#include <optional>
#include <string>
#include <string_view>

namespace yarvo {

// Lowercase hex, two digits a byte.
std::string hexEncode(std::string_view bytes);
// Either case. False (out untouched) for an odd length or a non-hex digit.
bool hexDecode(std::string_view s, std::string& out);
// Exactly len lowercase hex digits, the form of our tokens and codes.
bool isLowerHex(std::string_view s, std::size_t len);

// Standard Base64 with padding, as the settings file holds the sealed token.
std::string base64Encode(std::string_view bytes);
// False for anything but canonical padded Base64 (no blanks, no line breaks).
bool base64Decode(std::string_view text, std::string& out);

// The URL-safe alphabet without padding, as JOSE uses it.
std::string base64urlEncode(std::string_view bytes);
// Nullopt for a stray character (padding included) or a length of 4n+1.
std::optional<std::string> base64urlDecode(std::string_view s);

// Ampersand, apostrophe, less-than, greater-than and double quote as
// character references.
std::string htmlEscape(std::string_view s);

// Escapes everything but RFC 3986's unreserved characters.
std::string urlEncode(std::string_view s);
// The same with a blank as '+', for query strings and forms.
std::string formEncode(std::string_view s);
// Decodes %XX escapes (and '+' as a blank in queries); a broken escape is
// kept as it stands rather than refused, like the browsers do.
std::string urlDecode(std::string_view s, bool plusIsSpace);

}  // namespace yarvo
