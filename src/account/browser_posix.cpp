// Opening the start URL in the user's own browser (not an app window: the
// user signs in with the browser that knows their accounts).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "account/account.h"

extern char** environ;

namespace yarvo {

namespace {

std::string onPath(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

}  // namespace

Error openStartURL(const std::string& url) {
  std::string xdg = onPath("xdg-open");
  if (xdg.empty()) return Error::of("xdg-open not found");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The callback listener and the UI's sockets stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  std::vector<char*> argv = {const_cast<char*>(xdg.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, xdg.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error::of("xdg-open could not be started");
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Error::none();
}

}  // namespace yarvo
