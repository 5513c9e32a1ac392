#pragma once
// The tray's rules, apart from any toolkit: what a close request does, when
// the "still running" balloon is due, and the texts the icon carries. The
// window backend asks these and carries out the answer on its own thread.
#include <chrono>
#include <mutex>
#include <string>

namespace yarvo {

inline constexpr const char* kStillRunningTitle = "Yarvo is still running";
inline constexpr const char* kStillRunningText =
    "You can still be reached with your ID. Right-click the tray icon to quit.";
inline constexpr const char* kMenuOpen = "Open Yarvo";
inline constexpr const char* kMenuQuit = "Quit Yarvo";

struct trayTiming {
  // How long the tray waits for the session bus to say whether a tray host
  // is there; without an answer the icon counts as not added.
  std::chrono::milliseconds hostCheck{2000};
};

// The window's size in physical pixels for a display of dpi dots per inch
// (96 per unit of the monitor's scale factor) and the screen's size; a
// screen of 0 x 0 means unknown and leaves the size as the DPI gives it.
struct windowSize {
  int w = 0;
  int h = 0;
};
windowSize windowSizeFor(int dpi, int screenW, int screenH);

// "Yarvo - ID " and the ID in groups of three; an address (host:port) as it is.
std::string trayTooltip(const std::string& id);

// What a close request of the window leads to.
enum class closeAction {
  close,       // the window goes and the program ends
  hide,        // hidden to the tray
  hideAndTell  // hidden, with the one "still running" balloon of this run
};

class trayRules {
 public:
  // The icon is shown by a tray host (or no longer is).
  void setAdded(bool on);
  bool added() const;
  // "Quit Yarvo": the next close request ends the program whatever the setting.
  void quit();
  closeAction onClose(bool background);

 private:
  mutable std::mutex mu_;
  bool added_ = false;     // mu_
  bool quitting_ = false;  // mu_
  bool told_ = false;      // mu_
};

}  // namespace yarvo
