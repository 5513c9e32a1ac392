#pragma once
// The session bus as a desktop would fill it, played by the test: a tray
// host (the StatusNotifierWatcher, owned only while a test wants one) and a
// notification service that keeps what it was asked to show. The test also
// clicks the tray item's menu through its D-Bus menu, as a tray host does.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yarvo::test {

struct note {
  std::string summary, body;
};

class busFake {
 public:
  busFake();
  ~busFake();
  bool ok() const { return bus_ != nullptr; }

  // Owns or lets go of the watcher's name; returns once the bus agrees.
  void setTrayHost(bool on);
  std::vector<note> notes();
  // The item registered with the watcher: "unique-name/object/path", or empty.
  std::string item();
  // A text property of the registered item ("Title", "IconName", ...).
  std::string itemText(const std::string& prop);
  // A middle click on the icon, as the tray host passes it on.
  bool middleClick();
  // Clicks the menu entry with this label; false when there is none.
  bool clickMenu(const std::string& label);
  // Forgets the registrations and notes of the last program.
  void reset();

 private:
  static void onMethod(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                              GError**, gpointer self);
  bool hasOwner(const char* name);

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  guint watcherOwn_ = 0;
  std::mutex mu_;
  std::vector<note> notes_;  // mu_
  std::string item_;         // mu_
};

}  // namespace yarvo::test
