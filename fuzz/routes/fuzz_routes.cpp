// Request targets and headers as the UI server receives them: the target
// splitter, the query decoder and the token guard must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "routes/http.h"

using namespace yarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = splitTarget(in);
  (void)urlDecode(in, true);

  http::request_parser<http::empty_body> p;
  p.eager(false);
  beast::error_code ec;
  p.put(asio::buffer(data, size), ec);
  if (p.is_header_done()) {
    const auto& req = p.get().base();
    auto rt = splitTarget(req.target());
    (void)tokenOK(req, rt, "127.0.0.1:5000", "00112233445566778899aabbccddeeff");
  }
  (void)t;
  return 0;
}
