// The local UI's phone routes.
#include <cstdint>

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

// The page's field sends a number; typed text is taken too. Anything else
// is 0, which no port is.
int portOf(const nlohmann::json& body) {
  auto it = body.find("port");
  if (it == body.end()) return 0;
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    return n >= 1 && n <= 65535 ? static_cast<int>(n) : 0;
  }
  if (!it->is_string()) return 0;
  auto t = it->get<std::string>();
  auto b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
  if (b == std::string::npos) return 0;
  long n = 0;
  for (auto i = b; i <= e; ++i) {
    if (t[i] < '0' || t[i] > '9') return 0;
    n = n * 10 + (t[i] - '0');
    if (n > 65535) return 0;
  }
  return static_cast<int>(n);
}

awaitable<nlohmann::json> setPhonePort(std::shared_ptr<phoneMode> pm, nlohmann::json body) {
  // Moving the listener waits for the old one's requests, and the settings
  // file is written: neither belongs on an I/O thread.
  Error err = co_await offload([pm, port = portOf(body)] {
    Error e = pm->SetPort(port);
    if (!e) pm->deps().keepPort(port);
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
      {"/api/phoneport", [pm](nlohmann::json b) { return setPhonePort(pm, std::move(b)); }},
      {"/api/phonepass", [pm](nlohmann::json b) { return setPhonePass(pm, std::move(b)); }},
      {"/api/phonepin", [pm](nlohmann::json b) { return newPIN(pm, std::move(b)); }},
      {"/api/phoneend", [pm](nlohmann::json b) { return endPhone(pm, std::move(b)); }},
  };
}

}  // namespace yarvo
