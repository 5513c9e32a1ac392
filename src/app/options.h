#pragma once
// The command line: single-dash options ("-direct 7001", "-direct=7001",
// a flag alone or as "-flag=false"); a double dash works too. Parsing stops
// at the first argument that is not an option, or after "--"; the rest is
// ignored. The words are read by codec/cmdline.h.
#include <string>
#include <vector>

namespace yarvo {

struct Options {
  std::string direct;  // test mode port or host:port; empty = the Yarvo network
  std::string data;    // data folder; empty = the platform default
  bool browser = false;
  bool tray = false;
};

struct ParsedArgs {
  Options opts;
  // -1: go on. Otherwise end now with this status after printing out to
  // standard output and err to standard error.
  int exit = -1;
  std::string out;
  std::string err;
};

std::string usageText();

// args without the program name.
ParsedArgs parseOptions(const std::vector<std::string>& args);

}  // namespace yarvo
