// The local UI's phone routes.
#include "phone/phone.h"
#include "proto/json.h"

namespace yarvo {

namespace {

awaitable<nlohmann::json> setPhone(std::shared_ptr<phoneMode> pm, nlohmann::json body) {
  bool on = jbool(body, "on");
  // Switching off waits for requests in progress, and the settings file is
  // written: neither belongs on an I/O thread.
  Error err = co_await offload([pm, on] {
    Error e = pm->Set(on);
    if (!e) pm->deps().keepOn(on);
    return e;
  });
  co_return err ? errJSON(err.message()) : okJSON();
}

awaitable<nlohmann::json> setPhonePass(std::shared_ptr<phoneMode> pm, nlohmann::json body) {
  Error err = co_await offload([pm, pw = jstr(body, "pass")] {
    Error e = pm->deps().setPass(pw);
    if (!e) {
      pm->ForgetPhones();
      pm->Relink();
    }
    return e;
  });
  co_return err ? errJSON(err.message()) : okJSON();
}

awaitable<nlohmann::json> newPIN(std::shared_ptr<phoneMode> pm, nlohmann::json) {
  pm->NewPIN();
  co_return okJSON();
}

awaitable<nlohmann::json> endPhone(std::shared_ptr<phoneMode> pm, nlohmann::json) {
  pm->End();
  co_return okJSON();
}

}  // namespace

std::vector<std::pair<std::string, apiRoute>> phoneRoutes(std::shared_ptr<phoneMode> pm) {
  return {
      {"/api/phone", [pm](nlohmann::json b) { return setPhone(pm, std::move(b)); }},
      {"/api/phonepass", [pm](nlohmann::json b) { return setPhonePass(pm, std::move(b)); }},
      {"/api/phonepin", [pm](nlohmann::json b) { return newPIN(pm, std::move(b)); }},
      {"/api/phoneend", [pm](nlohmann::json b) { return endPhone(pm, std::move(b)); }},
  };
}

}  // namespace yarvo
