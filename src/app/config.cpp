#include "app/config.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/secret.h"
#include "log/log.h"
#include "platform/paths.h"

namespace yarvo {

namespace {

using ojson = nlohmann::ordered_json;

// One table in file order; flags sit between the texts, so each entry says
// which kind it is.
struct field {
  const char* key;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
  bool always = false;
  int Config::*port = nullptr;
};

// What a port field holds when its key is absent; the file leaves it out.
const int kPortDefault = Config{}.PhonePort;

const field kFields[] = {
    {"id", &Config::ID, nullptr, true},
    {"name", &Config::Name, nullptr, true},
    {"control_url", &Config::ControlURL},
    {"relay_url", &Config::RelayURL},
    {"auth_key", &Config::AuthKey},
    {"pass_salt", &Config::PassSalt},
    {"pass_hash", &Config::PassHash},
    {"background", nullptr, &Config::Background},
    {"phone_pass_salt", &Config::PhonePassSalt},
    {"phone_pass_hash", &Config::PhonePassHash},
    {"phone_room", &Config::PhoneRoom},
    {"phone_on", nullptr, &Config::PhoneOn},
    {"phone_port", nullptr, nullptr, false, &Config::PhonePort},
    {"acct_tok", &Config::AcctTok},
    {"acct_email", &Config::AcctEmail},
    {"acct_name", &Config::AcctName},
};

std::string joinPath(const std::string& dir, const char* name) {
  // An empty folder gives the bare file name, which means the current directory.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal and does not set bad(); a read error does.
  return !in.bad();
}

}  // namespace

std::string configText(const Config& c) {
  ojson j = ojson::object();
  for (const auto& f : kFields) {
    if (f.text) {
      const auto& v = c.*f.text;
      if (f.always || !v.empty()) j[f.key] = v;
    } else if (f.port) {
      if (c.*f.port != kPortDefault) j[f.key] = c.*f.port;
    } else if (c.*f.flag) {
      j[f.key] = true;
    }
  }
  // A host name that is not valid UTF-8 must not make saving throw.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

bool decodeConfig(std::string_view text, Config& c, std::string* why) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    if (why) *why = "not valid JSON";
    return false;
  }
  if (!j.is_object()) {
    if (why) *why = "not a JSON object";
    return false;
  }
  bool clean = true;
  for (const auto& f : kFields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (f.text && it->is_string()) {
      c.*f.text = it->get<std::string>();
    } else if (f.flag && it->is_boolean()) {
      c.*f.flag = it->get<bool>();
    } else if (f.port && it->is_number_integer() && it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= 65535) {
      c.*f.port = it->get<int>();
    } else {
      clean = false;
      if (why) *why = std::string("wrong type for \"") + f.key + "\"";
    }
  }
  return clean;
}

bool saveConfig(const std::string& dataDir, const Config& c) {
  // An Error tests true when something failed, hence the negation.
  return !writeFileAtomic(joinPath(dataDir, kConfigFile), configText(c));
}

void configWriter::save(const Config& c, std::uint64_t seq) {
  // Held through the write as well, so two saves cannot overlap and the number check stays valid
  // until the file is written.
  std::lock_guard lk(mu_);
  if (seq <= saved_) return;
  // Counted as saved even when the write fails: an older snapshot landing
  // after it would be a step back.
  saved_ = seq;
  saveConfig(dir_, c);
}

Config loadConfig(const std::string& dataDir) {
  Config c;
  std::string text;
  auto path = joinPath(dataDir, kConfigFile);
  // A file that is missing or cannot be read leaves the defaults in place, so a first start goes
  // straight on to making an ID.
  if (readFile(path, text)) {
    std::string why;
    if (!decodeConfig(text, c, &why)) {
      auto bad = path + ".bad";
      if (auto err = writeFileAtomic(bad, text))
        logf("config: {} does not decode ({}) and could not be kept: {}", path, why, err.message());
      else
        logf("config: {} does not decode ({}); kept it as {}", path, why, bad);
    }
  }
  bool changed = false;
  // Just the length is tested. An ID of the wrong type was not taken, so it is empty here and gets
  // replaced.
  if (c.ID.size() != 9) {
    c.ID = randDigits(9);
    changed = true;
  }
  if (c.Name.empty()) {
    c.Name = hostName();
    // An empty host name gives nothing new to save, but a change already noted for the ID must
    // survive.
    changed = !c.Name.empty() || changed;
  }
  if (changed) saveConfig(dataDir, c);
  return c;
}

}  // namespace yarvo
