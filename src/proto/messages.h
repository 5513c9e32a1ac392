#pragma once
// The session protocol's message kinds and JSON bodies. This is the one
// place kind numbers are defined; every other module names them from here.
//
// Bodies are compact JSON objects with short lower-case keys. Decoding is
// tolerant (see proto/json.h): missing keys read as zero, keys match in any
// letter case, unknown keys are ignored. Only a body that is not a JSON
// object is an error.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "task/error.h"

namespace yarvo {

constexpr std::uint8_t msgHello = 1;       // viewer -> host, helloMsg
constexpr std::uint8_t msgHelloOK = 2;     // host -> viewer, helloOK with the host's name
constexpr std::uint8_t msgRefused = 3;     // host -> viewer, refusal text
constexpr std::uint8_t msgTiles = 4;       // host -> viewer, one tile record
constexpr std::uint8_t msgFrameEnd = 5;    // host -> viewer, empty
constexpr std::uint8_t msgInput = 6;       // viewer -> host, inputMsg
constexpr std::uint8_t msgFileStart = 7;   // either, fileStart
constexpr std::uint8_t msgFileData = 8;    // either, transfer number + content, low queue
constexpr std::uint8_t msgFileEnd = 9;     // either, transfer number, low queue
// 10 was never used; keep it free so old peers cannot misread it.
constexpr std::uint8_t msgBye = 11;        // either, reason text
constexpr std::uint8_t msgAck = 12;        // viewer -> host, empty
constexpr std::uint8_t msgScreen = 13;     // host -> viewer, helloOK with an empty name
constexpr std::uint8_t msgClip = 14;       // either, clipboard text
constexpr std::uint8_t msgPing = 15;       // either, empty
constexpr std::uint8_t msgFileAbort = 16;  // either, transfer number, low queue
// Later kinds: a peer that does not know one ignores it, so each is an
// optional improvement, never something a session depends on.
constexpr std::uint8_t msgFileRefuse = 17; // either, the sender's transfer number: stop sending it
constexpr std::uint8_t msgRefresh = 18;    // viewer -> host, empty: send a full update next cycle
constexpr std::uint8_t msgQuality = 19;    // viewer -> host, 1 byte: a qualityMode
constexpr std::uint8_t msgChat = 20;       // either, UTF-8 text of at most kMaxChat bytes
constexpr std::uint8_t msgPong = 21;       // either, empty: the answer to a msgPing (caps word "pong")
// A host also sends msgRefused inside a session: a sentence for the viewer's
// user about a request it cannot carry out (Ctrl+Alt+Del on Windows). An
// older viewer ignores it there.

// The viewer's choice of picture: Auto leaves the quality to the host's
// steering, Sharp holds it high, Fast holds it low.
enum class qualityMode : std::uint8_t { autoQ = 0, sharp = 1, fast = 2 };
inline constexpr int kSharpQuality = 80;
inline constexpr int kFastQuality = 35;
// Largest chat message, in bytes.
inline constexpr std::size_t kMaxChat = 4096;

// The message kinds this side speaks beyond the first ones, one named
// feature each, so that a test can play an older peer by turning some off.
// A feature that is off is neither sent nor read, as by a peer from before
// it (a host then treats "sas" as the unknown input it was). Later kinds
// add a field of their own.
struct peerFeatures {
  bool quality = true;  // msgQuality
  bool chat = true;     // msgChat
  bool sas = true;      // the "sas" input (Ctrl+Alt+Del)
  bool os = true;       // `os` in both hellos
  bool pong = true;     // msgPong and the quick notice of a dead peer; caps word "pong"

  // A peer from before every feature above.
  static constexpr peerFeatures oldest() { return {false, false, false, false, false}; }
};

// The viewer's opening message.
struct helloMsg {
  int Ver = 0;  // the viewer sends 1; hosts do not look at it
  std::string Name;
  std::string ID;
  std::string Pass;  // empty asks the host's user to accept instead
  std::string OS = {};  // the viewer's system, as osWord; left out when empty
  std::vector<std::string> Caps = {};  // see proto/caps.h; left out of the body when empty
};

// The host's acceptance, and later the screen-geometry updates.
struct helloOK {
  int W = 0;
  int H = 0;
  std::string Name;
  int Displays = 0;  // left out of the body when 0
  int Display = 0;
  std::string OS = {};  // the host's system, as osWord; left out when empty
  std::vector<std::string> Caps = {};  // as in helloMsg; only the session's first helloOK has them
};

// The words `os` carries: "windows" or "linux". Empty (an older peer, or a
// word we do not know) means the system is unknown.
std::string osWord(std::string_view os);

// One input event or a display switch ("disp").
struct inputMsg {
  std::string T;
  double X = 0;
  double Y = 0;
  int B = 0;
  int D = 0;
  std::string Code;
};

// Announces a file.
struct fileStart {
  std::uint32_t ID = 0;
  std::string Name;
  std::int64_t Size = 0;
};

nlohmann::json encode(const helloMsg& m);
nlohmann::json encode(const helloOK& m);
nlohmann::json encode(const inputMsg& m);
nlohmann::json encode(const fileStart& m);

Result<helloMsg> decodeHello(std::string_view body);
Result<helloOK> decodeHelloOK(std::string_view body);
Result<inputMsg> decodeInput(std::string_view body);
Result<fileStart> decodeFileStart(std::string_view body);

// The same for bodies straight out of a Frame: decode<helloOK>(f.body).
template <class T>
Result<T> decode(std::string_view body);
template <>
inline Result<helloMsg> decode<helloMsg>(std::string_view body) { return decodeHello(body); }
template <>
inline Result<helloOK> decode<helloOK>(std::string_view body) { return decodeHelloOK(body); }
template <>
inline Result<inputMsg> decode<inputMsg>(std::string_view body) { return decodeInput(body); }
template <>
inline Result<fileStart> decode<fileStart>(std::string_view body) { return decodeFileStart(body); }
template <class T>
Result<T> decode(std::span<const std::uint8_t> body) {
  return decode<T>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace yarvo
