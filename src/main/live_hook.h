#pragma once
// The browser tests' way to see a frozen peer given up in a moment instead
// of ten seconds: YARVO_TEST_LIVENESS="QUIET_MS,LOST_MS". It is read only in
// the direct test mode, so no setting of a PC on the network can change the
// shipped timing, and it is no option a user is offered.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "proto/pinger.h"

namespace yarvo {

inline void testLiveness(bool directMode, liveTiming& t) {
  const char* v = directMode ? std::getenv("YARVO_TEST_LIVENESS") : nullptr;
  if (!v) return;
  std::string_view s(v);
  auto comma = s.find(',');
  if (comma == std::string_view::npos) return;
  unsigned quiet = 0, lost = 0;
  auto a = std::from_chars(s.data(), s.data() + comma, quiet);
  auto b = std::from_chars(s.data() + comma + 1, s.data() + s.size(), lost);
  if (a.ec != std::errc{} || b.ec != std::errc{} || b.ptr != s.data() + s.size() || quiet == 0 || lost == 0) return;
  t.quiet = std::chrono::milliseconds(quiet);
  t.lost = std::chrono::milliseconds(lost);
}

}  // namespace yarvo
