#pragma once
// Calls to the account server: one HTTP(S) request per call on a
// connection of its own, with one deadline over the whole exchange
// (http/client.h).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "task/error.h"
#include "task/task.h"

namespace yarvo {

// Most of an answer's body that is read; a longer body counts as unreadable.
inline constexpr std::size_t kMaxAnswerBody = 65536;

inline constexpr const char* kNoServer = "No internet or the Yarvo server cannot be reached";
inline constexpr const char* kUnreadable = "Yarvo server sent an answer Yarvo could not read";

struct acctReply {
  int status = 0;  // 0 when no answer came
  Error err;
  // The answer's wanted keys (matched regardless of letter case), "" when missing.
  std::map<std::string, std::string> fields;
  // The whole 200 answer when it is a JSON object (for values that are not strings).
  nlohmann::json body;
  std::string get(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  }
};

// One call: method and path under base ("http://127.0.0.1:7480/r/acct"),
// "Bearer" authorization when token is not empty, a JSON body when given.
// With `want` the 200 answer is decoded as an object whose string values
// under those keys land in fields. Never throws.
awaitable<acctReply> acctCall(std::string base, std::string method, std::string path, std::string token,
                              std::optional<nlohmann::json> body, std::vector<std::string> want,
                              Clock::duration timeout);

}  // namespace yarvo
