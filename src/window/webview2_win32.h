#pragma once
// The few WebView2 interfaces the window uses, written from Microsoft's
// published interface documents; no SDK header or import library is needed,
// and the loader DLL is found at run time. Built only for Windows.
//
// A COM call goes through the callee's table by slot number, and a slot that
// is off by one only shows on a PC with the runtime installed. So each
// interface below is one list of all its methods in published order,
// IUnknown's three first; its table and its calls are both generated from
// that list. A method we call has its signature in the list (SIG); every
// other one still takes its slot by name (SLOT). After each list, static
// asserts pin the slot of every method we call, and the size of the whole
// table, to numbers counted off the documents, so a line lost or added in a
// list stops the build.
//
// Where the order comes from: Microsoft's reference pages for the 0.9.430
// SDK list each interface's members in declaration order (later pages sort
// them by name); they are the files 0-9-430/<interface>.md of
// github.com/MicrosoftDocs/webview2-win32-reference, published under
// learn.microsoft.com/microsoft-edge/webview2/reference/win32/ as
// <interface>?view=webview2-0.9.430.
// The current member sets come from the same repository's 1-0-2535-41
// pages. Where an interface changed after 0.9.430, its list says how.
#include <windows.h>
#include <unknwn.h>

#include <cstddef>

namespace yarvo::wv2 {

struct EventRegistrationToken {
  __int64 value;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
inline constexpr int kMoveFocusProgrammatic = 0;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

// Slots 0-2 of every interface.
#define YARVO_WV2_IUNKNOWN(SLOT, SIG)                    \
  SIG(HRESULT, QueryInterface, (REFIID iid, void** out)) \
  SIG(ULONG, AddRef, ())                                 \
  SIG(ULONG, Release, ())

// icorewebview2settings (18 methods). The 0.9.430 page lists the first 16;
// AreRemoteObjectsAllowed there is AreHostObjectsAllowed now, and
// IsBuiltInErrorPageEnabled came later as the last pair. That tail matches
// the order the webview2-com-sys and webview2-sys documentation on docs.rs
// gives for this interface.
#define YARVO_WV2_SETTINGS(SLOT, SIG)                  \
  YARVO_WV2_IUNKNOWN(SLOT, SIG)                        \
  SLOT(get_IsScriptEnabled)                            \
  SLOT(put_IsScriptEnabled)                            \
  SLOT(get_IsWebMessageEnabled)                        \
  SLOT(put_IsWebMessageEnabled)                        \
  SLOT(get_AreDefaultScriptDialogsEnabled)             \
  SLOT(put_AreDefaultScriptDialogsEnabled)             \
  SLOT(get_IsStatusBarEnabled)                         \
  SLOT(put_IsStatusBarEnabled)                         \
  SLOT(get_AreDevToolsEnabled)                         \
  SIG(HRESULT, put_AreDevToolsEnabled, (BOOL enabled)) \
  SLOT(get_AreDefaultContextMenusEnabled)              \
  SLOT(put_AreDefaultContextMenusEnabled)              \
  SLOT(get_AreHostObjectsAllowed)                      \
  SLOT(put_AreHostObjectsAllowed)                      \
  SLOT(get_IsZoomControlEnabled)                       \
  SLOT(put_IsZoomControlEnabled)                       \
  SLOT(get_IsBuiltInErrorPageEnabled)                  \
  SLOT(put_IsBuiltInErrorPageEnabled)

// icorewebview2navigationstartingeventargs (7 methods), unchanged since
// 0.9.430.
#define YARVO_WV2_NAVIGATION_STARTING_ARGS(SLOT, SIG)                 \
  YARVO_WV2_IUNKNOWN(SLOT, SIG)                                       \
  SIG(HRESULT, get_Uri, (LPWSTR* uri)) /* freed with CoTaskMemFree */ \
  SLOT(get_IsUserInitiated)                                           \
  SLOT(get_IsRedirected)                                              \
  SLOT(get_RequestHeaders)                                            \
  SLOT(get_Cancel)                                                    \
  SIG(HRESULT, put_Cancel, (BOOL cancel))                             \
  SLOT(get_NavigationId)

// icorewebview2 (58 methods). The 0.9.430 page lists 56: the
// FrameNavigationCompleted pair came later, right after the
// FrameNavigationStarting pair (the place the winio-webview2 documentation on
// docs.rs gives it), and AddRemoteObject and RemoveRemoteObject there are
// AddHostObjectToScript and RemoveHostObjectFromScript now (same slot, same
// description). Nothing we call sits after the insertion.
#define YARVO_WV2_WEBVIEW(SLOT, SIG)                                                         \
  YARVO_WV2_IUNKNOWN(SLOT, SIG)                                                              \
  SIG(HRESULT, get_Settings, (ICoreWebView2Settings** settings))                             \
  SLOT(get_Source)                                                                           \
  SIG(HRESULT, Navigate, (LPCWSTR uri))                                                      \
  SLOT(NavigateToString)                                                                     \
  SIG(HRESULT, add_NavigationStarting,                                                       \
      (ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token)) \
  SLOT(remove_NavigationStarting)                                                            \
  SLOT(add_ContentLoading)                                                                   \
  SLOT(remove_ContentLoading)                                                                \
  SLOT(add_SourceChanged)                                                                    \
  SLOT(remove_SourceChanged)                                                                 \
  SLOT(add_HistoryChanged)                                                                   \
  SLOT(remove_HistoryChanged)                                                                \
  SLOT(add_NavigationCompleted)                                                              \
  SLOT(remove_NavigationCompleted)                                                           \
  SLOT(add_FrameNavigationStarting)                                                          \
  SLOT(remove_FrameNavigationStarting)                                                       \
  SLOT(add_FrameNavigationCompleted)                                                         \
  SLOT(remove_FrameNavigationCompleted)                                                      \
  SLOT(add_ScriptDialogOpening)                                                              \
  SLOT(remove_ScriptDialogOpening)                                                           \
  SLOT(add_PermissionRequested)                                                              \
  SLOT(remove_PermissionRequested)                                                           \
  SLOT(add_ProcessFailed)                                                                    \
  SLOT(remove_ProcessFailed)                                                                 \
  SLOT(AddScriptToExecuteOnDocumentCreated)                                                  \
  SLOT(RemoveScriptToExecuteOnDocumentCreated)                                               \
  SLOT(ExecuteScript)                                                                        \
  SLOT(CapturePreview)                                                                       \
  SLOT(Reload)                                                                               \
  SLOT(PostWebMessageAsJson)                                                                 \
  SLOT(PostWebMessageAsString)                                                               \
  SLOT(add_WebMessageReceived)                                                               \
  SLOT(remove_WebMessageReceived)                                                            \
  SLOT(CallDevToolsProtocolMethod)                                                           \
  SLOT(get_BrowserProcessId)                                                                 \
  SLOT(get_CanGoBack)                                                                        \
  SLOT(get_CanGoForward)                                                                     \
  SLOT(GoBack)                                                                               \
  SLOT(GoForward)                                                                            \
  SLOT(GetDevToolsProtocolEventReceiver)                                                     \
  SLOT(Stop)                                                                                 \
  SLOT(add_NewWindowRequested)                                                               \
  SLOT(remove_NewWindowRequested)                                                            \
  SLOT(add_DocumentTitleChanged)                                                             \
  SLOT(remove_DocumentTitleChanged)                                                          \
  SLOT(get_DocumentTitle)                                                                    \
  SLOT(AddHostObjectToScript)                                                                \
  SLOT(RemoveHostObjectFromScript)                                                           \
  SLOT(OpenDevToolsWindow)                                                                   \
  SLOT(add_ContainsFullScreenElementChanged)                                                 \
  SLOT(remove_ContainsFullScreenElementChanged)                                              \
  SLOT(get_ContainsFullScreenElement)                                                        \
  SLOT(add_WebResourceRequested)                                                             \
  SLOT(remove_WebResourceRequested)                                                          \
  SLOT(AddWebResourceRequestedFilter)                                                        \
  SLOT(RemoveWebResourceRequestedFilter)                                                     \
  SLOT(add_WindowCloseRequested)                                                             \
  SLOT(remove_WindowCloseRequested)

// icorewebview2controller (23 methods): at 0.9.430 the same list was
// published as icorewebview2host; 0.9.488 renamed the interface (and the
// environment's CreateCoreWebView2Host) and kept its 23 members. The
// docs.rs pages of webview2-com-sys and webview2-sys list the first 17 in
// the same order.
#define YARVO_WV2_CONTROLLER(SLOT, SIG)   \
  YARVO_WV2_IUNKNOWN(SLOT, SIG)           \
  SLOT(get_IsVisible)                     \
  SLOT(put_IsVisible)                     \
  SLOT(get_Bounds)                        \
  SIG(HRESULT, put_Bounds, (RECT bounds)) \
  SLOT(get_ZoomFactor)                    \
  SLOT(put_ZoomFactor)                    \
  SLOT(add_ZoomFactorChanged)             \
  SLOT(remove_ZoomFactorChanged)          \
  SLOT(SetBoundsAndZoomFactor)            \
  SIG(HRESULT, MoveFocus, (int reason))   \
  SLOT(add_MoveFocusRequested)            \
  SLOT(remove_MoveFocusRequested)         \
  SLOT(add_GotFocus)                      \
  SLOT(remove_GotFocus)                   \
  SLOT(add_LostFocus)                     \
  SLOT(remove_LostFocus)                  \
  SLOT(add_AcceleratorKeyPressed)         \
  SLOT(remove_AcceleratorKeyPressed)      \
  SLOT(get_ParentWindow)                  \
  SLOT(put_ParentWindow)                  \
  SLOT(NotifyParentWindowPositionChanged) \
  SIG(HRESULT, Close, ())                 \
  SIG(HRESULT, get_CoreWebView2, (ICoreWebView2** view))

// icorewebview2environment (5 methods): at 0.9.430 its first and third were
// CreateCoreWebView2Host and get_BrowserVersionInfo.
#define YARVO_WV2_ENVIRONMENT(SLOT, SIG)                                                 \
  YARVO_WV2_IUNKNOWN(SLOT, SIG)                                                          \
  SIG(HRESULT, CreateCoreWebView2Controller,                                             \
      (HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler)) \
  SLOT(CreateWebResourceResponse)                                                        \
  SLOT(get_BrowserVersionString)                                                         \
  SLOT(add_NewBrowserVersionAvailable)                                                   \
  SLOT(remove_NewBrowserVersionAvailable)

// The three handlers we implement: each page lists the one member Invoke.
#define YARVO_WV2_NAVIGATION_STARTING_HANDLER(SLOT, SIG) \
  YARVO_WV2_IUNKNOWN(SLOT, SIG)                          \
  SIG(HRESULT, Invoke, (ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args))
#define YARVO_WV2_CONTROLLER_COMPLETED_HANDLER(SLOT, SIG) \
  YARVO_WV2_IUNKNOWN(SLOT, SIG)                           \
  SIG(HRESULT, Invoke, (HRESULT result, ICoreWebView2Controller* controller))
#define YARVO_WV2_ENVIRONMENT_COMPLETED_HANDLER(SLOT, SIG) \
  YARVO_WV2_IUNKNOWN(SLOT, SIG)                            \
  SIG(HRESULT, Invoke, (HRESULT result, ICoreWebView2Environment* env))

// The generators. The table is a plain struct of one pointer per slot, so a
// method's slot is its offset; the interface holds the table pointer and one
// call for each SIG entry.
#define YARVO_WV2_WITH_SELF_(...) (self* __VA_OPT__(, ) __VA_ARGS__)
#define YARVO_WV2_TABLE_SLOT_(name) const void* name;
#define YARVO_WV2_TABLE_SIG_(ret, name, params) ret(STDMETHODCALLTYPE* name) YARVO_WV2_WITH_SELF_ params;
#define YARVO_WV2_CALL_SLOT_(name)
#define YARVO_WV2_CALL_SIG_(ret, name, params)         \
  template <class... A>                                \
  ret name(A&&... a) {                                 \
    return lpVtbl->name(this, static_cast<A&&>(a)...); \
  }
#define YARVO_WV2_INTERFACE_(iface, LIST)             \
  struct iface##Vtbl {                                \
    using self = iface;                               \
    LIST(YARVO_WV2_TABLE_SLOT_, YARVO_WV2_TABLE_SIG_) \
  };                                                  \
  struct iface {                                      \
    using vtable = iface##Vtbl;                       \
    const vtable* lpVtbl;                             \
    LIST(YARVO_WV2_CALL_SLOT_, YARVO_WV2_CALL_SIG_)   \
  };

YARVO_WV2_INTERFACE_(ICoreWebView2Settings, YARVO_WV2_SETTINGS)
YARVO_WV2_INTERFACE_(ICoreWebView2NavigationStartingEventArgs, YARVO_WV2_NAVIGATION_STARTING_ARGS)
YARVO_WV2_INTERFACE_(ICoreWebView2, YARVO_WV2_WEBVIEW)
YARVO_WV2_INTERFACE_(ICoreWebView2Controller, YARVO_WV2_CONTROLLER)
YARVO_WV2_INTERFACE_(ICoreWebView2Environment, YARVO_WV2_ENVIRONMENT)
YARVO_WV2_INTERFACE_(ICoreWebView2NavigationStartingEventHandler, YARVO_WV2_NAVIGATION_STARTING_HANDLER)
YARVO_WV2_INTERFACE_(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, YARVO_WV2_CONTROLLER_COMPLETED_HANDLER)
YARVO_WV2_INTERFACE_(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                     YARVO_WV2_ENVIRONMENT_COMPLETED_HANDLER)

// The slot of iface's method name, and the number of slots in its table.
template <class I>
inline constexpr std::size_t kSlots = sizeof(typename I::vtable) / sizeof(void*);
#define YARVO_WV2_SLOT(iface, name) (offsetof(iface##Vtbl, name) / sizeof(void*))

// The numbers below are counted off the documents, not off the lists: three
// for IUnknown, then the method's place in its interface's published list.
static_assert(YARVO_WV2_SLOT(ICoreWebView2Settings, QueryInterface) == 0);
static_assert(YARVO_WV2_SLOT(ICoreWebView2Settings, AddRef) == 1);
static_assert(YARVO_WV2_SLOT(ICoreWebView2Settings, Release) == 2);
static_assert(YARVO_WV2_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled) == 12);
static_assert(kSlots<ICoreWebView2Settings> == 3 + 18);

static_assert(YARVO_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri) == 3);
static_assert(YARVO_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel) == 8);
static_assert(kSlots<ICoreWebView2NavigationStartingEventArgs> == 3 + 7);

static_assert(YARVO_WV2_SLOT(ICoreWebView2, get_Settings) == 3);
static_assert(YARVO_WV2_SLOT(ICoreWebView2, Navigate) == 5);
static_assert(YARVO_WV2_SLOT(ICoreWebView2, add_NavigationStarting) == 7);
static_assert(kSlots<ICoreWebView2> == 3 + 58);

static_assert(YARVO_WV2_SLOT(ICoreWebView2Controller, put_Bounds) == 6);
static_assert(YARVO_WV2_SLOT(ICoreWebView2Controller, MoveFocus) == 12);
static_assert(YARVO_WV2_SLOT(ICoreWebView2Controller, Close) == 24);
static_assert(YARVO_WV2_SLOT(ICoreWebView2Controller, get_CoreWebView2) == 25);
static_assert(kSlots<ICoreWebView2Controller> == 3 + 23);

static_assert(YARVO_WV2_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller) == 3);
static_assert(kSlots<ICoreWebView2Environment> == 3 + 5);

static_assert(YARVO_WV2_SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke) == 3);
static_assert(kSlots<ICoreWebView2NavigationStartingEventHandler> == 4);
static_assert(YARVO_WV2_SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke) == 3);
static_assert(kSlots<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> == 4);
static_assert(YARVO_WV2_SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke) == 3);
static_assert(kSlots<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> == 4);

#undef YARVO_WV2_SLOT
#undef YARVO_WV2_INTERFACE_
#undef YARVO_WV2_CALL_SIG_
#undef YARVO_WV2_CALL_SLOT_
#undef YARVO_WV2_TABLE_SIG_
#undef YARVO_WV2_TABLE_SLOT_
#undef YARVO_WV2_WITH_SELF_
#undef YARVO_WV2_ENVIRONMENT_COMPLETED_HANDLER
#undef YARVO_WV2_CONTROLLER_COMPLETED_HANDLER
#undef YARVO_WV2_NAVIGATION_STARTING_HANDLER
#undef YARVO_WV2_ENVIRONMENT
#undef YARVO_WV2_CONTROLLER
#undef YARVO_WV2_WEBVIEW
#undef YARVO_WV2_NAVIGATION_STARTING_ARGS
#undef YARVO_WV2_SETTINGS
#undef YARVO_WV2_IUNKNOWN

// The handlers' interface identifiers, as published.
inline constexpr GUID kIIDEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIIDControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIIDNavigationStarting = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};

// CreateCoreWebView2EnvironmentWithOptions in WebView2Loader.dll. The
// options interface is never passed, so it stays an IUnknown here.
using createEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

}  // namespace yarvo::wv2
