#include "codec/cmdline.h"

#include <optional>

namespace yarvo {

namespace {

std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

cmdOption cmdOption::text(std::string name, std::string& into) {
  return {std::move(name), false, [&into](const std::string& v) {
            into = v;
            return std::string();
          }};
}

cmdOption cmdOption::flagOf(std::string name, bool& into) {
  return {std::move(name), true, [&into](const std::string& v) {
            into = v == "true";
            return std::string();
          }};
}

cmdParsed commandLineError(const std::string& why, const std::string& usage) {
  cmdParsed r;
  r.exit = 2;
  r.err = why + "\n" + usage;
  return r;
}

cmdParsed parseCommandLine(const std::vector<std::string>& args, const std::vector<cmdOption>& table, bareWords rule,
                           const std::string& usage) {
  auto fail = [&usage](const std::string& why) { return commandLineError(why, usage); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      if (rule == bareWords::end) break;
      return fail("unexpected argument: " + a);
    }
    if (a == "--" && rule == bareWords::end) break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      cmdParsed r;
      r.exit = 0;
      r.out = usage;
      return r;
    }
    const cmdOption* opt = nullptr;
    for (const auto& o : table)
      if (o.name == name) opt = &o;
    if (!opt) return fail("flag provided but not defined: -" + name);
    if (opt->flag) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        on = *b;
      }
      value = on ? "true" : "false";
    } else if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto why = opt->take(*value); !why.empty()) return fail(why);
  }
  return {};
}

}  // namespace yarvo
