#include "proto/json.h"

#include <cmath>
#include <limits>

namespace yarvo {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const nlohmann::json* jfield(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) return &*it;
  return nullptr;
}

std::string jstr(const nlohmann::json& obj, std::string_view key) {
  auto* v = jfield(obj, key);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

long long jint(const nlohmann::json& obj, std::string_view key) {
  auto* v = jfield(obj, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? 0 : static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 2^63 is exactly representable; anything at or past it would overflow.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
    return static_cast<long long>(d);
  }
  return 0;
}

double jnum(const nlohmann::json& obj, std::string_view key) {
  auto* v = jfield(obj, key);
  if (!v || !v->is_number()) return 0;
  return v->get<double>();
}

bool jbool(const nlohmann::json& obj, std::string_view key) {
  auto* v = jfield(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

Result<nlohmann::json> parseObject(std::string_view body) {
  auto v = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_discarded()) return {nlohmann::json(), Error::of("invalid json")};
  if (!v.is_object()) return {nlohmann::json(), Error::of("json body is not an object")};
  return {std::move(v), Error::none()};
}

Result<nlohmann::json> parseObject(std::span<const std::uint8_t> body) {
  return parseObject(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::string compactJSON(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace yarvo
