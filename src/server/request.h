#pragma once
// Readers of the parts of a request that come from outside: the query
// string, the Authorization header and the finish call's JSON body. They
// take any bytes and never throw; what they cannot read comes back empty.
#include <map>
#include <string>
#include <string_view>

#include "server/front.h"

namespace yarvo::server {

struct query {
  std::map<std::string, std::string> kv;
  std::string get(const std::string& k) const {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  }
  bool has(const std::string& k) const { return kv.count(k) != 0; }
};

// The decoded key/value pairs after the target's "?".
query parseQuery(std::string_view target);

// The value of the cookie `name` in the request's Cookie headers; empty
// without one.
std::string cookieOf(const httpRequest& req, const std::string& name);

// The token of an "Authorization: Bearer ..." header; empty without one.
std::string bearer(const httpRequest& req);

struct finishBody {
  std::string code, verifier;
};
// Fields that are missing or not strings stay empty.
finishBody readFinish(std::string_view body);

}  // namespace yarvo::server
