#pragma once
// The program's own desktop shell: the window that shows the UI pages, the
// tray icon beside it and the balloons it shows for the rest of the program.
//
// runWindow runs on the start-up thread, which owns the window, the tray and
// their event loop for the whole run; it returns only when the window is
// gone (the user quit), or at once with nothing created when no window can
// be opened here (no display, no web view). It sets app.tray under app.mu and
// hands its raise function to onReady before the page loads; both may then
// be used from any thread: they pass their work to the window's thread and
// return at once.
#include <functional>
#include <string>
#include <string_view>

#include "window/rules.h"

namespace yarvo {

class App;

struct windowOptions {
  std::string url;           // the UI address with its token
  bool startHidden = false;  // "-tray": hidden when a tray host shows our icon
  std::string_view iconPNG;  // the program's icon, written to the data folder for the tray host
  trayTiming timing;
  // Called on the window's thread once app.tray is set, before the page
  // loads, with the function that shows, raises and flashes the window. The
  // caller publishes it (app.raise is read by other threads from the start,
  // so it is set before they run and forwards to this).
  std::function<void(std::function<void()> raise)> onReady;
};

bool runWindow(App& app, const windowOptions& opt);

}  // namespace yarvo
