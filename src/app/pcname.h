#pragma once
// The name this PC goes by: what the other side's accept prompt, the phone
// and the account's list of PCs show of it.
#include <string>
#include <string_view>

#include "task/error.h"

namespace yarvo {

// As many as a peer shows of the name in its hello (it cuts the rest).
inline constexpr std::size_t kMaxPCName = 60;  // characters (code points)

// The name as typed, trimmed of blanks at both ends, or a sentence for the
// Options page: empty, longer than kMaxPCName characters, not UTF-8, or
// holding a character that would break or disguise a line where others
// read it (control characters, line and paragraph separators, the marks
// that reorder text).
Result<std::string> checkPCName(std::string_view typed);

}  // namespace yarvo
