// The built-in window on Windows: a top-level window holding a WebView2
// browser control, with the tray in front of its window procedure. The
// control comes from WebView2Loader.dll, found at run time beside the
// executable or on the DLL search path; without it (or without the
// runtime behind it) runWindow reports false and start-up opens Edge.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "platform/shell.h"
#include "window/tray_win32.h"
#include "window/utf16_win32.h"
#include "window/webview2_win32.h"
#include "window/window.h"

namespace yarvo {

namespace {

constexpr UINT kRaiseMsg = WM_APP + 2;
constexpr UINT_PTR kGiveUpTimer = 1;
// The control's first start unpacks a profile; a minute without an answer
// means it never will.
constexpr UINT kGiveUpMs = 60000;
constexpr const wchar_t* kClassName = L"YarvoDesktopWindow";

enum class stage { pending, ready, failed };

struct windowState {
  std::string origin;  // "http://127.0.0.1:PORT/"
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* view = nullptr;
  stage st = stage::pending;
  bool quitOnDestroy = true;
};

// One COM callback interface I whose Invoke takes A...; what it does is fn.
// Its table is filled from I's own list, so a handler whose Invoke does not
// match the published one does not build.
template <class I, class... A>
class handler final : public I {
 public:
  handler(const GUID& iid, std::function<HRESULT(A...)> fn) : I{&table}, iid_(iid), fn_(std::move(fn)) {}

 private:
  static handler* of(I* self) { return static_cast<handler*>(self); }
  static HRESULT STDMETHODCALLTYPE queryInterface(I* self, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, of(self)->iid_)) {
      *out = self;
      addRef(self);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(I* self) { return ++of(self)->refs_; }
  static ULONG STDMETHODCALLTYPE release(I* self) {
    ULONG n = --of(self)->refs_;
    if (n == 0) delete of(self);
    return n;
  }
  static HRESULT STDMETHODCALLTYPE invoke(I* self, A... a) { return of(self)->fn_(a...); }
  static constexpr typename I::vtable table{&queryInterface, &addRef, &release, &invoke};

  GUID iid_;
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
};

void fitControl(HWND h, windowState* st) {
  if (!st || !st->controller) return;
  RECT r{};
  GetClientRect(h, &r);
  st->controller->put_Bounds(r);
}

void releaseControl(windowState* st) {
  if (st->view) st->view->Release();
  st->view = nullptr;
  if (st->controller) {
    st->controller->Close();
    st->controller->Release();
  }
  st->controller = nullptr;
}

// The window's own procedure: the one the tray passes everything on to.
LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* st = reinterpret_cast<windowState*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (msg) {
    case WM_SIZE:
      fitControl(h, st);
      return 0;
    case WM_SETFOCUS:
      // Keys typed into the window belong to the page.
      if (st && st->controller) st->controller->MoveFocus(wv2::kMoveFocusProgrammatic);
      return 0;
    case kRaiseMsg:
      ShowWindow(h, SW_SHOW);
      ShowWindow(h, SW_RESTORE);
      SetForegroundWindow(h);
      FlashWindow(h, TRUE);
      return 0;
    case WM_DESTROY:
      // The control goes while its parent still exists.
      if (st) releaseControl(st);
      if (!st || st->quitOnDestroy) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

HMODULE loadWebView2() {
  // Beside the executable first, where a user puts it; then the usual search.
  HMODULE h = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!h) h = LoadLibraryW(L"WebView2Loader.dll");
  return h;
}

windowSize sizeForScreen() {
  int dpi = 0;
  using getDpiFn = UINT(WINAPI*)();
  if (HMODULE u = GetModuleHandleW(L"user32.dll"))
    if (auto f = reinterpret_cast<getDpiFn>(reinterpret_cast<void*>(GetProcAddress(u, "GetDpiForSystem"))))
      dpi = static_cast<int>(f());
  return windowSizeFor(dpi, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
}

bool registerClass(HINSTANCE inst) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(kIconResource));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClassName;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Starts the environment and its controller on hwnd; the answers come as
// messages, so the caller pumps until st.st leaves pending.
HRESULT startControl(wv2::createEnvironmentFn create, HWND hwnd, const std::wstring& dataFolder, windowState* st) {
  using ctlDone = handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                          wv2::ICoreWebView2Controller*>;
  using envDone =
      handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, wv2::ICoreWebView2Environment*>;
  auto* onEnv = new envDone(wv2::kIIDEnvironmentCompleted, [hwnd, st](HRESULT hr, wv2::ICoreWebView2Environment* env) {
    if (FAILED(hr) || !env) {
      st->st = stage::failed;
      return S_OK;
    }
    auto* onCtl = new ctlDone(wv2::kIIDControllerCompleted, [st](HRESULT hr2, wv2::ICoreWebView2Controller* c) {
      if (FAILED(hr2) || !c) {
        st->st = stage::failed;
        return S_OK;
      }
      c->AddRef();
      st->controller = c;
      if (FAILED(c->get_CoreWebView2(&st->view)) || !st->view) {
        st->st = stage::failed;
        return S_OK;
      }
      st->st = stage::ready;
      return S_OK;
    });
    if (FAILED(env->CreateCoreWebView2Controller(hwnd, onCtl))) st->st = stage::failed;
    onCtl->Release();
    return S_OK;
  });
  HRESULT hr = create(nullptr, dataFolder.c_str(), nullptr, onEnv);
  onEnv->Release();
  return hr;
}

void keepPagesInside(wv2::ICoreWebView2* view, windowState* st) {
  using navStarting =
      handler<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs*>;
  // Our pages stay in the window; a link that leaves them opens in the
  // user's browser, and the token in this window's address never goes along.
  auto* h = new navStarting(wv2::kIIDNavigationStarting,
                            [st](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
                              LPWSTR raw = nullptr;
                              if (FAILED(args->get_Uri(&raw)) || !raw) return S_OK;
                              std::string uri = win::narrow(raw);
                              CoTaskMemFree(raw);
                              if (uri.rfind(st->origin, 0) == 0 || uri == "about:blank") return S_OK;
                              args->put_Cancel(TRUE);
                              (void)openLink(uri);
                              return S_OK;
                            });
  wv2::EventRegistrationToken tok{};
  view->add_NavigationStarting(h, &tok);
  h->Release();
}

}  // namespace

bool runWindow(App& app, const windowOptions& opt) {
  HMODULE dll = loadWebView2();
  if (!dll) return false;
  auto create = reinterpret_cast<wv2::createEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
  HINSTANCE inst = GetModuleHandleW(nullptr);
  if (!create || !registerClass(inst)) {
    FreeLibrary(dll);
    return false;
  }
  // The browser control lives in a single-threaded apartment on this thread.
  bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));

  auto st = std::make_unique<windowState>();
  auto hash = opt.url.find('#');
  st->origin = opt.url.substr(0, hash == std::string::npos ? opt.url.size() : hash);
  windowSize size = sizeForScreen();
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  int x = sw > size.w ? (sw - size.w) / 2 : CW_USEDEFAULT;
  int y = sh > size.h ? (sh - size.h) / 2 : CW_USEDEFAULT;
  HWND hwnd = CreateWindowExW(0, kClassName, win::wide(kWindowTitle).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, x, y,
                              size.w, size.h, nullptr, nullptr, inst, st.get());

  // The control's profile stays in our data folder: its default, beside the
  // executable, cannot be written under Program Files.
  std::string dataFolder = app.dataDir + "\\webview";
  for (auto& c : dataFolder)
    if (c == '/') c = '\\';
  bool started = hwnd && SUCCEEDED(startControl(create, hwnd, win::wide(dataFolder), st.get()));
  if (started) {
    SetTimer(hwnd, kGiveUpTimer, kGiveUpMs, nullptr);
    MSG m;
    while (st->st == stage::pending && GetMessageW(&m, nullptr, 0, 0) > 0) {
      if (m.message == WM_TIMER && m.hwnd == hwnd && m.wParam == kGiveUpTimer) st->st = stage::failed;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    KillTimer(hwnd, kGiveUpTimer);
  }
  if (!started || st->st != stage::ready) {
    releaseControl(st.get());
    if (hwnd) {
      st->quitOnDestroy = false;
      DestroyWindow(hwnd);
    }
    if (com) CoUninitialize();
    return false;
  }

  wv2::ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(st->view->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->Release();
  }
  keepPagesInside(st->view, st.get());
  fitControl(hwnd, st.get());

  auto tray = winTray::create(hwnd, app.Reachable(), [&app] { return app.Background(); });
  {
    std::lock_guard lk(app.mu);
    app.tray = tray;
  }
  // Hidden only when the icon is there to bring it back.
  if (!(opt.startHidden && tray->added())) {
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
  }

  // From any thread: the steps run on this thread, and not at all once the
  // window is gone.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  if (opt.onReady) opt.onReady([hwnd, alive] {
    if (*alive) PostMessageW(hwnd, kRaiseMsg, 0, 0);
  });
  st->view->Navigate(win::wide(opt.url).c_str());

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  *alive = false;
  releaseControl(st.get());
  if (com) CoUninitialize();
  return true;
}

}  // namespace yarvo
