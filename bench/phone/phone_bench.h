#pragma once
// What the phone benchmarks share: a 1920 x 1080 fake screen whose middle
// 640 x 360 region changes at every grab while video is on, and a phone's
// PIN login on the phone port.
#include <atomic>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/fake/screen_fake.h"
#include "proto/json.h"

namespace yarvo::bench {

inline constexpr int kW = 1920, kH = 1080;

class ChangingScreen : public FakeScreen {
 public:
  // striped: grey bands behind the region, so the first full frame is not
  // one flat colour.
  explicit ChangingScreen(bool striped = false) : FakeScreen(kW, kH) {
    if (striped)
      for (int y = 0; y < kH; y += 8)
        fill(Rect{0, y, kW, y + 8}, static_cast<std::uint32_t>((y / 8) * 0x010101 % 0xffffff));
  }
  std::atomic<bool> video{false};
  Error capture(const Rect& r, CapturedImage& out) override {
    if (video) {
      int n = frame_++;
      for (int y = 360; y < 720; y += 20)
        fill(Rect{640, y, 1280, y + 20}, static_cast<std::uint32_t>(((y + n * 7) * 2654435761u) & 0xffffff));
    }
    return FakeScreen::capture(r, out);
  }

 private:
  std::atomic<int> frame_{0};
};

// The token of a PIN login on the phone port at 127.0.0.1:port.
inline std::string loginToken(int port, const std::string& pin) {
  namespace http = boost::beast::http;
  asio::io_context ctx;
  asio::ip::tcp::socket s(ctx);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::verb::post, "/papi/login", 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = R"({"pin":")" + pin + R"("})";
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return jstr(parseObject(res.body()).value, "t");
}

}  // namespace yarvo::bench
