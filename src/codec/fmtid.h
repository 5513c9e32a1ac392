#pragma once
#include <string>
#include <string_view>

namespace yarvo {

// "123456789" -> "123 456 789"; any other length is shown as it is.
inline std::string fmtID(std::string_view id) {
  if (id.size() != 9) return std::string(id);
  std::string out;
  out.reserve(11);
  out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
  return out;
}

}  // namespace yarvo
