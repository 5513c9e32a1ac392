#pragma once
// The account on this PC: the browser sign-in, the safe keeping of the
// account token, the calls to the account server and the network key that
// takes the PC online.
//
// One `account` per run, made at start-up beside App. Its fields live in
// App (acctTok, acctBusy, acctErr, acctCancel, acctRun, the settings) under
// App's mu; this object holds what App need not know: the server's address,
// the secret store, the timings and the executor its tasks run on (a
// context run by one thread, as every context of the ioPool is: the
// attempt's watcher races a signal against a timer there).
//
// Locks: App's mu is taken alone and never across a network call, a
// keyring call, a settings write or the window's raise; acctNet's own lock
// is never held together with it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/tsnet.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo {

class App;
class host;
class viewer;
class secretStore;

struct acctTiming {
  Clock::duration call = std::chrono::seconds(20);       // one account-server call, from connect to the last byte
  Clock::duration signin = std::chrono::minutes(10);     // a browser sign-in attempt
  Clock::duration cbHeader = std::chrono::seconds(10);   // the callback server's wait for request headers
  Clock::duration linger = std::chrono::milliseconds(500);  // the success page's head start before the server closes
  Clock::duration retry = std::chrono::seconds(5);       // between failed key fetches
  // A sign-in whose callback has not come by then shows its start address
  // on the home page, for a browser of the user's choosing.
  Clock::duration browserWait = std::chrono::seconds(15);
};

// The relay's WebSocket URL: "YARVO_RELAY" without one trailing "/", else
// the saved relay_url (the Options page's server), else the Yarvo relay
// endpoint. The second form reads App's settings under its mu.
std::string relayURL(const std::string& saved = "");
std::string relayURL(const App& app);
// True when "YARVO_RELAY" chooses the server for this run, whatever is saved.
bool relayFromEnv();
// The account server's base URL under the relay's address: "wss://" turned
// into "https://", "ws://" into "http://", "/acct" appended.
std::string acctBase(const std::string& savedRelay = "");
// The coordination server used when neither the settings nor "YARVO_RELAY"
// name one: the default relay's yarvo-server.
extern const char* const kDefaultControlURL;
// The coordination service's base: control_url when set; else, with
// "YARVO_RELAY" set, the same yarvo-server as the account service (the
// relay's URL with "ws" turned into "http"); else the default. A
// control_url saved together with a relay_url (the Options page's server)
// is that server's, so "YARVO_RELAY" goes before both.
std::string controlBase(const std::string& controlURL, const std::string& savedRelay = "");

struct acctOptions {
  // A fixed account service (tests of the account alone); empty: the one
  // the settings and "YARVO_RELAY" name, read at every call.
  std::string base;
  acctTiming t;
  std::shared_ptr<secretStore> secrets;
  // Opens the start URL in the user's browser; none: the platform's opener.
  std::function<Error(const std::string& url)> openBrowser;
  // Phone mode's re-link, so the relay presents the new token; none until phone mode exists.
  std::function<void()> relink;
  // Builds the overlay node; tests hand in one they drive.
  tsNodeMaker makeNode = newCoordTSNode;
  tsTiming net;       // tsNet's own timings
  coordTiming node;   // the node's
  // New IDs drawn in one run when a name turns out to be taken, at most.
  int idDraws = 3;
  // The sessions a sign-out ends; the host also serves the overlay node's
  // listener once online. None in tests of the account alone.
  std::shared_ptr<yarvo::host> host;
  std::shared_ptr<yarvo::viewer> view;
};

class account : public std::enable_shared_from_this<account> {
 public:
  static std::shared_ptr<account> make(App& app, Executor ex, acctOptions o);

  // At start-up, before the network is chosen: reads the saved token.
  // Blocks on the keyring, so it runs before the I/O threads are busy.
  void loadAccount();

  // Asks the server how it signs in, starts a browser sign-in and returns
  // without waiting for it.
  awaitable<Error> SignIn();
  void CancelSignIn();
  // Sends Logout in a task of its own, forgets the account, ends sessions;
  // err, when given, is the sentence the account shows from then on.
  awaitable<void> SignOut(std::string err = "");

  // The Options page's "Yarvo server" (account/server.cpp): checks the
  // typed address, saves it as relay_url and control_url, signs out of the
  // old server and re-links phone mode. The error is a sentence for the
  // page, and nothing is saved then.
  awaitable<Error> SetServer(std::string typed);
  // Asks the server how it signs in, for the button's words.
  awaitable<void> refreshServerInfo();
  // The "server" object of the UI state.
  nlohmann::json serverState();
  // The name of the one sign-in way /r/acct/info named, or "" for a plain
  // "Sign in"; set from every answer of that call.
  std::string signInName();
  void noteSignInWays(const nlohmann::json& info);

  // The account service in use now: options().base, else the settings'.
  std::string base() const;

  // Seals and stores the token and the two texts, clears acctErr, saves.
  // Blocks on the keyring: call it off the I/O threads.
  Error setAccount(const std::string& tok, const std::string& email, const std::string& name);
  // Forgets the account and takes the PC offline.
  awaitable<void> clearAccount(std::string err);
  void afterSignIn();
  // Fetches the network key; returns at once in the direct test mode and
  // when no token is held. Runs in a task of its own.
  awaitable<void> goOnline();

  // The first registration found this PC's host name owned by another
  // account: draws a new ID and goes online under it. False when this run
  // has drawn enough already, and the reason stays in the status line.
  bool nameTaken(std::uint64_t gen, const Error& why);

  App& app() { return app_; }
  Executor executor() { return ex_; }
  const acctOptions& options() const { return o_; }

  account(App& app, Executor ex, acctOptions o) : app_(app), ex_(std::move(ex)), o_(std::move(o)) {}

 private:
  App& app_;
  Executor ex_;
  acctOptions o_;
  std::atomic<int> draws_{0};
  // Held alone, never together with App's mu.
  std::mutex infoMu_;
  std::string signInName_;  // infoMu_
};

// Starts goOnline in a task of its own (start-up, and after each sign-in).
void startGoOnline(const std::shared_ptr<account>& a);
// Starts refreshServerInfo in a task of its own (start-up); nothing in the
// direct test mode.
void startServerInfo(const std::shared_ptr<account>& a);

// The token in memory, read under mu; empty when signed out.
std::string acctToken(const App& app);

// The "acct" object of the UI state.
nlohmann::json acctState(App& app);

// "/api/signin", "/api/signincancel", "/api/signout", "/api/server", and those of
// mypcs.h and pcname.h, for router::add
// (the same shape as its apiRoute: the body in, the answer out).
using acctRoute = std::function<awaitable<nlohmann::json>(nlohmann::json body)>;
std::vector<std::pair<std::string, acctRoute>> accountRoutes(std::shared_ptr<account> a);

// The platform's way of opening a URL in the user's default browser.
Error openStartURL(const std::string& url);

}  // namespace yarvo
