#include "app/options.h"

#include <optional>

#include "platform/paths.h"

namespace yarvo {

namespace {

std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

ParsedArgs fail(std::string why) {
  ParsedArgs r;
  r.exit = 2;
  r.err = why + "\n" + usageText();
  return r;
}

}  // namespace

namespace {
// The help speaks of what the options do on this platform.
#ifdef _WIN32
constexpr const char* kBrowserHelp = "open the UI in Edge instead of the built-in window";
constexpr const char* kTrayHelp = "start hidden in the tray (used by Start with Windows)";
#else
constexpr const char* kBrowserHelp = "open the UI in a browser window instead of the built-in window";
constexpr const char* kTrayHelp = "start hidden in the tray (used by the start-at-login entry)";
#endif
}  // namespace

std::string usageText() {
  return std::string("Usage of yarvo:\n"
                     "  -browser\n"
                     "    \t") +
         kBrowserHelp +
         "\n"
         "  -data string\n"
         "    \tdata folder (default " +
         defaultDataDirHelp() +
         ")\n"
         "  -direct string\n"
         "    \ttest mode: plain TCP on this port instead of the Yarvo network\n"
         "  -tray\n"
         "    \t" +
         kTrayHelp + "\n";
}

ParsedArgs parseOptions(const std::vector<std::string>& args) {
  ParsedArgs r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      r.exit = 0;
      r.out = usageText();
      return r;
    }
    if (name == "browser" || name == "tray") {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        on = *b;
      }
      (name == "browser" ? r.opts.browser : r.opts.tray) = on;
      continue;
    }
    if (name == "direct" || name == "data") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      (name == "direct" ? r.opts.direct : r.opts.data) = *value;
      continue;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return r;
}

}  // namespace yarvo
