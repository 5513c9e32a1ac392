#pragma once
// The embedded pages, served without a token so they can load before they
// have read it from the link.
#include <string_view>

#include "routes/http.h"
#include "routes/uifs.h"

namespace yarvo {

// "/" gives index.html, "/index.html" redirects to "/", unknown names 404.
// Every answer says "no-store": the pages change with the program and a
// cached copy from an older build must never be shown.
httpReply serveStatic(const uiFS& files, const reqTarget& t, const http::request_header<>& req);

// The Content-Type for a file name, by its extension.
std::string_view contentType(std::string_view name);

}  // namespace yarvo
