// yarvo-server: every Yarvo service under one HTTP(S) listener.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "log/log.h"
#include "http/client.h"
#include "server/local_totp.h"
#include "server/options.h"
#include "server/relay_service.h"
#include "server/router.h"
#include "server/stun_responder.h"
#include "server/invites.h"
#include "server/user_cmd.h"

using namespace yarvo;
using namespace yarvo::server;

namespace {

awaitable<void> purgeLoop(std::shared_ptr<Store> store, std::shared_ptr<Signal> stop) {
  for (;;) {
    if (co_await sleepOr(std::chrono::minutes(1), *stop)) co_return;
    logFlushDue();
    auto err = co_await offload([store] { return store->purge(wallMillis()); });
    if (err) logf("purge: {}", err.message());
  }
}

awaitable<void> roomSweepLoop(std::shared_ptr<relayService> relay, std::chrono::milliseconds every,
                              std::shared_ptr<Signal> stop) {
  for (;;) {
    if (co_await sleepOr(every, *stop)) co_return;
    auto r = co_await offload([relay] { return relay->sweepRooms(wallMillis()); });
    if (r.err) logf("relay rooms: {}", r.err.message());
    else if (r.value > 0) logf("relay rooms: {} unused rooms let go", r.value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "user")
    return runUserCommand({args.begin() + 1, args.end()}, userIO{std::cin, std::cout, std::cerr, askPasswordOnTerminal});
  auto parsed = parseServerOptions(args);
  if (parsed.exit >= 0) {
    std::cout << parsed.out;
    std::cerr << parsed.err;
    return parsed.exit;
  }
  const auto& o = parsed.o;
  // The database and the log are nobody else's business on this machine.
  ::umask(077);
  if (!makeDirs(o.data)) {
    std::cerr << "data folder " << o.data << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (!stderrIsJournal() && !logOpen(o.data + "/yarvo-server.log"))
    logf("log: cannot open {}/yarvo-server.log", o.data);

  // Signals are taken by the signal_set below, before the server says it
  // listens; until then a SIGTERM still ends the process the ordinary way.
  auto opened = openStore(o.db);
  if (opened.err) {
    logf("database: {}", opened.err.message());
    std::cerr << "database: " << opened.err.message() << "\n";
    return 1;
  }
  std::shared_ptr<Store> store = std::move(opened.value);
  // "user invite" builds its links on it.
  if (auto e = recordPublicURL(*store, o.publicURL)) logf("database: {}", e.message());
  // A new key only while nothing is sealed yet: one for stored seeds that
  // went missing would leave them unreadable, so the operator hears why.
  auto sealed = anyTotpSeeds(*store);
  if (sealed.err) {
    logf("database: {}", sealed.err.message());
    std::cerr << "database: " << sealed.err.message() << "\n";
    store->close();
    return 1;
  }
  auto key = sealKey::load(o.keyFile, !sealed.value);
  if (key.err) {
    logf("key file: {}", key.err.message());
    std::cerr << key.err.message() << "\n";
    store->close();
    return 1;
  }

  ioPool pool(static_cast<int>(std::max(2u, std::min(8u, std::thread::hardware_concurrency()))));
  frontTiming ft;
  ft.header = o.headTime;
  auto fr = front::listen(pool, o.listen, tlsFiles{o.tlsCert, o.tlsKey}, ft,
                          frontBounds{static_cast<std::size_t>(o.maxConns), static_cast<std::size_t>(o.connReserve)});
  if (fr.err) {
    logf("listen: {}", fr.err.message());
    std::cerr << "listen: " << fr.err.message() << "\n";
    pool.stop();
    store->close();
    return 1;
  }
  acctConfig ac;
  ac.publicURL = o.publicURL;
  const char* secret = std::getenv("YARVO_OIDC_SECRET");
  ac.oidc = oidcConfig{o.issuer, o.clientID, secret ? secret : ""};
  ac.oidcName = o.oidcName;
  ac.local = o.localAccounts;
  ac.signup.open = o.openSignup;
  ac.signup.perDay = o.signupsPerDay;
  ac.key = std::make_shared<const sealKey>(key.value);
  ac.limits.finish = static_cast<int>(std::min<std::int64_t>(o.signinFinishes, 1 << 30));
  ac.trusted = o.trusted;
  // Said on the terminal too: whoever starts the server by hand must learn
  // it before a user finds out.
  std::string noSignin;
  if (!o.localAccounts && o.clientID.empty()) {
    noSignin = "No sign-in is set up: this server has neither its own accounts (-local-accounts) nor an OpenID "
               "provider (-oidc-client-id). Start it with -local-accounts and add a user with "
               "\"yarvo-server user add NAME\".";
  } else if (o.localAccounts && o.clientID.empty() && !o.openSignup) {
    auto n = localUserCount(*store);
    if (!n.err && n.value == 0)
      noSignin = "No sign-in is set up: this server has no users yet. Add one with \"yarvo-server user add NAME\" "
                 "(it asks for the password), then sign in from Yarvo with that name.";
  }
  if (!noSignin.empty()) {
    logf("acct: {}", noSignin);
    std::cerr << noSignin << std::endl;
  }
  auto acct = std::make_shared<acctService>(ac, store);

  std::unique_ptr<stunServer> stun;
  coordConfig cc;
  cc.prefix = ac.prefix;
  cc.trusted = o.trusted;
  cc.limits.relayQueueBytes = static_cast<std::size_t>(o.relayQueueBytes);
  cc.limits.relayQueue = static_cast<std::size_t>(o.relayQueueFrames);
  cc.t.relayWrite = std::chrono::seconds(o.relayWriteSeconds);
  cc.limits.nodesPerAccount = static_cast<int>(std::min<std::int64_t>(o.accountNodes, 1 << 30));
  cc.limits.newKeysPerAccount = static_cast<int>(std::min<std::int64_t>(o.accountNewKeys, 1 << 30));
  cc.t.addrHold = std::chrono::hours(24 * std::min<std::int64_t>(o.addressHoldDays, 100000));
  cc.limits.addrCandidates = static_cast<int>(std::min<std::int64_t>(o.addressTries, 1 << 20));
  cc.limits.lookups = static_cast<int>(std::min<std::int64_t>(o.nodeLookups, 1 << 30));
  cc.limits.accountLookups = static_cast<int>(std::min<std::int64_t>(o.accountLookups, 1 << 30));
  cc.t.unconfirmed = std::chrono::seconds(o.lookupConfirmSeconds);
  if (store->engine() == sqlEngine::postgresql) cc.pgURL = o.db;
  if (o.stun != "off") {
    stunLimits sl;
    sl.perSecond = o.stunRate;
    auto su = stunServer::listen(pool.first(), o.stun, sl);
    if (su.err && !o.stunGiven) {
      // Another server on this machine holds the default port: nodes still
      // work without STUN (relayed), so this one runs on.
      logf("stun: {} (running without STUN; give -stun ADDR or -stun off)", su.err.message());
    } else if (su.err) {
      logf("stun: {}", su.err.message());
      std::cerr << "stun: " << su.err.message() << "\n";
      fr.value->stop();
      pool.stop();
      store->close();
      return 1;
    }
    stun = std::move(su.value);
  }
  if (stun) {
    // Nodes ask the host they know us by when we listen on every address.
    std::string host = o.stun.substr(0, o.stun.rfind(':'));
    if (host.empty() || host == "0.0.0.0" || host == "[::]") {
      httpServer pub;
      std::string rest, why;
      parseHTTPServer(o.publicURL, pub, rest, why);  // checked with the options
      host = pub.host;
    }
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    cc.stun.push_back(host + ":" + std::to_string(stun->port()));
  }
  auto coord = std::make_shared<coordService>(cc, store);
  if (auto e = coord->start(pool.first())) {
    logf("coord: {}", e.message());
    std::cerr << "coord: " << e.message() << "\n";
    fr.value->stop();
    pool.stop();
    store->close();
    return 1;
  }
  relayConfig rc;
  rc.prefix = ac.prefix;
  rc.trusted = o.trusted;
  if (!o.roomDomain.empty()) {
    rc.origin.domain = o.roomDomain;
    rc.origin.scheme = o.publicURL.rfind("https://", 0) == 0 ? "https" : "http";
  }
  rc.t.head = o.headTime;
  rc.t.bodyGap = o.bodyGap;
  rc.limits.bodyRate = o.bodyRate;
  rc.limits.bodyFree = o.bodyFree;
  rc.limits.streamsPerRoom = o.roomStreams;
  rc.limits.keptStreams = o.keptStreams;
  rc.limits.groupStreams = o.groupStreams;
  rc.limits.blockStreams = o.blockStreams;
  rc.limits.connsPerAddress = static_cast<int>(o.addressConns);
  if (!o.relayKeys.empty()) {
    auto keys = readRelayKeys(o.relayKeys);
    if (keys.err) {
      logf("relay: {}", keys.err.message());
      std::cerr << keys.err.message() << "\n";
      fr.value->stop();
      coord->stop();
      pool.stop();
      store->close();
      return 1;
    }
    rc.keys = std::move(keys.value);
  }
  rc.rooms.onlineMax = o.roomsOnline;
  rc.rooms.claimedMax = o.roomsClaimed;
  rc.rooms.unused = std::chrono::hours(24) * o.roomsUnusedDays;
  auto relay = std::make_shared<relayService>(rc, store);
  // "user del" on another machine or process: what the account's PCs hold
  // open here ends at once. (SQLite has one instance and no such channel.)
  std::unique_ptr<sqlListener> accountsEnded;
  if (store->engine() == sqlEngine::postgresql) {
    auto l = listenForEndedAccounts(o.db, coord, relay);
    if (l.err) logf("acct: no listener for ended accounts: {}", l.err.message());
    accountsEnded = std::move(l.value);
  }
  healthSource health;
  health.trusted = o.trusted;
  // Weak: the front holds the router, which must not hold the front.
  health.counts = [wf = std::weak_ptr<front>(fr.value), wr = std::weak_ptr<relayService>(relay)] {
    nlohmann::json j;
    if (auto f = wf.lock()) j["connections"] = {{"open", f->connections()}, {"bound", f->bound()}};
    if (auto r = wr.lock()) j["relay"] = {{"rooms", r->rooms()}, {"connections", r->connections()}};
    return j;
  };
  fr.value->serve(newRouter(acct, ac.prefix, coord, std::move(health)), eitherWS(coord->relay(), relay->host()),
                  relay->phones());
  logf("yarvo-server {} on {} ({}), database {}, phone rooms {}", o.publicURL, fr.value->address(),
       o.tlsCert.empty() ? "http" : "https", store->engine() == sqlEngine::sqlite ? "sqlite" : "postgresql",
       rc.origin.on() ? rc.origin.url("ROOM") : o.publicURL + rc.prefix + "/p/ROOM/ (relay keys only)");
  // Taken before the line that says it is ready: whoever starts the server
  // may stop it as soon as it reads that line, and must get a clean stop.
  std::promise<int> gotSignal;
  asio::signal_set sigs(pool.first(), SIGINT, SIGTERM);
  sigs.async_wait([&](const error_code& ec, int sig) {
    if (!ec) gotSignal.set_value(sig);
  });
  std::cout << "listening on " << fr.value->address() << std::endl;

  auto stop = std::make_shared<Signal>(pool.first());
  spawnDetached(pool.first(), purgeLoop(store, stop));
  spawnDetached(pool.first(), roomSweepLoop(relay, rc.rooms.sweepEvery, stop));
  spawnDetached(pool.first(), limitsLog(stop));
  int sig = gotSignal.get_future().get();
  logf("stopping on signal {}", sig);
  fr.value->stop();
  stop->fire();
  if (accountsEnded) accountsEnded->stop();
  coord->stop();
  relay->stop();
  if (stun) stun->stop();
  if (!fr.value->drain(std::chrono::seconds(5))) logf("stopping: requests still open after 5 s");
  if (!coord->drain(std::chrono::seconds(2))) logf("stopping: relay connections still open after 2 s");
  if (!relay->drain(std::chrono::seconds(2))) logf("stopping: relayed phone connections still open after 2 s");
  pool.stop();
  pool.wait();
  store->close();
  logf("stopped");
  return 0;
}
