#pragma once
// One running program per data folder. Start-up asks singleInstance right
// after the data folder exists and before anything is logged or written:
// the first start gets an instanceLock and carries on; a later start with
// the same folder asks the first one to show its UI and gets nothing back,
// and start-up then ends with status 0.
//
// On Linux the lock is a Unix socket in a folder only this user can enter
// ($XDG_RUNTIME_DIR, else a 0700 folder of ours under /tmp), named by
// instanceName, plus a lock file beside it that the system lets go when the
// owner dies, so a crashed instance never blocks the next start. The owner
// serves only callers of its own user.
#include <functional>
#include <memory>
#include <string>

#include "task/task.h"

namespace yarvo {

// "YarvoBrondix_" and the first 8 bytes of the SHA-256 of path, in lower-case
// hex. path is used as given (Linux paths are case-sensitive).
std::string instanceName(const std::string& path);

// The data folder's real path: absolute, symlinks and a trailing "/"
// resolved. A folder that cannot be resolved is made absolute as written.
std::string canonicalDataDir(const std::string& dataDir);

class instanceLock {
 public:
  virtual ~instanceLock() = default;
  // Answers later starts on ex for the rest of the run: each one calls
  // onRaise (on ex), which shows the UI again. Requests that came before
  // serve wait until it is called.
  virtual void serve(Executor ex, std::function<void()> onRaise) = 0;
};

// runtimeDir overrides where the socket lives (tests); empty picks the
// user's runtime folder. Null: another instance owns dataDir and has been
// asked to show its UI. A lock that could not be set up (no private folder,
// a socket error) still lets this start carry on as the only one.
std::unique_ptr<instanceLock> singleInstance(const std::string& dataDir, const std::string& runtimeDir = "");

}  // namespace yarvo
