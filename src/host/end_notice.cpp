#include "host/end_notice.h"

#include <fmt/format.h>

namespace yarvo {

namespace {
std::string count(long long n, const char* one) {
  return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
}
}  // namespace

std::string durationWords(std::chrono::seconds length) {
  long long mins = std::chrono::duration_cast<std::chrono::minutes>(length).count();
  if (mins < 1) return "less than a minute";
  if (mins < 60) return count(mins, "minute");
  std::string t = count(mins / 60, "hour");
  if (mins % 60) t += " and " + count(mins % 60, "minute");
  return t;
}

std::string endSentence(endedBy how, const std::string& name, const std::string& hhmm, std::chrono::seconds length,
                        int filesIn) {
  const std::string who = name.empty() ? "the other PC" : name;
  std::string t;
  switch (how) {
    case endedBy::viewer:
      t = (name.empty() ? "The other PC" : name) + " ended the session";
      break;
    case endedBy::peer:
      t = "The session with " + who + " was closed from their side";
      break;
    case endedBy::lost:
      t = "The session with " + who + " was lost";
      break;
  }
  t += " at " + hhmm + ", after " + durationWords(length);
  if (filesIn > 0) t += "; " + count(filesIn, "file") + " received";
  return t + ".";
}

}  // namespace yarvo
