#pragma once
// The small pieces of HTTP/1.1 text every head reader of the relay shares
// (the phone's requests, the PC's answers, chunk lines): one definition, so
// the two directions can never disagree on what a token or a space is.
#include <algorithm>
#include <cctype>
#include <string_view>

namespace yarvo::server::headText {

// A character of an RFC 9110 token (header names, methods).
inline bool tokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Without the spaces and tabs around it (optional white space).
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A control character no header value may hold (tab aside).
inline bool control(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace yarvo::server::headText
