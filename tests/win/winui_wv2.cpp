// A WebView2Loader.dll that cannot make a browser control, as on a PC whose
// WebView2 runtime is missing or broken: the environment's answer is a
// failure, given through the caller's own handler. The Wine tests put it
// beside the case runner to see that runWindow gives up cleanly.
#include <windows.h>
#include <unknwn.h>

#include "window/webview2_win32.h"

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, IUnknown*, yarvo::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  handler->AddRef();
  handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
  handler->Release();
  return S_OK;
}
