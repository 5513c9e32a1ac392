#pragma once
// Keeping a small secret (the account token) on this PC so that only this
// user can read it back: the settings file holds the sealed bytes, never the
// secret itself.
//
// One store per data folder. Windows seals with the data-protection API for
// the current user. Linux seals with AES-256-GCM under a random key that
// lives in the freedesktop Secret Service, one key per data folder (an
// attribute holds the folder's real path), so two instances with their own
// folders never overwrite each other's key.
//
// Callers: the account code, at start-up and after a sign-in. Both calls may
// block on a D-Bus round trip or a keyring prompt, so they run on the
// blocking pool (or before the I/O threads start), never on an I/O thread.
// A store may be used from several threads, one call at a time or at once.
//
// A failure says which kind it is: `unavailable` when the keyring could not
// be asked at all (not running, locked, no default collection), which says
// nothing about the sealed bytes and must not cost the user a saved
// sign-in; otherwise the bytes really could not be sealed or opened.
#include <memory>
#include <string>
#include <string_view>

#include "task/error.h"

namespace yarvo {

struct sealResult {
  std::string value;  // sealed or opened bytes
  Error err;
  bool unavailable = false;  // only with err: the keyring could not be reached or is locked
};

class secretStore {
 public:
  virtual ~secretStore() = default;
  // Empty input fails with "empty".
  virtual sealResult protect(std::string_view plain) = 0;
  virtual sealResult unprotect(std::string_view sealed) = 0;
};

// The platform's store for the data folder dir.
std::shared_ptr<secretStore> newSecretStore(const std::string& dataDir);

}  // namespace yarvo
