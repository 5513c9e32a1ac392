#include "chat/chat.h"

#include <algorithm>

#include "log/utf8.h"
#include "proto/messages.h"

namespace yarvo {

std::string cutCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += utf8At(s, i).len;
  return std::string(s.substr(0, i));
}

std::string cleanChat(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxChat));
  for (std::size_t i = 0; i < text.size();) {
    auto ch = utf8At(text, i);
    i += ch.len;
    char32_t c = ch.ok ? ch.c : U'\uFFFD';
    // Control characters can reorder or hide what the other side reads.
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x202A && c <= 0x202E) ||
                   (c >= 0x2066 && c <= 0x2069);
    if (control && c != '\n' && c != '\t') continue;
    std::string one;
    utf8Put(one, c);
    if (out.size() + one.size() > kMaxChat) break;
    out += one;
  }
  return out;
}

Error checkChat(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error::of("Type a message first.");
  if (text.size() > kMaxChat) return Error::of("The message is too long: at most 4096 bytes.", errKind::tooBig);
  return Error::none();
}

bool chatNoticeDue(bool windowHidden, std::chrono::steady_clock::time_point last,
                   std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration every) {
  if (!windowHidden) return false;
  return last == std::chrono::steady_clock::time_point{} || now - last >= every;
}

std::uint64_t chatLog::add(bool mine, std::string text) {
  auto at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::lock_guard lk(mu_);
  items_.push_back(entry{++next_, mine, std::move(text), at.count()});
  if (items_.size() > kKept) items_.pop_front();
  return next_;
}

nlohmann::json chatLog::list() const {
  auto out = nlohmann::json::array();
  std::lock_guard lk(mu_);
  for (const auto& e : items_) out.push_back({{"n", e.n}, {"mine", e.mine}, {"text", e.text}, {"at", e.at}});
  return out;
}

}  // namespace yarvo
