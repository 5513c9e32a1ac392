#pragma once
// Phone mode: a small web server of its own on every interface that hands a
// phone's browser the phone page, lets it in with a six-digit PIN or the
// phone password, and streams the screen to one phone at a time over
// "/pws", taking its touch and key input back on the same socket.
//
// One phoneMode lives for the whole run (App::phone); phone mode itself is
// switched on and off any number of times. The UI switches it, renews the
// PIN, ends the phone session and reads its state for the home page.
//
// Locks: `mu_` guards everything that changes while on (the server, PIN,
// token, session, the login guard, the relay link). Held only for short
// reads and writes. Lock order: mu_, then the locks behind phoneDeps (App::mu,
// the host's lock), the QR cache's lock; nothing takes mu_ while holding those.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phone/login.h"
#include "phone/relay_link.h"
#include "platform/platform.h"
#include "routes/http.h"
#include "routes/routes.h"
#include "routes/uifs.h"
#include "task/iopool.h"
#include "task/task.h"

namespace yarvo {

class phoneServer;
class phoneSess;

using namespace std::chrono_literals;

inline constexpr int kDefaultPhonePort = 7402;
// The device cookie a phone gets at a right login: random, so a phone that
// brings it back has logged in here before.
inline constexpr const char* kPhoneCookie = "yarvo_phone";
inline constexpr std::size_t kKnownPhones = 16;

struct phoneTiming {
  Clock::duration header = 10s;        // request header time-out of the phone server
  Clock::duration shutdown = 2s;       // requests in progress at switch-off
  Clock::duration wrongPause = 300ms;  // after every wrong login
  loginRules login;
  // screen session
  Clock::duration pace = 80ms;         // least time between two grabs
  Clock::duration ackWait = 10s;
  Clock::duration grabRetry = 500ms;
  // While following the screen's change signal, every tile is still looked
  // at this often, for changes the platform does not report.
  Clock::duration screenCheck = 1s;
  relayTiming relay;
};

// What phone mode uses of the rest of the program, handed in where the
// program's objects are built, so that phone mode sees nothing else of it.
// Tests fill in what they use; a member left empty acts as "no" (no phone
// password, no control, no account, no notice). Every member may be called
// from any thread and must not call back into phone mode.
struct phoneDeps {
  std::function<std::string()> name;  // this PC's name, shown on the phone; read at every use
  std::function<bool()> hasPass;  // a phone password is set
  // pw is the phone password. A key derivation: called off the I/O threads.
  std::function<bool(const std::string& pw)> checkPass;
  // Sets (empty: clears) the phone password and renews the relay room; the
  // error is a sentence for the user. Called off the I/O threads.
  std::function<Error(const std::string& pw)> setPass;
  std::function<std::string()> room;  // the relay room; empty without a phone password
  std::function<void(bool on)> keepOn;  // remembers the switch for the next start (a file write)
  int port = kDefaultPhonePort;  // the stored phone port; YARVO_PHONE_PORT goes before it
  std::function<void(int port)> keepPort;  // remembers a chosen phone port (a file write)
  std::function<bool()> control;  // the host lets the other side control this PC
  std::function<std::string()> accountToken;  // the relay's credentials; empty when signed out
  std::function<std::string()> relay;  // the relay's base URL, read as each link starts; none: relayURL()
  std::function<void(const std::string& title, const std::string& text)> notify;  // a desktop notice
  std::atomic<std::uint64_t>* inputs = nullptr;  // counts the phone's input messages for the UI
};

// The phone server's request handler: the header has been read from s;
// `remote` is the caller's address ("ip:port", "[v6]:port", or what the
// relay reports). True to serve another request on the connection.
// `hijack` is called when the connection is taken over by a WebSocket, so
// a graceful stop does not wait for it.
struct phoneReq {
  beast::tcp_stream& s;
  beast::flat_buffer& buf;
  headerParser& p;
  std::string remote;
  std::function<void()> hijack;
  bool viaRelay = false;  // came through the relay (https when its link is)
};

class phoneMode : public std::enable_shared_from_this<phoneMode> {
 public:
  phoneMode(phoneDeps deps, Platform plat, Executor ex, ExecutorPicker pick, const uiFS& files, phoneTiming t);
  ~phoneMode();

  Error Set(bool on);
  // Chooses the port; while on, the listener moves to it (the old one stays
  // when the new port cannot be opened). The error is a sentence for the user.
  Error SetPort(int port);
  // Also forgets the phones that logged in before and ends a pause.
  void NewPIN();
  // The phone password was set, changed or removed: the phones that logged
  // in before are forgotten too.
  void ForgetPhones();
  void Relink();
  void End();
  nlohmann::json state();
  bool checkToken(std::string_view t);
  bool controlOn();

  int port() const { return port_.load(); }
  bool on();
  // Serves one request of the phone side (the port and, later, the relay).
  awaitable<bool> handle(phoneReq r);

  // Replaces the phone password check, for tests that count or slow the
  // checks. Set before switching on.
  void setPassCheck(std::function<bool(const std::string&)> check) { deps_.checkPass = std::move(check); }

  // For the session: the running one is cleared if it still is `s`.
  void clearSess(const std::shared_ptr<phoneSess>& s);

  const phoneDeps& deps() const { return deps_; }
  const Platform& platform() const { return plat_; }
  const phoneTiming& timing() const { return t_; }
  Executor executor() const { return ex_; }
  ExecutorPicker picker() const { return pick_; }
  // "/pws" requests still at work (their closing included), for tests that
  // must not tear the platform down under one.
  int sessionsRunning() const { return running_.load(); }
  // Only for tests: the current PIN and token (empty while off).
  std::string pinForTest();
  std::string tokenForTest();
  // PINs compared since this phoneMode was made, for tests.
  std::uint64_t pinChecksForTest();

 private:
  awaitable<bool> login(phoneReq& r);
  awaitable<bool> pws(phoneReq& r);
  // A new PIN only, after too many wrong PINs across all addresses.
  void redrawPINLocked();
  // The request's device cookie names a phone that logged in before.
  bool knownLocked(std::string_view cookie);
  // A login was right: the device cookie to set (the one sent, when known).
  std::string rememberLocked(std::string_view cookie);

  phoneDeps deps_;
  Platform plat_;
  Executor ex_;
  ExecutorPicker pick_;
  const uiFS& files_;
  phoneTiming t_;
  const bool portFromEnv_;  // YARVO_PHONE_PORT holds the port for this run
  std::atomic<int> port_;
  std::atomic<int> running_{0};
  std::mutex setMu_;  // one switch at a time; taken before mu_, never inside it

  std::mutex mu_;
  bool on_ = false;
  std::string pin_, token_;
  std::shared_ptr<phoneServer> srv_;
  std::shared_ptr<phoneSess> sess_;
  loginGuard guard_;
  std::shared_ptr<relayLink> relay_;
  std::string pinNote_;  // why the PIN changed by itself, for the home page
  // SHA-256 of the device cookies of phones that logged in, newest last, at
  // most kKnownPhones. Only hashes: a copy of this memory lets nobody pass
  // as a known phone. Kept across switching off and on.
  std::deque<std::string> known_;
  std::uint64_t pinChecks_ = 0;

  friend awaitable<void> runPhoneSession(std::shared_ptr<phoneMode> pm, std::shared_ptr<phoneSess> s,
                                         beast::tcp_stream* stream, http::request<http::empty_body> req);
};

// The port: "YARVO_PHONE_PORT" when it holds a positive decimal integer
// (up to 65535), else `fallback`.
int phonePortFromEnv(int fallback = kDefaultPhonePort);
// The sentence for a phone port that cannot be opened.
std::string phonePortBusyText(int port);
inline constexpr const char* kPhonePortRange = "The phone port must be a whole number from 1 to 65535.";

// Phone mode, off. `pick` places each phone connection on an I/O context.
std::shared_ptr<phoneMode> newPhone(phoneDeps deps, Platform plat, Executor ex, ExecutorPicker pick,
                                    const uiFS& files = embeddedUI(), phoneTiming t = {});

// The UI routes "/api/phone", "/api/phoneport", "/api/phonepass", "/api/phonepin", "/api/phoneend".
std::vector<std::pair<std::string, apiRoute>> phoneRoutes(std::shared_ptr<phoneMode> pm);

// The local-network links: "http://" + IPv4 + ":" + port for every usable
// address, in the system's interface order.
std::vector<std::string> phoneURLs(int port);

struct ifaceAddr {
  std::string name;
  bool up = false, loopback = false;
  // The address in network byte order, when it is IPv4 or IPv4-mapped IPv6.
  bool hasV4 = false;
  std::uint32_t v4 = 0;
};
// The filter of phoneURLs over a list of interface addresses, for tests.
std::vector<std::string> phoneURLsOf(const std::vector<ifaceAddr>& addrs, int port);

// The link (one trailing "/" dropped) + "/#p=" + PIN.
std::string phoneQRText(std::string_view link, std::string_view pin);
// The QR data URL of the link with the PIN; empty when no QR code holds it.
std::string phoneQR(std::string_view link, std::string_view pin);
// Entries in the QR cache, for tests.
std::size_t qrCacheSize();

// The login object as "/papi/login" reads it: "pin" (trimmed) and "pass",
// keys in any letter case, anything but a string (or a body that is no
// JSON object) counting as empty.
struct loginBody {
  std::string pin, pass;
};
loginBody parseLogin(std::string_view body);

// The Set-Cookie value of a device cookie: host-only (no Domain), HttpOnly,
// SameSite=Strict, for a year; Secure when the page came over https. No
// Path: the browser scopes it to the login's own folder, which under a
// relay's "/r/p/ROOM/" is the room's alone.
std::string phoneCookieHeader(std::string_view value, bool secure);
// The value of cookie `name` in a Cookie header; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);

// The host part of a remote address ("[::1]:5" -> "::1"); an IPv4-mapped
// IPv6 host becomes its IPv4 form. A text without a port stays as it is.
std::string reqIP(std::string_view remote);

}  // namespace yarvo
