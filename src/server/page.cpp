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

std::string signinFormStyle() {
  return signinBaseStyle() +
         "h1{color:#20d8fc}"
         "form{margin:0}"
         "label{display:block;font-size:12px;font-weight:600;color:#8f9bbd;margin:18px 0 6px;text-transform:uppercase;"
         "letter-spacing:.05em}"
         "input[type=text],input[type=password]{display:block;width:100%;box-sizing:border-box;height:42px;padding:0 12px;"
         "border:1px solid #2a3563;border-radius:8px;background:#0b1140;color:#fff;font:inherit;font-size:15px}"
         "input:focus{outline:none;border-color:#20d8fc;box-shadow:0 0 0 3px rgba(32,216,252,.25)}"
         "button{display:block;width:100%;height:44px;margin-top:22px;border:1px solid transparent;border-radius:8px;"
         "font:inherit;font-weight:600;font-size:15px;color:#fff;cursor:pointer;"
         "background:linear-gradient(90deg,#20d8fc 0%,#0b5cff 100%);box-shadow:0 4px 14px rgba(11,92,255,.25)}"
         "button:hover{filter:brightness(1.08)}"
         "button.alt{background:#fff;color:#1f2a44;border-color:#cfd6e6;box-shadow:none;margin-top:0}"
         ".err{margin:18px 0 0;padding:10px 12px;border-radius:8px;background:rgba(255,138,138,.12);"
         "border:1px solid rgba(255,138,138,.45);color:#ffb3b3;line-height:1.45}"
         ".or{display:flex;align-items:center;gap:12px;color:#8f9bbd;margin:22px 0;font-size:13px}"
         ".or:before,.or:after{content:\"\";flex:1;border-top:1px solid #2a3563}"
         ".more{margin:22px 0 0;text-align:center;font-size:13px}a{color:#20d8fc}";
}

httpReply signinFormPage(http::status st, const signinForm& f, const httpRequest& req) {
  httpReply r{st, req.version()};
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  // Its address holds nothing secret, and with no-referrer the browser
  // would hide the form post's Origin from us.
  r.set("Referrer-Policy", "same-origin");
  // No script at all. (No form-action: the browser holds redirects after
  // a post to it too, and ours go on to the program's loopback callback or
  // to the provider.)
  r.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  r.set("X-Frame-Options", "DENY");
  for (const auto& c : f.cookies) r.insert(http::field::set_cookie, c);
  r.keep_alive(req.keep_alive());
  std::string csrf = "<input type=\"hidden\" name=\"csrf\" value=\"" + htmlEscape(f.csrf) + "\">";
  std::string who = f.device.empty() ? "this PC" : "\u201c" + htmlEscape(f.device) + "\u201d";
  std::string body =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Sign in - Yarvo</title><style>" +
      signinFormStyle() +
      "</style></head><body><main><h1>" +
      htmlEscape(f.title.empty() ? "Sign in to Yarvo" : f.title) + "</h1><p>" +
      (f.intro.empty() ? "Sign in to use " + who + " with your account on this Yarvo server." : htmlEscape(f.intro)) +
      "</p>";
  if (!f.error.empty()) body += "<p class=\"err\" role=\"alert\">" + htmlEscape(f.error) + "</p>";
  if (f.local) {
    body += "<form method=\"post\" action=\"" + htmlEscape(f.action) + "\">" + csrf +
            "<label for=\"name\">User name</label><input type=\"text\" id=\"name\" name=\"name\" value=\"" +
            htmlEscape(f.name) +
            "\" autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" maxlength=\"64\" required" +
            (f.name.empty() ? " autofocus" : "") +
            "><label for=\"password\">Password</label><input type=\"password\" id=\"password\" name=\"password\" "
            "autocomplete=\"current-password\" maxlength=\"1024\" required" +
            (f.name.empty() ? "" : " autofocus") + "><button type=\"submit\">Sign in</button></form>";
  }
  for (const auto& o : f.oidc) {
    if (f.local) body += "<div class=\"or\">or</div>";
    body += "<form method=\"post\" action=\"" + htmlEscape(f.oidcAction) + "\">" + csrf +
            "<button type=\"submit\" class=\"alt\">Sign in with " + htmlEscape(o) + "</button></form>";
  }
  if (!f.signup.empty())
    body += "<p class=\"more\"><a href=\"" + htmlEscape(f.signup) + "\">Create an account</a></p>";
  if (!f.manage.empty())
    body += "<p class=\"more\"><a href=\"" + htmlEscape(f.manage) + "\">Manage your account</a></p>";
  body += "</main></body></html>";
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

}  // namespace yarvo::server
