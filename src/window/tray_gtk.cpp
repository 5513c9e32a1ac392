#include "window/tray_gtk.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

namespace yarvo {

namespace {

// A balloon on its way to the GTK thread.
struct balloon {
  std::shared_ptr<gtkTray> tray;
  std::string title, text;
};

}  // namespace

bool trayHostPresent(const trayTiming& t) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(t.hostCheck.count()), nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    g_clear_error(&err);
    return false;
  }
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  bool on = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return on;
}

std::shared_ptr<gtkTray> gtkTray::create(const std::string& iconDir, const std::string& id, const trayTiming& t,
                                         actions a) {
  std::shared_ptr<gtkTray> tr(new gtkTray());
  tr->act_ = std::move(a);
  tr->iconPath_ = iconDir + "/yarvo.png";
  if (!notify_is_initted()) notify_init("Yarvo");

  tr->menu_ = gtk_menu_new();
  g_object_ref_sink(tr->menu_);
  GtkWidget* open = gtk_menu_item_new_with_label(kMenuOpen);
  GtkWidget* quit = gtk_menu_item_new_with_label(kMenuQuit);
  g_signal_connect(open, "activate", G_CALLBACK(onOpen), tr.get());
  g_signal_connect(quit, "activate", G_CALLBACK(onQuit), tr.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(tr->menu_), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(tr->menu_), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(tr->menu_), quit);
  gtk_widget_show_all(tr->menu_);

  // Asked before the indicator exists: the answer decides whether "-tray"
  // may hide the window, and the indicator's own registration is late.
  tr->rules.setAdded(trayHostPresent(t));

  // The icon by its full path: tray hosts take one as the icon name, and
  // the library's icon-folder variant crashes in its fallback icon when no
  // tray host is there (seen here with Debian's GTK 3.24.38).
  tr->ind_ = app_indicator_new("yarvo", tr->iconPath_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The item's title is what tray hosts show on hover; setID changes it.
  app_indicator_set_title(tr->ind_, trayTooltip(id).c_str());
  app_indicator_set_menu(tr->ind_, GTK_MENU(tr->menu_));
  // Tray hosts open the menu on a click; the middle button opens the window
  // straight away, as a click on the icon does elsewhere.
  app_indicator_set_secondary_activate_target(tr->ind_, open);
  g_signal_connect(tr->ind_, "connection-changed", G_CALLBACK(onConnection), tr.get());
  app_indicator_set_status(tr->ind_, APP_INDICATOR_STATUS_ACTIVE);
  return tr;
}

gtkTray::~gtkTray() {
  if (ind_) {
    g_signal_handlers_disconnect_by_data(ind_, this);
    app_indicator_set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(ind_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void gtkTray::onOpen(GtkMenuItem*, gpointer self) {
  auto* t = static_cast<gtkTray*>(self);
  if (t->act_.show) t->act_.show();
}

void gtkTray::onQuit(GtkMenuItem*, gpointer self) {
  auto* t = static_cast<gtkTray*>(self);
  t->rules.quit();
  if (t->act_.quit) t->act_.quit();
}

void gtkTray::onConnection(AppIndicator*, gboolean connected, gpointer self) {
  // A tray host that goes away takes the way back to a hidden window with it.
  static_cast<gtkTray*>(self)->rules.setAdded(connected);
}

void gtkTray::notify(const std::string& title, const std::string& text) {
  auto* b = new balloon{shared_from_this(), title, text};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* b = static_cast<balloon*>(p);
        b->tray->showBalloon(b->title, b->text);
        return G_SOURCE_REMOVE;
      },
      b, [](gpointer p) { delete static_cast<balloon*>(p); });
}

void gtkTray::setID(const std::string& id) {
  // Reuses the balloon's carrier: the title is the new hover text.
  auto* b = new balloon{shared_from_this(), trayTooltip(id), ""};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* b = static_cast<balloon*>(p);
        if (b->tray->ind_) app_indicator_set_title(b->tray->ind_, b->title.c_str());
        return G_SOURCE_REMOVE;
      },
      b, [](gpointer p) { delete static_cast<balloon*>(p); });
}

void gtkTray::showBalloon(const std::string& title, const std::string& text) {
  // Servers may read the body as markup; our texts are plain, and a name
  // from another PC inside one must not become markup.
  gchar* body = g_markup_escape_text(text.c_str(), -1);
  NotifyNotification* n = notify_notification_new(title.c_str(), body, iconPath_.c_str());
  g_free(body);
  GError* err = nullptr;
  // No notification service: the balloon is dropped, as a missing tray drops it.
  if (!notify_notification_show(n, &err)) g_clear_error(&err);
  g_object_unref(n);
}

}  // namespace yarvo
