#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "files/disk.h"
#include "files/transfers.h"

namespace yarvo {

namespace {
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs, whose values are shell-quoted
// and may start with $HOME; anything else there we do not try to expand.
std::string xdgFromFile(const std::string& home) {
  std::string cfg;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
    cfg = c;
  else
    cfg = home + "/.config";
  std::ifstream in(cfg + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line.compare(b, key.size(), key) != 0) continue;
    std::string v = line.substr(b + key.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v.front() == '/') return v;
  }
  return "";
}
}  // namespace

std::string downloadsDir() {
  std::string home = homeDir();
  std::string base;
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && *d == '/') base = d;
  if (base.empty()) base = xdgFromFile(home);
  if (base.empty()) base = home + "/Downloads";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string dir = base + "/Yarvo";
  disk::makeDirs(dir);
  return dir;
}

}  // namespace yarvo
