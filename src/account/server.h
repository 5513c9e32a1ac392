#pragma once
// The Yarvo server this PC uses, as the Options page shows and sets it:
// the address a person types, the relay and coordination URLs the settings
// keep for it, the check that a Yarvo server answers there, and the words
// of the sign-in button from the server's own /r/acct/info.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "task/error.h"
#include "task/task.h"

namespace yarvo {

class account;

// What the settings keep for a server ("relay_url", "control_url"); both
// empty: the built-in default.
struct serverURLs {
  std::string relay;    // "wss://HOST[:PORT]/r"
  std::string control;  // "https://HOST[:PORT]/r"
};

inline constexpr const char* kServerFromEnv =
    "YARVO_RELAY chooses the Yarvo server for this start of Yarvo, so it cannot be changed here.";

// A typed address ("yarvo.example.com", "https://host:8443", "http://127.0.0.1:7480/r")
// as the settings keep it: no scheme means https, no path means "/r".
// Plain http (or ws) is taken for this PC's own loopback addresses only;
// the error is a sentence for the page.
Result<serverURLs> serverFromAddress(std::string_view typed);

// The address the page shows for a saved relay URL, "" for the built-in default.
std::string serverAddress(const std::string& relay);
// The built-in server's address, for the field's placeholder.
std::string defaultServerAddress();

// Whether a Yarvo server answers at u: /acct/info, or for an older server
// without it, /health. The value is the info answer (empty for an older
// server); the error is a sentence naming the address as typed.
awaitable<Result<nlohmann::json>> checkServer(serverURLs u, std::string shown, Clock::duration timeout);

// The name for "Sign in with NAME" from an info answer: the one OpenID
// way when the server has no accounts of its own; "" otherwise (plain
// "Sign in": the server's own page offers every way, or it names none).
std::string signInNameOf(const nlohmann::json& info);

// "/api/server" with {"address"}: {"ok": true} or {"error": sentence}.
awaitable<nlohmann::json> serverRoute(std::shared_ptr<account> a, nlohmann::json body);

}  // namespace yarvo
