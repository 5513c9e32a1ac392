#pragma once
// The tray on GTK: a StatusNotifierItem (libayatana-appindicator) with the
// two-item menu, and balloons as freedesktop notifications (libnotify).
// Built and driven on the GTK thread; notify may be called from any thread.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "app/tray.h"
#include "window/rules.h"

typedef struct _AppIndicator AppIndicator;

namespace yarvo {

class gtkTray final : public tray, public std::enable_shared_from_this<gtkTray> {
 public:
  struct actions {
    std::function<void()> show;
    std::function<void()> quit;
  };
  // iconDir holds "yarvo.png"; id is this PC's ID for the tooltip.
  static std::shared_ptr<gtkTray> create(const std::string& iconDir, const std::string& id, const trayTiming& t,
                                         actions a);
  ~gtkTray() override;

  void notify(const std::string& title, const std::string& text) override;
  void setID(const std::string& id) override;

  trayRules rules;

 private:
  gtkTray() = default;
  static void onOpen(GtkMenuItem*, gpointer self);
  static void onQuit(GtkMenuItem*, gpointer self);
  static void onConnection(AppIndicator*, gboolean connected, gpointer self);
  void showBalloon(const std::string& title, const std::string& text);

  actions act_;
  std::string iconPath_;
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

// Whether a tray host on the session bus shows StatusNotifierItems.
bool trayHostPresent(const trayTiming& t);

}  // namespace yarvo
