#pragma once
// Shared by the X11 clipboard tests: other programs on a test display,
// played by xclip.
#include <cstdio>
#include <string>
#include <thread>

#include "testutil.h"
#include "xvfb.h"

namespace yarvo::test {

// Output of a shell command run against the display, byte for byte.
inline std::string capture(const Xvfb& x, const std::string& cmd) {
  std::string full = "DISPLAY=" + x.display() + " " + cmd;
  std::string out;
  FILE* p = popen(full.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Another program copies text: xclip stays behind as the owner.
inline void xclipCopy(const Xvfb& x, const std::string& file) {
  x.sh("xclip -selection clipboard -i " + file + " >/dev/null 2>&1");
}

inline std::string xclipPaste(const Xvfb& x, const std::string& target = "UTF8_STRING") {
  return capture(x, "xclip -selection clipboard -o -t " + target + " 2>/dev/null");
}

inline std::string writeTemp(const std::string& data) {
  char name[] = "/tmp/yarvo-clip-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return {};
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(fd);
  return name;
}

}  // namespace yarvo::test
