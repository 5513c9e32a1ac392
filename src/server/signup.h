#pragma once
// The sign-up page under PREFIX/acct/signup: a new user of the server's own
// accounts chooses a name and a password, with an invitation's link
// (?invite=TOKEN) or, with -open-signup, from the sign-in page's "Create an
// account". The page is the sign-in form's kind: no script, a CSRF value
// bound to a cookie of its own, the Origin checked. When the browser also
// holds a program's pending sign-in (the user came from Yarvo's "Sign in"),
// the new account goes on with it to the program; otherwise the page says
// the account is ready.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/front.h"
#include "server/limits.h"
#include "server/store.h"

namespace yarvo::server {

struct signupRules {
  bool open = false;     // -open-signup: accounts without an invitation
  int groupPerDay = 3;   // open sign-ups per address group in 24 hours
  int perDay = 20;       // open sign-ups in 24 hours, server-wide (-signups-per-day)
  int posts = 10;        // posts of the form per address group per minute
};

struct acctConfig;
class hashGate;

class signupPages {
 public:
  // c and gate belong to the account service and outlive this.
  signupPages(const acctConfig& c, std::shared_ptr<Store> s, hashGate& gate);
  awaitable<httpReply> get(const httpRequest& req, std::string addr);
  awaitable<httpReply> post(const httpRequest& req, std::string addr);

 private:
  const acctConfig& c_;
  std::shared_ptr<Store> store_;
  hashGate& gate_;
  rateLimiter limiter_;
};

// The form itself (page.cpp's look).
struct signupForm {
  std::string csrf, invite, action;
  std::string device;  // the PC a pending sign-in goes on to; empty: none
  std::string back;    // the sign-in form, when there is a pending sign-in
  std::string name, error;
};
httpReply signupFormPage(http::status st, const signupForm& f, const std::string& cookie, const httpRequest& req);

}  // namespace yarvo::server
