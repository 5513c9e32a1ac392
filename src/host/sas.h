#pragma once
// Ctrl+Alt+Del asked for by the viewer (the input "sas"). On X11 the three
// keys are ordinary keys and are pressed and let go like any others. On
// Windows the secure attention sequence is reserved to the system: a user
// process cannot inject it, so the host tells its own user that the viewer
// asked for it and tells the viewer that it cannot be sent. The decision
// lives here; pressing keys is the input worker's job.
#include <string_view>

namespace yarvo {

enum class sasWay { keys, tell };

inline sasWay sasWayFor(std::string_view os) { return os == "windows" ? sasWay::tell : sasWay::keys; }

// The viewer's page shows this when the host cannot send the sequence.
inline constexpr const char* kSasRefused = "Ctrl+Alt+Del cannot be sent to this PC.";
// The host's own user reads this after the viewer's name.
inline constexpr const char* kSasAsked =
    " asked for Ctrl+Alt+Del. Windows lets only someone at this PC press it: press it yourself if it is needed.";

// The keys as the viewer would have sent them, in order: three presses,
// three releases the other way round.
struct sasKey {
  const char* t;
  const char* code;
};
inline constexpr sasKey kSasKeys[] = {{"kd", "ControlLeft"}, {"kd", "AltLeft"}, {"kd", "Delete"},
                                      {"ku", "Delete"},      {"ku", "AltLeft"}, {"ku", "ControlLeft"}};

}  // namespace yarvo
