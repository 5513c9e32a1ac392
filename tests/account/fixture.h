#pragma once
// A stand-in account server on a loopback port that answers from a table
// the test sets and records every call, a data folder of the test's own, and
// a plain blocking HTTP client for hitting the sign-in callback as a browser
// would (with whatever Host header the case needs).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/uiserver.h"
#include "testutil.h"

namespace yarvo::test {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct tmpFolder {
  std::string path;
  tmpFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "yarvo-acct-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~tmpFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct seenCall {
  std::string method, target, auth, body;
};

struct cannedAnswer {
  int status = 200;
  std::string body;
};

class fakeAcctServer {
 public:
  using answerFn = std::function<cannedAnswer(const seenCall&)>;
  explicit fakeAcctServer(Executor ex) {
    auto l = uiServer::listen(ex, "127.0.0.1:0");
    EXPECT_FALSE(l.err) << l.err.message();
    srv_ = l.value;
    base = "http://" + srv_->addr() + "/r/acct";
    srv_->serve([this](beast::tcp_stream& s, beast::flat_buffer& b, uiHeaderParser& p) { return serveOne(this, s, b, p); });
  }
  ~fakeAcctServer() { srv_->close(); }

  void answer(answerFn f) {
    std::lock_guard lk(mu_);
    fn_ = std::move(f);
  }
  // GET /r/acct/info, kept apart from the other calls: 404 (an older
  // server) unless a test sets it.
  void info(cannedAnswer a) {
    std::lock_guard lk(mu_);
    info_ = std::move(a);
  }
  int infoCalls() {
    std::lock_guard lk(mu_);
    return infoCalls_;
  }
  std::vector<seenCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::size_t count(const std::string& target) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& c : calls_) n += c.target == target;
    return n;
  }

  std::string base;

 private:
  static awaitable<bool> serveOne(fakeAcctServer* self, beast::tcp_stream& s, beast::flat_buffer& b, uiHeaderParser& p) {
    auto req = co_await readSmallBody(s, b, p, 1 << 20);
    if (req.err) co_return false;
    seenCall c{std::string(req.value.method_string()), std::string(req.value.target()),
               std::string(req.value[http::field::authorization]), req.value.body()};
    cannedAnswer a;
    {
      std::lock_guard lk(self->mu_);
      if (c.target == "/r/acct/info") {
        ++self->infoCalls_;
        a = self->info_;
      } else {
        self->calls_.push_back(c);
        if (self->fn_) a = self->fn_(c);
      }
    }
    http::response<http::string_body> r{static_cast<http::status>(a.status), 11};
    r.set(http::field::content_type, "application/json");
    r.body() = a.body;
    r.keep_alive(false);
    r.prepare_payload();
    co_await http::async_write(s, r, useAwait);
    co_return false;
  }

  std::shared_ptr<uiServer> srv_;
  std::mutex mu_;
  answerFn fn_;
  std::vector<seenCall> calls_;
  cannedAnswer info_{404, R"({"error":"There is nothing at this address."})"};
  int infoCalls_ = 0;
};

struct getReply {
  int status = 0;  // 0: no connection
  std::string body;
  std::string contentType;
};

// A blocking GET to addr ("127.0.0.1:PORT") with the given Host header.
inline getReply httpGet(const std::string& addr, const std::string& target, const std::string& hostHeader,
                        http::verb verb = http::verb::get) {
  getReply out;
  asio::io_context io;
  tcp::socket sock(io);
  auto colon = addr.rfind(':');
  error_code ec;
  sock.connect({asio::ip::make_address(addr.substr(0, colon)), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))},
               ec);
  if (ec) return out;
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, hostHeader);
  req.prepare_payload();
  http::write(sock, req, ec);
  if (ec) return out;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ec);
  if (ec && ec != http::error::end_of_stream) return out;
  out.status = res.result_int();
  out.body = res.body();
  out.contentType = std::string(res[http::field::content_type]);
  return out;
}

}  // namespace yarvo::test
