/*
 * Turns bytes into padded Base64 text and back. Both directions pack a group of three bytes or
 * four characters into one 24-bit number and cut it up again; decoding refuses any text that
 * encoding could not have produced.
 */
#include "account/base64.h"

namespace yarvo {

namespace {
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < b.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(b[i]) << 16;
    if (i + 1 < b.size()) v |= static_cast<unsigned char>(b[i + 1]) << 8;
    if (i + 2 < b.size()) v |= static_cast<unsigned char>(b[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < b.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// On false, out may already hold the groups decoded before the bad one, so the caller must not use
// it.
bool base64Decode(std::string_view t, std::string& out) {
  out.clear();
  if (t.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int a = value(t[i]), b = value(t[i + 1]);
    // A '=' becomes -2 in the last group; in an earlier one value() gives -1 and the text is
    // refused.
    int c = t[i + 2] == '=' && last ? -2 : value(t[i + 2]);
    int d = t[i + 3] == '=' && last ? -2 : value(t[i + 3]);
    if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return false;
    // "TQ==" has a = 19 and b = 16, so v >> 16 is 76 + 1 = 77, the single byte 'M'.
    unsigned v = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    out.push_back(static_cast<char>(v >> 16));
    if (c >= 0) out.push_back(static_cast<char>((v >> 8) & 255));
    if (d >= 0) out.push_back(static_cast<char>(v & 255));
    // Bits the padding drops must be zero, or two texts would read as one.
    if (c == -2 && (b & 15)) return false;
    // Three characters carry 18 bits for two bytes, which leaves the low two bits of c over.
    if (c >= 0 && d == -2 && (c & 3)) return false;
  }
  return true;
}

}  // namespace yarvo
