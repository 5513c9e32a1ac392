#pragma once
// Pieces of the browser sign-in that tests and the account code share.
#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace yarvo {

inline constexpr const char* kSignInTimedOut = "The sign-in was not finished in the browser. Try again.";
inline constexpr const char* kSignInEnded = "Your sign-in ended. Sign in again.";

// The small page the browser shows at the end of a sign-in. It takes the
// callback's address out of the address bar, so the code does not stay in
// the history.
boost::beast::http::response<boost::beast::http::string_body> signinPage(bool success, const std::string& title,
                                                                          const std::string& text);

}  // namespace yarvo
