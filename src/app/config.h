#pragma once
// The persisted settings, "config.json" in the data folder. Every change is
// saved the moment it is made; nothing is written at exit.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace yarvo {

struct Config {
  std::string ID;          // "id": nine digits, made once
  std::string Name;        // "name": shown to the other side
  std::string ControlURL;  // "control_url": overlay coordination server; empty = built-in default
  std::string RelayURL;    // "relay_url": the Yarvo server's relay (and account service); empty = built-in default
  std::string AuthKey;     // "auth_key": kept as read
  std::string PassSalt;    // "pass_salt": hex
  std::string PassHash;    // "pass_hash": hex; a fixed password is set exactly when this is not empty
  bool Background = false;    // "background": start at login, hidden in the tray
  std::string PhonePassSalt;  // "phone_pass_salt"
  std::string PhonePassHash;  // "phone_pass_hash"
  std::string PhoneRoom;      // "phone_room": relay room, renewed with every phone password
  bool PhoneOn = false;       // "phone_on"
  int PhonePort = 7402;       // "phone_port": 1-65535; left out when 7402
  std::string AcctTok;        // "acct_tok": protected account token, base64
  std::string AcctEmail;      // "acct_email"
  std::string AcctName;       // "acct_name"

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kConfigFile = "config.json";

// The file's exact text: keys in field order, empty, off and default values
// left out (except id and name), two-space indent, no final line feed.
std::string configText(const Config& c);

// Fills c from the file's text. Known keys of the right type are taken even
// when others are wrong; false when the text was not a clean settings object.
bool decodeConfig(std::string_view text, Config& c, std::string* why = nullptr);

// Writes "config.json" in dataDir; the caller decides whether a failure
// matters (it never does for the settings: they stay in force in memory).
bool saveConfig(const std::string& dataDir, const Config& c);

// Saves the settings as App hands them over: each snapshot is taken under
// App's lock with the next sequence number and saved after the lock is let
// go, so several changes may race here. One save runs at a time, and a
// snapshot older than one already saved is skipped (the newer one holds
// its change too), so the file never goes back to an older state. Every
// save returns once its snapshot or a newer one has been written (or has
// failed, which leaves the settings in force in memory).
class configWriter {
 public:
  explicit configWriter(std::string dataDir) : dir_(std::move(dataDir)) {}
  void save(const Config& c, std::uint64_t seq);

 private:
  const std::string dir_;
  std::mutex mu_;
  std::uint64_t saved_ = 0;  // mu_: the newest sequence number written or tried
};

// Reads and completes the settings (a new ID when the stored one is not
// nine characters, the host name when the name is empty) and writes them
// back when it completed something. A file that does not decode is kept as
// "config.json.bad" first, so a stray edit never silently costs the ID and
// the stored password hashes.
Config loadConfig(const std::string& dataDir);

}  // namespace yarvo
