#include "server/acct.h"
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
  r.body() =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Yarvo</title><style>"
      "html,body{margin:0;height:100%}"
      "body{background:#030625;color:#fff;font-family:\"Segoe UI\",system-ui,sans-serif;display:flex;"
      "align-items:center;justify-content:center}"
      "main{max-width:460px;width:100%;padding:24px;box-sizing:border-box}"
      "h1{font-size:1.6em;margin:0 0 .6em;color:" +
      std::string(success ? "#20d8fc" : "#ff8a8a") +
      "}p{color:#c9d2ea;line-height:1.5;margin:0}"
      "</style></head><body><main><h1>" +
      htmlEscape(title) + "</h1><p>" + htmlEscape(text) +
      "</p></main><script>history.replaceState(null,\"\",\"/\")</script></body></html>";
  r.prepare_payload();
  return r;
}

}  // namespace yarvo::server
