#pragma once
// The notification-area icon as the rest of the program sees it. The
// window module provides the real one; without a window there is none.
#include <string>

namespace yarvo {

class tray {
 public:
  virtual ~tray() = default;
  // Shows a balloon; callable from any task.
  virtual void notify(const std::string& title, const std::string& text) = 0;
  // The PC's ID changed: the hover text names the new one. From any task.
  virtual void setID(const std::string& id) { (void)id; }
};

}  // namespace yarvo
