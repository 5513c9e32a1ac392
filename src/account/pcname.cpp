#include "account/pcname.h"

#include <mutex>

#include "account/mypcs.h"
#include "app/app.h"
#include "log/log.h"
#include "platform/shell.h"

namespace yarvo {

namespace {

using json = nlohmann::json;

// One description at a time, always of the name in force when it is sent:
// two quick renames never reach the service in the wrong order.
struct describer {
  std::mutex mu;  // alone, never with App's mu
  bool running = false;
  bool again = false;
};

awaitable<void> describeOnce(std::shared_ptr<account> a) {
  App& app = a->app();
  if (acctToken(app).empty()) co_return;
  auto c = co_await nodeCredsOf(app);
  // Not registered yet: the registration carries the name.
  if (!c.err.empty() || c.token.empty()) co_return;
  auto r = co_await overlay::coordCall(c.url, "POST", "/coord/describe", c.token,
                                       json{{"name", app.Name()}, {"os", platformName()}},
                                       Clock::now() + a->options().t.call);
  if (r.status != 200 || r.err)
    logf("account: the new name goes with the next registration ({})",
         r.err ? r.err.message() : std::to_string(r.status) + " " + r.error);
}

awaitable<void> describeTask(std::shared_ptr<account> a, std::shared_ptr<describer> d) {
  for (;;) {
    {
      std::lock_guard lk(d->mu);
      if (!d->again) {
        d->running = false;
        co_return;
      }
      d->again = false;
    }
    co_await describeOnce(a);
  }
}

void describeSoon(const std::shared_ptr<account>& a, const std::shared_ptr<describer>& d) {
  {
    std::lock_guard lk(d->mu);
    d->again = true;
    if (d->running) return;
    d->running = true;
  }
  spawnDetached(a->executor(), describeTask(a, d));
}

awaitable<json> nameRoute(std::shared_ptr<account> a, std::shared_ptr<describer> d, json body) {
  std::string typed = body.is_object() && body.contains("name") && body["name"].is_string()
                          ? body["name"].get<std::string>()
                          : std::string();
  App& app = a->app();
  // The settings write may wait on the disk: not on an I/O thread.
  Error err = co_await offload([&app, typed] { return app.SetName(typed); });
  if (err) co_return json{{"error", err.message()}};
  describeSoon(a, d);
  co_return json{{"ok", true}, {"name", app.Name()}};
}

}  // namespace

std::vector<std::pair<std::string, acctRoute>> pcNameRoutes(std::shared_ptr<account> a) {
  auto d = std::make_shared<describer>();
  return {{"/api/pcname", [a, d](json body) { return nameRoute(a, d, std::move(body)); }}};
}

}  // namespace yarvo
