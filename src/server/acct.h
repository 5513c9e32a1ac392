#pragma once
// The account service under PREFIX/acct: the browser sign-in through the
// OpenID provider (start, callback), the program's calls (finish, keys,
// logout). See the service's calls in README's server section.
//
// Status codes carry meaning for the program: it signs a user out on 401
// and 403, so only an unknown or revoked token ever gets 401 and no fault
// of ours or of the provider's looks like one (those are 503).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/front.h"
#include "server/limits.h"
#include "server/local.h"
#include "server/password.h"
#include "server/seal.h"
#include "server/oidc.h"
#include "server/signup.h"
#include "server/store.h"
#include "server/util.h"

namespace yarvo::server {

struct acctTiming {
  std::chrono::milliseconds pending{10 * 60 * 1000};  // from start to callback
  std::chrono::milliseconds code{120 * 1000};         // from callback to finish
  std::chrono::milliseconds authKey{60 * 60 * 1000};  // a network key's life
  std::chrono::milliseconds limitWindow{60 * 1000};
};

struct acctLimits {
  int start = 30, finish = 10, keys = 60;  // requests per address per window
  int signin = 10;    // posts of the server's own sign-in form per address group per window
  int hashAtOnce = 2;  // password checks running at once, server-wide; beyond: 503
};

struct acctConfig {
  std::string prefix = "/r";
  std::string publicURL;  // "http://127.0.0.1:7480", no trailing "/"
  oidcConfig oidc;  // no client ID: no OpenID sign-in
  std::string oidcName = "Google";  // "Sign in with NAME"
  bool local = false;  // the server's own accounts (server/local.h)
  argonParams argon;
  std::shared_ptr<const sealKey> key;  // seals TOTP seeds; none: no second step
  guardRules guard;
  signupRules signup;  // new users on the sign-up page (server/signup.h)
  oidcTiming oidcT;
  acctTiming t;
  acctLimits limits;
  std::vector<cidr> trusted;
  std::function<std::int64_t()> now = wallMillis;  // Unix milliseconds; tests move it
};

class acctService {
 public:
  acctService(acctConfig c, std::shared_ptr<Store> s);
  // nullopt when the path is not the service's.
  awaitable<std::optional<httpReply>> handle(const httpRequest& req, const std::string& peer);
  const std::string& redirectURI() const { return redirect_; }
  struct state;

 private:
  std::shared_ptr<state> st_;
  std::string redirect_;
};

// The small page at the end of a browser sign-in, in the program's look.
httpReply signinPage(http::status st, bool success, const std::string& title, const std::string& text,
                     const httpRequest& req);

// The server's own sign-in form.
struct signinForm {
  std::string csrf;
  std::string device;  // the PC being signed in, from the program
  std::string name;    // the user name to show again after a refusal
  std::string error;   // a sentence; empty the first time
  bool local = true;
  std::vector<std::string> oidc;  // providers' names for their buttons
  std::string action, oidcAction;
  std::string signup;  // "Create an account"'s link; empty: none
  std::vector<std::string> cookies;  // Set-Cookie values
  std::string title, intro;  // empty: the program's sign-in's
  std::string manage;        // the account page's address for its link; empty: none
};
// The form pages' look, after signinBaseStyle().
std::string signinFormStyle();
httpReply signinFormPage(http::status st, const signinForm& f, const httpRequest& req);
// The form's look, for the sign-up page too.
std::string signinFormStyle();

// What the sign-up page shares with the sign-in: the pending sign-in's
// cookie (its name follows publicURL's scheme), the check of a post's
// Origin, and the redirect that hands a finished sign-in to the program.
std::string signinCookieName(const std::string& publicURL);
std::string signinCookie(const std::string& publicURL, const std::string& value, std::int64_t maxAgeSeconds);
bool ourOrigin(const std::string& publicURL, const httpRequest& req);
std::string programCallback(const pendingSignin& p, const std::string& code);


}  // namespace yarvo::server
