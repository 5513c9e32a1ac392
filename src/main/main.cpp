// The program's entry: it builds the object graph in a fixed order, each
// step a numbered block below, and hands each module the part of the
// others it needs: the host and the viewer see App only as hostPC and
// viewerPC, phone mode as its phoneDeps, the routes as uiParts.
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "account/account.h"
#include "account/acct_net.h"
#include "app/app.h"
#include "app/config.h"
#include "app/options.h"
#include "app/secret.h"
#include "app/uiserver.h"
#include "clipboard/clip_sync.h"
#include "host/host.h"
#include "input/keys.h"
#include "platform/desktop.h"
#include "viewer/viewer.h"
#include "log/log.h"
#include "main/console.h"
#include "main/features.h"
#include "main/live_hook.h"
#include "main/phone_deps.h"
#include "network/direct.h"
#include "phone/phone.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "routes/routes.h"
#include "routes/uifs.h"
#include "task/iopool.h"
#include "task/task.h"
#include "window/instance.h"
#include "window/window.h"

using namespace yarvo;

namespace {

// Test mode's incoming side: listen, then hand the listener to the host's
// accept loop for the rest of the run.
awaitable<void> directHosting(std::shared_ptr<network> net, std::shared_ptr<host> h) {
  auto l = net->Listen();
  if (l.err) {
    logf("listen: {}", l.err.message());
    // Whoever started the test mode from a terminal learns it there too, in the page's words.
    std::fprintf(stderr, "%s\n", net->Status().text.c_str());
    co_return;
  }
  co_await h->serve(l.value, nullptr);
}

// How the UI is on screen, for a later start that asks to see it.
struct uiShown {
  std::function<void()> raise;       // the window's; written once, before window is set
  std::atomic<bool> window{false};   // the built-in window exists
  std::atomic<bool> browser{false};  // no window: each request opens a browser window
};

void showAgain(App& app, uiShown& shown, const std::string& url, const std::string& profileDir) {
  if (shown.window) {
    app.Raise();  // forwards to shown.raise
  } else if (shown.browser) {
    asio::post(blockingPool(), [url, profileDir] {
      if (auto err = openBrowserApp(url, profileDir)) logf("browser: {}", err.message());
    });
  }
  // Otherwise the window is on its way and shows itself.
}

// Nothing could show the UI: a terminal gets the link to open; anywhere
// else (a log, a pipe) the token stays out of it.
void tellWhereUIIs(const std::string& base, const std::string& url) {
  if (::isatty(STDOUT_FILENO)) {
    std::printf("Open Yarvo in a browser: %s\n", url.c_str());
  } else {
    std::printf("Yarvo is running at %s but no window could be opened; start Yarvo again from a desktop to see it.\n",
                base.substr(0, base.size() - 1).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  // 1. Options.
  auto parsed = parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.exit >= 0) {
    printForStarter(parsed.out, parsed.err);
    return parsed.exit;
  }
  const Options& opt = parsed.opts;

  // 2. Data folder, owner-only; a failure only means the log and settings
  // cannot be written later.
  std::string dataDir = opt.data.empty() ? defaultDataDir() : opt.data;
  (void)makeDirs(dataDir);

  // 3. Single instance per data folder: a second start asks the first one
  //    to show its UI and ends with status 0 before anything is logged or
  //    written.
  auto instance = singleInstance(dataDir);
  if (!instance) {
    tellTerminal(
        "Yarvo is already running with this data folder; its window was brought forward. Options given to this start "
        "were not used.");
    return 0;
  }

  // 4. Log.
  logOpen(dataDir + "/yarvo.log");
  logf("Yarvo {} starting", kVersion);
#if !defined(_WIN32)
  // Every caller, half-open or idle, holds a descriptor: the usual soft
  // limit of 1024 would run out long before the hard one does.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) logf("descriptor limit: {}", std::strerror(errno));
  }
#endif

  // 5. Settings; the first start makes the ID and the name here.
  Config cfg = loadConfig(dataDir);

  // 6. The application object and the first session password.
  App app(dataDir, std::move(cfg));
  app.NewPassword();
  // Tasks may ask for the window from their start on; it comes at the end
  // of start-up, so raise forwards to it once it is there.
  uiShown shown;
  app.raise = [&shown] {
    if (shown.window) shown.raise();
  };

  // 7. UI token.
  app.token = newToken();

  ioPool io(4);
  Executor ex = io.first();

  // 8. Host (empty wrong-password table, control and clipboard on).
  (void)keyTable();  // built once, read-only from here on
  desktop desk = openDesktop();
  hostTiming ht;
  ht.features = programFeatures();
  testLiveness(!opt.direct.empty(), ht.live);
  auto hostSide = std::make_shared<host>(app, desk.platform(), ht);
  // 9. Viewer.
  viewerTiming vt;
  vt.features = programFeatures();
  vt.live = ht.live;
  auto viewSide = std::make_shared<viewer>(app, desk.platform(), vt);
  // 10. Phone mode, off until switched on.
  auto phone = newPhone(phoneDepsOf(app, hostSide), desk.platform(), ex, io.picker());
  // 11. Saved account token (the keyring answers before any task runs).
  acctOptions ao;
  // Signing in or out changes what the relay link presents.
  ao.relink = [phone] { phone->Relink(); };
  ao.host = hostSide;
  ao.view = viewSide;
  auto acct = account::make(app, ex, std::move(ao));
  acct->loadAccount();
  // 12. The relay link reads the account token through acctToken(app).

  // 13. Network.
  if (!opt.direct.empty()) {
    app.net = newDirectNet(ex, opt.direct, io.picker());
    spawnDetached(ex, directHosting(app.net, hostSide));
  } else {
    app.net = newAcctNet();
  }

  // 14. Start at login: refresh the entry with this executable's path.
  if (app.Background()) {
    if (auto err = setAutostart(true)) logf("autostart: {}", err.message());
  }

  // 15. Go online: the key fetch, in a task of its own (nothing in test mode).
  startGoOnline(acct);
  startServerInfo(acct);
  // 16. Phone mode at start, when PhoneOn and a phone password are set:
  //     without a password the PIN would be new and unseen anyway.
  bool phoneOn = false;
  {
    std::lock_guard lk(app.mu);
    phoneOn = app.cfg.PhoneOn;
  }
  if (phoneOn && app.HasPhonePass()) {
    if (auto err = phone->Set(true)) logf("phone auto-on: {}", err.message());
  }

  // 17. Local UI listener.
  auto ui = uiServer::listen(ex, "127.0.0.1:0");
  if (ui.err) {
    logf("ui listen: {}", ui.err.message());
    io.stop();
    return 1;
  }

  // 18. UI request handler: the routes over the embedded pages.
  auto uiRoutes = routes(uiParts{app, hostSide, viewSide}, embeddedUI(), ui.value->addr());
  for (auto& [path, fn] : accountRoutes(acct)) uiRoutes->add(path, fn);
  for (auto& [path, fn] : phoneRoutes(phone)) uiRoutes->add(path, fn);
  uiRoutes->addState("phone", [phone] { return phone->state(); });
  uiRoutes->addState("server", [acct] { return acct->serverState(); });
  ui.value->serve([r = uiRoutes](beast::tcp_stream& s, beast::flat_buffer& b, uiHeaderParser& p) {
    return r->handle(s, b, p);
  });

  // 19. UI address; the token travels in the fragment and is never logged.
  std::string base = "http://" + ui.value->addr() + "/#";
  logf("ui {}", base);
  std::string url = base + app.token;

  // 20. Show the UI: the built-in window unless -browser; when it returns
  //     the user quit. Otherwise, or when no window can be opened here, a
  //     browser in app mode with a profile of this instance's own, then keep
  //     serving until the process is ended from outside.
  std::string profileDir = dataDir + "/browser";
  instance->serve(ex, [&app, &shown, url, profileDir] { showAgain(app, shown, url, profileDir); });
  if (!opt.browser) {
    windowOptions wo;
    wo.url = url;
    wo.startHidden = opt.tray;
    if (auto it = embeddedUI().find("icon-192.png"); it != embeddedUI().end()) wo.iconPNG = it->second;
    wo.onReady = [&shown](std::function<void()> raise) {
      shown.raise = std::move(raise);
      shown.window = true;
    };
    if (runWindow(app, wo)) {
      // The user quit. Sessions, the I/O threads and blocking calls on the
      // pool are still under way; the process ends with them as they are
      // (the log writes straight to its file), rather than tearing objects
      // down under threads that still use them.
      std::fflush(stdout);
      std::_Exit(0);
    }
  }
  shown.browser = true;
  // Without a desktop a browser would start and fail out of sight; one
  // asked for by name is tried anyway.
  bool tryBrowser = opt.browser || hasDesktop();
  if (auto err = tryBrowser ? openBrowserApp(url, profileDir) : Error::of("no desktop to open a browser on")) {
    logf("browser: {}", err.message());
    tellWhereUIIs(base, url);
  }
  // Serve until the process is ended from outside.
  io.wait();
  return 0;
}
