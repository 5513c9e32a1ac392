#pragma once
// acctNet: the network outside the direct test mode. Offline until the
// account's network key has brought an overlay node up, then every call
// goes to that node; offline again at sign-out.
//
// The generation counter makes the newest action win: every bring-up and
// every detach raises it, a bring-up whose generation is no longer current
// gives up at its next check, and a node finished by an older bring-up is
// closed instead of installed. Its lock is its own and is never held
// together with App's, nor across a call into the node.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/network.h"
#include "network/tsnet.h"

namespace yarvo {

inline constexpr const char* kSignedOutText = "Signed out - sign in to go online";
inline constexpr const char* kDialSignedOut = "Sign in to your Yarvo account first (Account, on the left).";

class acctNet : public network {
 public:
  awaitable<Result<StreamPtr>> Dial(std::string id, Clock::time_point deadline, Signal* cancel) override;
  // Hosting goes through goOnline, never through here.
  Result<ListenerPtr> Listen() override;
  std::string Path(const std::string& id) override;
  NetStatus Status() override;
  std::string Refusal(const std::string& id) override { return idRefusal(id); }

  std::shared_ptr<overlayNode> get();
  // Sets the status line for bring-up gen; a sign-out (or another bring-up)
  // since then owns the line, so a stale call changes nothing.
  bool setText(std::uint64_t gen, std::string t);
  // Takes the node away, raises the generation and says signed out (or
  // text); the node is closed after the lock is let go.
  void detach(std::string text = kSignedOutText);
  // detach without the close: the caller lets the node leave first.
  std::shared_ptr<overlayNode> take(std::string text = kSignedOutText);

  // A bring-up's start: nullopt when a node is installed already, else the
  // new generation.
  std::optional<std::uint64_t> begin();
  bool current(std::uint64_t gen);
  // Installs node when gen is still current; false (and nothing kept) otherwise.
  bool install(std::uint64_t gen, std::shared_ptr<overlayNode> node);

 private:
  std::mutex mu_;
  std::shared_ptr<overlayNode> inner_;  // mu_
  std::uint64_t gen_ = 0;               // mu_
  std::string text_ = kSignedOutText;   // mu_
};

std::shared_ptr<acctNet> newAcctNet();

}  // namespace yarvo
