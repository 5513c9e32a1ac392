#include "proto/messages.h"

#include <limits>

#include "proto/json.h"

namespace yarvo {

namespace {

// Our int fields: a number outside int's range cannot be meant, so it reads
// as zero like a value of the wrong type.
int jint32(const nlohmann::json& j, std::string_view key) {
  long long v = jint(j, key);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

// A list of words; a value that is not a list, and items that are not
// strings, read as nothing.
std::vector<std::string> jwords(const nlohmann::json& j, std::string_view key) {
  std::vector<std::string> out;
  auto* v = jfield(j, key);
  if (!v || !v->is_array()) return out;
  for (const auto& w : *v)
    if (w.is_string()) out.push_back(w.get<std::string>());
  return out;
}

}  // namespace

std::string osWord(std::string_view os) {
  if (os == "windows" || os == "linux") return std::string(os);
  return "";
}

nlohmann::json encode(const helloMsg& m) {
  nlohmann::json j = {{"ver", m.Ver}, {"name", m.Name}, {"id", m.ID}, {"pass", m.Pass}};
  if (!m.OS.empty()) j["os"] = m.OS;
  if (!m.Caps.empty()) j["caps"] = m.Caps;
  return j;
}

nlohmann::json encode(const helloOK& m) {
  nlohmann::json j = {{"w", m.W}, {"h", m.H}, {"name", m.Name}, {"display", m.Display}};
  if (m.Displays != 0) j["displays"] = m.Displays;
  if (!m.OS.empty()) j["os"] = m.OS;
  if (!m.Caps.empty()) j["caps"] = m.Caps;
  return j;
}

nlohmann::json encode(const inputMsg& m) {
  return {{"t", m.T}, {"x", m.X}, {"y", m.Y}, {"b", m.B}, {"d", m.D}, {"code", m.Code}};
}

nlohmann::json encode(const fileStart& m) { return {{"id", m.ID}, {"name", m.Name}, {"size", m.Size}}; }

Result<helloMsg> decodeHello(std::string_view body) {
  auto p = parseObject(body);
  if (!p.ok()) return {{}, p.err};
  const auto& j = p.value;
  helloMsg m{jint32(j, "ver"), jstr(j, "name"), jstr(j, "id"), jstr(j, "pass")};
  m.OS = osWord(jstr(j, "os"));
  m.Caps = jwords(j, "caps");
  return {std::move(m), Error::none()};
}

Result<helloOK> decodeHelloOK(std::string_view body) {
  auto p = parseObject(body);
  if (!p.ok()) return {{}, p.err};
  const auto& j = p.value;
  helloOK m{jint32(j, "w"), jint32(j, "h"), jstr(j, "name"), jint32(j, "displays"), jint32(j, "display")};
  m.OS = osWord(jstr(j, "os"));
  m.Caps = jwords(j, "caps");
  return {std::move(m), Error::none()};
}

Result<inputMsg> decodeInput(std::string_view body) {
  auto p = parseObject(body);
  if (!p.ok()) return {{}, p.err};
  const auto& j = p.value;
  return {inputMsg{jstr(j, "t"), jnum(j, "x"), jnum(j, "y"), jint32(j, "b"), jint32(j, "d"), jstr(j, "code")},
          Error::none()};
}

Result<fileStart> decodeFileStart(std::string_view body) {
  auto p = parseObject(body);
  if (!p.ok()) return {{}, p.err};
  const auto& j = p.value;
  // A transfer number outside 32 bits cannot be one we would send, so it
  // reads as zero like any other value of the wrong type.
  long long id = jint(j, "id");
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) id = 0;
  return {fileStart{static_cast<std::uint32_t>(id), jstr(j, "name"), jint(j, "size")}, Error::none()};
}

}  // namespace yarvo
