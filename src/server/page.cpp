#include "server/acct.h"
#include "codec/signin_page.h"
#include "server/util.h"

namespace yarvo::server {

httpReply signinPage(http::status st, bool success, const std::string& title, const std::string& text,
                     const httpRequest& req) {
  httpReply r{st, req.version()};
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  r.set("Referrer-Policy", "no-referrer");
  r.set("Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
  r.keep_alive(req.keep_alive());
  r.body() = signinDocument(success, title, text);
  r.prepare_payload();
  return r;
}

}  // namespace yarvo::server
