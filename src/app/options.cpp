#include "app/options.h"

#include "codec/cmdline.h"
#include "platform/paths.h"

namespace yarvo {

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
  const std::vector<cmdOption> table = {
      cmdOption::flagOf("browser", r.opts.browser),
      cmdOption::text("data", r.opts.data),
      cmdOption::text("direct", r.opts.direct),
      cmdOption::flagOf("tray", r.opts.tray),
  };
  auto c = parseCommandLine(args, table, bareWords::refuse, usageText());
  r.exit = c.exit;
  r.out = std::move(c.out);
  r.err = std::move(c.err);
  return r;
}

}  // namespace yarvo
