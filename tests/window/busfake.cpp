#include "busfake.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>

namespace yarvo::test {

namespace {

// A call to the program over the bus waits this long: its answers come from
// the window thread, which a loaded machine running the page can hold up.
constexpr int kCallLimitMs = 60000;
const std::string kQuitItem = "Quit Yarvo";

const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

bool waitUntil(const std::function<bool()>& ok) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// Finds the id of the entry labelled label in a GetLayout item (ia{sv}av).
int findLabel(GVariant* item, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(item, "(i@a{sv}@av)", &id, &props, &kids);
  int found = -1;
  const gchar* l = nullptr;
  if (g_variant_lookup(props, "label", "&s", &l) && label == l) found = id;
  GVariantIter it;
  g_variant_iter_init(&it, kids);
  GVariant* kid = nullptr;
  while (found < 0 && g_variant_iter_next(&it, "v", &kid)) {
    found = findLabel(kid, label);
    g_variant_unref(kid);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return found;
}

}  // namespace

busFake::busFake() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  // Method calls are dispatched in the context that was current when the
  // objects were registered: this thread's.
  std::mutex m;
  std::unique_lock lk(m);
  bool ready = false;
  std::condition_variable cv;
  thread_ = std::thread([&] {
    g_main_context_push_thread_default(ctx_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vt = {onMethod, onProperty, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vt, this, nullptr, nullptr);
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[1], &vt, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    {
      // Told under the lock: the constructor's m and cv are gone once it has woken.
      std::lock_guard g(m);
      ready = true;
      cv.notify_one();
    }
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  cv.wait(lk, [&] { return ready; });
  lk.unlock();
  waitUntil([this] { return hasOwner("org.freedesktop.Notifications"); });
}

busFake::~busFake() {
  if (!bus_) return;
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
  g_object_unref(bus_);
}

bool busFake::hasOwner(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return false;
  gboolean b = FALSE;
  g_variant_get(r, "(b)", &b);
  g_variant_unref(r);
  return b;
}

void busFake::setTrayHost(bool on) {
  if (on && !watcherOwn_) {
    watcherOwn_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                               nullptr, nullptr, nullptr, nullptr);
  } else if (!on && watcherOwn_) {
    g_bus_unown_name(watcherOwn_);
    watcherOwn_ = 0;
  }
  waitUntil([&] { return hasOwner("org.kde.StatusNotifierWatcher") == on; });
}

std::vector<note> busFake::notes() {
  std::lock_guard lk(mu_);
  return notes_;
}

std::string busFake::item() {
  std::lock_guard lk(mu_);
  return item_;
}

void busFake::reset() {
  std::lock_guard lk(mu_);
  notes_.clear();
  item_.clear();
}

void busFake::onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto* f = static_cast<busFake*>(self);
  std::string m = method;
  if (m == "RegisterStatusNotifierItem") {
    const gchar* what = nullptr;
    g_variant_get(params, "(&s)", &what);
    std::lock_guard lk(f->mu_);
    // The item names its object path, or a bus name for the default path.
    f->item_ = what[0] == '/' ? std::string(sender) + what : std::string(what) + "/StatusNotifierItem";
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "Notify") {
    const gchar *summary = nullptr, *body = nullptr;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    std::lock_guard lk(f->mu_);
    f->notes_.push_back({summary, body});
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(f->notes_.size())));
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "yarvo-test", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

GVariant* busFake::onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                              gpointer self) {
  auto* f = static_cast<busFake*>(self);
  std::string p = prop;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  std::lock_guard lk(f->mu_);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  if (!f->item_.empty()) g_variant_builder_add(&b, "s", f->item_.c_str());
  return g_variant_builder_end(&b);
}

std::string busFake::itemText(const std::string& prop) {
  std::string it = item();
  auto slash = it.find('/');
  if (slash == std::string::npos) return "";
  GVariant* r = g_dbus_connection_call_sync(
      bus_, it.substr(0, slash).c_str(), it.substr(slash).c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop.c_str()), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallLimitMs, nullptr, nullptr);
  if (!r) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

bool busFake::middleClick() {
  std::string it = item();
  auto slash = it.find('/');
  if (slash == std::string::npos) return false;
  GVariant* r = g_dbus_connection_call_sync(bus_, it.substr(0, slash).c_str(), it.substr(slash).c_str(),
                                            "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

bool busFake::clickMenu(const std::string& label) {
  std::string it = item();
  auto slash = it.find('/');
  if (slash == std::string::npos) return false;
  std::string name = it.substr(0, slash), path = it.substr(slash);
  GError* err = nullptr;
  // Says which call failed and why, for a test that then fails.
  auto failed = [&](const char* what) {
    std::fprintf(stderr, "clickMenu(%s): %s: %s\n", label.c_str(), what, err ? err->message : "no such item");
    if (err) g_error_free(err);
    return false;
  };
  GVariant* r = g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
  if (!r) return failed("Menu property");
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string menu = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  const gchar* none[] = {nullptr};
  r = g_dbus_connection_call_sync(bus_, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
  if (!r) return failed("GetLayout");
  GVariant* root = g_variant_get_child_value(r, 1);
  int id = findLabel(root, label);
  g_variant_unref(root);
  g_variant_unref(r);
  if (id < 0) return failed("the label");
  r = g_dbus_connection_call_sync(bus_, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
  // An item that ends the program may end it before its answer leaves:
  // the click still got there, and the caller checks that it ended.
  if (!r && label == kQuitItem && err && g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    g_error_free(err);
    return true;
  }
  if (!r) return failed("Event");
  g_variant_unref(r);
  return true;
}

}  // namespace yarvo::test
