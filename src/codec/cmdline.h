#pragma once
// The command line of both executables, in one single-dash style: "-name
// value", "-name=value", a flag alone or as "-flag=false"; a double dash
// works too. "-h" and "-help" print the usage. Each executable keeps its
// table of options; this reads the words.
#include <functional>
#include <string>
#include <vector>

namespace yarvo {

struct cmdOption {
  std::string name;  // without the dash
  bool flag = false;
  // Takes the value ("true" or "false" for a flag); an error message ends
  // the parse with that message.
  std::function<std::string(const std::string& value)> take;

  static cmdOption text(std::string name, std::string& into);
  static cmdOption flagOf(std::string name, bool& into);
};

// What a word that is no option means: end ends the options there (and at
// "--") and leaves the rest to the caller; refuse (both executables) makes it
// an error, so that a mistyped line is never half obeyed.
enum class bareWords { end, refuse };

struct cmdParsed {
  // -1: go on. Otherwise end now with this status after printing out to
  // standard output and err to standard error.
  int exit = -1;
  std::string out;
  std::string err;
};

// args without the program name. An error is one line and then usage.
cmdParsed parseCommandLine(const std::vector<std::string>& args, const std::vector<cmdOption>& table, bareWords rule,
                           const std::string& usage);
// The same end for the checks a table cannot make.
cmdParsed commandLineError(const std::string& why, const std::string& usage);

}  // namespace yarvo
