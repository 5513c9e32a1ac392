// A room's PC is anyone with a relay key or an account: its answers reach
// the relay as any bytes. Whatever the pieces they come in, the relay reads
// them the same way (what goes to the phone and whether the stream ends),
// and no answer head it passes on lets a framing or a worker's scope through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/relay_answer.h"

using namespace yarvo::server;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct run {
  bool ok = true;
  std::string out, why;
  bool upgraded = false;
};

// The first bytes choose the requests asked for (bit 0: HEAD, bit 1: an
// upgrade) and the size of the pieces; the rest is what the PC sends.
run feed(std::string_view asks, std::string_view in, std::size_t piece) {
  pcAnswers a;
  for (char c : asks) a.asked(c & 1 ? "HEAD" : "GET", (c & 2) != 0);
  run r;
  for (std::size_t at = 0; at < in.size() && r.ok; at += piece) r.ok = a.feed(in.substr(at, piece), r.out);
  r.why = a.why();
  r.upgraded = a.upgraded();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t n = static_cast<std::uint8_t>(all[0]) % 8;
  std::size_t piece = 1 + static_cast<std::uint8_t>(all[1]) % 16;
  if (size < 2 + n) return 0;
  std::string_view asks = all.substr(2, n), in = all.substr(2 + n);
  auto whole = feed(asks, in, in.size() ? in.size() : 1);
  auto pieces = feed(asks, in, piece);
  check(whole.ok == pieces.ok);
  check(whole.upgraded == pieces.upgraded);
  // A failed run may have passed on more of a body before the bad head in
  // one case than in the other; a good one passes the same bytes.
  if (whole.ok) check(whole.out == pieces.out);
  // Before any upgrade, a pass that kept reading heads added our framing
  // rule to every final answer it passed on.
  if (!whole.upgraded && whole.ok && whole.out.rfind("HTTP/1.1 2", 0) == 0)
    check(whole.out.find("X-Frame-Options: DENY\r\n") != std::string::npos);
  return 0;
}
