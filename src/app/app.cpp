#include "app/app.h"

#include "app/pcname.h"
#include "app/secret.h"
#include "network/network.h"
#include "platform/shell.h"

namespace yarvo {

std::atomic<std::uint64_t> inputCount{0};

namespace {

// This limit counts bytes, the one below counts code points. Eight two-byte letters make 16 bytes
// and pass; thirty four-byte emoji make 120 bytes and are refused.
constexpr std::size_t kMaxPassBytes = 100;
constexpr std::size_t kMinPassChars = 8;

Error checkNewPass(const std::string& pw) {
  if (codePoints(pw) < kMinPassChars) return Error::of("Use at least 8 characters.");
  if (pw.size() > kMaxPassBytes) return Error::of("That password is too long.");
  return Error::none();
}

// A stored salt or key that is not valid hexadecimal, or a key of the wrong
// length, never matches.
bool matchesStored(const std::string& pw, const std::string& saltHex, const std::string& hashHex) {
  std::string salt, stored;
  if (!hexDecode(saltHex, salt) || !hexDecode(hashHex, stored)) return false;
  auto derived = deriveKey(pw, salt);
  // Both lengths are checked first, so constEq compares two keys of kKeyLen bytes and a truncated
  // stored key cannot match.
  if (derived.err || derived.value.size() != kKeyLen || stored.size() != kKeyLen) return false;
  return constEq(derived.value, stored);
}

struct storedPass {
  std::string saltHex, hashHex;
};

// A new salt and key for a non-empty password; slow, so never under mu.
Result<storedPass> newStoredPass(const std::string& pw) {
  if (auto err = checkNewPass(pw)) return {{}, err};
  auto salt = randomBytes(kSaltLen);
  // The key is derived from the raw salt and the hex form is for storage, so matchesStored has to
  // decode the salt before deriving.
  auto key = deriveKey(pw, salt);
  if (key.err) return {{}, key.err};
  return {{hexEncode(salt), hexEncode(key.value)}, Error::none()};
}

}  // namespace

// writer_ is given the member dataDir, as dir has been moved from by then. This works because
// dataDir is declared before writer_ and so is built first.
App::App(std::string dir, Config c) : dataDir(std::move(dir)), cfg(std::move(c)), writer_(dataDir) {}

std::string App::ID() const {
  std::lock_guard lk(mu);
  return cfg.ID;
}

std::string App::Reachable() const {
  if (net)
    if (auto addr = net->Address(); !addr.empty()) return addr;
  return ID();
}

void App::ChangeID(const std::string& id) {
  configSnap snap;
  std::shared_ptr<yarvo::tray> t;
  {
    std::lock_guard lk(mu);
    cfg.ID = id;
    snap = snapshotConfigLocked();
    t = tray;
  }
  saveSnapshot(snap);
  if (t) t->setID(Reachable());
}

std::string App::Name() const {
  std::lock_guard lk(mu);
  return cfg.Name;
}

Error App::SetName(const std::string& typed) {
  auto name = checkPCName(typed);
  if (name.err) return name.err;
  configSnap snap;
  {
    std::lock_guard lk(mu);
    cfg.Name = std::move(name.value);
    snap = snapshotConfigLocked();
  }
  saveSnapshot(snap);
  return Error::none();
}

std::string App::Password() const {
  std::lock_guard lk(mu);
  return pass;
}

void App::NewPassword() {
  auto p = randPass();
  std::lock_guard lk(mu);
  pass = std::move(p);
}

bool App::HasFixedPass() const {
  std::lock_guard lk(mu);
  return !cfg.PassHash.empty();
}

Error App::SetFixedPass(const std::string& pw) {
  // Stays empty for an empty password, so the assignments below clear the salt and the hash. A
  // password that is refused returns before cfg is touched.
  storedPass p;
  if (!pw.empty()) {
    auto made = newStoredPass(pw);
    if (made.err) return made.err;
    p = std::move(made.value);
  }
  configSnap snap;
  {
    std::lock_guard lk(mu);
    cfg.PassSalt = std::move(p.saltHex);
    cfg.PassHash = std::move(p.hashHex);
    snap = snapshotConfigLocked();
  }
  saveSnapshot(snap);
  return Error::none();
}

bool App::CheckPass(const std::string& pw) const {
  // No longer password can have been set, so refusing it here saves a slow derivation.
  if (pw.empty() || pw.size() > kMaxPassBytes) return false;
  std::string session, salt, hash;
  {
    std::lock_guard lk(mu);
    session = pass;
    salt = cfg.PassSalt;
    hash = cfg.PassHash;
  }
  // The session password is empty until one has been made, and an empty one must not open
  // anything.
  bool sessionMatch = !session.empty() && constEq(session, pw);
  if (hash.empty()) return sessionMatch;
  // Derived even when the session password matched, so the answer takes
  // the same time either way.
  bool fixedMatch = matchesStored(pw, salt, hash);
  return sessionMatch || fixedMatch;
}

bool App::HasPhonePass() const {
  std::lock_guard lk(mu);
  return !cfg.PhonePassHash.empty();
}

Error App::SetPhonePass(const std::string& pw) {
  storedPass p;
  // Left empty when the password is cleared, so the relay room goes away with it.
  std::string room;
  if (!pw.empty()) {
    auto made = newStoredPass(pw);
    if (made.err) return made.err;
    p = std::move(made.value);
    // A new phone password also moves the relay link, so an old link stops
    // working with it.
    room = newRoomName();
  }
  configSnap snap;
  {
    std::lock_guard lk(mu);
    cfg.PhonePassSalt = std::move(p.saltHex);
    cfg.PhonePassHash = std::move(p.hashHex);
    cfg.PhoneRoom = std::move(room);
    snap = snapshotConfigLocked();
  }
  saveSnapshot(snap);
  return Error::none();
}

bool App::CheckPhonePass(const std::string& pw) const {
  if (pw.empty() || pw.size() > kMaxPassBytes) return false;
  std::string salt, hash;
  {
    std::lock_guard lk(mu);
    salt = cfg.PhonePassSalt;
    hash = cfg.PhonePassHash;
  }
  if (hash.empty()) return false;
  return matchesStored(pw, salt, hash);
}

std::string App::PhoneRoom() const {
  std::lock_guard lk(mu);
  // A room name left in the settings without a phone password is not handed out.
  return cfg.PhonePassHash.empty() ? std::string() : cfg.PhoneRoom;
}

void App::setPhoneOn(bool on) {
  configSnap snap;
  {
    std::lock_guard lk(mu);
    cfg.PhoneOn = on;
    snap = snapshotConfigLocked();
  }
  saveSnapshot(snap);
}

int App::PhonePort() const {
  std::lock_guard lk(mu);
  return cfg.PhonePort;
}

void App::setPhonePort(int port) {
  configSnap snap;
  {
    std::lock_guard lk(mu);
    cfg.PhonePort = port;
    snap = snapshotConfigLocked();
  }
  saveSnapshot(snap);
}

bool App::Background() const {
  std::lock_guard lk(mu);
  return cfg.Background;
}

Error App::SetBackground(bool on) {
  // The entry is a file or registry write: done before taking the lock.
  if (auto err = setAutostart(on)) return err;
  configSnap snap;
  {
    std::lock_guard lk(mu);
    cfg.Background = on;
    snap = snapshotConfigLocked();
  }
  saveSnapshot(snap);
  return Error::none();
}

// Call with mu held, in the same section as the change. If change A gets number 7 and change B
// gets 8, snapshot 8 contains A as well, so skipping 7 when it arrives late loses nothing. Numbers
// start at 1, above the writer's initial 0.
App::configSnap App::snapshotConfigLocked() { return {cfg, ++cfgSeq_}; }

void App::saveSnapshot(const configSnap& s) { writer_.save(s.c, s.seq); }

void App::Notify(const std::string& title, const std::string& text) {
  std::shared_ptr<yarvo::tray> t;
  {
    std::lock_guard lk(mu);
    t = tray;
  }
  if (t) t->notify(title, text);
}

void App::Raise() {
  // Does nothing until the window has set its function.
  if (raise) raise();
}

}  // namespace yarvo
