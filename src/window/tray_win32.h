#pragma once
// The notification-area icon on Windows and the window procedure it puts in
// front of the desktop window's own: close to the tray, the tray's clicks
// and menu, balloons. Built on and driven by the window's thread; notify may
// be called from any thread (Shell_NotifyIconW allows it). Built only for
// Windows.
#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/tray.h"
#include "window/rules.h"

namespace yarvo {

// NOTIFYICONDATAW in its full 64-bit layout, the one record every tray call
// takes; our own so that its size is the one the shell expects whatever the
// SDK's version macros say.
struct notifyIconData {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  wchar_t szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  wchar_t szInfo[256];
  UINT uVersion;  // shares its place with the balloon's time-out
  wchar_t szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};

inline constexpr UINT kTrayMessage = WM_APP + 1;  // the icon's clicks come back as this
inline constexpr UINT kTrayIconID = 1;
inline constexpr WORD kIconResource = 1;  // the icon group the build links into yarvo.exe
inline constexpr UINT kMenuOpenCmd = 1;
inline constexpr UINT kMenuQuitCmd = 2;

// The program's icon at size x size pixels from the executable's icon
// resource; the stock application icon when there is none. Never null
// unless even that is missing.
HICON loadIcon(int size);

class winTray final : public tray {
 public:
  // newTray: icons on the window, the icon in the tray, the window
  // procedure subclassed. id names this PC in the tooltip; background reads
  // the "keep running in the tray" setting at each close request.
  static std::shared_ptr<winTray> create(HWND hwnd, const std::string& id, std::function<bool()> background);
  ~winTray() override;

  void notify(const std::string& title, const std::string& text) override;
  void setID(const std::string& id) override;
  // notify's call, with the shell's answer (for tests).
  bool balloon(const std::string& title, const std::string& text);

  void show();
  void menu();
  void quit();
  bool added() const { return rules_.added(); }

 private:
  winTray() = default;
  static LRESULT CALLBACK procThunk(HWND, UINT, WPARAM, LPARAM);
  LRESULT proc(HWND, UINT, WPARAM, LPARAM);
  notifyIconData nid() const;
  bool addIcon();

  std::function<bool()> background_;
  HWND hwnd_ = nullptr;
  WNDPROC orig_ = nullptr;
  HICON icon_ = nullptr;
  HICON big_ = nullptr;
  mutable std::mutex idMu_;
  std::string id_;  // idMu_; the ID the tooltip names
  UINT taskbarCreated_ = 0;  // Explorer restarted: the icon must be added again
  trayRules rules_;          // added, quitting, told
};

}  // namespace yarvo
