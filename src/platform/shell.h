#pragma once
// Handing things to the desktop: opening the UI in a browser, a folder in
// the file manager, and the entry that starts the program at login.
//
// The open calls start another program and return without waiting for it
// (the child is reaped in the background); arguments go to it as they are,
// never through a shell. They may be called from any thread.
#include <string>
#include <vector>

#include "task/error.h"

namespace yarvo {

// The command that opens url in a browser in app mode: the first of
// chromium, google-chrome and microsoft-edge on PATH with "--app=" (plus
// "--no-sandbox" when running as root), else xdg-open with the url. Empty
// when none exists. A profile folder, when given, is the browser's own
// ("--user-data-dir="): an instance whose window shares a profile with
// another's would hand its window to the browser already running there.
std::vector<std::string> browserCommand(const std::string& url, const std::string& profileDir = "");

// Whether this session has a desktop a browser could show a window on.
bool hasDesktop();

// Starts browserCommand(url, profileDir). A missing browser is reported, never fatal.
Error openBrowserApp(const std::string& url, const std::string& profileDir = "");

// Opens a web link in the user's usual browser (links that leave our pages).
Error openLink(const std::string& url);

// The desktop this build runs on, as the pages name it: "linux" or "windows".
const char* platformName();

// Opens a folder in the desktop's file manager.
Error openFolder(const std::string& path);

// The login entry that starts this executable hidden in the tray ("-tray").
// autostartOn: the entry exists and starts exactly this executable.
bool autostartOn();
// Writes (on) or removes (off) the entry; removing a missing one succeeds.
Error setAutostart(bool on);

}  // namespace yarvo
