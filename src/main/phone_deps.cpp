#include "main/phone_deps.h"

#include "account/account.h"

namespace yarvo {

phoneDeps phoneDepsOf(App& app, std::shared_ptr<host> h) {
  phoneDeps d;
  d.name = [&app] { return app.Name(); };
  d.hasPass = [&app] { return app.HasPhonePass(); };
  d.checkPass = [&app](const std::string& pw) { return app.CheckPhonePass(pw); };
  d.setPass = [&app](const std::string& pw) { return app.SetPhonePass(pw); };
  d.room = [&app] { return app.PhoneRoom(); };
  d.keepOn = [&app](bool on) { app.setPhoneOn(on); };
  d.port = app.PhonePort();
  d.keepPort = [&app](int port) { app.setPhonePort(port); };
  d.control = [h] { return h->control(); };
  d.accountToken = [&app] { return acctToken(app); };
  d.relay = [&app] { return relayURL(app); };
  d.notify = [&app](const std::string& title, const std::string& text) { app.Notify(title, text); };
  d.inputs = &inputCount;
  return d;
}

}  // namespace yarvo
