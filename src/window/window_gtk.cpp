// The built-in window on GTK 3 with WebKitGTK 4.1.
#include <sys/stat.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/app.h"
#include "platform/paths.h"
#include "platform/x11/xerrors.h"
#include "platform/shell.h"
#include "window/tray_gtk.h"
#include "window/window.h"

namespace yarvo {

namespace {

struct windowState {
  App* app = nullptr;
  GtkWindow* win = nullptr;
  std::string origin;  // "http://127.0.0.1:PORT/"
  std::shared_ptr<gtkTray> tray;
  std::atomic<bool> alive{true};
};

// The icon as a file: tray hosts load icons by name from a folder, so it
// lives in the data folder and is rewritten when it differs in size.
std::string writeIcon(const std::string& dir, std::string_view png) {
  std::string path = dir + "/yarvo.png";
  struct stat st{};
  if (!png.empty() && (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != png.size()))
    (void)writeFileAtomic(path, png);
  return path;
}

void showWindow(windowState* st) {
  gtk_widget_show(GTK_WIDGET(st->win));
  gtk_window_deiconify(st->win);
  gtk_window_present(st->win);
}

gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer p) {
  auto* st = static_cast<windowState*>(p);
  switch (st->tray->rules.onClose(st->app->Background())) {
    case closeAction::close:
      return FALSE;
    case closeAction::hideAndTell:
      st->tray->notify(kStillRunningTitle, kStillRunningText);
      [[fallthrough]];
    case closeAction::hide:
      gtk_widget_hide(w);
      return TRUE;
  }
  return FALSE;
}

gboolean onFocus(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
  return FALSE;
}

// Our pages stay in the window; a link that leaves them opens in the
// user's browser, and the token in this window's address never goes along.
gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
  auto* st = static_cast<windowState*>(p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  std::string uri = webkit_uri_request_get_uri(req);
  bool ours = uri.rfind(st->origin, 0) == 0 || uri == "about:blank";
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(d);
  if (!ours) (void)openLink(uri);
  return TRUE;
}

windowSize sizeForMonitor(GtkWindow* win) {
  GdkDisplay* dpy = gtk_widget_get_display(GTK_WIDGET(win));
  GdkMonitor* mon = gdk_display_get_primary_monitor(dpy);
  if (!mon && gdk_display_get_n_monitors(dpy) > 0) mon = gdk_display_get_monitor(dpy, 0);
  int scale = mon ? gdk_monitor_get_scale_factor(mon) : 1;
  if (scale < 1) scale = 1;
  GdkRectangle g{};
  if (mon) gdk_monitor_get_geometry(mon, &g);
  // GTK measures in logical pixels; the rule is in physical ones.
  windowSize s = windowSizeFor(96 * scale, g.width * scale, g.height * scale);
  return {std::max(1, s.w / scale), std::max(1, s.h / scale)};
}

}  // namespace

bool runWindow(App& app, const windowOptions& opt) {
  // WebKit's sandbox cannot start as root, as chromium's cannot.
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // GDK has just made its X error handlers the process's own, and they end
  // the program on an error of a connection they do not know: ours (capture,
  // clipboard, input) must be in front again, handing GDK its own errors.
  xErrorsToFront();

  auto st = std::make_shared<windowState>();
  st->app = &app;
  auto hash = opt.url.find('#');
  st->origin = opt.url.substr(0, hash == std::string::npos ? opt.url.size() : hash);

  // The web view's storage stays in the data folder, never in a profile
  // another instance could share.
  std::string webDir = app.dataDir + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", webDir.c_str(), "base-cache-directory", (webDir + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  g_object_unref(ctx);
  if (!view) return false;
  WebKitSettings* ws = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(ws, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onPolicy), st.get());

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  st->win = GTK_WINDOW(w);
  gtk_window_set_title(st->win, kWindowTitle);
  windowSize size = sizeForMonitor(st->win);
  gtk_window_set_default_size(st->win, size.w, size.h);
  gtk_window_set_position(st->win, GTK_WIN_POS_CENTER);
  std::string icon = writeIcon(app.dataDir, opt.iconPNG);
  if (!gtk_window_set_icon_from_file(st->win, icon.c_str(), nullptr)) gtk_window_set_icon_name(st->win, "yarvo");
  gtk_container_add(GTK_CONTAINER(w), view);
  gtk_window_set_focus(st->win, view);

  gtkTray::actions acts;
  acts.show = [s = st.get()] { showWindow(s); };
  acts.quit = [s = st.get()] { gtk_window_close(s->win); };
  st->tray = gtkTray::create(app.dataDir, app.Reachable(), opt.timing, std::move(acts));
  {
    std::lock_guard lk(app.mu);
    app.tray = st->tray;
  }

  // From any thread: the work runs on the GTK thread, and not at all once
  // the window is gone.
  auto raise = [st] {
    using holder = std::shared_ptr<windowState>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& s = *static_cast<holder*>(p);
          if (!s->alive) return G_SOURCE_REMOVE;
          showWindow(s.get());
          gtk_window_set_urgency_hint(s->win, TRUE);
          return G_SOURCE_REMOVE;
        },
        new holder(st), [](gpointer p) { delete static_cast<holder*>(p); });
  };
  if (opt.onReady) opt.onReady(std::move(raise));

  g_signal_connect(w, "delete-event", G_CALLBACK(onDelete), st.get());
  g_signal_connect(w, "focus-in-event", G_CALLBACK(onFocus), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  gtk_widget_show(view);
  // Hidden only when the icon is there to bring it back.
  if (opt.startHidden && st->tray->rules.added())
    gtk_widget_realize(w);
  else
    gtk_widget_show(w);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), opt.url.c_str());

  gtk_main();
  st->alive = false;
  return true;
}

}  // namespace yarvo
