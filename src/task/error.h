#pragma once
// Failures travel as values. An Error either holds a message or is "none";
// user-facing messages are full sentences, internal ones short lower-case phrases.
//
// Beside its text an error carries a kind, so code can branch on what went
// wrong (the stream ended, the connection was closed, a name is taken...)
// while the text stays free to be reworded for the user.
#include <string>
#include <string_view>
#include <utility>

namespace yarvo {

enum class errKind {
  other,
  eof,        // the stream ended cleanly between messages
  cutShort,   // the stream ended inside a message
  closed,     // our side closed it (use of a closed connection)
  timeout,    // a deadline passed
  exists,     // a file or name is already taken
  refused,    // the other end refused (connection refused, a refusal message)
  tooBig,     // a message or body over its limit
  cancelled,  // the user or a stop signal ended the operation
  limited,    // a server's bound (too many of something); the message is its sentence
  removed,    // the account took this PC off its list; the message is the server's sentence
};

class Error {
 public:
  Error() = default;
  static Error none() { return Error(); }
  static Error of(std::string msg, errKind k = errKind::other) {
    Error e;
    e.set_ = true;
    e.kind_ = k;
    e.msg_ = std::move(msg);
    return e;
  }
  // True when an error is present, so `if (auto err = f())` reads naturally.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return msg_; }
  errKind kind() const { return kind_; }
  bool is(errKind k) const { return set_ && kind_ == k; }
  bool operator==(const Error& o) const { return set_ == o.set_ && msg_ == o.msg_; }

 private:
  bool set_ = false;
  errKind kind_ = errKind::other;
  std::string msg_;
};

// errString: an error that consists of its message text alone.
inline Error errString(std::string msg) { return Error::of(std::move(msg)); }

template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.ok(); }
};

}  // namespace yarvo
