// Any argument list (the input split at NUL bytes) under both rules for
// bare words: what yarvo-server accepts, the program reads the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/cmdline.h"

using namespace yarvo;

namespace {

struct seen {
  std::string text, list;
  bool flag = false;
  std::vector<cmdOption> table() {
    return {cmdOption::text("text", text), cmdOption::flagOf("flag", flag),
            {"list", false, [this](const std::string& v) {
               if (v.empty()) return std::string("invalid value \"\" for -list");
               list += v + '\n';
               return std::string();
             }}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  const std::string usage = "usage\n";
  seen a, b;
  auto ended = parseCommandLine(args, a.table(), bareWords::end, usage);
  auto refused = parseCommandLine(args, b.table(), bareWords::refuse, usage);
  for (const auto* r : {&ended, &refused}) {
    if (r->exit != -1 && r->exit != 0 && r->exit != 2) __builtin_trap();
    if ((r->exit == 0) != (r->out == usage)) __builtin_trap();
    if ((r->exit == 2) != (r->err.size() > usage.size() && r->err.ends_with("\n" + usage))) __builtin_trap();
  }
  if (refused.exit == -1 && (ended.exit != -1 || a.text != b.text || a.list != b.list || a.flag != b.flag))
    __builtin_trap();
  return 0;
}
