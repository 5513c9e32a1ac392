#pragma once
// An in-memory secret store for tests: sealing is reversible without any
// keyring, but the sealed bytes never contain the plain ones, and the test
// can make the keyring unavailable or the sealed bytes unreadable.
#include <atomic>

#include "platform/secrets.h"

namespace yarvo {

class fakeSecretStore final : public secretStore {
 public:
  sealResult protect(std::string_view plain) override;
  sealResult unprotect(std::string_view sealed) override;

  std::atomic<bool> unavailable{false};  // as a keyring that is locked or not running
  std::atomic<bool> broken{false};       // every unprotect fails as bytes sealed elsewhere would
  std::atomic<int> calls{0};
};

}  // namespace yarvo
