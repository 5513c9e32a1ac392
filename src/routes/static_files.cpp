#include "routes/static_files.h"

namespace yarvo {

std::string_view contentType(std::string_view name) {
  struct kind {
    std::string_view ext, type;
  };
  static constexpr kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& k : kinds)
      if (k.ext == ext) return k.type;
  }
  return "application/octet-stream";
}

httpReply serveStatic(const uiFS& files, const reqTarget& t, const http::request_header<>& req) {
  httpReply r;
  if (t.path == "/index.html") {
    r = plainReply(http::status::moved_permanently, "", req);
    r.set(http::field::location, "/");
  } else {
    std::string_view name = t.path;
    if (name == "/") name = "/index.html";
    // The tree is flat: a name with a folder in it (or "..") is simply absent.
    auto it = name.size() > 1 && name[0] == '/' ? files.find(name.substr(1)) : files.end();
    if (it == files.end() || name.find('/', 1) != std::string_view::npos) {
      r = plainReply(http::status::not_found, "404 page not found\n", req);
    } else {
      r = httpReply{http::status::ok, req.version()};
      r.set(http::field::content_type, contentType(it->first));
      r.set("X-Content-Type-Options", "nosniff");
      if (req.method() != http::verb::head) r.body().assign(it->second);
    }
  }
  r.set(http::field::cache_control, "no-store");
  return r;
}

}  // namespace yarvo
