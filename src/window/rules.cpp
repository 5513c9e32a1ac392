#include "window/rules.h"

#include <openssl/sha.h>

#include <algorithm>

#include "codec/codec.h"
#include "codec/fmtid.h"
#include "window/instance.h"

namespace yarvo {

windowSize windowSizeFor(int dpi, int screenW, int screenH) {
  windowSize s{1180, 860};
  if (dpi >= 96) {
    s.w = dpi * 1180 / 96;
    s.h = dpi * 860 / 96;
  }
  // Keep room for panels and the title bar on small screens.
  if (screenW > 0 && screenH > 0) {
    s.w = std::max(1, std::min(s.w, screenW - 40));
    s.h = std::max(1, std::min(s.h, screenH - 110));
  }
  return s;
}

std::string trayTooltip(const std::string& id) {
  if (id.find(':') != std::string::npos) return "Yarvo - " + id;
  return "Yarvo - ID " + fmtID(id);
}

void trayRules::setAdded(bool on) {
  std::lock_guard lk(mu_);
  added_ = on;
}

bool trayRules::added() const {
  std::lock_guard lk(mu_);
  return added_;
}

void trayRules::quit() {
  std::lock_guard lk(mu_);
  quitting_ = true;
}

closeAction trayRules::onClose(bool background) {
  std::lock_guard lk(mu_);
  // Hiding without an icon to come back through would leave the program
  // running out of reach.
  if (quitting_ || !added_ || !background) return closeAction::close;
  if (told_) return closeAction::hide;
  told_ = true;
  return closeAction::hideAndTell;
}

std::string instanceName(const std::string& path) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), d);
  return "YarvoBrondix_" + hexEncode(std::string_view(reinterpret_cast<const char*>(d), 8));
}

}  // namespace yarvo
