#include "window/tray_win32.h"

#include <shellapi.h>

#include "window/utf16_win32.h"

namespace yarvo {

static_assert(sizeof(notifyIconData) == 976, "the shell reads the full 64-bit record");
static_assert(sizeof(notifyIconData) == sizeof(NOTIFYICONDATAW));

namespace {

constexpr const wchar_t* kTrayProp = L"YarvoTray";

}  // namespace

HICON loadIcon(int size) {
  auto* h = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (h) return h;
  return LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
}

std::shared_ptr<winTray> winTray::create(HWND hwnd, const std::string& id, std::function<bool()> background) {
  std::shared_ptr<winTray> t(new winTray());
  t->background_ = std::move(background);
  t->hwnd_ = hwnd;
  t->id_ = id;
  t->icon_ = loadIcon(GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16);
  t->big_ = loadIcon(GetSystemMetrics(SM_CXICON) > 0 ? GetSystemMetrics(SM_CXICON) : 32);
  if (t->big_) {
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(t->big_));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(t->icon_));
  }
  t->taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  t->rules_.setAdded(t->addIcon());
  SetPropW(hwnd, kTrayProp, t.get());
  t->orig_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&winTray::procThunk)));
  return t;
}

winTray::~winTray() {
  // The window normally went first and took the icon with it (WM_DESTROY);
  // a tray dropped while its window lives hands the window back.
  if (IsWindow(hwnd_) && GetPropW(hwnd_, kTrayProp) == this) {
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(orig_));
    RemovePropW(hwnd_, kTrayProp);
    if (rules_.added()) {
      auto d = nid();
      Shell_NotifyIconW(NIM_DELETE, reinterpret_cast<NOTIFYICONDATAW*>(&d));
    }
  }
  // The icons stay: one tray per run, and the stock icon is shared and
  // must never be destroyed.
}

notifyIconData winTray::nid() const {
  notifyIconData d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd_;
  d.uID = kTrayIconID;
  return d;
}

bool winTray::addIcon() {
  auto d = nid();
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kTrayMessage;
  d.hIcon = icon_;
  {
    std::lock_guard lk(idMu_);
    utf16Into(d.szTip, trayTooltip(id_));
  }
  return Shell_NotifyIconW(NIM_ADD, reinterpret_cast<NOTIFYICONDATAW*>(&d)) != FALSE;
}

void winTray::setID(const std::string& id) {
  auto d = nid();
  d.uFlags = NIF_TIP;
  {
    std::lock_guard lk(idMu_);
    id_ = id;
    utf16Into(d.szTip, trayTooltip(id_));
  }
  if (rules_.added()) Shell_NotifyIconW(NIM_MODIFY, reinterpret_cast<NOTIFYICONDATAW*>(&d));
}

bool winTray::balloon(const std::string& title, const std::string& text) {
  if (!rules_.added()) return false;
  auto d = nid();
  d.uFlags = NIF_INFO;
  utf16Into(d.szInfoTitle, title);
  utf16Into(d.szInfo, text);
  d.dwInfoFlags = NIIF_INFO;
  return Shell_NotifyIconW(NIM_MODIFY, reinterpret_cast<NOTIFYICONDATAW*>(&d)) != FALSE;
}

void winTray::notify(const std::string& title, const std::string& text) { (void)balloon(title, text); }

void winTray::show() {
  ShowWindow(hwnd_, SW_SHOW);
  ShowWindow(hwnd_, SW_RESTORE);
  SetForegroundWindow(hwnd_);
}

void winTray::menu() {
  HMENU m = CreatePopupMenu();
  if (!m) return;
  AppendMenuW(m, MF_STRING, kMenuOpenCmd, win::wide(kMenuOpen).c_str());
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, kMenuQuitCmd, win::wide(kMenuQuit).c_str());
  POINT pt{};
  GetCursorPos(&pt);
  // Without the foreground the menu would stay open after a click elsewhere.
  SetForegroundWindow(hwnd_);
  UINT cmd = static_cast<UINT>(TrackPopupMenu(m, TPM_RIGHTBUTTON | TPM_RETURNCMD, pt.x, pt.y, 0, hwnd_, nullptr));
  DestroyMenu(m);
  // The shell's advice: a message of our own lets the menu's task switch end.
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  if (cmd == kMenuOpenCmd) show();
  if (cmd == kMenuQuitCmd) quit();
}

void winTray::quit() {
  rules_.quit();
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK winTray::procThunk(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* t = static_cast<winTray*>(GetPropW(h, kTrayProp));
  if (!t) return DefWindowProcW(h, msg, wp, lp);
  return t->proc(h, msg, wp, lp);
}

LRESULT winTray::proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY: {
      if (rules_.added()) {
        auto d = nid();
        Shell_NotifyIconW(NIM_DELETE, reinterpret_cast<NOTIFYICONDATAW*>(&d));
        rules_.setAdded(false);
      }
      WNDPROC orig = orig_;
      // The window is going: it gets its own procedure back, so nothing
      // after this message reaches a tray that may be gone.
      SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(orig));
      RemovePropW(h, kTrayProp);
      return CallWindowProcW(orig, h, msg, wp, lp);
    }
    case WM_CLOSE:
      switch (rules_.onClose(background_ && background_())) {
        case closeAction::close:
          break;
        case closeAction::hideAndTell:
          ShowWindow(h, SW_HIDE);
          notify(kStillRunningTitle, kStillRunningText);
          return 0;
        case closeAction::hide:
          ShowWindow(h, SW_HIDE);
          return 0;
      }
      break;
    case kTrayMessage:
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          show();
          break;
        case WM_RBUTTONUP:
          menu();
          break;
        default:
          break;
      }
      return 0;
    default:
      if (taskbarCreated_ != 0 && msg == taskbarCreated_) rules_.setAdded(addIcon());
      break;
  }
  return CallWindowProcW(orig_, h, msg, wp, lp);
}

}  // namespace yarvo
