#pragma once
// Failures travel as values. An Error either holds a message or is "none";
// user-facing messages are full sentences, internal ones short lower-case phrases.
#include <string>
#include <string_view>
#include <utility>

namespace yarvo {

class Error {
 public:
  Error() = default;
  static Error none() { return Error(); }
  static Error of(std::string msg) {
    Error e;
    e.set_ = true;
    e.msg_ = std::move(msg);
    return e;
  }
  // True when an error is present, so `if (auto err = f())` reads naturally.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return msg_; }
  bool operator==(const Error& o) const { return set_ == o.set_ && msg_ == o.msg_; }

 private:
  bool set_ = false;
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
